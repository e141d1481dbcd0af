// Random and mutated JSON-ish texts through every reader of the flat JSON scanner. The
// readers must never crash, must return pieces of their input where they return views, and
// must return valid UTF-8 whenever they were given valid UTF-8. Seeded, so every run sees
// the same texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_tree.h"
#include "base/text.h"
#include "library/gallery_tags.h"
#include "support/input_maker.h"

namespace tandrel {
namespace {

// Pieces that steer the scanner into its branches: keys, brackets, escapes (good, partial,
// surrogate, '+'), numbers at the edges of their grammars, and multi-byte characters,
// Unicode white space and the capital sigma among them.
const std::vector<std::string_view> TOKENS = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ":",
    ",",
    " ",
    "\t",
    "\n",
    "\\",
    "\\\"",
    "\\\\",
    "\\u",
    "\\u00e9",
    "\\ud83d",
    "\\u+041",
    "\\u12",
    "\\q",
    "\\n",
    "\\/",
    "null",
    "true",
    "-",
    "+",
    "0",
    "7",
    "9223372036854775808",
    "1e400",
    "1e-400",
    ".5",
    "5.",
    "e",
    "E+",
    "nan",
    "INF",
    "\"a\"",
    "\"tags\"",
    "\"namespace\"",
    "\"value\"",
    "\"id\"",
    "\"a\":null",
    "\"tags\":[",
    "{\"value\":\"",
    "\xC3\xA9",
    "\xCE\xA3",
    "\xC4\xB0",
    "\xF0\x9F\x98\x80",
    "\xE2\x80\xA8",
    "\xC2\xA0",
    "\xE3\x80\x80",
    "\xE2\x82\xAC",
    "x",
    "Red Car",
};

const std::vector<std::string_view> SEEDS = {
    R"({"item":{"id":"x"},"id":"y"})",
    R"({"a":[1,2],"n":null,"r":-2.5e1,"s":"caf\u00e9"})",
    R"({"tags":[" Red Car ","red_car","X"]})",
    R"({"tags":[{"namespace":"Group","value":"Blue Sky"},{"namespace":"","value":"tail"}]})",
    R"([{"a":{"b":1}},"{x}",2,[{"c":3}]])",
    R"(}{"a":1}{"b":{"c":2}})",
    R"({"o":{"s":"}"},"a":["x]",[1]]})",
};

const std::vector<std::string_view> KEYS = {"a", "id", "tags", "value", "n", "r", "s", "o", ""};

// True when view lies inside text (the readers return pieces, never copies).
bool is_piece_of(std::string_view view, std::string_view text) {
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

void check_text(std::string_view text) {
  const bool valid = is_valid_utf8(text);
  auto expect_valid = [&](std::string_view out) {
    if (valid) {
      EXPECT_TRUE(is_valid_utf8(out)) << "input: " << text << "\noutput: " << out;
    }
  };
  for (std::string_view key : KEYS) {
    if (const auto rest = json_find_value(text, key)) {
      EXPECT_TRUE(is_piece_of(*rest, text));
      expect_valid(*rest);
    }
    if (const auto s = json_get_string(text, key)) expect_valid(*s);
    (void)json_get_i64(text, key);
    (void)json_get_f64(text, key);
    const auto ns = json_get_nullable_string(text, key);
    if (ns.has_value()) expect_valid(ns.value);
    (void)json_get_nullable_i64(text, key);
    for (const auto& raw : {json_get_array_text(text, key), json_get_object_text(text, key)}) {
      if (!raw) continue;
      EXPECT_TRUE(is_piece_of(*raw, text));
      EXPECT_GE(raw->size(), 2u);
      expect_valid(*raw);
    }
  }
  for (std::string_view object : json_split_objects(text)) {
    EXPECT_TRUE(is_piece_of(object, text));
    EXPECT_EQ(object.front(), '{');
    EXPECT_EQ(object.back(), '}');
    expect_valid(object);
    if (const auto tag = json_tag_object_text(object)) expect_valid(*tag);
  }
  for (const auto& [key, value] : json_object_members(text)) {
    EXPECT_TRUE(is_piece_of(value, text));
    EXPECT_FALSE(value.empty());
  }
  for (const std::string& item : json_parse_string_array(text)) expect_valid(item);
  expect_valid(json_unescape(text));
  // Taking lone halves out changes nothing that a JSON reader already reads: a text loses
  // bytes only when the reader refuses it.
  const std::string kept = without_lone_surrogate_escapes(text);
  EXPECT_LE(kept.size(), text.size());
  EXPECT_EQ(without_lone_surrogate_escapes(kept), kept);
  if (kept != text) {
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
  }
  expect_valid(json_read_tags(text));
  // Whatever json_escape writes, the string reader gives back byte for byte.
  const std::string body = "{\"k\":\"" + json_escape(text) + "\"}";
  EXPECT_EQ(json_get_string(body, "k"), std::string(text));
}

TEST(JsonScannerFuzz, RandomAndMutatedTextsNeverBreakTheReaders) {
  testing::InputMaker maker(20240611, TOKENS);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.next(SEEDS, 40);
    check_text(text);
    if (::testing::Test::HasFailure()) break;  // one failing text is enough to read
  }
}

