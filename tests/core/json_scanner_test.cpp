#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tandrel {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

TEST(JsonFindValue, TakesTheFirstQuotedKeyAnywhereAndTheFirstColonAfterIt) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string_view> rest;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", "b", "2}"},
      {R"({"a":  "x"})", "a", R"("x"})"},
      {"{\"a\":\xE3\x80\x80\xC2\xA0"
       "7}",
       "a", "7}"},                                // U+3000 and U+00A0 are white space
      {R"({"a" junk : 3})", "a", "3}"},           // whatever stands before the colon
      {R"({"title":"id"})", "id", std::nullopt},  // no colon after the occurrence
      {R"({"ab":1})", "a", std::nullopt},
      {R"({"a":)", "a", ""},
      {"", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_find_value(c.text, c.key), c.rest);
  }
}

TEST(JsonGetString, ReadsTheFirstOccurrenceEvenWhenItIsNestedOrAValue) {
  struct Case {
    std::string_view text, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"item":{"id":"x"},"id":"y"})", "id", "x"},
      {R"({"name":"id","id":"z"})", "id", "z"},
      {R"({"title":"id"})", "id", std::nullopt},
      {R"({"s":"a\"b\\","t":1})", "s", "a\"b\\"},
      {R"({"s":"caf\u00e9 \n"})", "s", "caf\xC3\xA9 \n"},
      {R"({"s": "x"})", "s", "x"},
      {R"({"s":""})", "s", ""},
      {R"({"s":"unterminated)", "s", std::nullopt},
      {R"({"s":"ends in escape\"})", "s", std::nullopt},
      {R"({"s":12})", "s", std::nullopt},
      {R"({"s":null})", "s", std::nullopt},
      {R"({"s":["x"]})", "s", std::nullopt},
      {R"({"s":)", "s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_get_string(c.text, c.key), c.value);
  }
}

TEST(JsonGetI64, NeedsSignedDigitsThatFitAfterCuttingAtCommaOrBrace) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {R"({"a": 5 })", 5},
      {R"({"a":+12})", 12},
      {R"({"a":-0})", 0},
      {R"({"a":007,"b":1})", 7},
      {R"({"a":9223372036854775807})", INT64_MAX},
      {R"({"a":-9223372036854775808})", INT64_MIN},
      {"{\"a\":\n\t5\r\n}", 5},
      {"{\"a\":\xC2\xA0"
       "5\xE3\x80\x80}",
       5},               // Unicode white space is trimmed
      {R"({"a":7)", 7},  // runs to the end when nothing cuts it
      {R"({"a":9223372036854775808})", std::nullopt},
      {R"({"a":-9223372036854775809})", std::nullopt},
      {R"({"a":"5"})", std::nullopt},
      {R"({"a":5.0})", std::nullopt},
      {R"({"a":1e3})", std::nullopt},
      {R"({"a":[1,2]})", std::nullopt},  // cut to "[1"
      {R"({"a":5]})", std::nullopt},     // ']' does not end the value
      {R"({"a":1 2})", std::nullopt},
      {R"({"a":- 5})", std::nullopt},
      {R"({"a":++5})", std::nullopt},
      {R"({"a":+})", std::nullopt},
      {R"({"a":})", std::nullopt},
      {R"({"a":null})", std::nullopt},
      {R"({"a":true})", std::nullopt},
      {R"({"b":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_get_i64(c.text, "a"), c.value);
  }
}

TEST(JsonGetF64, ReadsTheWholeDecimalGrammarAndTheInfinityAndNanWords) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view value_text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"-2.5e1", -25.0},
      {"1", 1.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-3", 0.001},
      {"2E+10", 2e10},
      {"+1.5", 1.5},
      {"-.5e1", -5.0},
      {" 0.1 ", 0.1},
      {"1,5", 1.0},  // cut at the comma
      {"inf", INF},
      {"-Infinity", -INF},
      {"+INF", INF},
      {"1e400", INF},
      {"-1e400", -INF},
      {"12345678901234567890e300", INF},
      {"1e99999999999999999999999", INF},
      {"1.7976931348623159e308", INF},  // rounds up past the largest double
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"4e-324", std::numeric_limits<double>::denorm_min()},
      {"0.0000000000001e300", 1e287},
      {"1e-400", 0.0},
      {"0.000001e-320", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0e99999999999999999999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.5.2", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 .5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_text);
    const std::string text = "{\"r\":" + std::string(c.value_text) + "}";
    EXPECT_EQ(json_get_f64(text, "r"), c.value);
  }
}

