/*
 * Reads task rows from ude_tasks through sqlite_query, letting SQLite's json_object shape each row
 * into JSON text that is either returned whole or picked apart with the json_get helpers or
 * nlohmann::json. Each id and value reaches the SQL through sql_statement. A query that finds no
 * row gives an empty optional, which each reader turns into its own answer: not found, zero
 * counters, empty headers, false, zero or nothing. The two counter readers differ:
 * load_task_progress keeps only values above 0, while load_task_share_row keeps any non-negative
 * integer.
 */
#include "ude/task_records.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/text.h"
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

// Built once, on first use, as a function-local static from the shared record object; the inner
// SELECT picks the 200 newest rows before they are aggregated, and COALESCE turns a NULL aggregate
// into '[]'.
const std::string& list_sql() {
  static const std::string sql = "SELECT COALESCE(json_group_array(" +
                                 std::string(TASK_RECORD_OBJECT) +
                                 "), '[]') FROM (SELECT * FROM ude_tasks ORDER BY updated_at "
                                 "DESC LIMIT 200);";
  return sql;
}

// Uses the same record object as the list, so a single task and a list entry carry the same keys.
const std::string& record_select() {
  static const std::string sql =
      "SELECT " + std::string(TASK_RECORD_OBJECT) + " FROM ude_tasks WHERE id = ? LIMIT 1;";
  return sql;
}

// Only the four counters, under the key names that positive_counter looks up in
// load_task_progress.
constexpr std::string_view PROGRESS_SELECT =
    "SELECT json_object('receivedBytes', received_bytes, 'totalBytes', total_bytes, "
    "'uploadedBytes', uploaded_bytes, 'peerCount', peer_count) FROM ude_tasks WHERE id = ? "
    "LIMIT 1;";

constexpr std::string_view STATE_SELECT =
    "SELECT json_object('state', state) FROM ude_tasks WHERE id = ? LIMIT 1;";
// The keys that load_task_start reads one by one.
constexpr std::string_view START_SELECT =
    "SELECT json_object('url', url, 'filename', filename, 'savePath', save_path, 'state', "
    "state, 'requestHeadersJson', request_headers_json) FROM ude_tasks WHERE id = ? LIMIT 1;";
// Parsed whole with nlohmann::json by load_task_share_row, unlike the other selects, which are
// read key by key.
constexpr std::string_view SHARE_SELECT =
    "SELECT json_object('id', id, 'state', state, 'receivedBytes', received_bytes, "
    "'totalBytes', total_bytes, 'uploadedBytes', uploaded_bytes, 'peerCount', "
    "peer_count, 'updatedAt', updated_at) FROM ude_tasks WHERE id = ? LIMIT 1";

// Binds id to the single ? of select; each per-id select above has exactly one.
std::string select_by_id(std::string_view select, std::string_view id) {
  return sql_statement(select, {id});
}

// The row's JSON from select; task_not_found_error when no row has the id.
Result<std::string> read_row(const std::filesystem::path& db, std::string_view select,
                             std::string_view id) {
  // A failed query passes its error through as it is, whereas load_task_by_id wraps it with
  // CoreError::wrap.
  Result<std::optional<std::string>> row = sqlite_query(db, select_by_id(select, id));
  if (!row.ok()) return row.error();
  if (!row->has_value()) return task_not_found_error(id);
  return std::move(**row);
}

// The state a row's JSON names; nothing when it names none.
std::optional<TaskState> row_state(std::string_view row) {
  // A missing or non-string state becomes the empty text through value_or before parsing.
  return parse_task_state(json_get_string(row, "state").value_or(""));
}

// Only a fixed column name is ever chosen here, and the value stays a ? that the caller binds; the
// return after the switch gives the id condition for a value outside the three enumerators.
std::string_view match_condition(TaskMatch column) {
  switch (column) {
    case TaskMatch::Id:
      return "id = ?";
    case TaskMatch::SavePath:
      return "save_path = ?";
    case TaskMatch::Url:
      return "url = ?";
  }
  return "id = ?";
}

