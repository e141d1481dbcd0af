#include "ude/task_slots.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel {

using Clock = std::chrono::steady_clock;

struct TaskSlotWaiters {
  struct Waiter {
    Clock::time_point next_attempt;
    std::function<void()> on_slot;
    std::function<void(const CoreError&)> on_lost;
  };
  std::mutex mutex;
  TaskSlots* gate = nullptr;        // null once the gate is gone
  AsyncRuntime* runtime = nullptr;  // the waiters' runtime, set by the first one
  std::vector<Waiter> waiting;
  bool armed = false;  // an attempt round is on the timer
};

namespace {

std::size_t current_limit(const TaskSlots& slots) {
  const std::size_t stored = slots.max_concurrent_tasks.load(std::memory_order_relaxed);
  return stored == 0 ? 1 : stored;
}

// One attempt: one load and, when a slot is free, one compare-exchange.
bool try_take_task_slot(TaskSlots& slots) {
  std::size_t in_use = slots.slots_in_use->load();
  return in_use < current_limit(slots) &&
         slots.slots_in_use->compare_exchange_strong(in_use, in_use + 1);
}

// The first of attempt, attempt + 50 ms, attempt + 100 ms, ... that lies after now: a
// skipped attempt keeps the waiter's rhythm, as a sleeper that had made it would.
Clock::time_point next_attempt_after(Clock::time_point attempt, Clock::time_point now) {
  if (attempt > now) return attempt;
  return attempt + (1 + (now - attempt) / TASK_SLOT_RETRY_DELAY) * TASK_SLOT_RETRY_DELAY;
}

void attempt_round(const std::shared_ptr<TaskSlotWaiters>& list);

// What a failed thread start gives, for the test seam.
CoreError seam_spawn_error() {
  return CoreError::async_runtime("Resource temporarily unavailable (os error 11)");
}

Status spawn_granted(TaskSlots& slots, AsyncRuntime& runtime, std::function<void()> on_slot) {
  if (slots.fail_spawns_for_test.load()) return seam_spawn_error();
  return runtime.spawn(std::move(on_slot));
}

// With the list's lock held: puts the next round on the timer, at the earliest attempt due.
Status arm_round(const std::shared_ptr<TaskSlotWaiters>& list, Clock::time_point now) {
  Clock::time_point earliest = list->waiting.front().next_attempt;
  for (const TaskSlotWaiters::Waiter& waiter : list->waiting) {
    earliest = std::min(earliest, waiter.next_attempt);
  }
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - now, Clock::duration(0)));
  Status armed = list->gate->fail_spawns_for_test.load()
                     ? Status(seam_spawn_error())
                     : list->runtime->spawn_after(delay, [list] { attempt_round(list); });
  list->armed = armed.ok();
  return armed;
}

// Puts waiter on the list, its next attempt 50 ms from now. When no round can be put on the
// timer, waiter is handed back as it came and the error returned.
Status enlist(const std::shared_ptr<TaskSlotWaiters>& list, AsyncRuntime& runtime,
              TaskSlotWaiters::Waiter& waiter) {
  std::lock_guard lock(list->mutex);
  if (list->gate == nullptr) return {};
  const Clock::time_point now = Clock::now();
  list->runtime = &runtime;
  waiter.next_attempt = now + TASK_SLOT_RETRY_DELAY;
  list->waiting.push_back(std::move(waiter));
  if (list->armed) return {};
  Status armed = arm_round(list, now);
  if (!armed.ok()) {
    waiter = std::move(list->waiting.back());
    list->waiting.pop_back();
  }
  return armed;
}