TEST(JsonGetF64, KeepsTheSignOfZeroAndReadsNanInAnyCase) {
  const auto negative_zero = json_get_f64(R"({"r":-1e-400})", "r");
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(*negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(*negative_zero));
  for (std::string_view text : {R"({"r":NaN})", R"({"r":-nan})", R"({"r":+nAn})"}) {
    SCOPED_TRACE(text);
    const auto value = json_get_f64(text, "r");
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isnan(*value));
  }
}

TEST(JsonGetNullable, SeesNullOnlyAsTheExactTextAnywhere) {
  struct Case {
    std::string_view text;
    Nullable<std::int64_t>::State number;
    Nullable<std::string>::State string;
  };
  using I = Nullable<std::int64_t>::State;
  using S = Nullable<std::string>::State;
  const Case cases[] = {
      {R"({"n":null})", I::Null, S::Null},
      {R"({"n": null})", I::Absent, S::Absent},
      {R"({"m":{"n":null},"n":4})", I::Null, S::Null},
      {R"({"n":"x","o":{"n":null}})", I::Null, S::Null},
      {R"({"n":nullable})", I::Null, S::Null},  // the exact text occurs
      {R"({"n":4})", I::Value, S::Absent},
      {R"({"n":"x"})", I::Absent, S::Value},
      {R"({"m":1})", I::Absent, S::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_get_nullable_i64(c.text, "n").state, c.number);
    EXPECT_EQ(json_get_nullable_string(c.text, "n").state, c.string);
  }
  EXPECT_EQ(json_get_nullable_i64(R"({"n":4})", "n").value, 4);
  EXPECT_EQ(json_get_nullable_string(R"({"n":"x"})", "n").value, "x");
}

TEST(JsonScanner, SkipsAKeyOrNullTextThatStartsInsideAString) {
  struct Case {
    std::string_view text;
    std::optional<std::string> path;
    Nullable<std::string>::State nullable;
  };
  using S = Nullable<std::string>::State;
  const Case cases[] = {
      // The url's escaped quote opens no key: the real member wins, or none at all.
      {R"({"url":"http://h/a?x=\"savePath","filename":"/etc/x","savePath":"/d/f"})", "/d/f",
       S::Value},
      {R"({"url":"http://h/a?x=\"savePath","filename":"/etc/x"})", std::nullopt, S::Absent},
      {R"({"url":"a\"savePath":null,"savePath":"/d/f"})", "/d/f", S::Value},
      {R"({"url":"x\"savePath":null})", std::nullopt, S::Absent},
      // An escaped backslash ends before the quote, which then closes the string.
      {R"({"url":"a\\"savePath":"/d/f"})", "/d/f", S::Value},
      // Whole string tokens still count: a value equal to the key, a nested key.
      {R"({"name":"savePath","savePath":"z"})", "z", S::Value},
      {R"({"o":{"savePath":"n"},"savePath":"t"})", "n", S::Value},
      {R"({"o":{"savePath":null},"savePath":"t"})", std::nullopt, S::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_get_string(c.text, "savePath"), c.path);
    EXPECT_EQ(json_get_nullable_string(c.text, "savePath").state, c.nullable);
  }
  EXPECT_EQ(json_get_i64(R"({"s":"\"n":5,"n":7})", "n"), 7);
  EXPECT_EQ(json_get_nullable_i64(R"({"s":"\"n":null,"n":7})", "n").state,
            Nullable<std::int64_t>::State::Value);
  EXPECT_EQ(json_get_array_text(R"({"s":"\"a":[1],"a":[2]})", "a"), "[2]");
}

