// ude/task_registry.h: the bookkeeping of download workers, held by the engine
// (ude/engine.h). RunningTasks maps a task id to the stop flag of its most recently started
// worker; PauseRequests holds the ids whose next stop is a pause rather than a cancel. Both
// start empty and live in memory only.
//
// Lock order: the request lock, then the running_tasks lock, then the event channel's lock
// during a send. The pause_requests lock is a leaf: taken only inside its two operations
// (also with running_tasks held, when a runner decides its outcome or a pause or resume has
// checked the state), nothing is taken while it is held. Never take the request lock while
// holding one of these.
//
// std::mutex has no "poisoned" state: a holder that fails unwinds through its lock guard and
// the lock is simply free again. There is no broken-lock case to handle, and none is emulated.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tandrel {

// The shared flag through which pause and cancel stop one worker. Set once to true, never
// reset; each worker start makes a fresh one. Entries are compared by identity, not value.
using TaskStopFlag = std::shared_ptr<std::atomic<bool>>;

// A fresh, unset flag.
TaskStopFlag new_task_stop_flag();

// The running workers. Callers lock mutex themselves; the control routes hold it across their
// SQL, event send and reply, and a runner holds it across each of its row writes
// (run_while_registered), so that a runner's check that it is still the registered one and
// its write are one step.
struct RunningTasks {
  std::mutex mutex;
  std::unordered_map<std::string, TaskStopFlag> flags;
  // Flags a cancel took out whose runners have not released yet: each may still write its
  // task's row, until a newer worker of the task registers.
  std::unordered_multimap<std::string, TaskStopFlag> cancelled;
  // Flags of runners a newer registration superseded, kept until their release: the newer
  // runner may have ended and removed its entry by the time an older one looks, and the
  // older one must stay silent all the same.
  std::unordered_set<TaskStopFlag> retired;
  // Registered flags whose worker never runs (it could not be spawned, or its slot wait was
  // lost): no runner releases them, so the cancel or the newer start that takes one out
  // drops it at once instead of keeping it as cancelled or retired.
  std::unordered_set<TaskStopFlag> never_run;
};

// The pending pause requests, locked only inside their two operations.
struct PauseRequests {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// Stores flag for id, replacing the flag of an earlier worker (which no route can then
// reach); every earlier worker of id, also one a cancel took out, is superseded from now
// on. Takes the lock for the insert only.
void register_running_task(RunningTasks& tasks, const std::string& id, TaskStopFlag flag);
// The same with tasks.mutex already held by the caller.
void register_running_task_locked(RunningTasks& tasks, const std::string& id, TaskStopFlag flag);

// What cancel does with tasks.mutex held: takes id's entry out and answers its flag (null
// without one). Its runner still writes its outcome unless a newer worker registers.
TaskStopFlag take_running_task_for_cancel_locked(RunningTasks& tasks, const std::string& id);

// Removes id's entry only while it still holds this very flag, so that a superseded
// worker's release leaves a newer worker's entry in place, and forgets the flag as
// cancelled or superseded. Answers whether it removed the entry.
bool release_running_task(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag);

// For a worker of id whose runner will never run, so will never release flag: a flag still
// registered stays so (routes still see a worker, as for any started one) until a cancel or
// a newer start takes it out, and is then dropped; a flag already cancelled or superseded is
// dropped now.
void mark_worker_never_runs(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag);
// The same with tasks.mutex already held by the caller.
void mark_worker_never_runs_locked(RunningTasks& tasks, const std::string& id,
                                   const TaskStopFlag& flag);

// Runs write under the lock unless tasks holds a flag for id that is not own (a newer
// runner's); answers whether it ran. A runner whose entry a cancel removed still writes.
bool run_while_registered(RunningTasks& tasks, const std::string& id, const TaskStopFlag& own,
                          const std::function<void()>& write);

// True when tasks holds a flag for id that is not own (a newer runner's), or a newer
// registration superseded own since. Takes the lock.
bool runner_superseded(RunningTasks& tasks, const std::string& id, const TaskStopFlag& own);
// The same with tasks.mutex already held by the caller.
bool runner_superseded_locked(const RunningTasks& tasks, const std::string& id,
                              const TaskStopFlag& own);

// Records that id's next stop is a pause.
void mark_pause_requested(PauseRequests& requests, const std::string& id);

// Removes id from the pause requests and answers whether it was there.
bool take_pause_request(PauseRequests& requests, const std::string& id);

}  // namespace tandrel
