/*
 * Turns JSON request bodies into visit, bookmark and download records, stores them in SQLite, and
 * answers each save with the record rebuilt as JSON. Each save handler parses the body with its
 * *_from_json reader and binds the fields into an INSERT OR REPLACE through sql_statement. On
 * success it returns the matching *_to_json text built from that same struct, so the reply shows
 * what was written and is not read back from the table. The list handlers let SQLite build the
 * JSON array itself. History alone checks the table's shape first, on every call, and picks
 * between the seven-column and twelve-column statements.
 */
#include "library/history.h"

#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"
#include "library/app_settings.h"

namespace tandrel {
namespace {

// Used for fields that are always present; optional fields go through json_string_or_null instead.
std::string json_text(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// A numeric field that is absent becomes the bare JSON literal null, e.g. a missing page_count
// writes "pageCount":null.
std::string int_or_null(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : "null";
}

// Only an absent key takes the fallback; a present empty string is kept, so "title":"" stays empty
// instead of copying the url.
std::string text_or(std::string_view body, std::string_view key, std::string fallback) {
  std::optional<std::string> value = json_get_string(body, key);
  return value ? std::move(*value) : std::move(fallback);
}

// Whether history_entries has the content columns: lists and records take their full form.
Result<bool> history_has_content_columns(const std::filesystem::path& db) {
  // Only content_kind is probed; when it is found, the full statements also name gid, token,
  // page_index and page_count, so those columns are taken to arrive together. The probe runs again
  // on every list and record call.
  Result<std::optional<std::string>> probe =
      sqlite_query(db,
                   "SELECT 1 FROM pragma_table_info('history_entries') WHERE name = 'content_kind' "
                   "LIMIT 1;");
  if (!probe.ok()) return probe.error();
  return probe->has_value();
}

Result<std::string> list_or_empty(const std::filesystem::path& db, std::string_view sql) {
  // sqlite_query gives no value when the statement returns no row; the list statements already
  // COALESCE to '[]', and this keeps the same answer if no row comes back at all.
  Result<std::optional<std::string>> list = sqlite_query(db, sql);
  if (!list.ok()) return list.error();
  return list->value_or("[]");
}

}  // namespace

HistoryEntry history_entry_from_json(std::string_view body) {
  HistoryEntry e;
  // visited_at is set first because the id is derived from it: visitedAt 42 gives the id
  // history-42.
  e.visited_at = json_get_i64(body, "visitedAt").value_or(now_unix_ms());
  e.id = "history-" + std::to_string(e.visited_at);
  e.profile_id = text_or(body, "profileId", "profile-default");
  e.workspace_id = text_or(body, "workspaceId", "workspace-default");
  // The url must be filled before the title, whose fallback copies e.url after any default has
  // been applied.
  e.url = text_or(body, "url", default_home_url());
  e.title = text_or(body, "title", e.url);
  e.thumb_url = json_get_string(body, "thumbUrl");
  e.content_kind = json_get_string(body, "contentKind");
  e.gid = json_get_string(body, "gid");
  e.token = json_get_string(body, "token");
  e.page_index = json_get_i64(body, "pageIndex");
  e.page_count = json_get_i64(body, "pageCount");
  return e;
}

Bookmark bookmark_from_json(std::string_view body) {
  Bookmark b;
  b.profile_id = text_or(body, "profileId", "profile-default");
  b.workspace_id = text_or(body, "workspaceId", "workspace-default");
  b.gid = text_or(body, "gid", "");
  b.token = text_or(body, "token", "");
  // With gid 123 and token abc the id is bookmark-123-abc, so saving the same pair again replaces
  // that row; a body with neither key gives bookmark--.
  b.id = "bookmark-" + b.gid + "-" + b.token;
  b.title = text_or(body, "title", "Gallery " + b.gid);
  b.category = text_or(body, "category", "mixed");
  b.thumb_url = json_get_string(body, "thumbUrl");
  // created_at ignores the body, so re-saving an existing bookmark also moves it to the top of the
  // list.
  b.created_at = now_unix_ms();
  return b;
}

DownloadRecord download_record_from_json(std::string_view body) {
  DownloadRecord r;
  r.started_at = json_get_i64(body, "startedAt").value_or(now_unix_ms());
  // started_at is read first so that a body without an id can take download-{startedAt} as its
  // key; an id in the body is used as given.
  r.id = text_or(body, "id", "download-" + std::to_string(r.started_at));
  r.url = text_or(body, "url", "");
  r.filename = text_or(body, "filename", "download.bin");
  r.save_path = text_or(body, "savePath", "");
  r.received_bytes = json_get_i64(body, "receivedBytes").value_or(0);
  r.total_bytes = json_get_i64(body, "totalBytes").value_or(0);
  r.state = text_or(body, "state", "progressing");
  return r;
}

std::string history_entry_to_json(const HistoryEntry& e) {
  return "{\"id\":" + json_text(e.id) + ",\"profileId\":" + json_text(e.profile_id) +
         ",\"workspaceId\":" + json_text(e.workspace_id) + ",\"url\":" + json_text(e.url) +
         ",\"title\":" + json_text(e.title) + ",\"thumbUrl\":" + json_string_or_null(e.thumb_url) +
         ",\"visitedAt\":" + std::to_string(e.visited_at) +
         ",\"contentKind\":" + json_string_or_null(e.content_kind) +
         ",\"gid\":" + json_string_or_null(e.gid) + ",\"token\":" + json_string_or_null(e.token) +
         ",\"pageIndex\":" + int_or_null(e.page_index) +
         ",\"pageCount\":" + int_or_null(e.page_count) + "}";
}

std::string bookmark_to_json(const Bookmark& b) {
  return "{\"id\":" + json_text(b.id) + ",\"profileId\":" + json_text(b.profile_id) +
         ",\"workspaceId\":" + json_text(b.workspace_id) + ",\"gid\":" + json_text(b.gid) +
         ",\"token\":" + json_text(b.token) + ",\"title\":" + json_text(b.title) +
         ",\"category\":" + json_text(b.category) +
         ",\"thumbUrl\":" + json_string_or_null(b.thumb_url) +
         ",\"createdAt\":" + std::to_string(b.created_at) + "}";
}

std::string download_record_to_json(const DownloadRecord& r) {
  return "{\"id\":" + json_text(r.id) + ",\"url\":" + json_text(r.url) +
         ",\"filename\":" + json_text(r.filename) + ",\"savePath\":" + json_text(r.save_path) +
         ",\"receivedBytes\":" + std::to_string(r.received_bytes) +
         ",\"totalBytes\":" + std::to_string(r.total_bytes) + ",\"state\":" + json_text(r.state) +
         ",\"startedAt\":" + std::to_string(r.started_at) + "}";
}

Result<std::string> handle_history_list(const std::filesystem::path& db) {
  Result<bool> full = history_has_content_columns(db);
  if (!full.ok()) return full.error();
  // The full query adds contentKind, gid, token, pageIndex and pageCount to each object. The
  // subquery picks the newest 100 rows before json_group_array gathers them.
  if (*full) {
    return list_or_empty(
        db,
        "SELECT COALESCE(json_group_array(json_object('id', id, 'profileId', profile_id, "
        "'workspaceId', workspace_id, 'url', url, 'title', title, 'thumbUrl', thumb_url, "
        "'visitedAt', visited_at, 'contentKind', content_kind, 'gid', gid, 'token', token, "
        "'pageIndex', page_index, 'pageCount', page_count)), '[]') FROM (SELECT * FROM "
        "history_entries ORDER BY visited_at DESC LIMIT 100);");
  }
  return list_or_empty(
      db,
      "SELECT COALESCE(json_group_array(json_object('id', id, 'profileId', profile_id, "
      "'workspaceId', workspace_id, 'url', url, 'title', title, 'thumbUrl', thumb_url, "
      "'visitedAt', visited_at)), '[]') FROM (SELECT * FROM history_entries ORDER BY "
      "visited_at DESC LIMIT 100);");
}

Result<std::string> handle_history_record(const std::filesystem::path& db, std::string_view body) {
  const HistoryEntry e = history_entry_from_json(body);
  Result<bool> full = history_has_content_columns(db);
  if (!full.ok()) return full.error();
  // The deletion and the insert go to one child: two writes with no read between them.
  std::string script;
  // A gallery visit removes every earlier row with the same gid, so paging through gallery 123
  // leaves one history row however its url changes. Without the gid column, or with an empty gid,
  // rows with the same url are removed instead.
  if (*full && e.gid && !e.gid->empty()) {
    script = sql_statement("DELETE FROM history_entries WHERE gid = ?;", {*e.gid});
  } else {
    script = sql_statement("DELETE FROM history_entries WHERE url = ?;", {e.url});
  }
  // The newline only separates the two statements inside one batch text.
  script += '\n';
  // On the narrow table the entry still carries its content fields, and the reply includes them
  // even though they are not stored.
  if (*full) {
    script += sql_statement(
        "INSERT OR REPLACE INTO history_entries (id, profile_id, workspace_id, url, title, "
        "thumb_url, visited_at, content_kind, gid, token, page_index, page_count) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        {e.id, e.profile_id, e.workspace_id, e.url, e.title, e.thumb_url, e.visited_at,
         e.content_kind, e.gid, e.token, e.page_index, e.page_count});
  } else {
    script += sql_statement(
        "INSERT OR REPLACE INTO history_entries (id, profile_id, workspace_id, url, title, "
        "thumb_url, visited_at) VALUES (?, ?, ?, ?, ?, ?, ?);",
        {e.id, e.profile_id, e.workspace_id, e.url, e.title, e.thumb_url, e.visited_at});
  }
  // Both statements go through one batch call; INSERT OR REPLACE also covers a row whose id, built
  // from the visit time, is already taken.
  const Status written = sqlite_exec_batch(db, script);
  if (!written.ok()) return written.error();
  return history_entry_to_json(e);
}

// Ordered by created_at, which every save resets to now.
Result<std::string> handle_bookmarks_list(const std::filesystem::path& db) {
  return list_or_empty(
      db,
      "SELECT COALESCE(json_group_array(json_object('id', id, 'profileId', profile_id, "
      "'workspaceId', workspace_id, 'gid', gid, 'token', token, 'title', title, 'category', "
      "category, 'thumbUrl', thumb_url, 'createdAt', created_at)), '[]') FROM (SELECT * FROM "
      "bookmarks ORDER BY created_at DESC LIMIT 100);");
}

Result<std::string> handle_bookmarks_save(const std::filesystem::path& db, std::string_view body) {
  const Bookmark b = bookmark_from_json(body);
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO bookmarks (id, profile_id, workspace_id, gid, "
                        "token, title, category, thumb_url, created_at) VALUES (?, ?, ?, ?, ?, "
                        "?, ?, ?, ?);",
                        {b.id, b.profile_id, b.workspace_id, b.gid, b.token, b.title, b.category,
                         b.thumb_url, b.created_at}));
  if (!written.ok()) return written.error();
  return bookmark_to_json(b);
}

Result<std::string> handle_downloads_list(const std::filesystem::path& db) {
  return list_or_empty(
      db,
      "SELECT COALESCE(json_group_array(json_object('id', id, 'url', url, 'filename', "
      "filename, 'savePath', save_path, 'receivedBytes', received_bytes, 'totalBytes', "
      "total_bytes, 'state', state, 'startedAt', started_at)), '[]') FROM (SELECT * FROM "
      "download_records ORDER BY updated_at DESC LIMIT 100);");
}

Result<std::string> handle_downloads_save(const std::filesystem::path& db, std::string_view body) {
  const DownloadRecord r = download_record_from_json(body);
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO download_records (id, url, filename, save_path, "
                        "received_bytes, total_bytes, state, started_at, updated_at) VALUES (?, "
                        "?, ?, ?, ?, ?, ?, ?, ?);",
                        {r.id, r.url, r.filename, r.save_path, r.received_bytes, r.total_bytes,
                         r.state, r.started_at, now_unix_ms()}));
  if (!written.ok()) return written.error();
  return download_record_to_json(r);
}

}  // namespace tandrel