// nlohmann::json parses non-negative integers as unsigned, so only those pass; a negative count, a
// float such as 1.5, a string or a null all give nothing (for example, receivedBytes -4 becomes 0
// through the caller's value_or).
std::optional<std::uint64_t> non_negative(const nlohmann::json& row, const char* key) {
  const auto member = row.find(key);
  if (member == row.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

// A counter as stored: the value when it reads as a number above 0, else nothing.
std::optional<std::uint64_t> positive_counter(std::string_view json, std::string_view key) {
  // Both 0 and negatives are dropped, so a stored total of 0 reads as an unknown size; for
  // example, totalBytes 0 gives no total and receivedBytes -1 gives 0.
  const std::optional<std::int64_t> value = json_get_i64(json, key);
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

// A query that answers no text still yields "[]" through value_or.
Result<std::string> handle_ude_tasks_list(const std::filesystem::path& db) {
  Result<std::optional<std::string>> listed = sqlite_query(db, list_sql());
  if (!listed.ok()) return CoreError::wrap(listed.error());
  return listed->value_or("[]");
}

CoreError task_not_found_error(std::string_view id) {
  return CoreError::other("ude task not found: " + std::string(id));
}

Result<std::string> load_task_by_id(const std::filesystem::path& db, std::string_view id) {
  // Checked before any query, so an empty id never reaches SQLite and fails with a different error
  // than an unknown id.
  if (id.empty()) return CoreError::other("id required");
  Result<std::optional<std::string>> found = sqlite_query(db, select_by_id(record_select(), id));
  if (!found.ok()) return CoreError::wrap(found.error());
  if (!found->has_value()) return task_not_found_error(id);
  return std::move(**found);
}

TaskProgress load_task_progress(const std::filesystem::path& db, std::string_view id) {
  TaskProgress progress;
  Result<std::optional<std::string>> read = sqlite_query(db, select_by_id(PROGRESS_SELECT, id));
  // A failed query and a missing row both fall back to the default counters, so a caller cannot
  // tell either one from a fresh task.
  if (!read.ok() || !read->has_value()) return progress;
  const std::string& json = **read;
  progress.received_bytes = positive_counter(json, "receivedBytes").value_or(0);
  progress.total_bytes = positive_counter(json, "totalBytes");
  progress.uploaded_bytes = positive_counter(json, "uploadedBytes").value_or(0);
  // The 64-bit value is cast down to 32 bits, so only its low bits are kept; for example,
  // 4294967297 becomes 1.
  progress.peer_count = static_cast<std::uint32_t>(positive_counter(json, "peerCount").value_or(0));
  return progress;
}

Result<std::optional<TaskState>> load_task_state(const std::filesystem::path& db,
                                                 std::string_view id) {
  // A row whose state text is unknown succeeds with nothing, which is distinct from the not-found
  // error.
  Result<std::string> row = read_row(db, STATE_SELECT, id);
  if (!row.ok()) return row.error();
  return row_state(*row);
}

Result<StoredTaskStart> load_task_start(const std::filesystem::path& db, std::string_view id) {
  Result<std::string> row = read_row(db, START_SELECT, id);
  if (!row.ok()) return row.error();
  StoredTaskStart start;
  // Each member is filled on its own, so a row lacking one value still yields the others.
  start.state = row_state(*row);
  start.url = json_get_string(*row, "url");
  start.filename = json_get_string(*row, "filename");
  start.save_path = json_get_string(*row, "savePath");
  start.request_headers_json = json_get_string(*row, "requestHeadersJson");
  return start;
}

Result<RequestHeaders> load_task_request_headers(const std::filesystem::path& db,
                                                 std::string_view id) {
  // Selects the raw column rather than a json_object, so the stored text reaches
  // read_request_headers_json as the query returned it.
  Result<std::optional<std::string>> stored =
      sqlite_query(db, sql_statement("SELECT request_headers_json FROM ude_tasks WHERE id = ? "
                                     "LIMIT 1;",
                                     {id}));
  if (!stored.ok()) return CoreError::wrap(stored.error());
  // A missing row gives empty headers rather than an error, unlike the other per-id reads.
  if (!stored->has_value()) return RequestHeaders{};
  return read_request_headers_json(**stored);
}

Result<bool> task_row_exists(const std::filesystem::path& db, std::string_view id) {
  // json_object always yields text for an existing row, so only the presence of an answer matters.
  Result<std::optional<std::string>> existing = sqlite_query(
      db, sql_statement("SELECT json_object('id', id) FROM ude_tasks WHERE id = ? LIMIT 1;", {id}));
  if (!existing.ok()) return existing.error();
  return existing->has_value();
}

Result<std::uint64_t> count_tasks_in_state(const std::filesystem::path& db, TaskState state) {
  Result<std::optional<std::string>> counted = sqlite_query(
      db, sql_statement("SELECT COUNT(*) FROM ude_tasks WHERE state=?;", {task_state_name(state)}));
  if (!counted.ok()) return counted.error();
  // No answer text reads as zero.
  if (!counted->has_value()) return std::uint64_t{0};
  // The count comes back as text; it is trimmed and then parsed, and text that does not parse
  // reads as 0 instead of failing.
  return parse_u64_plus(trim_white_space(**counted)).value_or(0);
}

Result<std::optional<std::string>> find_task_id(const std::filesystem::path& db, TaskMatch column,
                                                std::string_view value) {
  // The column condition is built first with value bound into it, then spliced whole as a fragment
  // into the outer ?; for example, TaskMatch::Url gives url = ? with value bound, which then
  // stands after WHERE.
  const std::string condition = sql_statement(match_condition(column), {value});
  Result<std::optional<std::string>> found =
      sqlite_query(db, sql_statement("SELECT json_object('id', id) FROM ude_tasks WHERE ? "
                                     "ORDER BY updated_at DESC LIMIT 1",
                                     {SqlValue::fragment(condition)}));
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<std::string>();
  // The newest match wins through ORDER BY updated_at DESC LIMIT 1; an id that json_get_string
  // cannot read also comes back as nothing.
  return json_get_string(**found, "id");
}

std::optional<TaskShareRow> load_task_share_row(const std::filesystem::path& db,
                                                std::string_view id) {
  Result<std::optional<std::string>> row = sqlite_query(db, select_by_id(SHARE_SELECT, id));
  if (!row.ok() || !row->has_value()) return std::nullopt;
  // Parsed with exceptions off, so malformed text gives a discarded value that fails is_object,
  // and the answer is nothing.
  const nlohmann::json parsed = nlohmann::json::parse(**row, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  TaskShareRow share;
  // A state that is not a JSON string, such as a stored null, leaves share.state as nothing.
  if (const auto state = parsed.find("state"); state != parsed.end() && state->is_string()) {
    share.state = state->get<std::string>();
  }
  share.received_bytes = non_negative(parsed, "receivedBytes").value_or(0);
  share.total_bytes = non_negative(parsed, "totalBytes");
  share.uploaded_bytes = non_negative(parsed, "uploadedBytes").value_or(0);
  // Cast down to 32 bits like the peer count in load_task_progress, keeping the low bits.
  share.peer_count = static_cast<std::uint32_t>(non_negative(parsed, "peerCount").value_or(0));
  return share;
}

}  // namespace tandrel
