// ude/task_slots.h: the concurrency gate of the download engine. At most
// max_concurrent_tasks runners download at once; a runner that finds no free slot sleeps
// TASK_SLOT_RETRY_DELAY and tries again. There is no queue, no fairness and no wake-up on
// release. The gate holds no lock and nothing of it is stored: after a restart the limit is
// DEFAULT_MAX_CONCURRENT_TASKS again.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tandrel {

inline constexpr std::size_t DEFAULT_MAX_CONCURRENT_TASKS = 8;
inline constexpr std::chrono::milliseconds TASK_SLOT_RETRY_DELAY{50};

struct TaskSlots {
  // Runners between a successful wait_for_task_slot and their release_task_slot. Changed
  // only by compare-exchange; may stand above the limit after the limit was lowered.
  std::shared_ptr<std::atomic<std::size_t>> slots_in_use =
      std::make_shared<std::atomic<std::size_t>>(0);
  // The limit; every reader takes 0 as 1.
  std::atomic<std::size_t> max_concurrent_tasks{DEFAULT_MAX_CONCURRENT_TASKS};
};

// Blocks the calling thread until it holds one slot: whenever fewer slots are in use than the
// current limit, one compare-exchange takes one; otherwise (or when the exchange lost) it
// sleeps 50 ms and tries again. Never fails, no time-out.
void wait_for_task_slot(TaskSlots& slots);

// Gives one slot back; with none in use it does nothing. Wakes nobody, never waits.
void release_task_slot(TaskSlots& slots);

// The stored limit as it is (0 included), for the policy routes.
std::size_t load_max_concurrent_tasks(const TaskSlots& slots);
// Stores a new limit; it takes effect at each waiting runner's next attempt and stops no
// runner that already holds a slot.
void store_max_concurrent_tasks(TaskSlots& slots, std::size_t limit);

}  // namespace tandrel
