/*
 * Checks the JSON helpers that read request bodies. read_json_body turns text into a value, or
 * into null when the text is not one whole JSON value. The member accessors hand out typed members
 * of an object. json_object_members slices out the raw text of each top-level value without
 * building a tree. Each table runs under SCOPED_TRACE, so a failing row names its input.
 */
#include "core/json_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {
namespace {

TEST(CompactJson, ReplacesInvalidUtf8InsteadOfFailing) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] = std::string("x\xC3(");
  value["a"] = "\x01/";
  EXPECT_EQ(compact_json(value), "{\"a\":\"\\u0001/\",\"b\":\"x\xEF\xBF\xBD(\"}");
  // Truncated text gives a null value rather than an exception.
  EXPECT_TRUE(read_json_body("{\"a\":").is_null());
}

TEST(JsonMembers, ReadAsMissingUnlessTheValueIsAnObjectWithAMemberOfTheType) {
  struct Case {
    std::string_view body;
    bool has_string;  // "a" is a string member
    bool has_array;   // "a" is an array member
  };
  const Case cases[] = {
      {R"({"a":"x"})", true, false},   {R"({"a":["x"]})", false, true},
      {R"({"a":null})", false, false}, {R"({"b":"x"})", false, false},
      {R"(["a","x"])", false, false},  {"not json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    nlohmann::json value = read_json_body(c.body);
    EXPECT_EQ(json_string_member(value, "a") != nullptr, c.has_string);
    EXPECT_EQ(json_array_member(value, "a") != nullptr, c.has_array);
  }
  // Only string items survive: 1, null and the nested array are dropped, while the empty string is
  // kept.
  nlohmann::json value = read_json_body(R"({"a":["x",1,null,"",["y"]]})");
  EXPECT_EQ(json_string_items(std::move(*json_array_member(value, "a"))),
            (std::vector<std::string>{"x", ""}));
}

TEST(ReadJsonBody, DropsALoneSurrogateHalfAndReadsTheRest) {
  const nlohmann::json value =
      read_json_body(R"({"title":"T\ud83d","items":["\ude00a","\ud83d\ude00",1],"n":2})");
  // Both lone halves vanish, the high one at the end of the title and the low one before "a". A
  // proper pair becomes one four-byte UTF-8 character.
  EXPECT_EQ(value,
            nlohmann::json::parse("{\"title\":\"T\",\"items\":[\"a\",\"\xF0\x9F\x98\x80\",1],"
                                  "\"n\":2}"));
  // Text after the object still fails the whole read, so dropping halves does not excuse other
  // faults.
  EXPECT_TRUE(read_json_body(R"({"a":"\ud83d"} trailing)").is_null());
}

TEST(JsonObjectMembers, GivesEachTopLevelKeyItsRawValueText) {
  using Members = std::map<std::string, std::string_view>;
  struct Case {
    std::string_view text;
    Members members;
  };
  const Case cases[] = {
      {R"({"title":"tags","tags":["a","b"],"n":3})",
       {{"title", R"("tags")"}, {"tags", R"(["a","b"])"}, {"n", "3"}}},
      // Keys are unescaped; brackets, quotes and commas inside strings do not count.
      {R"({"t\u0069tle":"x\",}]","o":{"k":[1,{"a":"]"}]},"z":null})",
       {{"title", R"("x\",}]")"}, {"o", R"({"k":[1,{"a":"]"}]})"}, {"z", "null"}}},
      {" { \"a\" : 1e400 , \"b\" : true } ", {{"a", "1e400"}, {"b", "true"}}},
      {R"({"a":1,"a":2})", {{"a", "1"}}},  // the first value of a repeated key
      {R"({"a":"\ud83d"})", {{"a", R"("\ud83d")"}}},
      {"{}", {}},
      // The list ends where the text stops being an object of members.
      {R"({"a":1,"b")", {{"a", "1"}}},
      {R"({"a":1,2:3})", {{"a", "1"}}},
      {R"({"a":})", {}},
      {R"({"a":"open)", {}},
      {R"(["a",1])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_object_members(c.text), c.members);
  }
}

}  // namespace
}  // namespace tandrel