TEST(JsonGetBracketedText, ReturnsTheRawTextThroughTheMatchingBracket) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> array, object;
  };
  const Case cases[] = {
      {R"({"v":["x]",[1]],"b":2})", R"(["x]",[1]])", std::nullopt},
      {R"({"v":{"s":"}"}})", std::nullopt, R"({"s":"}"})"},
      {R"({"v":[ "a\"]" ]})", R"([ "a\"]" ])", std::nullopt},
      {R"({"v":[1,{"b":"]"}]})", R"([1,{"b":"]"}])", std::nullopt},
      {R"({"v":[1,{b:]}]})", "[1,{b:]", std::nullopt},    // braces do not count in an array
      {R"({"v":{"a":[}]})", std::nullopt, R"({"a":[})"},  // nor brackets in an object
      {R"({"v":{"a":{"b":{}}},"c":1})", std::nullopt, R"({"a":{"b":{}}})"},
      {R"({"v":[1,2})", std::nullopt, std::nullopt},
      {R"({"v":"[1]"})", std::nullopt, std::nullopt},
      {R"({"v":)", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_get_array_text(c.text, "v"), c.array);
    EXPECT_EQ(json_get_object_text(c.text, "v"), c.object);
  }
}

TEST(JsonSplitObjects, TakesOutermostObjectsWithASignedDepth) {
  struct Case {
    std::string_view text;
    Views objects;
  };
  const Case cases[] = {
      {R"([{"a":{"b":1}},"{x}",2,[{"c":3}]])", {R"({"a":{"b":1}})", R"({"c":3})"}},
      {R"([{"s":"}{"},{"t":"\"}"}])", {R"({"s":"}{"})", R"({"t":"\"}"})"}},
      {R"(x {"a":1} y)", {R"({"a":1})"}},
      {R"([{"a":1},{"b":2)", {R"({"a":1})"}},
      // The stray '}' takes the depth to -1: the next object only brings it back to 0 and
      // is skipped, while an object nested directly in one is taken.
      {R"(}{"a":1}{"b":{"c":2}})", {R"({"c":2})"}},
      {"[]", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_split_objects(c.text), c.objects);
  }
}

TEST(JsonParseStringArray, ReadsStringsUntilTheFirstOtherElement) {
  struct Case {
    std::string_view text;
    Strings items;
  };
  const Case cases[] = {
      {R"(["a", "b",3,"c"])", {"a", "b"}},
      {R"(["a" "b"])", {"a", "b"}},
      {R"(["a")", {}},
      {R"([,,"a",])", {"a"}},
      {"[\t\"a\"\r\n,\"b\"]", {"a", "b"}},
      {R"(["a\"b","caf\u00e9"])", {"a\"b", "caf\xC3\xA9"}},
      {R"(["a","b])", {"a"}},  // the unclosed string is dropped
      {R"(["a",null,"b"])", {"a"}},
      {R"([["a"]])", {}},
      {"\xE3\x80\x80[\"a\"]\n", {"a"}},  // trimmed with Unicode white space
      {"[\"a\"\xC2\xA0\"b\"]", {"a"}},   // but only five characters separate
      {R"(["a"]x)", {}},
      {"[]", {}},
      {"[", {}},
      {R"(x["a"])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_parse_string_array(c.text), c.items);
  }
}

