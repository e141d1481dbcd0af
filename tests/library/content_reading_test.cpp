// Novel progress, novel bookmarks and reading sessions through the running service.
#include "library/content_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/text.h"
#include "core/db.h"
#include "core/json.h"
#include "library/content_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

// Wraps text as a JSON string literal, so request fields and expected error bodies carry quotes,
// backslashes and control bytes escaped.
std::string js(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// A given millisecond maps to one fixed id, so the expected ids are exact text rather than
// patterns.
TEST(UuidTextFromTime, HashesTheMillisecondIntoAVersionFourShape) {
  struct Case {
    std::int64_t ms;
    std::string_view id;
  };
  const Case cases[] = {
      {0, "bd60acb6-58c7-4e45-9e45-acb658c79e45"},
      {1, "1e9f7341-61d6-4dd9-add9-734161d62dd9"},
      {1700000000000, "1e6d7b3a-54d1-41ec-b1ec-7b3a54d131ec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(uuid_text_from_time(c.ms), c.id);
  }
  // Lowercase hex in 8-4-4-4-12 groups, with a 4 opening the third group and 8, 9, a or b opening
  // the fourth, the version-4 layout.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The range extremes are checked only for shape, so negative or overflowing inputs must still
  // give a well-formed id.
  for (std::int64_t ms : {std::int64_t{-1}, std::int64_t{INT64_MAX}, std::int64_t{INT64_MIN}}) {
    EXPECT_TRUE(std::regex_match(uuid_text_from_time(ms), shape)) << ms;
  }
}

class ContentReadingRoutes : public ContentFixture {};

TEST_F(ContentReadingRoutes, ProgressIsStoredWithDefaultsAndReadBack) {
  // Both an unsaved novel and a query without novelId answer the JSON literal null rather than an
  // error.
  EXPECT_EQ(get("/content/novel/progress?novelId=n1").body, "null");
  EXPECT_EQ(get("/content/novel/progress").body, "null");
  HttpReply saved = post("/content/novel/progress/save", R"({"novelId":"n1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // updatedAt is set by the service, so the test copies it from the reply to build the exact
  // expected body; a save with only novelId gives 0 for chapterIndex and scrollOffset.
  std::string t = std::to_string(reply_number(saved.body, "updatedAt"));
  EXPECT_EQ(saved.body,
            R"({"novelId":"n1","chapterIndex":0,"scrollOffset":0,"updatedAt":)" + t + "}");
  EXPECT_EQ(get("/content/novel/progress?novelId=n1").body, saved.body);
  // A second save for n1 replaces the row: chapterIndex keeps the full 64-bit minimum, while the
  // fractional scrollOffset 12.5 reads back as 0.
  saved = post("/content/novel/progress/save",
               R"({"novelId":"n1","chapterIndex":-9223372036854775808,"scrollOffset":12.5})");
  t = std::to_string(reply_number(saved.body, "updatedAt"));
  EXPECT_EQ(saved.body, R"({"novelId":"n1","chapterIndex":-9223372036854775808,)"
                        R"("scrollOffset":0,"updatedAt":)" +
                            t + "}");
  EXPECT_EQ(get("/content/novel/progress?novelId=n1").body, saved.body);
}

// Each refused write answers status 500 with a JSON error body; an empty body, text that is not
// JSON, an empty string, a number and null all count as a missing novelId.
TEST_F(ContentReadingRoutes, MissingKeysAreRefusedWithTheirTexts) {
  struct Case {
    std::string target;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"/content/novel/progress/save", "", "missing novelId"},
      {"/content/novel/progress/save", R"({"novelId":""})", "missing novelId"},
      {"/content/novel/progress/save", R"({"novelId":5})", "missing novelId"},
      {"/content/novel/bookmarks/save", "not json", "missing novelId"},
      {"/content/novel/bookmarks/delete", R"({"novelId":null})", "missing novelId"},
      {"/content/novel/bookmarks/save", R"({"novelId":"no such"})", "novel not found: no such"},
      {"/content/reading-sessions/save", R"({"contentKind":"novel"})",
       "missing contentKind/contentId"},
      {"/content/reading-sessions/save", R"({"contentKind":"","contentId":"x"})",
       "missing contentKind/contentId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{\"error\":" + js(c.error) + "}");
  }
  // None of the refused bookmark saves left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM novel_bookmarks;"), "0");
  // Deleting bookmarks for a novel that has none still reports deleted true, so the reply does not
  // tell whether a row existed.
  EXPECT_EQ(post("/content/novel/bookmarks/delete", R"({"novelId":"none"})").body,
            R"({"deleted":true})");
}

TEST_F(ContentReadingRoutes, ABookmarkCopiesTheNovelAndKeepsItsFirstId) {
  // n1 has a NULL author and tags stored with a space after the comma; n2 has no cover and zero
  // chapters.
  exec(
      "INSERT INTO novels (id, title, author, cover_url, tags_json, chapter_count, "
      "updated_at) VALUES ('n1', 'T', NULL, 'c', '[\"a\", 2]', 7, 1), ('n2', 'U', 'W', NULL, "
      "'[]', 0, 1);");
  const HttpReply first = post("/content/novel/bookmarks/save", R"({"novelId":"n1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = *json_get_string(first.body, "id");
  std::string t = std::to_string(reply_number(first.body, "createdAt"));
  // Tags come back as ["a",2] without the stored space, the NULL author as JSON null, and a first
  // save has equal createdAt and updatedAt.
  EXPECT_EQ(first.body, "{\"id\":" + js(id) +
                            R"(,"novelId":"n1","title":"T","author":null,)"
                            R"("coverUrl":"c","chapterCount":7,"tags":["a",2],"createdAt":)" +
                            t + ",\"updatedAt\":" + t + "}");
  EXPECT_EQ(get("/content/novel/bookmarks/list").body, "[" + first.body + "]");
  EXPECT_EQ(sql("SELECT author IS NULL FROM novel_bookmarks;"), "1");

  // Changing the novel after bookmarking shows that a repeat save refreshes the copied fields from
  // the novels table while keeping the bookmark id.
  exec("UPDATE novels SET title = 'T2' WHERE id = 'n1';");
  const HttpReply again = post("/content/novel/bookmarks/save", R"({"novelId":"n1"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(*json_get_string(again.body, "id"), id);
  EXPECT_EQ(*json_get_string(again.body, "title"), "T2");
  // A re-save sets createdAt and updatedAt to one new time, no earlier than the first save's
  // createdAt.
  EXPECT_EQ(reply_number(again.body, "createdAt"), reply_number(again.body, "updatedAt"));
  EXPECT_GE(reply_number(again.body, "createdAt"), reply_number(first.body, "createdAt"));

  // A different novel gets a different id, and deleting by novelId removes only that novel's
  // bookmark, leaving n2.
  const HttpReply other = post("/content/novel/bookmarks/save", R"({"novelId":"n2"})");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(*json_get_string(other.body, "id"), id);
  EXPECT_EQ(sql("SELECT count(*) FROM novel_bookmarks;"), "2");
  EXPECT_EQ(post("/content/novel/bookmarks/delete", R"({"novelId":"n1"})").body,
            R"({"deleted":true})");
  EXPECT_EQ(sql("SELECT group_concat(novel_id) FROM novel_bookmarks;"), "n2");
}

// Each novel goes in through catalog sync and is bookmarked, then its copied fields are compared
// with the same novel in the novels list; n5's title holds a quoted fragment that would set
// chapterCount, tags and coverUrl if spliced into the object as text.
TEST_F(ContentReadingRoutes, ABookmarkHoldsItsNovelsOwnValuesWhateverTheyRead) {
  // Titles and authors that name the keys of the novel object SQLite builds.
  const std::string novels[] = {
      R"({"id":"n1","title":"chapterCount","author":"A","chapters":[{},{},{}]})",
      R"({"id":"n2","title":"T","author":"tags","tags":["x","y z"]})",
      R"({"id":"n3","title":"coverUrl","author":"W","coverUrl":"c.png"})",
      R"({"id":"n4","title":"tags","author":"coverUrl","coverUrl":"chapterCount","tags":["title"],)"
      R"("chapters":[{}]})",
      R"({"id":"n5","title":"\",\"chapterCount\":9,\"tags\":[\"forged\"],\"coverUrl\":\"f\"",)"
      R"("author":"author"})",
      R"({"id":"n6","title":"author","description":"coverUrl"})",
  };
  std::string body = R"({"novels":[)";
  // Joins the novels with commas, putting none right after the opening bracket.
  for (const std::string& novel : novels) body += (body.back() == '[' ? "" : ",") + novel;
  ASSERT_EQ(post("/content/catalog/sync", body + "]}").status, 200);
  for (const std::string id : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
    SCOPED_TRACE(id);
    const HttpReply saved = post("/content/novel/bookmarks/save", R"({"novelId":")" + id + "\"}");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  // The novels list is the reference: each bookmark's title, author, coverUrl, chapterCount and
  // tags must equal its novel's entry there.
  const auto listed = nlohmann::json::parse(get("/content/novels/list").body);
  const auto bookmarks = nlohmann::json::parse(get("/content/novel/bookmarks/list").body);
  // Equal sizes plus a match for each listed novel leave no room for a bookmark without a novel.
  ASSERT_EQ(bookmarks.size(), listed.size());
  for (const auto& novel : listed) {
    SCOPED_TRACE(novel.dump());
    const auto bookmark = std::find_if(bookmarks.begin(), bookmarks.end(),
                                       [&](const auto& b) { return b["novelId"] == novel["id"]; });
    ASSERT_NE(bookmark, bookmarks.end());
    for (const char* key : {"title", "author", "coverUrl", "chapterCount", "tags"}) {
      EXPECT_EQ((*bookmark)[key], novel[key]) << key;
    }
  }
}

TEST_F(ContentReadingRoutes, ABookmarkKeepsTheTagTextOfItsNovel) {
  // Tags SQLite reads that a strict value tree would refuse or rewrite.
  const std::string tags = R"(["\ud83d","\u00e9",1e400,1E5,-0.50])";
  // Sync stores the tag text; the bookmark save reply, both lists and the bookmark's tags_json
  // column must then hold exactly that text, escapes and number spellings included.
  ASSERT_EQ(post("/content/catalog/sync", R"({"novels":[{"id":"n","tags":)" + tags + "}]}").status,
            200);
  const HttpReply saved = post("/content/novel/bookmarks/save", R"({"novelId":"n"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Searching with the neighbouring commas requires the tags to appear whole as one field value.
  EXPECT_NE(saved.body.find(",\"tags\":" + tags + ","), std::string::npos) << saved.body;
  EXPECT_NE(get("/content/novels/list").body.find(",\"tags\":" + tags + ","), std::string::npos);
  EXPECT_NE(get("/content/novel/bookmarks/list").body.find(",\"tags\":" + tags + ","),
            std::string::npos);
  EXPECT_EQ(sql("SELECT tags_json FROM novel_bookmarks;"), tags);
}

TEST_F(ContentReadingRoutes, ANewBookmarkIdSkipsIdsThatOtherNovelsHold) {
  // Seeds bookmarks whose ids come from times 1000 and 1001, held by novels a and b.
  exec("INSERT INTO novel_bookmarks (id, novel_id, created_at, updated_at) VALUES ('" +
       uuid_text_from_time(1000) + "', 'a', 1, 1), ('" + uuid_text_from_time(1001) +
       "', 'b', 1, 1);");
  const auto db = service_->db_path();
  // Novel c asks at time 1000; 1000 and 1001 are taken, so the id steps on to the one for 1002.
  const auto fresh = novel_bookmark_id(db, "c", 1000);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_EQ(*fresh, uuid_text_from_time(1002));
  // Novel b already has a bookmark, so it gets its existing id back whatever time is passed.
  const auto own = novel_bookmark_id(db, "b", 5);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, uuid_text_from_time(1001));
}

TEST_F(ContentReadingRoutes, ReadingSessionsKeepOneRowPerKindAndId) {
  // With no sessions, list gives an empty array and latest gives null.
  EXPECT_EQ(get("/content/reading-sessions/list").body, "[]");
  EXPECT_EQ(get("/content/reading-sessions/latest").body, "null");
  // Only kind and id given: title defaults to "Untitled", currentIndex to 0, and the other
  // optional fields to null.
  HttpReply saved =
      post("/content/reading-sessions/save", R"({"contentKind":"novel","contentId":"n1"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string t = std::to_string(reply_number(saved.body, "updatedAt"));
  EXPECT_EQ(saved.body, R"({"contentKind":"novel","contentId":"n1","token":null,)"
                        R"("title":"Untitled","thumbUrl":null,"currentIndex":0,)"
                        R"("totalCount":null,"subtitle":null,"updatedAt":)" +
                            t + "}");
  EXPECT_EQ(get("/content/reading-sessions/latest").body, saved.body);
  // An explicit empty title is kept, not replaced by the default, and a second save for the same
  // kind and id overwrites the row, so the list holds one entry.
  saved = post("/content/reading-sessions/save",
               R"({"contentKind":"novel","contentId":"n1","title":"","token":"k",)"
               R"("thumbUrl":"th","currentIndex":3,"totalCount":9,"subtitle":"s"})");
  t = std::to_string(reply_number(saved.body, "updatedAt"));
  EXPECT_EQ(saved.body, R"({"contentKind":"novel","contentId":"n1","token":"k","title":"",)"
                        R"("thumbUrl":"th","currentIndex":3,"totalCount":9,"subtitle":"s",)"
                        R"("updatedAt":)" +
                            t + "}");
  EXPECT_EQ(get("/content/reading-sessions/list").body, "[" + saved.body + "]");
  // A comic session with updated_at 1 is older than the saved one, so latest still returns the
  // novel session while the table holds two rows.
  exec(
      "INSERT INTO reading_sessions (content_kind, content_id, title, current_index, "
      "updated_at) VALUES ('comic', 'old', 'o', 0, 1);");
  EXPECT_EQ(get("/content/reading-sessions/latest").body, saved.body);
  EXPECT_EQ(sql("SELECT count(*) FROM reading_sessions;"), "2");
}

TEST_F(ContentReadingRoutes, EveryTextFieldIsStoredVerbatimAndNoShellCommandRuns) {
  // The marker can appear only if the .shell line inside the second value were run; its absence is
  // checked after each value.
  const std::filesystem::path marker = service_->temp() / "marker";
  // 1 << 20 is 1,048,576 bytes, one mebibyte.
  const std::string big(1 << 20, 'x');
  const std::string values[] = {
      "it's; DROP TABLE novels; --",
      "line\n.shell touch " + marker.string() + "\nend",
      "\xff\xfe",
      "\"q\" \\ \"novelId\":\"forged\"",
      "a\r\nb",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 40));
    const std::string q = js(v);
    // Request bodies and query values reach the service as UTF-8, invalid parts replaced.
    const std::string stored = utf8_lossy(v);
    // Comparing hex of the stored bytes catches changes a text comparison could hide, such as a
    // replaced byte or altered line ending.
    const std::string h = hex_of(stored);
    HttpReply reply = post("/content/novel/progress/save", "{\"novelId\":" + q + "}");
    ASSERT_EQ(reply.status, 200);
    // The tables are emptied at the end of each pass, so each query sees only this value's row.
    EXPECT_EQ(sql("SELECT hex(novel_id) FROM novel_progress;"), h);
    reply = post("/content/reading-sessions/save",
                 "{\"contentKind\":" + q + ",\"contentId\":" + q + ",\"title\":" + q +
                     ",\"token\":" + q + ",\"thumbUrl\":" + q + ",\"subtitle\":" + q + "}");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(sql("SELECT hex(content_kind) || hex(content_id) || hex(title) || hex(token) "
                  "|| hex(thumb_url) || hex(subtitle) FROM reading_sessions;"),
              h + h + h + h + h + h);
    // The novel row is inserted with bound parameters, so the bookmark save has a source whose id,
    // title, author and cover all hold the value.
    exec(sql_statement(
        "INSERT INTO novels (id, title, author, cover_url, updated_at) VALUES (?, ?, ?, ?, 1);",
        {stored, stored, stored, stored}));
    reply = post("/content/novel/bookmarks/save", "{\"novelId\":" + q + "}");
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    {
      EXPECT_EQ(sql("SELECT hex(novel_id) || hex(title) || hex(author) || hex(cover_url) "
                    "FROM novel_bookmarks;"),
                h + h + h + h);
    }
    if (v.size() < 1000) {
      // Percent-encoding every byte makes the query carry the value exactly, and the expected body
      // is SQLite's own json_object of the stored row, so the route's escaping must match
      // SQLite's.
      EXPECT_EQ(
          get("/content/novel/progress?novelId=" + percent_encoded(v, PercentEncode::EveryByte))
              .body,
          sql("SELECT json_object('novelId', novel_id, 'chapterIndex', chapter_index, "
              "'scrollOffset', scroll_offset, 'updatedAt', updated_at) FROM "
              "novel_progress;"));
    }
    // Deleting by the same unusual novelId must find and remove the bookmark.
    reply = post("/content/novel/bookmarks/delete", "{\"novelId\":" + q + "}");
    EXPECT_EQ(reply.body, R"({"deleted":true})");
    EXPECT_EQ(sql("SELECT count(*) FROM novel_bookmarks;"), "0");
    // Clearing these tables keeps the one-row queries above true for the next value.
    exec("DELETE FROM novels; DELETE FROM novel_progress; DELETE FROM reading_sessions;");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // A mebibyte text in one field of each write.
  const std::string big_value = big + "'\n.quit\n";
  const std::string big_hex = hex_of(big_value);
  EXPECT_EQ(post("/content/novel/progress/save", "{\"novelId\":" + js(big_value) + "}").status,
            200);
  EXPECT_EQ(sql("SELECT hex(novel_id) FROM novel_progress;"), big_hex);
  EXPECT_EQ(post("/content/reading-sessions/save",
                 R"({"contentKind":"k","contentId":"c","subtitle":)" + js(big_value) + "}")
                .status,
            200);
  EXPECT_EQ(sql("SELECT hex(subtitle) FROM reading_sessions;"), big_hex);
  // The big title reaches the bookmark both in the stored row and, unescaped, in the reply.
  exec(
      sql_statement("INSERT INTO novels (id, title, updated_at) VALUES ('n', ?, 1);", {big_value}));
  const HttpReply bookmark = post("/content/novel/bookmarks/save", R"({"novelId":"n"})");
  EXPECT_EQ(bookmark.status, 200);
  EXPECT_EQ(sql("SELECT hex(title) FROM novel_bookmarks;"), big_hex);
  EXPECT_EQ(*json_get_string(bookmark.body, "title"), big_value);
  // A NUL escape in contentId is refused with status 500 and the SQL layer's error text, unlike
  // the earlier values, which are all stored.
  const HttpReply nul =
      post("/content/reading-sessions/save", R"({"contentKind":"k","contentId":"a\u0000b"})");
  EXPECT_EQ(nul.status, 500);
  EXPECT_EQ(nul.body,
            R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})");
}

}  // namespace
}  // namespace tandrel::testing
