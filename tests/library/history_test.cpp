// History, bookmarks and download records through the running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "library/gallery_hosts.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// The url, and by default the title, that a visit with no url gets.
const std::string HOME = "https://" + std::string(DEFAULT_GALLERY_HOST) + "/";

// The service and its database are shared across cases, so SetUp clears the three tables before
// each one.
class HistoryRoutes : public SharedService {
 protected:
  void SetUp() override {
    exec("DELETE FROM history_entries; DELETE FROM bookmarks; DELETE FROM download_records;");
  }
  static std::string history_ids() {
    // Ids are ordered by id and joined with commas; with no rows the query gives "".
    return sql("SELECT group_concat(id, ',') FROM (SELECT id FROM history_entries ORDER BY id);");
  }
  // Reads the "now" a reply carries after the given key, checking that it lies in the window.
  static std::int64_t time_after(const std::string& text, const std::string& key,
                                 std::int64_t before, std::int64_t after) {
    // The number starts past the quote, key, quote and colon, which is key.size()+3 characters.
    // With "visitedAt":17 the offset is 12 and stoll reads 17. A missing key has already failed
    // the case, and 0 is returned.
    const std::size_t at = text.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return 0;
    const std::int64_t value = std::stoll(text.substr(at + key.size() + 3));
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    return value;
  }
};

TEST_F(HistoryRoutes, AnEmptyVisitGetsTheHomeAddressAndTheTimeAsItsId) {
  // This row shares HOME as its url, and the empty visit deletes it by url, so only the new id
  // remains.
  exec(
      sql_statement("INSERT INTO history_entries (id, profile_id, workspace_id, url, title, "
                    "visited_at) VALUES ('old', 'p', 'w', ?, 't', 1);",
                    {HOME}));
  const std::int64_t before = now_unix_ms();
  const std::string reply = post_ok("/history/record", "{}");
  const std::int64_t at = time_after(reply, "visitedAt", before, now_unix_ms());
  // The id is "history-" followed by visitedAt.
  const std::string id = "history-" + std::to_string(at);
  EXPECT_EQ(reply, "{\"id\":\"" + id +
                       "\",\"profileId\":\"profile-default\",\"workspaceId\":\"workspace-default\","
                       "\"url\":\"" +
                       HOME + "\",\"title\":\"" + HOME +
                       "\",\"thumbUrl\":null,\"visitedAt\":" + std::to_string(at) +
                       ",\"contentKind\":null,\"gid\":null,\"token\":null,\"pageIndex\":null,"
                       "\"pageCount\":null}");
  EXPECT_EQ(history_ids(), id);
  EXPECT_EQ(get_ok("/history/list"), "[" + reply + "]");
}

TEST_F(HistoryRoutes, AGalleryKeepsOneEntryAndAPageWithoutGidOnePerUrl) {
  // The second record has the same gid but another url, and it removes the first.
  post_ok("/history/record", R"({"url":"u1","gid":"123","visitedAt":1})");
  post_ok("/history/record", R"({"url":"u2","gid":"123","visitedAt":2})");
  EXPECT_EQ(history_ids(), "history-2");
  // With no gid, a url that no entry holds adds a row.
  post_ok("/history/record", R"({"url":"u1","visitedAt":3})");
  EXPECT_EQ(history_ids(), "history-2,history-3");
  // A gid deletes every entry of that gid and leaves one of the same url without a gid.
  post_ok("/history/record", R"({"url":"u1","gid":"123","visitedAt":4})");
  EXPECT_EQ(history_ids(), "history-3,history-4");
  // An empty gid deletes by url, whatever gid the entries of that url carry.
  post_ok("/history/record", R"({"url":"u1","gid":"","visitedAt":5})");
  EXPECT_EQ(history_ids(), "history-5");
  // The same visit time replaces the stored entry.
  post_ok("/history/record", R"({"url":"other","visitedAt":5,"title":""})");
  EXPECT_EQ(sql("SELECT url || '|' || title FROM history_entries;"), "other|");
}

