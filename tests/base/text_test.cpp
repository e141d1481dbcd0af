#include "base/text.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", R},  // truncated three-byte sequence: one subpart
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98", R},                  // truncated four-byte sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate: ED then two lone continuations
      {"\xC0\xAF", R + R},                  // overlong lead bytes are invalid alone
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Utf16ToUtf8Lossy, ReplacesEachSurrogateHalfWithoutItsPairAndKeepsTheRest) {
  struct Case {
    std::u16string units;
    std::string expected;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {u"a\u00E9\u4E09", "a\xC3\xA9\xE4\xB8\x89"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a pair
      {u"x\xD83D", "x" + R},                  // a high half at the end
      {u"\xD83Dy", R + "y"},                  // a high half before no low half
      {u"\xD83D\xD83D\xDE00", R + "\xF0\x9F\x98\x80"},
      {u"\xDE00\xD83D", R + R},  // a low half first pairs with nothing
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(utf16_to_utf8_lossy(std::vector<std::uint16_t>(c.units.begin(), c.units.end())),
              c.expected);
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000 and U+00A0
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \x85 "), "\x85");  // a lone byte is not a character
  const std::vector<std::string_view> words = {"x", "y"};
  EXPECT_EQ(split_white_space("  x\xE2\x80\xA8y "), words);  // U+2028
}

TEST(LowerCase, UsesTheFullUnicodeMapping) {
  EXPECT_EQ(to_lower_unicode("Red CAR"), "red car");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");  // U+0130 lowers to two characters
  EXPECT_EQ(ascii_lower("\xC3\x89"
                        "AB"),
            "\xC3\x89"
            "ab");
}

TEST(ParseU64Plus, AcceptsOnePlusAndDigitsOnly) {
  EXPECT_EQ(parse_u64_plus("+42"), 42u);
  EXPECT_EQ(parse_u64_plus("18446744073709551615"), 18446744073709551615ull);
  EXPECT_FALSE(parse_u64_plus("18446744073709551616"));
  EXPECT_FALSE(parse_u64_plus("+"));
  EXPECT_FALSE(parse_u64_plus(" 1"));
  EXPECT_FALSE(parse_u64_plus("-1"));
  EXPECT_FALSE(parse_u64_plus(""));
}

}  // namespace
}  // namespace tandrel