TEST(JsonUnescape, DecodesKnownEscapesAndKeepsOrDropsMalformedOnesByFixedRules) {
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"(a\u00e9b)",
       "a\xC3\xA9"
       "b"},
      {R"(\u00E9)", "\xC3\xA9"},
      {R"(\u20ac)", "\xE2\x82\xAC"},
      // An escaped pair is its one character; a lone half writes nothing.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(a\uD83D\uDE00b)",
       "a\xF0\x9F\x98\x80"
       "b"},
      {R"(\ud800\udc00\udbff\udfff)", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", ""},
      {R"(\ude00)", ""},
      {R"(\ude00\ud83d)", ""},                        // low before high
      {R"(\ud83dx)", "x"},                            // high, then no escape
      {R"(\ud83d\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // the second high pairs
      {R"(\ud83d\u0041)", "A"},                       // high, then no low half
      {R"(\ud83d\n\ude00)", "\n"},                    // split by another escape
      {R"(\ud83d\\ude00)", R"(\ude00)"},              // an escaped backslash
      {R"(\ud83d\ude0)", "de0"},                      // a low group cut short
      {R"(\ud83d\u+e00)", "\xE0\xB8\x80"},            // '+' never makes a low half
      {R"(\q)", R"(\q)"},
      {R"(\u12)", "12"},
      {R"(\u+041)", "A"},
      {R"(\u++41)", ""},
      {R"(\u-041)", ""},
      {R"(\uZZZZrest)", "rest"},
      {R"(\u12345)",
       "\xE1\x88\xB4"
       "5"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\u+)", "+"},
      {R"(\u)", ""},
      {R"(\u1\n)", R"(1\n)"},  // fewer than four left: copied as they stand
      {R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t"},
      {R"(\\u0041)", R"(\u0041)"},
      {"ab\\", "ab\\"},
      {"\\", "\\"},
      {"\\\xC3\xA9", "\\\xC3\xA9"},  // a backslash before é keeps both
      {"\\u123\xC3\xA9x", "x"},      // a group ending inside é takes all of é
      {"\\u1\xC3\xA9"
       "2x",
       "x"},  // a group ending on a boundary
      {"\\u\xC3\xA9\xC3\xA9!", "!"},
      {"\\u\xC3\xA9", "\xC3\xA9"},  // two bytes left: copied
      {"\\u\xF0\x9F\x98\x80", ""},  // the four bytes of one character
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_unescape(c.text), c.decoded);
  }
}

TEST(WithoutLoneSurrogateEscapes, DropsTheHalvesTheStringReaderDropsAndKeepsTheRest) {
  struct Case {
    std::string_view text;
    std::string_view kept;
  };
  const Case cases[] = {
      {R"({"a":"cut emoji \ud83d"})", R"({"a":"cut emoji "})"},  // a lone high half
      {R"({"a":"\ude00 tail"})", R"({"a":" tail"})"},            // a lone low half
      {R"({"a":"\uD83D\uDE00","b":"\ud800\udc00"})", R"({"a":"\uD83D\uDE00","b":"\ud800\udc00"})"},
      {R"({"a":"\\ud83d"})", R"({"a":"\\ud83d"})"},      // an escaped backslash, then text
      {R"({"a":"\\\ud83d"})", R"({"a":"\\"})"},          // an escaped backslash, then a half
      {R"({"a":"\ud83d\u0041"})", R"({"a":"\u0041"})"},  // a high half, then no low half
      {R"({"a":"\ud83d\n"})", R"({"a":"\n"})"},
      {R"({"a":"\ud83d\\ude00"})", R"({"a":"\\ude00"})"},
      {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},  // the second high pairs
      {R"({"a":"\ude00\ud83d"})", R"({"a":""})"},                    // halves in the wrong order
      {R"({"a":"\"\ud83d\"","b":["\udbff",1]})", R"({"a":"\"\"","b":["",1]})"},
      {R"({"\ud83dkey":1})", R"({"key":1})"},  // in a key too
      // Outside strings and in malformed groups nothing changes.
      {R"([\ud83d,"x"])", R"([\ud83d,"x"])"},
      {R"({"a":"\u+d83"})", R"({"a":"\u+d83"})"},
      {R"({"a":"\ud8"})", R"({"a":"\ud8"})"},
      {R"("\ud83)", R"("\ud83)"},
      {R"("\)", R"("\)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_lone_surrogate_escapes(c.text), c.kept);
  }
}

TEST(JsonNestingDepth, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    int depth;
  };
  const Case cases[] = {
      {"", 0},
      {"5", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}],"c":{}})", 4},
      {R"(["[[[", "{\"[[", "\\"])", 1},  // brackets in strings, escaped quotes
      {"]][[[", 1},                      // stray closers lower the depth
      {"[[[", 3},                        // unclosed still counts
      {std::string(JSON_NESTING_LIMIT, '[') + std::string(JSON_NESTING_LIMIT, ']'),
       JSON_NESTING_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json_nesting_depth(c.text), c.depth);
  }
}

}  // namespace
}  // namespace tandrel
