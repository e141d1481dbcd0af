/*
 * Checks the writers that build JSON text by hand. json_escape sets the escaping rules that every
 * expected string in the other writers' cases follows. Those writers are the optional, array and
 * word-splitting helpers.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tandrel {
namespace {

TEST(JsonEscape, EscapesQuotesBackslashesAndControlsOnly) {
  struct Case {
    std::string input;
    std::string escaped;
  };
  const Case cases[] = {
      {"a\tb\vc\"d", R"(a\tb\u000bc\"d)"},
      {"a\xE2\x80\xA8"
       "b",
       "a\xE2\x80\xA8"
       "b"},  // U+2028 is copied
      {"", ""},
      {"back\\slash", R"(back\\slash)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x0e\x1a", R"(\u000e\u001a)"},
      {"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(json_escape(c.input), c.escaped);
  }
}

TEST(JsonStringOrNull, QuotesAPresentTextAndWritesBareNullOtherwise) {
  // A present empty text still gives a quoted pair, so only absence writes null. The bare nullopt
  // and both optional kinds are all accepted by the same name.
  EXPECT_EQ(json_string_or_null(std::nullopt), "null");
  EXPECT_EQ(json_string_or_null(std::optional<std::string>()), "null");
  EXPECT_EQ(json_string_or_null(std::optional<std::string_view>()), "null");
  EXPECT_EQ(json_string_or_null(std::optional<std::string>("")), R"("")");
  EXPECT_EQ(json_string_or_null(std::optional<std::string_view>("a\"b")), R"("a\"b")");
}

TEST(JsonStringArray, JoinsQuotedItemsWithCommasAndNoBlanks) {
  struct Case {
    std::vector<std::string> items;
    std::string array;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"say \"hi\""}, R"(["say \"hi\""])"},
      {{"a", "", "b\n"}, R"(["a","","b\n"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.array);
    EXPECT_EQ(json_string_array(c.items), c.array);
  }
  // quote_json_strings quotes each item on its own and returns them unjoined.
  EXPECT_EQ(quote_json_strings({"x", "\\"}), (std::vector<std::string>{R"("x")", R"("\\")"}));
}

TEST(WordsToJsonArray, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string array;
  };
  // Multi-byte white space splits words just as space, tab and newline do, and a run counts as one
  // gap. Leading or trailing runs add no empty item, and a quote inside a word is escaped.
  const Case cases[] = {
      {"  x\ny", R"(["x","y"])"},
      {" \t\n\xE3\x80\x80", "[]"},
      {"", "[]"},
      {"a\xC2\xA0"
       "b\xE2\x80\xA9\xE2\x80\xA9"
       "c",
       R"(["a","b","c"])"},
      {"group:blue_sky say\"", R"(["group:blue_sky","say\""])"},
      {"a\xE2\x80\x8B"
       "b",
       "[\"a\xE2\x80\x8B"
       "b\"]"},  // U+200B is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words_to_json_array(c.text), c.array);
  }
  // quote_json_words does not split: the whole text becomes one string with its tab escaped.
  EXPECT_EQ(quote_json_words("a\tb"), R"("a\tb")");
}

}  // namespace
}  // namespace tandrel
