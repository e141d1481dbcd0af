// ude/runner_guards.h: the scope guards every task runner holds, so that its slot and its
// own registry entry go back however it ends, an exception included.
#pragma once
#include <string>
#include <utility>

#include "ude/task_registry.h"
#include "ude/task_slots.h"

namespace tandrel {

// Gives one slot back when it goes out of scope, unless it was moved on.
class SlotRelease {
 public:
  explicit SlotRelease(TaskSlots& slots) : slots_(&slots) {}
  ~SlotRelease() {
    if (slots_ != nullptr) release_task_slot(*slots_);
  }
  SlotRelease(SlotRelease&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  SlotRelease& operator=(SlotRelease&&) = delete;

  // Gives the slot back now instead of at the end of the scope.
  void release() {
    if (slots_ != nullptr) release_task_slot(*std::exchange(slots_, nullptr));
  }

 private:
  TaskSlots* slots_;
};

// Removes the runner's own registry entry when it goes out of scope; a newer runner's
// entry stays.
class RegistryRelease {
 public:
  RegistryRelease(RunningTasks& tasks, const std::string& id, const TaskStopFlag& stop)
      : tasks_(tasks), id_(id), stop_(stop) {}
  ~RegistryRelease() { (void)release_running_task(tasks_, id_, stop_); }
  RegistryRelease(const RegistryRelease&) = delete;
  RegistryRelease& operator=(const RegistryRelease&) = delete;

 private:
  RunningTasks& tasks_;
  const std::string& id_;
  const TaskStopFlag& stop_;
};

}  // namespace tandrel
