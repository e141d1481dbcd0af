#include "ude/task_registry.h"

#include <unordered_set>

namespace tandrel {
namespace {

struct PauseRequests {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// Never destroyed: runtime threads may still use it while static destructors run.
PauseRequests& pause_requests() {
  static PauseRequests* const requests = new PauseRequests();
  return *requests;
}

}  // namespace

TaskStopFlag new_task_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

RunningTasks& running_tasks() {
  static RunningTasks* const tasks = new RunningTasks();
  return *tasks;
}

void register_running_task(const std::string& id, TaskStopFlag flag) {
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  tasks.flags.insert_or_assign(id, std::move(flag));
}

bool release_running_task(const std::string& id, const TaskStopFlag& flag) {
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  auto entry = tasks.flags.find(id);
  if (entry == tasks.flags.end() || entry->second != flag) return false;
  tasks.flags.erase(entry);
  return true;
}

void mark_pause_requested(const std::string& id) {
  PauseRequests& requests = pause_requests();
  std::lock_guard lock(requests.mutex);
  requests.ids.insert(id);
}

bool take_pause_request(const std::string& id) {
  PauseRequests& requests = pause_requests();
  std::lock_guard lock(requests.mutex);
  return requests.ids.erase(id) > 0;
}

}  // namespace tandrel