TEST_F(HistoryRoutes, TheFullFormKeepsEveryFieldAndOddValuesAsSent) {
  // visitedAt 0 still yields id "history-0", and an empty profileId is kept rather than defaulted.
  // The title is absent, so it takes the url; negative and largest-int64 page numbers pass
  // through.
  const std::string body =
      R"({"visitedAt":0,"url":"https://x.example/g/1","profileId":"","thumbUrl":"t.jpg",)"
      R"("contentKind":"gallery","gid":"1","token":"ab","pageIndex":-4,"pageCount":9223372036854775807})";
  const std::string expected =
      R"({"id":"history-0","profileId":"","workspaceId":"workspace-default","url":"https://x.example/g/1",)"
      R"("title":"https://x.example/g/1","thumbUrl":"t.jpg","visitedAt":0,"contentKind":"gallery",)"
      R"("gid":"1","token":"ab","pageIndex":-4,"pageCount":9223372036854775807})";
  EXPECT_EQ(post("/history/record", body).raw, reply_bytes(200, expected));
  EXPECT_EQ(get_ok("/history/list"), "[" + expected + "]");
}

TEST_F(HistoryRoutes, VisitTimesThatAreNoIntegerTakeTheClock) {
  // A string, a fraction, an exponent, null and a value beyond int64 each make the service use its
  // clock.
  for (const std::string value : {"\"5\"", "5.5", "1e3", "null", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const std::int64_t before = now_unix_ms();
    const std::string reply = post_ok("/history/record", "{\"visitedAt\":" + value + "}");
    time_after(reply, "visitedAt", before, now_unix_ms());
  }
}

TEST_F(HistoryRoutes, ATableWithoutTheContentColumnsListsAndStoresTheBaseForm) {
  exec(
      "ALTER TABLE history_entries DROP COLUMN content_kind;"
      "ALTER TABLE history_entries DROP COLUMN gid;"
      "ALTER TABLE history_entries DROP COLUMN token;"
      "ALTER TABLE history_entries DROP COLUMN page_index;"
      "ALTER TABLE history_entries DROP COLUMN page_count;");
  // Without a gid column, the second record deletes the first by url even though their gids
  // differ.
  post_ok("/history/record", R"({"url":"u","gid":"7","visitedAt":1})");
  const std::string reply = post_ok(
      "/history/record", R"({"url":"u","gid":"8","token":"t","pageIndex":2,"visitedAt":2})");
  const std::string list = get_ok("/history/list");
  // The columns are restored before any check, so the shared database has its full schema again
  // for later cases.
  exec(
      "ALTER TABLE history_entries ADD COLUMN content_kind TEXT;"
      "ALTER TABLE history_entries ADD COLUMN gid TEXT;"
      "ALTER TABLE history_entries ADD COLUMN token TEXT;"
      "ALTER TABLE history_entries ADD COLUMN page_index INTEGER;"
      "ALTER TABLE history_entries ADD COLUMN page_count INTEGER;");
  // The reply echoes the request fields even though the table could not store them.
  EXPECT_EQ(reply,
            R"({"id":"history-2","profileId":"profile-default","workspaceId":"workspace-default",)"
            R"("url":"u","title":"u","thumbUrl":null,"visitedAt":2,"contentKind":null,"gid":"8",)"
            R"("token":"t","pageIndex":2,"pageCount":null})");
  // Deleted by url, whatever the gid; seven keys in the list.
  EXPECT_EQ(list,
            R"([{"id":"history-2","profileId":"profile-default","workspaceId":"workspace-default",)"
            R"("url":"u","title":"u","thumbUrl":null,"visitedAt":2}])");
}

TEST_F(HistoryRoutes, ListsHoldTheNewestHundredRows) {
  // One transaction keeps the 303 inserts to a single write.
  std::string script = "BEGIN;";
  for (int i = 0; i < 101; ++i) {
    const std::string n = std::to_string(i);
    script +=
        "INSERT INTO history_entries (id, profile_id, workspace_id, url, title, "
        "visited_at) VALUES ('h" +
        n + "', 'p', 'w', 'u', 't', " + n + ");";
    // Each row's last value, n, is what orders all three lists.
    script += "INSERT INTO bookmarks VALUES ('b" + n + "', 'p', 'w', 'g', 't', 'x', 'c', NULL, " +
              n + ");";
    // The download's second-to-last value is 1000-i, which runs opposite to n. Ordering by it
    // would put d0 first.
    script += "INSERT INTO download_records VALUES ('d" + n + "', 'u', 'f', 's', 0, 0, 'done', " +
              std::to_string(1000 - i) + ", " + n + ");";
  }
  exec(script + "COMMIT;");
  struct Case {
    std::string route;
    std::string newest;
    std::string oldest;
  };
  for (const Case& c : std::vector<Case>{{"/history/list", "h100", "h0"},
                                         {"/bookmarks/list", "b100", "b0"},
                                         {"/downloads/list", "d100", "d0"}}) {
    SCOPED_TRACE(c.route);
    const std::string list = get_ok(c.route);
    // Position 1 means the newest row is the first object after '['.
    EXPECT_EQ(list.find("{\"id\":\"" + c.newest + "\""), 1u);
    // The hundred newest rows run from 100 down to 1, so "h1" is present and "h0" is not.
    EXPECT_NE(list.find("\"" + c.oldest.substr(0, 1) + "1\""), std::string::npos);
    EXPECT_EQ(list.find("\"" + c.oldest + "\""), std::string::npos);
  }
  for (const std::string route : {"/history/list", "/bookmarks/list", "/downloads/list"}) {
    exec("DELETE FROM history_entries; DELETE FROM bookmarks; DELETE FROM download_records;");
    EXPECT_EQ(get(route).raw, reply_bytes(200, "[]"));
  }
}

TEST_F(HistoryRoutes, ABookmarkIsKeyedByGidAndTokenAndReplacedWhole) {
  const std::int64_t before = now_unix_ms();
  // An empty body gives an empty gid and token. The id is "bookmark-", gid, '-' and token, which
  // here is "bookmark--", and the title is "Gallery " followed by the gid.
  const std::string empty = post_ok("/bookmarks/save", "");
  const std::int64_t created = time_after(empty, "createdAt", before, now_unix_ms());
  EXPECT_EQ(
      empty,
      R"({"id":"bookmark--","profileId":"profile-default","workspaceId":"workspace-default",)"
      R"("gid":"","token":"","title":"Gallery ","category":"mixed","thumbUrl":null,"createdAt":)" +
          std::to_string(created) + "}");
  post_ok("/bookmarks/save", R"({"gid":"5","token":"t","thumbUrl":"a.jpg","createdAt":1})");
  EXPECT_EQ(sql("SELECT title, thumb_url FROM bookmarks WHERE id = 'bookmark-5-t';"),
            "Gallery 5|a.jpg");
  const std::string again =
      post_ok("/bookmarks/save", R"({"gid":"5","token":"t","title":"T","category":"doujin"})");
  // Saving again with the same gid and token replaces the whole row, so the thumb_url left out of
  // this body becomes NULL.
  EXPECT_EQ(sql("SELECT title || '|' || category || '|' || quote(thumb_url) FROM bookmarks "
                "WHERE id = 'bookmark-5-t';"),
            "T|doujin|NULL");
  // Saved last, listed first.
  EXPECT_EQ(get_ok("/bookmarks/list"), "[" + again + "," + empty + "]");
}

TEST_F(HistoryRoutes, ADownloadRecordTakesItsIdFromTheStartAndListsByTheLastSave) {
  const std::int64_t before = now_unix_ms();
  const std::string first = post_ok("/downloads/save", R"({"url":"https://d.example/f"})");
  const std::int64_t started = time_after(first, "startedAt", before, now_unix_ms());
  // Without an id, the record takes "download-" followed by startedAt. The filename, state and
  // byte counts get fixed defaults.
  EXPECT_EQ(first, "{\"id\":\"download-" + std::to_string(started) +
                       R"(","url":"https://d.example/f","filename":"download.bin","savePath":"",)"
                       R"("receivedBytes":0,"totalBytes":0,"state":"progressing","startedAt":)" +
                       std::to_string(started) + "}");
  const std::string second = post_ok(
      "/downloads/save",
      R"({"id":"k","url":"u","filename":"f","savePath":"/s","receivedBytes":-1,"totalBytes":10,"state":"done","startedAt":3})");
  // The negative receivedBytes is kept as sent.
  EXPECT_EQ(second, R"({"id":"k","url":"u","filename":"f","savePath":"/s","receivedBytes":-1,)"
                    R"("totalBytes":10,"state":"done","startedAt":3})");
  // The list follows updated_at: 1 puts k after the first record, and the largest int64 puts it
  // first.
  exec("UPDATE download_records SET updated_at = 1 WHERE id = 'k';");
  EXPECT_EQ(get_ok("/downloads/list"), "[" + first + "," + second + "]");
  exec("UPDATE download_records SET updated_at = 9223372036854775807 WHERE id = 'k';");
  EXPECT_EQ(get_ok("/downloads/list"), "[" + second + "," + first + "]");
}

}  // namespace
}  // namespace tandrel::testing
