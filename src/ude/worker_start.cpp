#include "ude/worker_start.h"

#include <cstdio>
#include <utility>

#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"
#include "ude/task_runner.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

void report_spawn_failure(DownloadEngine& engine, const std::string& id,
                          const std::filesystem::path& db, const CoreError& error) {
  const std::string text = error.display();
  const std::string line = "tandrel-core: cannot spawn UDE worker " + id + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  const std::uint64_t time = task_now_ms();
  (void)write_task_end(db, id, TaskState::Failed, text, time);
  send_task_event(engine.task_events, task_event_with(id, TaskState::Failed, TaskProgress{}, time));
}

// Starts the task's runner; false when it will never run (the failure path was taken).
bool launch_worker(DownloadEngine& engine, TaskWorkerArgs args, TaskStopFlag stop) {
  TaskDescription task{&engine,
                       std::move(args.id),
                       std::move(args.url),
                       std::move(args.filename),
                       std::move(args.save_path),
                       std::move(args.db),
                       std::move(stop),
                       std::move(args.headers)};
  const std::string id = task.id;
  const std::filesystem::path db = task.db;
  const TaskStopFlag own = task.stop;
  // A url beginning exactly "magnet:" that the BitTorrent client reads runs its runner,
  // spawned like the HTTP runner; every other url (a magnet text it refuses too) is HTTP.
  if (task.url.size() >= 7 && task.url.starts_with("magnet:") &&
      engine.bt_tasks.accepts(task.url)) {
    return spawn_task_runner(
        engine, shared_async_runtime(), id, db, own,
        [task = std::move(task), run = engine.bt_tasks.run_task](bool holds_slot) mutable {
          task.slot_held = holds_slot;
          run(task);
        });
  }
  return spawn_http_task(engine, id, db, own, [task = std::move(task)](bool holds_slot) mutable {
    task.slot_held = holds_slot;
    run_http_task(task);
  });
}

}  // namespace

void start_task_worker(DownloadEngine& engine, TaskWorkerArgs args) {
  TaskStopFlag stop = new_task_stop_flag();
  const std::string id = args.id;
  register_running_task(engine.running_tasks, id, stop);
  if (!launch_worker(engine, std::move(args), stop)) {
    mark_worker_never_runs(engine.running_tasks, id, stop);
  }
}

void start_task_worker_locked(DownloadEngine& engine, TaskWorkerArgs args) {
  TaskStopFlag stop = new_task_stop_flag();
  const std::string id = args.id;
  register_running_task_locked(engine.running_tasks, id, stop);
  if (!launch_worker(engine, std::move(args), stop)) {
    mark_worker_never_runs_locked(engine.running_tasks, id, stop);
  }
}

bool spawn_http_task(DownloadEngine& engine, const std::string& id, const std::filesystem::path& db,
                     const TaskStopFlag& stop, std::function<void(bool holds_slot)> runner) {
  return spawn_task_runner(engine, shared_async_runtime(), id, db, stop, std::move(runner));
}

bool spawn_task_runner(DownloadEngine& engine, Result<AsyncRuntime*> runtime, const std::string& id,
                       const std::filesystem::path& db, const TaskStopFlag& stop,
                       std::function<void(bool holds_slot)> runner) {
  if (!runtime.ok()) {
    report_spawn_failure(engine, id, db, runtime.error());
    return false;
  }
  // A waiter that took its slot later and could then be neither spawned nor kept waiting
  // ends the same way, but only while it is still the task's registered worker and was not
  // paused or cancelled: the flag is read under the registry lock, under which those routes
  // set it, so a stop that came first is never overwritten with "failed" (the task ends as
  // that stop), and a stop that comes after finds the row "failed", as after a worker start
  // that could not spawn.
  auto lost = [&engine, id, db, stop](const CoreError& error) {
    const std::lock_guard lock(engine.running_tasks.mutex);
    if (stop->load()) return false;  // the gate ends it as that stop, silent if superseded
    if (!runner_superseded_locked(engine.running_tasks, id, stop)) {
      report_spawn_failure(engine, id, db, error);
    }
    mark_worker_never_runs_locked(engine.running_tasks, id, stop);
    return true;
  };
  Status spawned = wait_for_task_slot_async(engine.task_slots, **runtime,
                                            {std::move(runner), stop, std::move(lost)});
  if (spawned.ok()) return true;
  report_spawn_failure(engine, id, db, spawned.error());
  return false;
}

}  // namespace tandrel
