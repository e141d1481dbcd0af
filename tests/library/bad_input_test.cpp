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
#include "library/library_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

struct BadValue {
  std::string name;
  std::string json;    // the value as it appears in the body
  std::string stored;  // the text the service keeps
  bool reaches_sql_as_nul = false;
  // Sent in one field per route: its risk is the statement's size, the same for each field,
  // and every byte costs time in the request reader.
  bool one_field = false;
};

class BadInput : public SharedService {
 protected:
  static std::filesystem::path marker() { return service_->temp() / "shell-ran"; }

  static std::vector<BadValue> values() {
    const std::string big(1024 * 1024, 'z');
    const std::string shell_line = "\n.shell touch " + marker().string() + "\n";
    return {
        {"quotes", R"("it's \"quoted\" ''")", "it's \"quoted\" ''"},
        {"sql", R"("x'); DROP TABLE settings; --")", "x'); DROP TABLE settings; --"},
        {"dot command",
         "\"a" + json_escape(shell_line) + ".system touch " + json_escape(marker().string()) + "\"",
         "a" + shell_line + ".system touch " + marker().string()},
        {"nul", R"("a\u0000b")", std::string("a\0b", 3), true},
        {"invalid utf-8",
         "\"a\xff\xfe"
         "b\\ud800c\"",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "bc"},
        {"1 MiB", "\"" + big + "\"", big, false, true},
        {"white space", "\" \\t x \\n\"", " \t x \n"},
    };
  }

  // Sends the body, then checks the reply and the stored columns: `query` selects each
  // column's hex from the one row, `columns` of them.
  static void check(const std::string& route, const std::string& body, const BadValue& value,
                    const std::string& query, std::size_t columns,
                    bool escaped_in_document = false) {
    const HttpReply reply = post(route, body);
    if (value.reaches_sql_as_nul && !escaped_in_document) {
      EXPECT_EQ(
          reply.raw,
          reply_bytes(
              500,
              R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})"));
      return;
    }
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    EXPECT_NE(reply.body.find("\"" + json_escape(value.stored) + "\""), std::string::npos);
    const std::string one = hex_of(escaped_in_document ? json_escape(value.stored) : value.stored);
    std::string all = one;
    for (std::size_t i = 1; i < columns; ++i) all += "|" + one;
    EXPECT_EQ(sql(query), all);
    EXPECT_FALSE(std::filesystem::exists(marker()));
  }
};

// Every text member of one record's body set to the same value.
std::string body_with(const std::vector<std::string>& keys, const std::string& value) {
  std::string body = "{";
  for (const std::string& key : keys)
    body += (body.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return body + "}";
}

// The fields a value goes into: all of them, or the first alone.
std::vector<std::string> fields_for(const BadValue& value, const std::vector<std::string>& all) {
  return value.one_field ? std::vector<std::string>{all.front()} : all;
}

// SELECT hex(a), hex(b), ... FROM table;
std::string hex_query(const std::vector<std::string>& columns, const std::string& table) {
  std::string query = "SELECT ";
  for (const std::string& column : columns) {
    query += (query.size() > 7 ? ", hex(" : "hex(") + column + ")";
  }
  return query + " FROM " + table + ";";
}

TEST_F(BadInput, RecordTextsAreStoredVerbatim) {
  struct Record {
    std::string route;
    std::string table;
    std::vector<std::string> keys;
    std::vector<std::string> columns;
  };
  const std::vector<Record> records = {
      {"/window-state/update", "window_state", {"lastActiveTabId"}, {"last_active_tab_id"}},
      {"/auth/state/update",
       "auth_state",
       {"activeHost", "displayName"},
       {"active_host", "display_name"}},
      {"/history/record",
       "history_entries",
       {"profileId", "workspaceId", "url", "title", "thumbUrl", "contentKind", "gid", "token"},
       {"profile_id", "workspace_id", "url", "title", "thumb_url", "content_kind", "gid", "token"}},
      {"/bookmarks/save",
       "bookmarks",
       {"profileId", "workspaceId", "gid", "token", "title", "category", "thumbUrl"},
       {"profile_id", "workspace_id", "gid", "token", "title", "category", "thumb_url"}},
      {"/downloads/save",
       "download_records",
       {"id", "url", "filename", "savePath", "state"},
       {"id", "url", "filename", "save_path", "state"}},
      {"/reader/progress/save", "reader_progress", {"gid", "token"}, {"gid", "token"}},
      {"/reader/spots/save",
       "reader_spots",
       {"gid", "token", "title", "galleryTitle", "note", "previewUrl"},
       {"gid", "token", "title", "gallery_title", "note", "preview_url"}},
  };
  for (const Record& record : records) {
    for (const BadValue& value : values()) {
      SCOPED_TRACE(record.route + " " + value.name);
      if (record.table != "window_state" && record.table != "auth_state") {
        exec("DELETE FROM " + record.table + ";");
      }
      const std::vector<std::string> keys = fields_for(value, record.keys);
      const std::vector<std::string> columns = fields_for(value, record.columns);
      check(record.route, body_with(keys, value.json), value, hex_query(columns, record.table),
            columns.size());
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'settings';"), "1");
}

TEST_F(BadInput, TabTextsAreStoredVerbatim) {
  const std::vector<std::string> keys = {"id", "url", "title", "workspaceId", "profileId"};
  const std::vector<std::string> columns = {"id", "url", "title", "workspace_id", "profile_id"};
  for (const BadValue& value : values()) {
    SCOPED_TRACE(value.name);
    const std::vector<std::string> sent = fields_for(value, keys);
    const std::vector<std::string> read = fields_for(value, columns);
    check("/tabs/save", "[" + body_with(sent, value.json) + "]", value,
          hex_query(read, "tab_sessions"), read.size());
  }
}

TEST_F(BadInput, SettingsTextsAreKeptInsideTheDocument) {
  const std::vector<std::string> all_keys = {
      "downloadDirectory", "appLockPasswordHash", "customAppDisplayName", "customIconPath",
      "wallpaperPath",     "researchProvider",    "researchModel",        "researchBaseUrl"};
  for (const BadValue& value : values()) {
    SCOPED_TRACE(value.name);
    const std::vector<std::string> keys = fields_for(value, all_keys);
    // Each member of the document, found by its escaped text (bytes, not characters).
    const std::string length = std::to_string(json_escape(value.stored).size());
    std::string query = "SELECT ";
    for (const std::string& key : keys) {
      const std::string member = "\"" + key + "\":\"";
      query += std::string(query.size() > 7 ? ", " : "") +
               "hex(substr(CAST(value_json AS BLOB), instr(CAST(value_json AS BLOB), CAST('" +
               member + "' AS BLOB)) + " + std::to_string(member.size()) + ", " + length + "))";
    }
    check("/settings/update", body_with(keys, value.json), value,
          query + " FROM settings WHERE key = 'app';", keys.size(), true);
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
  EXPECT_EQ(
      get("/reader/progress/get?gid=a%00b").raw,
      reply_bytes(
          500, R"({"error":"Sql error: sqlite3 query failed: nul byte found in provided data"})"));
  EXPECT_EQ(
      post("/reader/spots/delete", R"({"id":"a\u0000"})").raw,
      reply_bytes(
          500, R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})"));
  EXPECT_FALSE(std::filesystem::exists(service_->temp() / "x"));
}

}  // namespace
}  // namespace tandrel::testing
