// ude/task_registry.h: the process-wide bookkeeping of download workers. RUNNING_TASKS maps
// a task id to the stop flag of its most recently started worker; PAUSE_REQUESTS holds the
// ids whose next stop is a pause rather than a cancel. Both are created empty on first use
// and live, in memory only, for the whole process.
//
// Lock order: the request lock, then the PAUSE_REQUESTS lock (taken only inside its two
// operations, never with another lock held), then the RUNNING_TASKS lock, then the event
// channel's lock during a send. Never take the request lock while holding a registry lock.
//
// std::mutex has no "poisoned" state: a holder that fails unwinds through its lock guard and
// the lock is simply free again. There is no broken-lock case to handle, and none is emulated.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tandrel {

// The shared flag through which pause and cancel stop one worker. Set once to true, never
// reset; each worker start makes a fresh one. Entries are compared by identity, not value.
using TaskStopFlag = std::shared_ptr<std::atomic<bool>>;

// A fresh, unset flag.
TaskStopFlag new_task_stop_flag();

// RUNNING_TASKS. Callers lock mutex themselves; the pause and cancel routes hold it across
// their SQL, event send and reply.
struct RunningTasks {
  std::mutex mutex;
  std::unordered_map<std::string, TaskStopFlag> flags;
};
RunningTasks& running_tasks();

// Stores flag for id, replacing the flag of an earlier worker (which no route can then
// reach). Takes the lock for the insert only.
void register_running_task(const std::string& id, TaskStopFlag flag);

// Removes id's entry only while it still holds this very flag, so that a superseded
// worker's release leaves a newer worker's entry in place. Answers whether it removed.
bool release_running_task(const std::string& id, const TaskStopFlag& flag);

// Records that id's next stop is a pause.
void mark_pause_requested(const std::string& id);

// Removes id from the pause requests and answers whether it was there.
bool take_pause_request(const std::string& id);

}  // namespace tandrel
