// The control routes: POST /ude/tasks/pause, resume, retry and cancel.
#include <memory>
#include <mutex>
#include <utility>

#include "core/db.h"
#include "core/json.h"
#include "ude/handlers_ude.h"
#include "ude/request_headers.h"
#include "ude/task_events.h"
#include "ude/task_registry.h"
#include "ude/task_row_writer.h"
#include "ude/task_runner.h"
#include "ude/task_state.h"
#include "ude/ude_clock.h"
#include "ude/worker_start.h"

namespace tandrel {
namespace {

constexpr std::string_view STATE_SELECT = "SELECT json_object('state', state)";
constexpr std::string_view RESTART_SELECT =
    "SELECT json_object('url', url, 'filename', filename, 'savePath', save_path, 'state', "
    "state, 'requestHeadersJson', request_headers_json)";

Result<std::string> read_task_id(std::string_view body) {
  std::string id = json_get_string(body, "id").value_or("");
  if (id.empty()) return CoreError::other("id required");
  return id;
}

// The row's JSON from select; task_not_found_error when no row has the id.
Result<std::string> read_task_row(const std::filesystem::path& db, std::string_view select,
                                  const std::string& id) {
  Result<std::optional<std::string>> row = sqlite_query(
      db, sql_statement(std::string(select) + " FROM ude_tasks WHERE id = ? LIMIT 1;", {id}));
  if (!row.ok()) return row.error();
  if (!row->has_value()) return task_not_found_error(id);
  return std::move(**row);
}

// The row's state; nothing when it names none.
std::optional<TaskState> row_state(std::string_view row) {
  return parse_task_state(json_get_string(row, "state").value_or(""));
}

std::string state_update(std::string_view assignments, std::uint64_t time, const std::string& id) {
  return sql_statement(std::string("UPDATE ude_tasks SET ") + std::string(assignments) +
                           ", updated_at=? WHERE id=?;",
                       {time, id});
}

// What a restarted worker gets, taken from the row as stored.
struct WorkerArgs {
  std::string url;
  std::string filename;
  std::string save_path;
  RequestHeaders headers;
};

WorkerArgs worker_args_from_row(const std::filesystem::path& db, const std::string& id,
                                std::string_view row) {
  WorkerArgs args;
  args.url = json_get_string(row, "url").value_or("");
  args.filename = json_get_string(row, "filename").value_or("file.bin");
  args.save_path = json_get_string(row, "savePath").value_or("");
  if (std::optional<std::string> stored = json_get_string(row, "requestHeadersJson")) {
    args.headers = parse_request_headers_json(*stored);
  } else if (Result<RequestHeaders> loaded = load_task_request_headers(db, id); loaded.ok()) {
    args.headers = std::move(loaded.value());
  }
  return args;
}

// The common end of resume and retry, with the registry lock held: the reply is read
// before the worker starts, so a failed read starts nothing and sends nothing.
Result<std::string> restart_worker(DownloadEngine& engine, const std::filesystem::path& db,
                                   const std::string& id, std::string_view row) {
  WorkerArgs args = worker_args_from_row(db, id, row);
  Result<std::string> record = load_task_by_id(db, id);
  if (!record.ok()) return record;
  start_task_worker_locked(engine, {id, std::move(args.url), std::move(args.filename),
                                    std::move(args.save_path), db, std::move(args.headers)});
  return record;
}

// The progress the runner of flag has sent but not yet written lands in the row now, and
// later progress waits until the hold ends: so the route's event and reply never carry
// fewer bytes than a "running" event before them. Called with the registry lock held and
// the flag set; null when the runner has no writer (it is waiting for its slot).
std::unique_ptr<TaskRowWriter::Hold> write_pending_progress(DownloadEngine& engine,
                                                            const TaskStopFlag& flag) {
  std::shared_ptr<TaskRowWriter> writer = engine.row_writers.find(flag);
  return writer ? writer->write_newest_and_hold() : nullptr;
}

}  // namespace

CoreError task_not_found_error(std::string_view id) {
  return CoreError::other("ude task not found: " + std::string(id));
}

Result<std::string> handle_ude_tasks_pause(DownloadEngine& engine, const std::filesystem::path& db,
                                           std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  Result<std::string> row = read_task_row(db, STATE_SELECT, *id);
  if (!row.ok()) return row;
  const std::optional<TaskState> state = row_state(*row);
  if (state != TaskState::Queued && state != TaskState::Running) {
    return CoreError::other("only queued or running tasks can be paused");
  }
  mark_pause_requested(engine.pause_requests, *id);

  // With a registered worker the lock stays held to the end, so the runner's release (and a
  // runner's read of the registry) waits until the route has answered.
  RunningTasks& tasks = engine.running_tasks;
  std::unique_lock lock(tasks.mutex);
  std::unique_ptr<TaskRowWriter::Hold> progress_held;
  if (auto entry = tasks.flags.find(*id); entry != tasks.flags.end()) {
    entry->second->store(true);
    progress_held = write_pending_progress(engine, entry->second);
  } else {
    lock.unlock();
  }
  const std::uint64_t time = task_now_ms();
  Status updated = sqlite_exec(db, state_update("state='paused', error_message=NULL", time, *id));
  if (!updated.ok()) return updated.error();
  send_task_event(engine.task_events,
                  task_event_with(*id, TaskState::Paused, load_task_progress(db, *id), time));
  return load_task_by_id(db, *id);
}

Result<std::string> handle_ude_tasks_resume(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  Result<std::string> row = read_task_row(db, RESTART_SELECT, *id);
  if (!row.ok()) return row;
  if (row_state(*row) != TaskState::Paused)
    return CoreError::other("only paused tasks can be resumed");
  (void)take_pause_request(engine.pause_requests, *id);
  // Held across the UPDATE and the new registration, so that an old runner's outcome write
  // comes wholly before them or finds itself superseded.
  std::lock_guard lock(engine.running_tasks.mutex);
  const std::uint64_t time = task_now_ms();
  Status updated = sqlite_exec(db, state_update("state='queued', error_message=NULL", time, *id));
  if (!updated.ok()) return updated.error();
  Result<std::string> record = restart_worker(engine, db, *id, *row);
  if (!record.ok()) return record;
  send_task_event(engine.task_events,
                  task_event_with(*id, TaskState::Queued, load_task_progress(db, *id), time));
  return record;
}

Result<std::string> handle_ude_tasks_retry(DownloadEngine& engine, const std::filesystem::path& db,
                                           std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  Result<std::string> row = read_task_row(db, RESTART_SELECT, *id);
  if (!row.ok()) return row;
  const std::optional<TaskState> state = row_state(*row);
  if (state == TaskState::Running || state == TaskState::Queued || state == TaskState::Paused) {
    return CoreError::other("only completed, failed, seeding, or cancelled tasks can be retried");
  }
  std::lock_guard lock(engine.running_tasks.mutex);  // as in resume
  const std::uint64_t time = task_now_ms();
  Status updated =
      sqlite_exec(db, state_update("state='queued', total_bytes=NULL, received_bytes=0, "
                                   "error_message=NULL, uploaded_bytes=0, peer_count=0",
                                   time, *id));
  if (!updated.ok()) return updated.error();
  Result<std::string> record = restart_worker(engine, db, *id, *row);
  if (!record.ok()) return record;
  send_task_event(engine.task_events,
                  task_event_with(*id, TaskState::Queued, TaskProgress{}, time));
  return record;
}

Result<std::string> handle_ude_tasks_cancel(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  // Taken first, so that a worker stopping from an earlier pause ends "cancelled".
  (void)take_pause_request(engine.pause_requests, *id);

  RunningTasks& tasks = engine.running_tasks;
  std::unique_lock lock(tasks.mutex);
  if (auto entry = tasks.flags.extract(*id)) {
    entry.mapped()->store(true);
    const std::unique_ptr<TaskRowWriter::Hold> progress_held =
        write_pending_progress(engine, entry.mapped());
    const std::uint64_t time = task_now_ms();
    send_task_event(engine.task_events,
                    task_event_with(*id, TaskState::Cancelled, load_task_progress(db, *id), time));
    return load_task_by_id(db, *id);  // the worker writes "cancelled" when it stops
  }
  lock.unlock();
  const std::uint64_t time = task_now_ms();
  (void)sqlite_exec(db, sql_statement("UPDATE ude_tasks SET state='cancelled', updated_at=? "
                                      "WHERE id=?",
                                      {time, *id}));
  return "{\"id\":\"" + json_escape(*id) + "\",\"state\":\"cancelled\"}";
}

}  // namespace tandrel
