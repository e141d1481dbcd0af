#include "ude/task_slots.h"

#include <thread>

namespace tandrel {

void wait_for_task_slot(TaskSlots& slots) {
  for (;;) {
    const std::size_t stored = slots.max_concurrent_tasks.load(std::memory_order_relaxed);
    const std::size_t limit = stored == 0 ? 1 : stored;
    std::size_t in_use = slots.slots_in_use->load();
    if (in_use < limit && slots.slots_in_use->compare_exchange_strong(in_use, in_use + 1)) {
      return;
    }
    // A lost exchange waits like a full gate; the pool grows, so sleeping here starves no one.
    std::this_thread::sleep_for(TASK_SLOT_RETRY_DELAY);
  }
}

void release_task_slot(TaskSlots& slots) {
  std::size_t in_use = slots.slots_in_use->load();
  // A failed exchange reloads in_use; retry at once.
  while (in_use != 0 && !slots.slots_in_use->compare_exchange_strong(in_use, in_use - 1)) {
  }
}

std::size_t load_max_concurrent_tasks(const TaskSlots& slots) {
  return slots.max_concurrent_tasks.load(std::memory_order_relaxed);
}

void store_max_concurrent_tasks(TaskSlots& slots, std::size_t limit) {
  slots.max_concurrent_tasks.store(limit, std::memory_order_relaxed);
}

}  // namespace tandrel
