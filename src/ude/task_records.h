// ude/task_records.h: the stored download task as the front end sees it, and the small
// database helpers every task route and runner relies on. A task is one row of ude_tasks;
// only the download engine writes that table.
//
// Task states are exactly these lower-case texts, compared whole and case-sensitively:
// "queued" (waiting for a slot), "running", "paused", "completed", "failed" and
// "cancelled". "seeding" belongs to the vocabulary (retry and peer-serve name it) but is
// never stored.
//
// Reads let SQLite build the JSON text, which is passed on exactly as the shell printed it
// (trimmed); ids are quoted with sql_escape and never reach the SQL in any other form.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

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

// GET /ude/tasks/list: a JSON array of at most 200 tasks, the most recently updated first;
// "[]" when there are none. Fails with Other carrying the runner's Sql error.
Result<std::string> handle_ude_tasks_list(const std::filesystem::path& db);

// The JSON object of the task with this id. Fails with Other "id required" for an empty id,
// "ude task not found: {}" with the id as given when no row has it, or Other carrying the
// runner's Sql error.
Result<std::string> load_task_by_id(const std::filesystem::path& db, std::string_view id);

// The task's counters; negative values read as 0, and peer_count keeps the low 32 bits.
// Never fails: a failed read or a missing row gives zero counters and no total.
TaskProgress load_task_progress(const std::filesystem::path& db, std::string_view id);

// The UPDATE of a task's successful end: state, sizes and time.
std::string task_completed_sql(std::string_view id, std::uint64_t total_bytes,
                               std::uint64_t received_bytes, std::uint64_t updated_at);

}  // namespace tandrel
