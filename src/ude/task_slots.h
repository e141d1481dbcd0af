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
// A waiter whose stop flag is set (its task was paused or cancelled) leaves the wait at once,
// holding no slot, so that its task ends as that stop however long other tasks keep the slots.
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

// The points of the gate a test can act at (TaskSlots::test_seam).
enum class TaskSlotSeam {
  RoundAllocation,  // an attempt round is about to allocate, before it takes any slot
  Spawn,            // a waiter is about to be spawned
  Requeue,          // a waiter whose spawn failed is about to be put back on the timer
};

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
  // Test seam, never set in the service; set it before the first waiter. Called at each
  // TaskSlotSeam point on that thread (Requeue with the gate's lock held): answering true
  // makes a Spawn or a Requeue fail as it does when no thread can be started; it may hold
  // the thread, or throw std::bad_alloc at RoundAllocation.
  std::function<bool(TaskSlotSeam)> test_seam;
};

// One runner waiting for a slot without a thread.
struct TaskSlotWaiter {
  // Spawned on the runtime with true once the waiter holds a slot (it must give it back);
  // with false, holding none, once stop was seen set while it waited: it is spawned so, or
  // run on the thread that saw the stop when no thread can be had. Runs once at most, and
  // must not throw.
  std::function<void(bool holds_slot)> on_turn = {};
  // Whether the runner was stopped; null: never.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
  // Called on the attempt's thread, with the error, for a waiter that took its slot but could
  // be neither spawned nor put back on the timer, whose stop was not set: it answers whether it
  // ended the waiter (say, its task failed). false (its stop was set meanwhile) makes the gate
  // end it as a stopped one after all. Empty: the waiter is dropped. Must not throw.
  std::function<bool(const CoreError&)> on_lost = {};
};

// Blocks the calling thread until it holds one slot: whenever fewer slots are in use than the
// current limit, one compare-exchange takes one; otherwise (or when the exchange lost) it
// sleeps 50 ms and tries again. Never fails, no time-out.
void wait_for_task_slot(TaskSlots& slots);

// The same wait for a runner that may be stopped: answers false, holding no slot, once stop
// is seen set (at the start and before each attempt), true once it holds a slot.
bool wait_for_task_slot_unless_stopped(TaskSlots& slots, const std::atomic<bool>& stop);

// The same wait, holding no thread: when a slot is free now it is taken and on_turn is
// spawned on runtime at once; otherwise the waiter joins the gate's list and makes its
// attempts every 50 ms from now on the runtime's timer, and once one takes a slot on_turn is
// spawned holding it. A waiter whose spawn fails gives its slot back and goes on waiting;
// when it cannot be put back on the timer either, it is lost (on_lost). A waiter found
// stopped in the list leaves it as TaskSlotWaiter says; a stop set after it took its slot is
// the runner's to see. Every waiter of one gate must use the same runtime. Fails
// (AsyncRuntime) when on_turn cannot be spawned now (a slot was free) or put on the timer
// (none was); it then holds no slot, never runs, and on_lost is not called.
Status wait_for_task_slot_async(TaskSlots& slots, AsyncRuntime& runtime, TaskSlotWaiter waiter);

// Ends at once the wait of every waiter in the list whose stop is set, as TaskSlotWaiter
// says: after setting a waiter's flag, call it holding no lock that a stopped runner takes,
// since one may run on this thread.
void end_stopped_task_slot_waits(TaskSlots& slots);

// Gives one slot back; with none in use it does nothing. Never waits; a waiter sees the slot
// at its next attempt.
void release_task_slot(TaskSlots& slots);

// The stored limit as it is (0 included), for the policy routes.
std::size_t load_max_concurrent_tasks(const TaskSlots& slots);
// Stores a new limit; it takes effect at each waiting runner's next attempt and stops no
// runner that already holds a slot.
void store_max_concurrent_tasks(TaskSlots& slots, std::size_t limit);

}  // namespace tandrel