// Runs the attempts that are due, earliest first, as separate sleepers would make them.
void attempt_round(const std::shared_ptr<TaskSlotWaiters>& list) {
  std::vector<TaskSlotWaiters::Waiter> granted;
  TaskSlots* gate = nullptr;
  AsyncRuntime* runtime = nullptr;
  {
    std::lock_guard lock(list->mutex);
    list->armed = false;
    gate = list->gate;
    if (gate == nullptr) return;
    runtime = list->runtime;
    const Clock::time_point now = Clock::now();
    std::stable_sort(list->waiting.begin(), list->waiting.end(),
                     [](const auto& a, const auto& b) { return a.next_attempt < b.next_attempt; });
    std::vector<TaskSlotWaiters::Waiter> still;
    for (TaskSlotWaiters::Waiter& waiter : list->waiting) {
      if (waiter.next_attempt <= now) {
        if (try_take_task_slot(*gate)) {
          granted.push_back(std::move(waiter));
          continue;
        }
        waiter.next_attempt = next_attempt_after(waiter.next_attempt, now);
      }
      still.push_back(std::move(waiter));
    }
    list->waiting = std::move(still);
    // While the gate is full every attempt would fail: the next release or limit change
    // puts the round back on the timer.
    if (!list->waiting.empty() && !list->armed &&
        gate->slots_in_use->load() < current_limit(*gate)) {
      (void)arm_round(list, now);
    }
  }
  for (TaskSlotWaiters::Waiter& waiter : granted) {
    if (spawn_granted(*gate, *runtime, waiter.on_slot).ok()) continue;
    // No thread for it now: it waits on, and its slot goes to whoever comes next. When it
    // cannot even wait on, it is lost, and its owner hears so rather than wait for ever.
    Status waiting = enlist(list, *runtime, waiter);
    release_task_slot(*gate);
    if (!waiting.ok() && waiter.on_lost) waiter.on_lost(waiting.error());
  }
}

// A slot may have come free (a release, a new limit): waiters that slept through attempts
// that could not succeed have their next one put on the timer. Wakes no waiter by itself.
void slot_may_be_free(TaskSlots& slots) {
  const std::shared_ptr<TaskSlotWaiters>& list = slots.waiters;
  std::lock_guard lock(list->mutex);
  if (list->armed || list->waiting.empty()) return;
  const Clock::time_point now = Clock::now();
  for (TaskSlotWaiters::Waiter& waiter : list->waiting) {
    waiter.next_attempt = next_attempt_after(waiter.next_attempt, now);
  }
  // The timer runs already (the first waiter started it), so this cannot fail.
  (void)arm_round(list, now);
}

}  // namespace

TaskSlots::TaskSlots() : waiters(std::make_shared<TaskSlotWaiters>()) { waiters->gate = this; }

TaskSlots::~TaskSlots() {
  std::vector<TaskSlotWaiters::Waiter> dropped;
  {
    std::lock_guard lock(waiters->mutex);
    waiters->gate = nullptr;
    dropped = std::move(waiters->waiting);
  }
}

void wait_for_task_slot(TaskSlots& slots) {
  // A lost exchange waits like a full gate; the pool grows, so sleeping here starves no one.
  while (!try_take_task_slot(slots)) std::this_thread::sleep_for(TASK_SLOT_RETRY_DELAY);
}

Status wait_for_task_slot_async(TaskSlots& slots, AsyncRuntime& runtime,
                                std::function<void()> on_slot,
                                std::function<void(const CoreError&)> on_lost) {
  if (!try_take_task_slot(slots)) {
    TaskSlotWaiters::Waiter waiter{{}, std::move(on_slot), std::move(on_lost)};
    return enlist(slots.waiters, runtime, waiter);
  }
  Status spawned = spawn_granted(slots, runtime, std::move(on_slot));
  if (!spawned.ok()) release_task_slot(slots);
  return spawned;
}

void release_task_slot(TaskSlots& slots) {
  std::size_t in_use = slots.slots_in_use->load();
  // A failed exchange reloads in_use; retry at once.
  while (in_use != 0) {
    if (slots.slots_in_use->compare_exchange_strong(in_use, in_use - 1)) {
      slot_may_be_free(slots);
      return;
    }
  }
}

std::size_t load_max_concurrent_tasks(const TaskSlots& slots) {
  return slots.max_concurrent_tasks.load(std::memory_order_relaxed);
}

void store_max_concurrent_tasks(TaskSlots& slots, std::size_t limit) {
  slots.max_concurrent_tasks.store(limit, std::memory_order_relaxed);
  slot_may_be_free(slots);
}

}  // namespace tandrel
