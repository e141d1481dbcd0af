// ude/worker_start.h: the one way a download worker starts. start_task_worker registers a
// fresh stop flag for the task (replacing the flag of any earlier worker, which no route
// can reach after that) and spawns the task's runner on the shared runtime, detached.
//
// It never fails to its caller and never waits for the worker, and the worker holds no
// thread while it waits for its task slot; a pause or cancel ends that wait at once. When no
// runtime task can be started, the task row is turned "failed" with the runtime's error, a
// "failed" event is sent and one line goes to standard error; the registry entry stays until
// a cancel removes it or a later start replaces it, and then nothing of it is kept.
//
// A url that begins exactly "magnet:" and that the BitTorrent client reads (ude/bt_tasks.h)
// gets the client's runner, which reads neither the filename nor the request headers; every
// other url runs as an HTTP task.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/runtime.h"
#include "ude/engine.h"
#include "ude/request_headers.h"

namespace tandrel {

// What a worker is started with; the runner gets it as its TaskDescription, with the engine
// and the fresh stop flag.
struct TaskWorkerArgs {
  std::string id;
  std::string url;
  std::string filename;
  std::string save_path;
  std::filesystem::path db;
  RequestHeaders headers;
};

// Registers a fresh stop flag for the task in the engine and spawns its runner with copies
// of every input.
void start_task_worker(DownloadEngine& engine, TaskWorkerArgs args);

// start_task_worker for a caller that holds engine.running_tasks.mutex (resume and retry
// hold it across their UPDATE and the registration).
void start_task_worker_locked(DownloadEngine& engine, TaskWorkerArgs args);

// Spawns runner (which holds all its inputs) on shared_async_runtime(), detached, once it
// holds a task slot (ude/task_slots.h: the wait holds no thread), called with true; the
// runner gives the slot back (its TaskDescription has slot_held). Paused or cancelled while
// it waits, it leaves the wait at once and is called with false, holding no slot, to end as
// that stop. When it can be neither spawned nor put on the wait, takes the failure path
// above with the error's display text and answers false: the runner will never run. So does
// a waiter that took its slot later but could be neither spawned nor kept waiting, while
// stop is still the task's registered flag and unset (it ends as its stop when set), and
// its flag is then marked as one no runner releases.
bool spawn_http_task(DownloadEngine& engine, const std::string& id, const std::filesystem::path& db,
                     const TaskStopFlag& stop, std::function<void(bool holds_slot)> runner);

// The same on a given runtime result (a failed one takes the failure path); the slot wait
// and spawn step of every runner kind.
bool spawn_task_runner(DownloadEngine& engine, Result<AsyncRuntime*> runtime, const std::string& id,
                       const std::filesystem::path& db, const TaskStopFlag& stop,
                       std::function<void(bool holds_slot)> runner);

}  // namespace tandrel
