#include "ude/task_registry.h"

namespace tandrel {

TaskStopFlag new_task_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

void register_running_task(RunningTasks& tasks, const std::string& id, TaskStopFlag flag) {
  std::lock_guard lock(tasks.mutex);
  tasks.flags.insert_or_assign(id, std::move(flag));
}

bool release_running_task(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag) {
  std::lock_guard lock(tasks.mutex);
  auto entry = tasks.flags.find(id);
  if (entry == tasks.flags.end() || entry->second != flag) return false;
  tasks.flags.erase(entry);
  return true;
}

bool run_while_registered(RunningTasks& tasks, const std::string& id, const TaskStopFlag& own,
                          const std::function<void()>& write) {
  std::lock_guard lock(tasks.mutex);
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
  const auto entry = tasks.flags.find(id);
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
