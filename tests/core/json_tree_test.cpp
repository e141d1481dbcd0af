#include "core/json_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tandrel {
namespace {

TEST(CompactJson, ReplacesInvalidUtf8InsteadOfFailing) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] = std::string("x\xC3(");
  value["a"] = "\x01/";
  EXPECT_EQ(compact_json(value), "{\"a\":\"\\u0001/\",\"b\":\"x\xEF\xBF\xBD(\"}");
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
  nlohmann::json value = read_json_body(R"({"a":["x",1,null,"",["y"]]})");
  EXPECT_EQ(json_string_items(*json_array_member(value, "a")), (std::vector<std::string>{"x", ""}));
}

}  // namespace
}  // namespace tandrel