TEST(JsonScannerFuzz, TagsAndEscapesStayValidUtf8WhenTheyMixWithMultiByteCharacters) {
  // Every \u group position against every split point of multi-byte characters.
  const std::vector<std::string_view> characters = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                    "\xCE\xA3"};
  for (std::string_view prefix : {"\\u", "\\u1", "\\u12", "\\u123", "\\u+", "\\"}) {
    for (std::string_view c1 : characters) {
      for (std::string_view c2 : characters) {
        const std::string inner = std::string(prefix) + std::string(c1) + std::string(c2);
        SCOPED_TRACE(inner);
        EXPECT_TRUE(is_valid_utf8(json_unescape(inner)));
        const std::string body = "{\"tags\":[\"" + inner + "\"]}";
        EXPECT_TRUE(is_valid_utf8(json_read_tags(body)));
      }
    }
  }
}

// Strings of escapes of every kind, lone halves among them, read by the value tree give what
// the flat scanner's string reader gives for the same contents. Every piece is whole, so any
// run of them is valid string contents; hex digits after an escaped backslash are text.
TEST(JsonScannerFuzz, BodiesReadAsValueTreesDecodeStringsAsTheStringReaderDoes) {
  const std::vector<std::string_view> pieces = {
      "a",        " ",
      "\\\\",     "\\\"",
      "\\n",      "\\/",
      "\\u00e9",  "\\u0041",
      "\\u0000",  "\\ud83d",
      "\\uD83D",  "\\ude00",
      "\\uDFFF",  "\\udbff",
      "\\ud800",  "u",
      "ud83d",    "\\udc00",
      "dc00",     "\\ud83d\\ude00",
      "\xC3\xA9", "\xF0\x9F\x98\x80",
  };
  testing::InputMaker maker(20270301, pieces);
  for (int i = 0; i < 5000; ++i) {
    const std::string key = maker.random_fragments(4);
    const std::string contents = maker.random_fragments(12);
    const std::string body =
        "{\"" + key + "\":\"" + contents + "\",\"list\":[\"" + contents + "\",1]}";
    nlohmann::json value = read_json_body(body);
    ASSERT_TRUE(value.is_object()) << body;
    const std::string decoded = json_unescape(contents);
    EXPECT_EQ(value["list"], nlohmann::json::array({decoded, 1})) << body;
    if (json_unescape(key) != "list") {
      EXPECT_EQ(value[json_unescape(key)], decoded) << body;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// What the member reader is for: the compact objects a JSON writer makes. Each member's raw
// text reads back as the member's own value.
TEST(JsonScannerFuzz, ObjectMembersOfWrittenObjectsReadBackAsTheirValues) {
  testing::InputMaker maker(20261216, TOKENS);
  for (int i = 0; i < 2000; ++i) {
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t m = maker.below(6); m > 0; --m) {
      const std::string text = maker.random_fragments(8);
      nlohmann::json value;
      switch (maker.below(4)) {
        case 0:
          value = text;
          break;
        case 1:
          value = nlohmann::json::array({text, static_cast<std::int64_t>(maker.below(1000))});
          break;
        case 2:
          value = nlohmann::json{{text, nlohmann::json::array({nullptr, true})}};
          break;
        default:
          value = static_cast<double>(maker.below(100000)) / 7.0;
      }
      object[maker.random_fragments(4)] = value;
    }
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const nlohmann::json written = nlohmann::json::parse(text);
    const auto members = json_object_members(text);
    ASSERT_EQ(members.size(), written.size()) << text;
    for (const auto& [key, value] : written.items()) {
      const auto found = members.find(key);
      ASSERT_NE(found, members.end()) << key << " in " << text;
      EXPECT_EQ(nlohmann::json::parse(found->second), value) << text;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tandrel
