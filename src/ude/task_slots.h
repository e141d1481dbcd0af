// ude/task_slots.h: the concurrency gate of the download engine. At most
// max_concurrent_tasks runners download at once; a runner that finds no free slot tries
// again TASK_SLOT_RETRY_DELAY later, and again, until it takes one. There is no fairness:
// whichever waiter's next attempt comes first after a slot frees takes it. A slot is taken
// with one compare-exchange, no lock. Nothing of the gate is stored: after a restart the
// limit is DEFAULT_MAX_CONCURRENT_TASKS again.
//
// The worker start waits without a thread (wait_for_task_slot_async): the attempts run on
// the runtime's timer, and attempts that cannot succeed (the gate was full at the last one
// and no slot was given back nor the limit changed since) are skipped without waking
// anything. Hundreds of queued tasks therefore cost no threads and next to no processor time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "core/runtime.h"

namespace tandrel {

inline constexpr std::size_t DEFAULT_MAX_CONCURRENT_TASKS = 8;
inline constexpr std::chrono::milliseconds TASK_SLOT_RETRY_DELAY{50};

// The runners waiting without a thread; private to the gate.
struct TaskSlotWaiters;

struct TaskSlots {
  TaskSlots();
  // Waiters still in the list are dropped without running.
  ~TaskSlots();
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // Runners between a successful wait and their release_task_slot. Changed only by
  // compare-exchange; may stand above the limit after the limit was lowered.
  std::shared_ptr<std::atomic<std::size_t>> slots_in_use =
      std::make_shared<std::atomic<std::size_t>>(0);
  // The limit; every reader takes 0 as 1.
  std::atomic<std::size_t> max_concurrent_tasks{DEFAULT_MAX_CONCURRENT_TASKS};
  std::shared_ptr<TaskSlotWaiters> waiters;
  // Test seam, never set in the service: while true, the gate's spawns and timer starts fail
  // as they do when no thread can be started.
  std::atomic<bool> fail_spawns_for_test{false};
};

// Blocks the calling thread until it holds one slot: whenever fewer slots are in use than the
// current limit, one compare-exchange takes one; otherwise (or when the exchange lost) it
// sleeps 50 ms and tries again. Never fails, no time-out.
void wait_for_task_slot(TaskSlots& slots);

// The same wait, holding no thread: when a slot is free now it is taken and on_slot is
// spawned on runtime at once; otherwise on_slot waits in the gate's list and makes its
// attempts every 50 ms from now on the runtime's timer, and once one takes a slot on_slot is
// spawned on runtime holding it (it must give it back). A waiter whose spawn fails gives its
// slot back and goes on waiting; when it cannot be put back on the timer either, on_lost is
// called with that error on the attempt's thread, and on_slot never runs. Every waiter of
// one gate must use the same runtime. Fails (AsyncRuntime) only when on_slot could be
// neither spawned nor put on the timer now; it then holds no slot, never runs, and on_lost
// is not called.
Status wait_for_task_slot_async(TaskSlots& slots, AsyncRuntime& runtime,
                                std::function<void()> on_slot,
                                std::function<void(const CoreError&)> on_lost = {});

// Gives one slot back; with none in use it does nothing. Never waits; a waiter sees the slot
// at its next attempt.
void release_task_slot(TaskSlots& slots);

// The stored limit as it is (0 included), for the policy routes.
std::size_t load_max_concurrent_tasks(const TaskSlots& slots);
// Stores a new limit; it takes effect at each waiting runner's next attempt and stops no
// runner that already holds a slot.
void store_max_concurrent_tasks(TaskSlots& slots, std::size_t limit);

}  // namespace tandrel
