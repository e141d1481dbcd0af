#include "ude/task_file_guard.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace tandrel {

struct TaskFileGuard::Entry {
  std::mutex files;
  std::size_t users = 0;  // holders and waiters, counted under the map's lock
};

namespace {

struct GuardMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TaskFileGuard::Entry>> entries;
};

// Never destroyed: runtime threads may still release guards while static destructors run.
GuardMap& guard_map() {
  static GuardMap* const map = new GuardMap();
  return *map;
}

}  // namespace

TaskFileGuard::TaskFileGuard(std::string id) : id_(std::move(id)) {
  GuardMap& map = guard_map();
  {
    std::lock_guard lock(map.mutex);
    std::shared_ptr<Entry>& entry = map.entries[id_];
    if (!entry) entry = std::make_shared<Entry>();
    ++entry->users;
    entry_ = entry;
  }
  entry_->files.lock();
}

TaskFileGuard::~TaskFileGuard() {
  entry_->files.unlock();
  GuardMap& map = guard_map();
  std::lock_guard lock(map.mutex);
  if (--entry_->users == 0) map.entries.erase(id_);
}

std::size_t task_file_guards_in_use() {
  GuardMap& map = guard_map();
  std::lock_guard lock(map.mutex);
  return map.entries.size();
}

}  // namespace tandrel
