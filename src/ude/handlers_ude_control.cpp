// The control routes: POST /ude/tasks/pause, resume, retry and cancel.
#include <memory>
#include <mutex>
#include <utility>

#include "core/json.h"
#include "ude/handlers_ude.h"
#include "ude/request_headers.h"
#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"
#include "ude/task_row_writer.h"
#include "ude/task_state.h"
#include "ude/ude_clock.h"
#include "ude/worker_start.h"

namespace tandrel {
namespace {

Result<std::string> read_task_id(std::string_view body) {
  std::string id = json_get_string(body, "id").value_or("");
  if (id.empty()) return CoreError::other("id required");
  return id;
}

// What a restarted worker gets, taken from the row as stored.
struct WorkerArgs {
  std::string url;
  std::string filename;
  std::string save_path;
  RequestHeaders headers;
};

WorkerArgs worker_args_from_row(const std::filesystem::path& db, const std::string& id,
                                const StoredTaskStart& row) {
  WorkerArgs args;
  args.url = row.url.value_or("");
  args.filename = row.filename.value_or("file.bin");
  args.save_path = row.save_path.value_or("");
  if (row.request_headers_json) {
    args.headers = parse_request_headers_json(*row.request_headers_json);
  } else if (Result<RequestHeaders> loaded = load_task_request_headers(db, id); loaded.ok()) {
    args.headers = std::move(loaded.value());
  }
  return args;
}

// The common end of resume and retry, with the registry lock held: the reply is read
// before the worker starts, so a failed read starts nothing and sends nothing.
Result<std::string> restart_worker(DownloadEngine& engine, const std::filesystem::path& db,
                                   const std::string& id, const StoredTaskStart& row) {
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
// the flag set; null when the runner has no writer (it is waiting for its slot). The writer
// is handed to kept, which the caller must let go of only after the registry lock: were it
// the last reference, the writer's destructor would drain, under the lock, a write that
// needs it.
std::unique_ptr<TaskRowWriter::Hold> write_pending_progress(DownloadEngine& engine,
                                                            const TaskStopFlag& flag,
                                                            std::shared_ptr<TaskRowWriter>& kept) {
  kept = engine.row_writers.find(flag);
  return kept ? kept->write_newest_and_hold() : nullptr;
}

// The pause itself, under the registry lock; worker_stopped tells whether it set a worker's
// flag.
Result<std::string> pause_task(DownloadEngine& engine, const std::filesystem::path& db,
                               const std::string& id, bool& worker_stopped) {
  RunningTasks& tasks = engine.running_tasks;
  std::shared_ptr<TaskRowWriter> writer;  // declared before the lock: let go after it
  std::unique_lock lock(tasks.mutex);
  Result<std::optional<TaskState>> state = load_task_state(db, id);
  if (!state.ok()) return state.error();
  if (*state != TaskState::Queued && *state != TaskState::Running) {
    return CoreError::other("only queued or running tasks can be paused");
  }
  mark_pause_requested(engine.pause_requests, id);

  // With a registered worker the lock stays held to the end, so the runner's release (and a
  // runner's read of the registry) waits until the route has answered. Without one it is
  // let go after the UPDATE: a runner that a cancel took out of the registry still writes
  // its outcome under it, and must not write between the read and the UPDATE.
  std::unique_ptr<TaskRowWriter::Hold> progress_held;
  const auto entry = tasks.flags.find(id);
  const bool registered = entry != tasks.flags.end();
  if (registered) {
    entry->second->store(true);
    worker_stopped = true;
    progress_held = write_pending_progress(engine, entry->second, writer);
  }
  const std::uint64_t time = task_now_ms();
  Status updated = set_task_state_clearing_error(db, id, TaskState::Paused, time);
  if (!registered) lock.unlock();
  if (!updated.ok()) return updated.error();
  send_task_event(engine.task_events,
                  task_event_with(id, TaskState::Paused, load_task_progress(db, id), time));
  return load_task_by_id(db, id);
}

}  // namespace

// Pause, resume and retry read the task's state under the registry lock, under which a
// runner writes its outcome: a task that finished, failed or stopped since the client looked
// is answered for that state and left alone, never overwritten.

Result<std::string> handle_ude_tasks_pause(DownloadEngine& engine, const std::filesystem::path& db,
                                           std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  engine.at_seam(EngineSeam::RouteBeforeRegistryLock, *id);
  bool worker_stopped = false;
  Result<std::string> reply = pause_task(engine, db, *id, worker_stopped);
  // A worker still waiting for its slot ends as this pause now, not once a slot comes. Its
  // end takes the registry lock, so only after the route has let go of it.
  if (worker_stopped) end_stopped_task_slot_waits(engine.task_slots);
  return reply;
}

Result<std::string> handle_ude_tasks_resume(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  Result<std::string> id = read_task_id(body);
  if (!id.ok()) return id;
  engine.at_seam(EngineSeam::RouteBeforeRegistryLock, *id);
  // Held to the end, also across the UPDATE and the new registration, so that an old
  // runner's outcome comes wholly before them or finds itself superseded.
  std::lock_guard lock(engine.running_tasks.mutex);
  Result<StoredTaskStart> row = load_task_start(db, *id);
  if (!row.ok()) return row.error();
  if (row->state != TaskState::Paused) return CoreError::other("only paused tasks can be resumed");
  (void)take_pause_request(engine.pause_requests, *id);
  const std::uint64_t time = task_now_ms();
  Status updated = set_task_state_clearing_error(db, *id, TaskState::Queued, time);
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
  engine.at_seam(EngineSeam::RouteBeforeRegistryLock, *id);
  std::lock_guard lock(engine.running_tasks.mutex);  // as in resume
  Result<StoredTaskStart> row = load_task_start(db, *id);
  if (!row.ok()) return row.error();
  const std::optional<TaskState> state = row->state;
  if (state == TaskState::Running || state == TaskState::Queued || state == TaskState::Paused) {
    return CoreError::other("only completed, failed, seeding, or cancelled tasks can be retried");
  }
  const std::uint64_t time = task_now_ms();
  Status updated = reset_task_for_retry(db, *id, time);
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
  std::shared_ptr<TaskRowWriter> writer;  // as in pause
  std::unique_lock lock(tasks.mutex);
  if (const TaskStopFlag flag = take_running_task_for_cancel_locked(tasks, *id)) {
    flag->store(true);
    Result<std::string> reply = [&] {
      const std::unique_ptr<TaskRowWriter::Hold> progress_held =
          write_pending_progress(engine, flag, writer);
      const std::uint64_t time = task_now_ms();
      send_task_event(engine.task_events, task_event_with(*id, TaskState::Cancelled,
                                                          load_task_progress(db, *id), time));
      return load_task_by_id(db, *id);  // the worker writes "cancelled" when it stops
    }();
    lock.unlock();
    // As in pause: a worker still waiting for its slot ends as this cancel now.
    end_stopped_task_slot_waits(engine.task_slots);
    return reply;
  }
  lock.unlock();
  const std::uint64_t time = task_now_ms();
  (void)set_task_state(db, *id, TaskState::Cancelled, time);
  return "{\"id\":\"" + json_escape(*id) + "\",\"state\":\"" +
         std::string(task_state_name(TaskState::Cancelled)) + "\"}";
}

}  // namespace tandrel
