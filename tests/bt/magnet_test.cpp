/*
 * Checks how magnet links are parsed into an info hash, a display name and trackers, how their
 * parameter values are percent-decoded, and how a link is written as JSON. It also checks the rule
 * that turns info-hash text into bytes, which is built on decode_hex and decode_hex_pair. Each
 * test runs a table of cases under SCOPED_TRACE, so a failing assertion names its input.
 */
#include "bt/magnet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bt/hex.h"

namespace tandrel {
namespace {

// The UTF-8 encoding of U+FFFD. Decoded bytes that do not form valid UTF-8 come out as this. For
// example, a lone "%FF" or a truncated "%e2%82" each become exactly one of these.
const std::string REPLACEMENT = "\xEF\xBF\xBD";
// The same 40-digit hash in two cases, so the tests can show that case does not change the bytes.
const std::string HASH_LOWER = "0123456789abcdef0123456789abcdef01234567";
const std::string HASH_UPPER = "0123456789ABCDEF0123456789ABCDEF01234567";

// The table sets these rules. The text must begin exactly "magnet:?", with no leading space and no
// upper case. Keys are case-sensitive, so XT, Dn and TR are ignored. An xt value counts only with
// the lowercase "urn:btih:" prefix. The last xt and the last dn win. Every tr is kept in order,
// including empty and duplicate ones. Empty segments and unknown keys are skipped. A link with no
// valid xt gives nullopt.
TEST(MagnetLink, ParsesTheInfoHashNameAndTrackersByTheirRules) {
  struct Case {
    std::string text;
    std::optional<MagnetLink> link;
  };
  const Case cases[] = {
      {"magnet:?xt=urn:btih:", MagnetLink{"", std::nullopt, {}}},
      {"magnet:?xt=urn:btih:" + HASH_UPPER + "&dn=Book&tr=http://t/a",
       MagnetLink{HASH_UPPER, "Book", {"http://t/a"}}},
      {"magnet:?dn=x&tr=y", std::nullopt},
      {"MAGNET:?xt=urn:btih:abc", std::nullopt},
      {" magnet:?xt=urn:btih:abc", std::nullopt},
      {"magnet:", std::nullopt},
      {"", std::nullopt},
      {"magnet:?xt=urn:btih:first&xt=urn:btih:second", MagnetLink{"second", std::nullopt, {}}},
      {"magnet:?xt=urn:btih:h&dn=one&dn=tw%6F", MagnetLink{"h", "two", {}}},
      {"magnet:?xt=urn:btih:h&tr=a&tr=&tr=a", MagnetLink{"h", std::nullopt, {"a", "", "a"}}},
      {"magnet:?xt=urn:btih:h&tr=udp%3A%2F%2Fhost%3A6969",
       MagnetLink{"h", std::nullopt, {"udp://host:6969"}}},
      // The hash is copied raw: no decoding, no trimming, any alphabet.
      {"magnet:?xt=urn:btih:%41 b+", MagnetLink{"%41 b+", std::nullopt, {}}},
      {"magnet:?dn=", std::nullopt},
      {"magnet:?xt=urn:btih:h&dn=", MagnetLink{"h", "", {}}},
      {"magnet:?XT=urn:btih:h&xt=urn:btih:k&Dn=n&TR=t", MagnetLink{"k", std::nullopt, {}}},
      {"magnet:?xt=urn:BTIH:h", std::nullopt},
      {"magnet:?&&x&xt=urn:btih:h&&", MagnetLink{"h", std::nullopt, {}}},
      {"magnet:?xl=10&xt=urn:btih:h&ws=http://w", MagnetLink{"h", std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<MagnetLink> link = parse_magnet_link(c.text);
    // ASSERT rather than EXPECT: on a mismatch the loop stops, so c.link is never dereferenced
    // when it is empty.
    ASSERT_EQ(link.has_value(), c.link.has_value());
    if (!link) continue;
    EXPECT_EQ(link->info_hash, c.link->info_hash);
    EXPECT_EQ(link->display_name, c.link->display_name);
    EXPECT_EQ(link->trackers, c.link->trackers);
  }
}

// A '+' stays a '+' and is never turned into a space. A '%' decodes only when two hex digits
// follow; otherwise the '%' is kept and scanning resumes at the next byte. For example, "%%41"
// gives "%A", and "%+a" is kept whole. "%00" yields a real NUL byte, which the two-argument string
// preserves.
TEST(MagnetLink, DecodesParametersByteByByteKeepingPlusAndMalformedEscapes) {
  struct Case {
    std::string value;
    std::string decoded;
  };
  const Case cases[] = {
      {"a+b", "a+b"},
      {"%41%4", "A%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%", "%"},
      {"%4", "%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%FF", REPLACEMENT},
      {"%e2%82", REPLACEMENT},
      {"%2B", "+"},
      {"%00x", std::string("\0x", 2)},
      {"%+a", "%+a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(percent_decode_magnet_param(c.value), c.decoded);
  }
}

// dump() writes the keys in byte order: display_name, then info_hash, then trackers. An absent
// name is written as null, while an empty name is written as "", and duplicate trackers stay.
TEST(MagnetLink, JsonHasItsKeysInByteOrderAndANullNameWhenAbsent) {
  EXPECT_EQ(magnet_link_to_json(MagnetLink{"", std::nullopt, {}}).dump(),
            R"({"display_name":null,"info_hash":"","trackers":[]})");
  EXPECT_EQ(magnet_link_to_json(MagnetLink{"AB", "", {"u", "u"}}).dump(),
            R"({"display_name":"","info_hash":"AB","trackers":["u","u"]})");
}

// The checks run in a fixed order, and the first failure decides the message. First, the raw
// length must be 40 bytes. Next, decode_hex trims the text and then decodes it. Finally, the
// result must be 20 bytes. A hash padded with a space at each end passes the length check and
// trims to 38 digits, but that gives only 19 bytes, hence "decode failed". A hash with one leading
// space trims to 39 digits, which fails as an odd length.
TEST(InfoHash, FollowsTheLengthThenHexThenSizeRule) {
  std::string with_g = HASH_LOWER;
  // The 'g' sits at index 4, which starts the pair at 4–5. The error reports the start of the bad
  // pair, not the index of the bad character.
  with_g[4] = 'g';
  // 39 characters in 40 bytes; the pair at 36 holds the first byte of the é.
  std::string non_ascii = HASH_LOWER.substr(0, 37) + "\xC3\xA9" + "0";
  // Fails at pair 0 because the pair decoder accepts no sign character.
  std::string plus_pair = "+a" + HASH_LOWER.substr(2);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {HASH_LOWER, ""},
      {HASH_UPPER, ""},
      {std::string(32, 'A'), "invalid info_hash length: expected 40 hex chars, got 32"},
      {"", "invalid info_hash length: expected 40 hex chars, got 0"},
      {HASH_LOWER + "0", "invalid info_hash length: expected 40 hex chars, got 41"},
      {" " + HASH_LOWER.substr(0, 38) + " ", "info_hash decode failed"},
      {" " + HASH_LOWER.substr(0, 39), "odd hex length: 39"},
      {with_g, "hex decode error at position 4: invalid digit found in string"},
      {non_ascii, "hex decode error at position 36: invalid digit found in string"},
      {plus_pair, "hex decode error at position 0: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<InfoHash> hash = info_hash_from_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(hash.ok()) << hash.error().display();
    } else {
      ASSERT_FALSE(hash.ok());
      // Every rejection, whatever its message, has the kind ErrorKind::Other.
      EXPECT_EQ(hash.error().kind(), ErrorKind::Other);
      EXPECT_EQ(hash.error().display(), c.error);
    }
  }
}

TEST(InfoHash, UpperAndLowerCaseDigitsGiveTheSameBytes) {
  const Result<InfoHash> lower = info_hash_from_text(HASH_LOWER);
  const Result<InfoHash> upper = info_hash_from_text(HASH_UPPER);
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  // Byte i comes from characters 2i and 2i+1. Byte 4 reads "89", byte 7 reads "ef", and byte 19
  // reads the final "67".
  EXPECT_EQ((*lower)[0], 0x01);
  EXPECT_EQ((*lower)[4], 0x89);
  EXPECT_EQ((*lower)[7], 0xef);
  EXPECT_EQ((*lower)[19], 0x67);
}

// Trimming removes white space at both ends only, including Unicode white space such as the em
// space. Odd length is checked before any digit is read. White space inside the text is not
// removed, so "0 0a" fails at pair 0. Empty input decodes to no bytes.
TEST(Hex, DecodesTrimmedPairsAndNamesTheBadOne) {
  struct Case {
    std::string text;
    std::string bytes;  // expected when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"00fF7a", std::string("\x00\xff\x7a", 3), ""},
      {"\t\xE2\x80\x83"
       "0a \n",
       "\x0a", ""},  // Unicode white space (em space) trimmed
      {"abc", "", "odd hex length: 3"},
      {"0a0g", "", "hex decode error at position 2: invalid digit found in string"},
      {"0 0a", "", "hex decode error at position 0: invalid digit found in string"},
      {"-1", "", "hex decode error at position 0: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::string> bytes = decode_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().display();
      EXPECT_EQ(*bytes, c.bytes);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().display(), c.error);
    }
  }
}

// The pair decoder takes exactly two hex digits. An empty string, one or three characters, a sign,
// a space or a "0x" prefix all give the same message with no position; decode_hex adds the
// position.
TEST(Hex, PairNeedsExactlyTwoDigits) {
  EXPECT_EQ(*decode_hex_pair("A0"), 0xA0);
  for (std::string_view bad : {"", "a", "abc", "+a", " a", "a ", "0x"}) {
    SCOPED_TRACE(bad);
    const Result<std::uint8_t> byte = decode_hex_pair(bad);
    ASSERT_FALSE(byte.ok());
    EXPECT_EQ(byte.error().display(), "invalid digit found in string");
  }
}

}  // namespace
}  // namespace tandrel
