// ude/task_file_guard.h: one runner at a time per task on the task's files. A resumed or
// retried task gets a new runner while the old one may still be winding down its download;
// both would write the same part file and manifests. Each runner holds its task's guard
// from before its download starts until it returns, so the new one waits for the old one
// (whose download ends within about a second of its stop).
//
// The guards live in the engine's map (TaskFileGuards) keyed by task id; an entry exists
// only while a runner holds or waits for it. Never hold a guard while waiting for a registry lock that a
// route may hold across a wait for this guard (no route waits for one).
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tandrel {

class TaskFileGuards;

class TaskFileGuard {
 public:
  // Blocks until no other guard of this task id in guards is held, then holds it.
  TaskFileGuard(TaskFileGuards& guards, std::string id);
  // Lets the next waiter of the same id go on.
  ~TaskFileGuard();
  TaskFileGuard(const TaskFileGuard&) = delete;
  TaskFileGuard& operator=(const TaskFileGuard&) = delete;

  struct Entry;

 private:
  TaskFileGuards& guards_;
  std::string id_;
  std::shared_ptr<Entry> entry_;
};

// The guards of one engine.
class TaskFileGuards {
 public:
  // Task ids whose guard is held or waited for now.
  std::size_t in_use() const;

 private:
  friend class TaskFileGuard;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskFileGuard::Entry>> entries_;
};

}  // namespace tandrel
