/*
 * Unit checks of tag normalisation. json_read_tags takes the first "tags" array in a JSON body and
 * returns one space-separated text of tags that are trimmed and lower-cased, with each white-space
 * character replaced by '_', and with empty and repeated tags dropped. json_tag_object_text joins
 * an object's namespace and value. underscore_tag_whitespace does the '_' replacement.
 * words_to_json_array splits a tag text back into a JSON array.
 */
#include "library/gallery_tags.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tandrel {
namespace {

// A tag is a repeat when it matches an earlier one after normalising, so " Red Car " and "red_car"
// give a single tag. An element whose form differs from the first element's ends the list, so
// ["a",1,"b"] gives only "a". An object tag with an empty namespace is kept bare, and one with an
// empty value is dropped. The first "tags" key in text order wins even when it is nested.
TEST(JsonReadTags, NormalisesStringAndObjectTagsAndDropsEmptyAndRepeatedOnes) {
  struct Case {
    std::string_view body;
    std::string tags;
  };
  const Case cases[] = {
      {R"({"tags":[" Red Car ","red_car","X"]})", "red_car x"},
      {R"({"tags":[{"namespace":"Group","value":"Blue Sky"},{"namespace":"","value":"tail"},)"
       R"({"namespace":"n","value":""}]})",
       "group:blue_sky tail"},
      {R"({"tags":"red"})", ""},
      {R"({"other":1})", ""},
      {R"({"tags":[]})", ""},
      {R"({"tags":["a","b")", ""},  // unclosed array
      {R"({"tags":["", "  ", "a"]})", "a"},
      {R"({"tags":["A B","a_b","a  b"]})", "a_b a__b"},  // one '_' per white-space character
      {R"({"tags":["a",1,"b"]})", "a"},
      {R"({"tags": [ {"value":"Lang"},{"namespace":"ns"},{"value":"lang"}]})", "lang"},
      {R"({"tags":[{"value":"a"},"b"]})", "a"},  // the first element decides
      {R"({"tags":["a",{"value":"b"}]})", "a"},
      {"{\"tags\":[\"full\xE3\x80\x80"
       "color\xC2\xA0\"]}",
       "full_color"},
      {"{\"tags\":[\"\xC4\xB0stanbul\"]}", "i\xCC\x87stanbul"},  // full mapping: İ to i + dot
      {R"({"tags":["caf\u00c9","CAF\u00c9"]})", "caf\xC3\xA9"},
      {R"({"meta":{"tags":["inner"]},"tags":["outer"]})", "inner"},
  };
  // Each case is traced by its body, so a failure names the input that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json_read_tags(c.body), c.tags);
  }
}

TEST(JsonReadTags, LowerCasesCapitalSigmaByItsPlaceInTheWord) {
  // ΟΔΟΣ ΣΑΣ: each word ends in a final sigma; the sigma starting ΣΑΣ is not final.
  EXPECT_EQ(
      json_read_tags("{\"tags\":[\"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3\"]}"),
      "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82_\xCF\x83\xCE\xB1\xCF\x82");
}

// Unlike json_read_tags, this keeps inner spaces, as in "blue sky". A missing, blank or non-string
// value gives nullopt, and a blank namespace gives the bare value.
TEST(JsonTagObjectText, JoinsTrimmedLowerCasedNamespaceAndValue) {
  struct Case {
    std::string_view object;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {R"({"namespace":" Group ","value":" Blue Sky "})", "group:blue sky"},
      {R"({"value":"X"})", "x"},
      {R"({"namespace":"  ","value":"x"})", "x"},
      {R"({"namespace":"n"})", std::nullopt},
      {R"({"namespace":"n","value":"  "})", std::nullopt},
      {R"({"namespace":"n","value":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(json_tag_object_text(c.object), c.tag);
  }
}

// The result is appended to out, not put in its place. Each multi-byte white-space character gives
// one '_', the same as a single space does.
TEST(UnderscoreTagWhitespace, AppendsWithEachWhiteSpaceCharacterReplaced) {
  std::string out = "kept:";
  underscore_tag_whitespace(
      " a\xE2\x80\xA8"
      "B\xC2\xA0\xE2\x80\x8B ",
      out);  // U+200B stays
  EXPECT_EQ(out, "kept:_a_B_\xE2\x80\x8B_");
}

// A round trip: the quotes inside a tag stay in the tag text and are escaped again only when the
// array is built.
TEST(WordsToJsonArray, GivesBackEveryTagOfATagText) {
  const std::string tags =
      json_read_tags(R"({"tags":[" Full Color ","full color","Other","say \"x\""]})");
  EXPECT_EQ(tags, "full_color other say_\"x\"");
  EXPECT_EQ(words_to_json_array(tags), R"(["full_color","other","say_\"x\""])");
}

}  // namespace
}  // namespace tandrel
