// ude/task_records.h: the stored download task, and every read and write of its row. A task
// is one row of ude_tasks; only the download engine writes that table, and only through
// this module: routes, runners, callbacks and start-up name a TaskState, never a state text
// of their own.
//
// Task states are exactly the lower-case texts of task_state_name, compared whole and
// case-sensitively. "seeding" belongs to the vocabulary (retry and peer-serve name it) but
// is never stored.
//
// Reads let SQLite build the JSON text, which is passed on exactly as the shell printed it
// (trimmed). Every value reaches the SQL through sql_statement. The writes that another
// writer runs (the runner's row writer, the outcome write that retries under the registry
// lock) are handed out as statement texts (the *_sql functions); every other read and write
// runs here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ude/request_headers.h"
#include "ude/task_state.h"

namespace tandrel {

// One task in memory, as the unsaved-task route makes it. Stored tasks reach the front end
// as SQLite's json_object of their row instead, keys id, url, filename, savePath,
// totalBytes, receivedBytes, state, createdAt, updatedAt, errorMessage, uploadedBytes,
// peerCount in that order.
struct UdeTaskRecord {
  std::string id;
  std::string url;
  std::string filename;
  std::string save_path;
  std::optional<std::uint64_t> total_bytes;  // absent while the size is unknown
  std::uint64_t received_bytes = 0;
  std::string state;
  std::uint64_t created_at = 0;  // milliseconds since 1970
  std::uint64_t updated_at = 0;
  std::optional<std::string> error_message;
  std::uint64_t uploaded_bytes = 0;
  std::uint32_t peer_count = 0;
};

// The counters of one task as read back from its row.
struct TaskProgress {
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // a stored null, 0 or negative reads as absent
  std::uint64_t uploaded_bytes = 0;
  std::uint32_t peer_count = 0;
};

// --- Reads --------------------------------------------------------------------------------

// GET /ude/tasks/list: a JSON array of at most 200 tasks, the most recently updated first;
// "[]" when there are none. Fails with Other carrying the runner's Sql error.
Result<std::string> handle_ude_tasks_list(const std::filesystem::path& db);

// Other "ude task not found: {}" with the id as given.
CoreError task_not_found_error(std::string_view id);

// The JSON object of the task with this id. Fails with Other "id required" for an empty id,
// task_not_found_error when no row has it, or Other carrying the runner's Sql error.
Result<std::string> load_task_by_id(const std::filesystem::path& db, std::string_view id);

// The task's counters; negative values read as 0, and peer_count keeps the low 32 bits.
// Never fails: a failed read or a missing row gives zero counters and no total.
TaskProgress load_task_progress(const std::filesystem::path& db, std::string_view id);

// The task's stored state; nothing when the stored text names none. Fails with
// task_not_found_error when no row has the id, or the runner's Sql error.
Result<std::optional<TaskState>> load_task_state(const std::filesystem::path& db,
                                                 std::string_view id);

// What a restart reads of a row: its state and what its worker starts with, each member
// nothing when the row holds none (request_headers_json also for a stored NULL).
struct StoredTaskStart {
  std::optional<TaskState> state;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> save_path;
  std::optional<std::string> request_headers_json;
};

// Fails like load_task_state.
Result<StoredTaskStart> load_task_start(const std::filesystem::path& db, std::string_view id);

// The stored headers of a task. Empty when the row is missing or its column is empty. Fails
// with Other carrying the runner's Sql error, or with Other and the JSON reader's message
// when the stored text is not such an object.
Result<RequestHeaders> load_task_request_headers(const std::filesystem::path& db,
                                                 std::string_view id);

// Whether a row has this id. Fails with the runner's Sql error.
Result<bool> task_row_exists(const std::filesystem::path& db, std::string_view id);

// How many rows are in this state: 0 also when the count does not read as a number. Fails
// with the runner's Sql error.
Result<std::uint64_t> count_tasks_in_state(const std::filesystem::path& db, TaskState state);

// The column that peer-serve matches a served file by.
enum class TaskMatch { Id, SavePath, Url };

// The id of the most recently updated task whose column equals value; nothing when none
// does. Fails with the runner's Sql error.
Result<std::optional<std::string>> find_task_id(const std::filesystem::path& db, TaskMatch column,
                                                std::string_view value);

// A row as peer-serve reports it: the stored state text, and the counters that read as
// non-negative integers (0, or no total, for anything else).
struct TaskShareRow {
  std::optional<std::string> state;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t uploaded_bytes = 0;
  std::uint32_t peer_count = 0;  // the low 32 bits
};

// Nothing when the row cannot be read or is missing.
std::optional<TaskShareRow> load_task_share_row(const std::filesystem::path& db,
                                                std::string_view id);

// --- Writes -------------------------------------------------------------------------------

// A new task as the create route stores it: queued, no total, zero counters.
struct NewTaskRow {
  std::string id;
  std::string url;
  std::string filename;
  std::string save_path;
  std::uint64_t created_at = 0;
  std::string request_headers_json;
};

// Stores the task, replacing a row of the same id. Fails with the runner's Sql error.
Status insert_queued_task(const std::filesystem::path& db, const NewTaskRow& task);

// Sets state and updated_at; error_message keeps what it held. Fails with the runner's Sql
// error.
Status set_task_state(const std::filesystem::path& db, std::string_view id, TaskState state,
                      std::uint64_t updated_at);

// Sets state and updated_at and clears error_message (a pause, a resume). Fails with the
// runner's Sql error.
Status set_task_state_clearing_error(const std::filesystem::path& db, std::string_view id,
                                     TaskState state, std::uint64_t updated_at);

// The row as a retry leaves it: queued, no total, zero counters, no error. Fails with the
// runner's Sql error.
Status reset_task_for_retry(const std::filesystem::path& db, std::string_view id,
                            std::uint64_t updated_at);

// Writes an end: state, error_message (NULL when absent) and updated_at. Fails with the
// runner's Sql error.
Status write_task_end(const std::filesystem::path& db, std::string_view id, TaskState state,
                      const std::optional<std::string>& message, std::uint64_t updated_at);

// Moves every row in state from to state to, with this error_message and updated_at, in one
// statement. Fails with the runner's Sql error.
Status move_tasks_between_states(const std::filesystem::path& db, TaskState from, TaskState to,
                                 std::string_view message, std::uint64_t updated_at);

// Adds bytes to uploaded_bytes and one to peer_count. Fails with the runner's Sql error.
Status credit_task_upload(const std::filesystem::path& db, std::string_view id, std::int64_t bytes,
                          std::uint64_t updated_at);

// Removes the row. Fails with the runner's Sql error.
Status delete_task_row(const std::filesystem::path& db, std::string_view id);

// --- Statements for the runner's writers --------------------------------------------------

// The UPDATE of a task's successful end: state, sizes and time.
std::string task_completed_sql(std::string_view id, std::uint64_t total_bytes,
                               std::uint64_t received_bytes, std::uint64_t updated_at);

// The UPDATE of write_task_end.
std::string task_end_sql(std::string_view id, TaskState state,
                         const std::optional<std::string>& message, std::uint64_t updated_at);

// The UPDATE of set_task_state.
std::string task_state_sql(std::string_view id, TaskState state, std::uint64_t updated_at);

// The UPDATE that sets peer_count and updated_at.
std::string task_peer_count_sql(std::string_view id, std::uint32_t count, std::uint64_t updated_at);

// The UPDATE of the size once it is known.
std::string task_total_sql(std::string_view id, std::uint64_t total_bytes,
                           std::uint64_t updated_at);

// The UPDATE of the bytes received, with the size too when it is known.
std::string task_received_sql(std::string_view id, std::uint64_t received_bytes,
                              std::optional<std::uint64_t> total_bytes, std::uint64_t updated_at);

}  // namespace tandrel
