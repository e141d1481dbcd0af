// ude/worker_start.h: the one way a download worker starts. start_task_worker registers a
// fresh stop flag for the task (replacing the flag of any earlier worker, which no route
// can reach after that) and spawns the task's runner on the shared runtime, detached.
//
// It never fails to its caller and never waits for the worker. When no runtime task can be
// started, the task row is turned "failed" with the runtime's error, a "failed" event is
// sent and one line goes to standard error; the registry entry stays until a cancel removes
// it or a later start replaces it.
//
// A url that begins exactly "magnet:" and that the BitTorrent client reads (ude/bt_tasks.h)
// gets the client's runner, with neither the filename nor the request headers; every other
// url runs as an HTTP task.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "core/runtime.h"
#include "ude/request_headers.h"

namespace tandrel {

// Registers a fresh stop flag for id and spawns its runner with copies of every input.
void start_task_worker(const std::string& id, const std::string& url, const std::string& filename,
                       const std::string& save_path, const std::filesystem::path& db,
                       RequestHeaders headers);

// Spawns runner (which holds all its inputs) on shared_async_runtime(), detached; on
// failure takes the failure path above with the error's display text.
void spawn_http_task(const std::string& id, const std::filesystem::path& db,
                     std::function<void()> runner);

// The same on a given runtime result (a failed one takes the failure path); the spawn step
// of every runner kind.
void spawn_task_runner(Result<AsyncRuntime*> runtime, const std::string& id,
                       const std::filesystem::path& db, std::function<void()> runner);

}  // namespace tandrel
