// Hostile texts in every text field of every route of the library state: quotes, SQL
// punctuation, a line that the shell would read as its own command, a NUL, invalid UTF-8
// and a 1 MiB value. Each is stored and read back byte for byte (invalid UTF-8 arrives as
// U+FFFD, as the request reader decodes it), or, for a NUL that would reach the SQL text,
// refused with the runner's text; no shell command ever runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/app_settings.h"
#include "library_service.h"

namespace tandrel::testing {
namespace {

struct BadValue {
  std::string name;
  std::string json;      // the value as it appears in the body
  std::string stored;    // the text the service keeps
  bool reaches_sql_as_nul = false;
};

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

class BadInput : public LibraryService {
 protected:
  static std::filesystem::path marker() { return service_->temp() / "shell-ran"; }

  static std::vector<BadValue> values() {
    const std::string big(1024 * 1024, 'z');
    const std::string shell_line = "\n.shell touch " + marker().string() + "\n";
    return {
        {"quotes", R"("it's \"quoted\" ''")", "it's \"quoted\" ''"},
        {"sql", R"("x'); DROP TABLE settings; --")", "x'); DROP TABLE settings; --"},
        {"dot command", "\"a" + json_escape(shell_line) + ".system touch " +
                            json_escape(marker().string()) + "\"",
         "a" + shell_line + ".system touch " + marker().string()},
        {"nul", R"("a\u0000b")", std::string("a\0b", 3), true},
        {"invalid utf-8", "\"a\xff\xfe" "b\\ud800c\"", "a\xEF\xBF\xBD\xEF\xBF\xBD" "bc"},
        {"1 MiB", "\"" + big + "\"", big},
        {"white space", "\" \\t x \\n\"", " \t x \n"},
    };
  }

