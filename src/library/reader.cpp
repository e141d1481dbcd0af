/*
 * Parses reader progress and marked pages from JSON bodies and stores them with INSERT OR REPLACE.
 * Saves answer with JSON built from the parsed struct; reads answer with JSON built by SQLite's
 * json_object. A spot's id comes from its gid and clamped page index, so saving the same gallery
 * page again overwrites the earlier spot, including its creation time. Deleting a spot answers
 * with the unfiltered spot list rather than one gallery's.
 */
#include "library/reader.h"

#include <algorithm>

#include "core/db.h"
#include "core/json.h"
#include "library/app_settings.h"

namespace tandrel {
namespace {

std::string json_text(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// The page number shown to the user; the index is any signed 64-bit value, so + 1 wraps.
std::int64_t page_number(std::int64_t index) {
  // The addition is done in unsigned arithmetic and cast back: index 4 gives 5, and INT64_MAX
  // gives INT64_MIN with no signed overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(index) + 1u);
}

}  // namespace

ReaderProgress reader_progress_from_json(std::string_view body) {
  ReaderProgress p;
  // An absent gid or token leaves its string empty, and the row is still saved under that key.
  if (auto v = json_get_string(body, "gid")) p.gid = std::move(*v);
  if (auto v = json_get_string(body, "token")) p.token = std::move(*v);
  // current_index is stored as given, negative values included, unlike a spot's page index.
  p.current_index = json_get_i64(body, "currentIndex").value_or(0);
  // An absent readMode falls back to the struct's default before normalisation, so
  // normalize_reader_mode always receives a value.
  p.read_mode = normalize_reader_mode(json_get_string(body, "readMode").value_or(p.read_mode));
  p.updated_at = now_unix_ms();
  return p;
}

ReaderSpot reader_spot_from_json(std::string_view body) {
  ReaderSpot s;
  if (auto v = json_get_string(body, "gid")) s.gid = std::move(*v);
  if (auto v = json_get_string(body, "token")) s.token = std::move(*v);
  // The clamp comes before the id is built, so pageIndex -3 and pageIndex 0 both become
  // spot-{gid}-0 and share one row.
  s.page_index = std::max<std::int64_t>(json_get_i64(body, "pageIndex").value_or(0), 0);
  s.id = "spot-" + s.gid + "-" + std::to_string(s.page_index);
  std::optional<std::string> title = json_get_string(body, "title");
  s.title = title ? std::move(*title) : "第 " + std::to_string(page_number(s.page_index)) + " 頁";
  std::optional<std::string> gallery_title = json_get_string(body, "galleryTitle");
  s.gallery_title = gallery_title ? std::move(*gallery_title) : "未命名畫廊";
  s.note = json_get_string(body, "note");
  s.preview_url = json_get_string(body, "previewUrl");
  // Both times come from one clock reading; because a re-save replaces the whole row, created_at
  // also moves to the time of the latest save.
  s.created_at = now_unix_ms();
  s.updated_at = s.created_at;
  return s;
}

std::string reader_progress_to_json(const ReaderProgress& p) {
  return "{\"gid\":" + json_text(p.gid) + ",\"token\":" + json_text(p.token) +
         ",\"currentIndex\":" + std::to_string(p.current_index) +
         ",\"readMode\":" + json_text(p.read_mode) +
         ",\"updatedAt\":" + std::to_string(p.updated_at) + "}";
}

std::string reader_spot_to_json(const ReaderSpot& s) {
  return "{\"id\":" + json_text(s.id) + ",\"gid\":" + json_text(s.gid) +
         ",\"token\":" + json_text(s.token) + ",\"pageIndex\":" + std::to_string(s.page_index) +
         ",\"title\":" + json_text(s.title) + ",\"galleryTitle\":" + json_text(s.gallery_title) +
         ",\"note\":" + json_string_or_null(s.note) +
         ",\"previewUrl\":" + json_string_or_null(s.preview_url) +
         ",\"createdAt\":" + std::to_string(s.created_at) +
         ",\"updatedAt\":" + std::to_string(s.updated_at) + "}";
}

Result<std::string> handle_reader_progress_get(const std::filesystem::path& db,
                                               std::string_view gid) {
  // For an empty gid the query is skipped, and the answer is the same null as a gid that has no
  // row.
  if (gid.empty()) return std::string("null");
  Result<std::optional<std::string>> row = sqlite_query(
      db, sql_statement("SELECT json_object('gid', gid, 'token', token, 'currentIndex', "
                        "current_index, 'readMode', read_mode, 'updatedAt', updated_at) FROM "
                        "reader_progress WHERE gid = ?;",
                        {gid}));
  if (!row.ok()) return row.error();
  // No value comes back when the WHERE clause matches no row.
  return row->value_or("null");
}

Result<std::string> handle_reader_progress_save(const std::filesystem::path& db,
                                                std::string_view body) {
  const ReaderProgress p = reader_progress_from_json(body);
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO reader_progress (gid, token, current_index, "
                        "read_mode, updated_at) VALUES (?, ?, ?, ?, ?);",
                        {p.gid, p.token, p.current_index, p.read_mode, p.updated_at}));
  if (!written.ok()) return written.error();
  return reader_progress_to_json(p);
}

Result<std::string> handle_reader_spots_list(const std::filesystem::path& db,
                                             std::optional<std::string_view> gid) {
  // The two branches differ only in the gid filter; in each, the subquery picks the newest 200
  // rows before json_group_array gathers them.
  Result<std::optional<std::string>> list =
      gid && !gid->empty()
          ? sqlite_query(
                db,
                sql_statement("SELECT COALESCE(json_group_array(json_object('id', id, 'gid', gid, "
                              "'token', token, 'pageIndex', page_index, 'title', title, "
                              "'galleryTitle', gallery_title, 'note', note, 'previewUrl', "
                              "preview_url, 'createdAt', created_at, 'updatedAt', updated_at)), "
                              "'[]') FROM (SELECT * FROM reader_spots WHERE gid = ? ORDER BY "
                              "updated_at DESC LIMIT 200);",
                              {*gid}))
          : sqlite_query(
                db,
                "SELECT COALESCE(json_group_array(json_object('id', id, 'gid', gid, 'token', "
                "token, 'pageIndex', page_index, 'title', title, 'galleryTitle', "
                "gallery_title, 'note', note, 'previewUrl', preview_url, 'createdAt', "
                "created_at, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM "
                "reader_spots ORDER BY updated_at DESC LIMIT 200);");
  if (!list.ok()) return list.error();
  return list->value_or("[]");
}

Result<std::string> handle_reader_spots_save(const std::filesystem::path& db,
                                             std::string_view body) {
  const ReaderSpot s = reader_spot_from_json(body);
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO reader_spots (id, gid, token, page_index, "
                        "title, gallery_title, note, preview_url, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                        {s.id, s.gid, s.token, s.page_index, s.title, s.gallery_title, s.note,
                         s.preview_url, s.created_at, s.updated_at}));
  if (!written.ok()) return written.error();
  return reader_spot_to_json(s);
}

Result<std::string> handle_reader_spots_delete(const std::filesystem::path& db,
                                               std::string_view body) {
  const std::optional<std::string> id = json_get_string(body, "id");
  // For a missing id nothing is deleted, and the answer is an empty array, not the current list.
  if (!id || id->empty()) return std::string("[]");
  const Status deleted =
      sqlite_exec(db, sql_statement("DELETE FROM reader_spots WHERE id = ?;", {*id}));
  if (!deleted.ok()) return deleted.error();
  // The delete and the list are separate calls; a successful delete answers with the spots of all
  // galleries.
  return handle_reader_spots_list(db, std::nullopt);
}

}  // namespace tandrel
