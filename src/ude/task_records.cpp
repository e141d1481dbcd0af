#include "ude/task_records.h"

#include <string>
#include <utility>

#include "core/db.h"
#include "core/json.h"

namespace tandrel {
namespace {

// The task record as the front end reads it, written by SQLite from one row.
constexpr std::string_view TASK_RECORD_OBJECT =
    "json_object('id', id, 'url', url, 'filename', filename, 'savePath', save_path, "
    "'totalBytes', total_bytes, 'receivedBytes', received_bytes, 'state', state, 'createdAt', "
    "created_at, 'updatedAt', updated_at, 'errorMessage', error_message, 'uploadedBytes', "
    "uploaded_bytes, 'peerCount', peer_count)";

const std::string& list_sql() {
  static const std::string sql = "SELECT COALESCE(json_group_array(" +
                                 std::string(TASK_RECORD_OBJECT) +
                                 "), '[]') FROM (SELECT * FROM ude_tasks ORDER BY updated_at "
                                 "DESC LIMIT 200);";
  return sql;
}

const std::string& record_select() {
  static const std::string sql =
      "SELECT " + std::string(TASK_RECORD_OBJECT) + " FROM ude_tasks WHERE id = ? LIMIT 1;";
  return sql;
}

constexpr std::string_view PROGRESS_SELECT =
    "SELECT json_object('receivedBytes', received_bytes, 'totalBytes', total_bytes, "
    "'uploadedBytes', uploaded_bytes, 'peerCount', peer_count) FROM ude_tasks WHERE id = ? "
    "LIMIT 1;";

std::string select_by_id(std::string_view select, std::string_view id) {
  return sql_statement(select, {id});
}

// A counter as stored: the value when it reads as a number above 0, else nothing.
std::optional<std::uint64_t> positive_counter(std::string_view json, std::string_view key) {
  const std::optional<std::int64_t> value = json_get_i64(json, key);
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

Result<std::string> handle_ude_tasks_list(const std::filesystem::path& db) {
  Result<std::optional<std::string>> listed = sqlite_query(db, list_sql());
  if (!listed.ok()) return CoreError::wrap(listed.error());
  return listed->value_or("[]");
}

Result<std::string> load_task_by_id(const std::filesystem::path& db, std::string_view id) {
  if (id.empty()) return CoreError::other("id required");
  Result<std::optional<std::string>> found = sqlite_query(db, select_by_id(record_select(), id));
  if (!found.ok()) return CoreError::wrap(found.error());
  if (!found->has_value()) return CoreError::other("ude task not found: " + std::string(id));
  return std::move(**found);
}

TaskProgress load_task_progress(const std::filesystem::path& db, std::string_view id) {
  TaskProgress progress;
  Result<std::optional<std::string>> read = sqlite_query(db, select_by_id(PROGRESS_SELECT, id));
  if (!read.ok() || !read->has_value()) return progress;
  const std::string& json = **read;
  progress.received_bytes = positive_counter(json, "receivedBytes").value_or(0);
  progress.total_bytes = positive_counter(json, "totalBytes");
  progress.uploaded_bytes = positive_counter(json, "uploadedBytes").value_or(0);
  progress.peer_count = static_cast<std::uint32_t>(positive_counter(json, "peerCount").value_or(0));
  return progress;
}

std::string task_completed_sql(std::string_view id, std::uint64_t total_bytes,
                               std::uint64_t received_bytes, std::uint64_t updated_at) {
  return sql_statement(
      "UPDATE ude_tasks SET state='completed', total_bytes=?, received_bytes=?, updated_at=? "
      "WHERE id=?",
      {total_bytes, received_bytes, updated_at, id});
}

}  // namespace tandrel
