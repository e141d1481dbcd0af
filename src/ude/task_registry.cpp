/*
 * Keeps, for each task id, the stop flag of its newest worker, plus older flags whose runners must
 * either still write or stay silent. Registering a flag retires every earlier flag of the id; a
 * cancel takes the entry out but leaves its runner free to write until a newer registration. A
 * runner's release removes the entry only while the entry still holds that runner's flag. Flags
 * marked never_run are dropped as soon as they are taken out, since no release will ever come for
 * them. Pause requests are a separate set of ids under their own lock.
 */
#include "ude/task_registry.h"

namespace tandrel {

TaskStopFlag new_task_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

void register_running_task(RunningTasks& tasks, const std::string& id, TaskStopFlag flag) {
  std::lock_guard lock(tasks.mutex);
  register_running_task_locked(tasks, id, std::move(flag));
}

void register_running_task_locked(RunningTasks& tasks, const std::string& id, TaskStopFlag flag) {
  const auto [first, last] = tasks.cancelled.equal_range(id);
  // Cancelled runners of this id become retired, so runner_superseded now answers true for them
  // even after the newer runner has released.
  for (auto it = first; it != last; ++it) tasks.retired.insert(it->second);
  tasks.cancelled.erase(first, last);
  if (const auto entry = tasks.flags.find(id);
      entry != tasks.flags.end() && entry->second != flag) {
    // A worker that never ran has no runner to keep silent.
    if (tasks.never_run.erase(entry->second) == 0) tasks.retired.insert(entry->second);
  }
  // The flag now being registered can never count as superseded, for example when it is registered
  // again.
  tasks.retired.erase(flag);
  tasks.flags.insert_or_assign(id, std::move(flag));
}

TaskStopFlag take_running_task_for_cancel_locked(RunningTasks& tasks, const std::string& id) {
  auto entry = tasks.flags.extract(id);
  if (!entry) return nullptr;
  // A cancelled flag that never ran is simply forgotten. Any other is kept in cancelled: with no
  // entry and not retired, its runner still passes run_while_registered and writes its outcome.
  if (tasks.never_run.erase(entry.mapped()) == 0) tasks.cancelled.emplace(id, entry.mapped());
  return std::move(entry.mapped());
}

namespace {

// Forgets flag as cancelled or superseded: its runner has ended, or never will run.
void forget_ended_runner_locked(RunningTasks& tasks, const std::string& id,
                                const TaskStopFlag& flag) {
  tasks.retired.erase(flag);
  tasks.never_run.erase(flag);
  const auto [first, last] = tasks.cancelled.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == flag) {
      // At most one matching entry is erased. The loop returns at once because erase invalidates
      // the iterator it.
      tasks.cancelled.erase(it);
      return;
    }
  }
}

}  // namespace

bool release_running_task(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag) {
  std::lock_guard lock(tasks.mutex);
  forget_ended_runner_locked(tasks, id, flag);
  auto entry = tasks.flags.find(id);
  // A superseded runner's release leaves the newer entry in place and answers false.
  if (entry == tasks.flags.end() || entry->second != flag) return false;
  tasks.flags.erase(entry);
  return true;
}

void mark_worker_never_runs(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag) {
  std::lock_guard lock(tasks.mutex);
  mark_worker_never_runs_locked(tasks, id, flag);
}

void mark_worker_never_runs_locked(RunningTasks& tasks, const std::string& id,
                                   const TaskStopFlag& flag) {
  forget_ended_runner_locked(tasks, id, flag);
  // Only a flag that is still registered is remembered as never_run. One already cancelled or
  // retired was just forgotten above.
  if (const auto entry = tasks.flags.find(id);
      entry != tasks.flags.end() && entry->second == flag) {
    tasks.never_run.insert(flag);
  }
}

bool run_while_registered(RunningTasks& tasks, const std::string& id, const TaskStopFlag& own,
                          const std::function<void()>& write) {
  std::lock_guard lock(tasks.mutex);
  // The check and the write happen under one lock, so no registration can come between them.
  if (runner_superseded_locked(tasks, id, own)) return false;
  write();
  return true;
}

bool runner_superseded(RunningTasks& tasks, const std::string& id, const TaskStopFlag& own) {
  std::lock_guard lock(tasks.mutex);
  return runner_superseded_locked(tasks, id, own);
}

bool runner_superseded_locked(const RunningTasks& tasks, const std::string& id,
                              const TaskStopFlag& own) {
  // Example: runner B's registration retires A, then B ends and releases. flags then has no entry
  // for the id, so only retired still marks A as superseded.
  if (own && tasks.retired.contains(own)) return true;
  const auto entry = tasks.flags.find(id);
  // With no entry, own is not superseded; this is the case of a cancelled runner, which may still
  // write.
  return entry != tasks.flags.end() && entry->second != own;
}

void mark_pause_requested(PauseRequests& requests, const std::string& id) {
  std::lock_guard lock(requests.mutex);
  requests.ids.insert(id);
}

bool take_pause_request(PauseRequests& requests, const std::string& id) {
  std::lock_guard lock(requests.mutex);
  return requests.ids.erase(id) > 0;
}

}  // namespace tandrel
