/*
 * Tests the request-header helpers: sanitising pairs, picking headers out of a request body,
 * writing them as JSON, reading that JSON back, and loading a task row's stored column. Sanitising
 * trims white space from the ends of names and drops any pair holding a control code point or
 * bytes that are not UTF-8. Both readers apply the same trimming and dropping to what they read.
 * The database fixture inserts rows through raw SQL, so the column can hold text that no writer
 * would produce.
 */
#include "ude/request_headers.h"

#include <gtest/gtest.h>

#include "support/database.h"

#include <string>

#include "core/db.h"
#include "app/database_setup.h"
#include "ude/task_records.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

// Names lose Unicode white space at both ends, including NEL. A value keeps its blanks and tabs,
// but other C0 controls, DEL or C1 controls inside a name, or line breaks, DEL or C1 controls
// inside a value, drop the pair.
TEST(RequestHeaders, SanitisingTrimsNamesAndDropsPairsWithControls) {
  struct Case {
    std::string label;
    RequestHeaders in;
    RequestHeaders out;
  };
  const Case cases[] = {
      {"plain pairs stay",
       {{"Cookie", "a=1; b=2"}, {"Referer", "https://r.test/"}},
       {{"Cookie", "a=1; b=2"}, {"Referer", "https://r.test/"}}},
      {"names are trimmed of Unicode white space", {{" \u3000X-A\u00a0\t", "1"}}, {{"X-A", "1"}}},
      {"a name that trims to nothing goes", {{" \t ", "1"}, {"", "2"}}, {}},
      {"a control inside a name drops the pair", {{"X\x01Y", "1"}, {"X\x7fY", "2"}}, {}},
      {"C1 controls count as code points", {{"X\u0080Y", "1"}, {"X-B", "a\u009fb"}}, {}},
      {"NEL at a name's ends is white space", {{"\u0085X-C\u0085", "1"}}, {{"X-C", "1"}}},
      {"a value may hold tabs and keeps its blanks", {{"X-D", " a\tb "}}, {{"X-D", " a\tb "}}},
      {"an empty value stays", {{"X-E", ""}}, {{"X-E", ""}}},
      {"line breaks and other controls drop the value's pair",
       {{"A", "x\ny"}, {"B", "x\ry"}, {"D", "x\x7f"}, {"E", "ok"}},
       {{"E", "ok"}}},
      {"non-ASCII text is kept", {{"X-F", "caf\u00e9 \u00a0"}}, {{"X-F", "caf\u00e9 \u00a0"}}},
      {"bytes that are not UTF-8 cannot be judged", {{"X-G", "\xff"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sanitize_request_headers(c.in), c.out);
  }
  // The embedded NUL above must really be there.
  EXPECT_EQ(sanitize_request_headers({{"C", std::string("x\0y", 3)}}), RequestHeaders{});
}

// Only the string members of a top-level headers object count, and a repeated name keeps its last
// value. A lone surrogate escape is dropped from its value. A body that is not JSON, or headers
// that are not an object, gives no headers.
TEST(RequestHeaders, CreateBodyGivesOnlyTheStringMembersOfATopLevelHeadersObject) {
  struct Case {
    std::string body;
    RequestHeaders headers;
  };
  const Case cases[] = {
      {R"({"url":"u","headers":{" Cookie ":"a=1","X-N":5,"X-L":"a\nb","X-O":{},"Ref":"r"}})",
       {{"Cookie", "a=1"}, {"Ref", "r"}}},
      {R"({"headers":{"A":"1","A":"2"}})", {{"A", "2"}}},
      // A lone surrogate half loses itself, not every header.
      {R"({"headers":{"Cookie":"a=\ud83d1","Ref":"r\ude00"}})", {{"Cookie", "a=1"}, {"Ref", "r"}}},
      {R"({"headers":"Cookie: a=1"})", {}},
      {R"({"headers":["A","1"]})", {}},
      {R"({"x":{"headers":{"A":"1"}}})", {}},
      {R"({"url":"u","headers":{"A":"1"})", {}},  // not JSON: no headers at all
      {"", {}},
      {R"(["headers"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(request_headers_from_body(c.body), c.headers);
  }
}

// Members are sorted by byte order, so uppercase B precedes a and b. A value that is not UTF-8
// makes the whole output {}.
TEST(RequestHeaders, WrittenAsCompactObjectInNameOrder) {
  EXPECT_EQ(request_headers_to_json({}), "{}");
  EXPECT_EQ(request_headers_to_json({{"b", "2"}, {"B", "x\"\\\t\u0001"}, {"a", "\u00e9"}}),
            "{\"B\":\"x\\\"\\\\\\t\\u0001\",\"a\":\"\u00e9\",\"b\":\"2\"}");
  EXPECT_EQ(request_headers_to_json({{"a", "\xff"}}), "{}");  // the writer refuses it
}

// Unlike the body reader, one non-string value or any text after the object empties the result.
// White space around the object is allowed, and pairs are still sanitised.
TEST(RequestHeaders, StoredTextReadsBackOnlyAsAnObjectOfStrings) {
  struct Case {
    std::string text;
    RequestHeaders headers;
  };
  const Case cases[] = {
      {R"({"Cookie":"a=1","Referer":"r"})", {{"Cookie", "a=1"}, {"Referer", "r"}}},
      {" \n{\"A\":\"1\"}\t ", {{"A", "1"}}},
      {R"({"A":"1","A":"2"})", {{"A", "2"}}},
      {R"({" A ":"1","B":"x\ny"})", {{"A", "1"}}},
      {R"({})", {}},
      {R"({"A":"1","N":2})", {}},  // one value that is not a string empties it all
      {R"({"A":"1"} x)", {}},
      {R"({"A":"1"}{})", {}},
      {R"(["A"])", {}},
      {"null", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_request_headers_json(c.text), c.headers);
  }
}

// Inserts a paused task row with request_headers_json given as a raw SQL expression.
class StoredRequestHeaders : public testing::DatabaseTest {
 protected:
  void SetUp() override { init_schema(); }
  void add(const std::string& id, const std::string& headers_sql) {
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at, "
        "request_headers_json) VALUES ('" +
        id + "', 'u', 'f', 's', 'paused', 1, 1, " + headers_sql + ");");
  }
};

// A blank column and a missing row both load as no headers. Text that is not an object of strings,
// or a database path that cannot be opened, gives an Other error.
TEST_F(StoredRequestHeaders, LoadReadsTheColumnAndFailsOnlyOnUnreadableText) {
  add("good", "'{\"Cookie\":\"a=1\",\" X \":\"y\"}'");
  add("blank", "''");
  add("bad", "'{\"A\":1}'");
  add("broken", "'{'");

  Result<RequestHeaders> good = load_task_request_headers(db_, "good");
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_EQ(good.value(), (RequestHeaders{{"Cookie", "a=1"}, {"X", "y"}}));
  for (const char* empty : {"blank", "missing"}) {
    SCOPED_TRACE(empty);
    Result<RequestHeaders> loaded = load_task_request_headers(db_, empty);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(loaded->empty());
  }
  for (const char* bad : {"bad", "broken"}) {
    SCOPED_TRACE(bad);
    Result<RequestHeaders> loaded = load_task_request_headers(db_, bad);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Other);
  }
  Result<RequestHeaders> no_db = load_task_request_headers(dir_ / "none" / "x.sqlite3", "good");
  ASSERT_FALSE(no_db.ok());
  EXPECT_EQ(no_db.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace tandrel
