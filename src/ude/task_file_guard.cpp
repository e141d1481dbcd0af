/*
 * Serializes the guards of one task id on a shared mutex, which stays in the map only while some
 * guard holds it or waits for it.
 */
#include "ude/task_file_guard.h"

#include <utility>

namespace tandrel {

struct TaskFileGuard::Entry {
  std::mutex files;
  std::size_t users = 0;  // holders and waiters, counted under the map's lock
};

TaskFileGuard::TaskFileGuard(TaskFileGuards& guards, std::string id)
    : guards_(guards), id_(std::move(id)) {
  {
    std::lock_guard lock(guards_.mutex_);
    std::shared_ptr<Entry>& entry = guards_.entries_[id_];
    if (!entry) entry = std::make_shared<Entry>();
    ++entry->users;
    entry_ = entry;
  }
  // Locked outside the map's lock, so a waiting guard never stalls guards of other ids; the users
  // count taken above keeps the entry in the map meanwhile.
  entry_->files.lock();
}

TaskFileGuard::~TaskFileGuard() {
  entry_->files.unlock();
  std::lock_guard lock(guards_.mutex_);
  if (--entry_->users == 0) guards_.entries_.erase(id_);
}

std::size_t TaskFileGuards::in_use() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tandrel