  // Sends the body, then checks the reply and the stored column. `query` selects the one
  // column's hex from the one row.
  static void check(const std::string& route, const std::string& body, const BadValue& value,
                    const std::string& query, bool escaped_in_document = false) {
    const HttpReply reply = post(route, body);
    if (value.reaches_sql_as_nul && !escaped_in_document) {
      EXPECT_EQ(reply.raw,
                reply_bytes(500, R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})"));
      return;
    }
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    EXPECT_NE(reply.body.find("\"" + json_escape(value.stored) + "\""), std::string::npos);
    EXPECT_EQ(sql(query), hex(escaped_in_document ? json_escape(value.stored) : value.stored));
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
};

TEST_F(BadInput, RecordTextsAreStoredVerbatim) {
  struct Field {
    std::string route;
    std::string key;
    std::string clear;   // SQL that empties the table first
    std::string query;   // the stored value's hex
    std::string prefix;  // body members before the field
  };
  const std::vector<Field> fields = {
      {"/window-state/update", "lastActiveTabId", "",
       "SELECT hex(last_active_tab_id) FROM window_state;", ""},
      {"/auth/state/update", "activeHost", "", "SELECT hex(active_host) FROM auth_state;", ""},
      {"/auth/state/update", "displayName", "", "SELECT hex(display_name) FROM auth_state;", ""},
      {"/history/record", "profileId", "DELETE FROM history_entries;",
       "SELECT hex(profile_id) FROM history_entries;", ""},
      {"/history/record", "workspaceId", "DELETE FROM history_entries;",
       "SELECT hex(workspace_id) FROM history_entries;", ""},
      {"/history/record", "url", "DELETE FROM history_entries;",
       "SELECT hex(url) FROM history_entries;", ""},
      {"/history/record", "title", "DELETE FROM history_entries;",
       "SELECT hex(title) FROM history_entries;", ""},
      {"/history/record", "thumbUrl", "DELETE FROM history_entries;",
       "SELECT hex(thumb_url) FROM history_entries;", ""},
      {"/history/record", "contentKind", "DELETE FROM history_entries;",
       "SELECT hex(content_kind) FROM history_entries;", ""},
      {"/history/record", "gid", "DELETE FROM history_entries;",
       "SELECT hex(gid) FROM history_entries;", ""},
      {"/history/record", "token", "DELETE FROM history_entries;",
       "SELECT hex(token) FROM history_entries;", ""},
      {"/bookmarks/save", "profileId", "DELETE FROM bookmarks;",
       "SELECT hex(profile_id) FROM bookmarks;", ""},
      {"/bookmarks/save", "workspaceId", "DELETE FROM bookmarks;",
       "SELECT hex(workspace_id) FROM bookmarks;", ""},
      {"/bookmarks/save", "gid", "DELETE FROM bookmarks;", "SELECT hex(gid) FROM bookmarks;", ""},
      {"/bookmarks/save", "token", "DELETE FROM bookmarks;", "SELECT hex(token) FROM bookmarks;",
       ""},
      {"/bookmarks/save", "title", "DELETE FROM bookmarks;", "SELECT hex(title) FROM bookmarks;",
       ""},
      {"/bookmarks/save", "category", "DELETE FROM bookmarks;",
       "SELECT hex(category) FROM bookmarks;", ""},
      {"/bookmarks/save", "thumbUrl", "DELETE FROM bookmarks;",
       "SELECT hex(thumb_url) FROM bookmarks;", ""},
      {"/downloads/save", "id", "DELETE FROM download_records;",
       "SELECT hex(id) FROM download_records;", ""},
      {"/downloads/save", "url", "DELETE FROM download_records;",
       "SELECT hex(url) FROM download_records;", ""},
      {"/downloads/save", "filename", "DELETE FROM download_records;",
       "SELECT hex(filename) FROM download_records;", ""},
      {"/downloads/save", "savePath", "DELETE FROM download_records;",
       "SELECT hex(save_path) FROM download_records;", ""},
      {"/downloads/save", "state", "DELETE FROM download_records;",
       "SELECT hex(state) FROM download_records;", ""},
      {"/reader/progress/save", "gid", "DELETE FROM reader_progress;",
       "SELECT hex(gid) FROM reader_progress;", ""},
      {"/reader/progress/save", "token", "DELETE FROM reader_progress;",
       "SELECT hex(token) FROM reader_progress;", ""},
      {"/reader/spots/save", "gid", "DELETE FROM reader_spots;",
       "SELECT hex(gid) FROM reader_spots;", ""},
      {"/reader/spots/save", "token", "DELETE FROM reader_spots;",
       "SELECT hex(token) FROM reader_spots;", ""},
      {"/reader/spots/save", "title", "DELETE FROM reader_spots;",
       "SELECT hex(title) FROM reader_spots;", ""},
      {"/reader/spots/save", "galleryTitle", "DELETE FROM reader_spots;",
       "SELECT hex(gallery_title) FROM reader_spots;", ""},
      {"/reader/spots/save", "note", "DELETE FROM reader_spots;",
       "SELECT hex(note) FROM reader_spots;", ""},
      {"/reader/spots/save", "previewUrl", "DELETE FROM reader_spots;",
       "SELECT hex(preview_url) FROM reader_spots;", ""},
  };
  for (const Field& field : fields) {
    for (const BadValue& value : values()) {
      SCOPED_TRACE(field.route + " " + field.key + " " + value.name);
      if (!field.clear.empty()) exec(field.clear);
      check(field.route, "{" + field.prefix + "\"" + field.key + "\":" + value.json + "}", value,
            field.query);
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'settings';"), "1");
}

TEST_F(BadInput, TabTextsAreStoredVerbatim) {
  for (const std::string key : {"id", "url", "title", "workspaceId", "profileId"}) {
    const std::string column = key == "workspaceId" ? "workspace_id"
                               : key == "profileId" ? "profile_id"
                                                    : key;
    for (const BadValue& value : values()) {
      SCOPED_TRACE(key + " " + value.name);
      const std::string id = key == "id" ? "" : R"("id":"t",)";
      check("/tabs/save", "[{" + id + "\"" + key + "\":" + value.json + "}]", value,
            "SELECT hex(" + column + ") FROM tab_sessions;");
    }
  }
}

TEST_F(BadInput, SettingsTextsAreKeptInsideTheDocument) {
  for (const std::string key : {"downloadDirectory", "appLockPasswordHash", "customAppDisplayName",
                                "customIconPath", "wallpaperPath", "researchProvider",
                                "researchModel", "researchBaseUrl"}) {
    for (const BadValue& value : values()) {
      SCOPED_TRACE(key + " " + value.name);
      // The document's own member, found by its escaped text (bytes, not characters).
      const std::string member = "\"" + key + "\":\"";
      check("/settings/update", "{\"" + key + "\":" + value.json + "}", value,
            "SELECT hex(substr(CAST(value_json AS BLOB), instr(CAST(value_json AS BLOB), "
            "CAST('" + member + "' AS BLOB)) + " +
                std::to_string(member.size()) + ", " +
                std::to_string(json_escape(value.stored).size()) +
                ")) FROM settings WHERE key = 'app';",
            true);
    }
  }
  // Normalised keys fall back to their defaults; an extra member keeps a hostile key and value.
  const std::string body =
      R"({"theme":"ink'; --","appLockHotkey":"a\u0000\n.shell x","x'\n.y":"v'\u0000"})";
  const std::string document = post_ok("/settings/update", body);
  EXPECT_NE(document.find(R"("theme":"ink",)"), std::string::npos);
  EXPECT_NE(document.find(R"("appLockHotkey":"a.shell x",)"), std::string::npos);
  EXPECT_TRUE(document.ends_with(R"(,"x'\n.y":"v'\u0000"})")) << document;
  EXPECT_EQ(get_ok("/settings/get"), document);
}

TEST_F(BadInput, QueryValuesAreReadBackVerbatim) {
  exec("DELETE FROM reader_progress; DELETE FROM reader_spots;");
  struct Case {
    std::string name;
    std::string json;     // gid in the body
    std::string encoded;  // gid in the query
  };
  const std::vector<Case> cases = {
      {"quotes", R"("a'b\"c; d")", "a'b%22c%3B%20d"},
      {"dot command", R"("a\n.shell touch x")", "a%0A.shell+touch+x"},
      {"invalid utf-8", "\"\xef\xbf\xbd\"", "%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string progress = post_ok("/reader/progress/save", "{\"gid\":" + c.json + "}");
    EXPECT_EQ(get_ok("/reader/progress/get?gid=" + c.encoded), progress);
    const std::string spot = post_ok("/reader/spots/save", "{\"gid\":" + c.json + "}");
    EXPECT_EQ(get_ok("/reader/spots/list?gid=" + c.encoded), "[" + spot + "]");
    EXPECT_EQ(post_ok("/reader/spots/delete",
                      "{\"id\":\"spot-" + c.json.substr(1, c.json.size() - 2) + "-0\"}"),
              "[]");
  }
  EXPECT_EQ(get("/reader/progress/get?gid=a%00b").raw,
            reply_bytes(500, R"({"error":"Sql error: sqlite3 query failed: nul byte found in provided data"})"));
  EXPECT_EQ(post("/reader/spots/delete", R"({"id":"a\u0000"})").raw,
            reply_bytes(500, R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})"));
  EXPECT_FALSE(std::filesystem::exists(service_->temp() / "x"));
}

}  // namespace
}  // namespace tandrel::testing
