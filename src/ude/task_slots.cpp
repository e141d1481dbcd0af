#include "ude/task_slots.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/os_error.h"

namespace tandrel {

using Clock = std::chrono::steady_clock;

struct TaskSlotWaiters {
  struct Waiter {
    Clock::time_point next_attempt;
    TaskSlotWaiter turn;
  };
  // So that moving waiters between lists, once their room is made, cannot fail half-way.
  static_assert(std::is_nothrow_move_constructible_v<Waiter> &&
                std::is_nothrow_move_assignable_v<Waiter>);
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

bool seam_fails(const TaskSlots& slots, TaskSlotSeam point) {
  return slots.test_seam && slots.test_seam(point);
}

// What a failed thread start gives, for the test seam.
CoreError seam_spawn_error() {
  return CoreError::async_runtime("Resource temporarily unavailable (os error 11)");
}

CoreError out_of_memory() { return CoreError::async_runtime(os_error_text(ENOMEM)); }

bool is_stopped(const TaskSlotWaiter& waiter) { return waiter.stop && waiter.stop->load(); }

// Makes room in list for extra more without an allocation, growing it as push_back would.
template <typename T>
void make_room(std::vector<T>& list, std::size_t extra) {
  if (list.capacity() - list.size() >= extra) return;
  list.reserve(std::max(list.size() + extra, 2 * list.capacity()));
}

// Spawns the waiter's turn. Its on_turn stays in place, so that a waiter whose spawn failed
// can still wait on or run here.
Status spawn_turn(TaskSlots& slots, AsyncRuntime& runtime, const TaskSlotWaiter& waiter,
                  bool holds_slot) {
  if (seam_fails(slots, TaskSlotSeam::Spawn)) return seam_spawn_error();
  try {
    return runtime.spawn([on_turn = waiter.on_turn, holds_slot] { on_turn(holds_slot); });
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// A stopped waiter's turn, holding no slot: spawned, or run here when no thread can be had,
// since it ends at once and must not wait for a thread as it would for a slot.
void end_stopped_wait(TaskSlots& slots, AsyncRuntime& runtime, const TaskSlotWaiter& waiter) {
  if (!spawn_turn(slots, runtime, waiter, false).ok()) waiter.on_turn(false);
}

// With the list's lock held: puts the next round on the timer, at the earliest attempt due
// and not sooner than at_least from now.
Status arm_round(const std::shared_ptr<TaskSlotWaiters>& list, Clock::time_point now,
                 Clock::duration at_least = Clock::duration(0)) {
  Clock::time_point earliest = list->waiting.front().next_attempt;
  for (const TaskSlotWaiters::Waiter& waiter : list->waiting) {
    earliest = std::min(earliest, waiter.next_attempt);
  }
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - now, at_least));
  Status armed;
  try {
    armed = list->runtime->spawn_after(delay, [list] { attempt_round(list); });
  } catch (const std::bad_alloc&) {
    armed = out_of_memory();
  }
  list->armed = armed.ok();
  return armed;
}

// Puts waiter on the list, its next attempt 50 ms from now, and answers true. A requeued
// waiter (one that took its slot and could not be spawned) whose stop is set is not put
// back: false. The stop is tested under the list's lock, so a stop whose
// end_stopped_task_slot_waits came before that lock is seen here, and a later one finds the
// waiter in the list. When no round can be put on the timer, waiter is handed back as it
// came and the error returned.
Result<bool> enlist(const std::shared_ptr<TaskSlotWaiters>& list, AsyncRuntime& runtime,
                    TaskSlotWaiter& waiter, bool requeue) {
  std::lock_guard lock(list->mutex);
  if (list->gate == nullptr) return true;  // it goes with the gate
  if (requeue && is_stopped(waiter)) return false;
  try {
    make_room(list->waiting, 1);  // before the move: a failure leaves waiter as it came
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  const Clock::time_point now = Clock::now();
  list->runtime = &runtime;
  list->waiting.push_back({now + TASK_SLOT_RETRY_DELAY, std::move(waiter)});
  if (list->armed) return true;
  Status armed = requeue && seam_fails(*list->gate, TaskSlotSeam::Requeue)
                     ? Status(seam_spawn_error())
                     : arm_round(list, now);
  if (armed.ok()) return true;
  waiter = std::move(list->waiting.back().turn);
  list->waiting.pop_back();
  return armed.error();
}

// A waiter that took its slot: spawned holding it; with no thread for it now, it gives the
// slot back and waits on. When it can be put back on the timer neither, it is lost, and its
// owner hears so rather than it wait for ever; a stopped one ends as its stop instead.
void hand_on_granted(const std::shared_ptr<TaskSlotWaiters>& list, TaskSlots& gate,
                     AsyncRuntime& runtime, TaskSlotWaiter& waiter) {
  if (spawn_turn(gate, runtime, waiter, true).ok()) return;
  const Result<bool> waiting = enlist(list, runtime, waiter, /*requeue=*/true);
  release_task_slot(gate);  // to whoever comes next
  if (waiting.ok() && *waiting) return;
  if (!waiting.ok() && !is_stopped(waiter)) {
    if (!waiter.on_lost || waiter.on_lost(waiting.error())) return;
  }
  end_stopped_wait(gate, runtime, waiter);
}

// Runs the attempts that are due, earliest first, as separate sleepers would make them, and
// ends the waits of stopped waiters.
void attempt_round(const std::shared_ptr<TaskSlotWaiters>& list) {
  std::vector<TaskSlotWaiter> granted;
  std::vector<TaskSlotWaiter> stopped;
  TaskSlots* gate = nullptr;
  AsyncRuntime* runtime = nullptr;
  {
    std::lock_guard lock(list->mutex);
    list->armed = false;
    gate = list->gate;
    if (gate == nullptr || list->waiting.empty()) return;
    runtime = list->runtime;
    const Clock::time_point now = Clock::now();
    std::vector<TaskSlotWaiters::Waiter> still;
    // Every allocation of the round comes before its first slot is taken, so that memory
    // running out takes no slot and leaves every waiter whole in the list; the round then
    // comes again a little later.
    try {
      if (gate->test_seam) (void)gate->test_seam(TaskSlotSeam::RoundAllocation);
      const std::size_t count = list->waiting.size();
      still.reserve(count);
      granted.reserve(count);
      stopped.reserve(count);
    } catch (const std::bad_alloc&) {
      (void)arm_round(list, now, TASK_SLOT_RETRY_DELAY);
      return;
    }
    std::stable_sort(list->waiting.begin(), list->waiting.end(),
                     [](const auto& a, const auto& b) { return a.next_attempt < b.next_attempt; });
    for (TaskSlotWaiters::Waiter& waiter : list->waiting) {
      if (is_stopped(waiter.turn)) {
        stopped.push_back(std::move(waiter.turn));
        continue;
      }
      if (waiter.next_attempt <= now) {
        if (try_take_task_slot(*gate)) {
          granted.push_back(std::move(waiter.turn));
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
  for (const TaskSlotWaiter& waiter : stopped) end_stopped_wait(*gate, *runtime, waiter);
  for (TaskSlotWaiter& waiter : granted) hand_on_granted(list, *gate, *runtime, waiter);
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
  // The timer runs already (the first waiter started it), so this fails only when memory
  // runs out; the next release or waiter tries again.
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

bool wait_for_task_slot_unless_stopped(TaskSlots& slots, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return false;
    if (try_take_task_slot(slots)) return true;
    std::this_thread::sleep_for(TASK_SLOT_RETRY_DELAY);
  }
}

Status wait_for_task_slot_async(TaskSlots& slots, AsyncRuntime& runtime, TaskSlotWaiter waiter) {
  if (!try_take_task_slot(slots)) {
    const Result<bool> waiting = enlist(slots.waiters, runtime, waiter, /*requeue=*/false);
    return waiting.ok() ? Status() : Status(waiting.error());
  }
  Status spawned = spawn_turn(slots, runtime, waiter, true);
  if (!spawned.ok()) release_task_slot(slots);
  return spawned;
}

void end_stopped_task_slot_waits(TaskSlots& slots) {
  const std::shared_ptr<TaskSlotWaiters>& list = slots.waiters;
  std::vector<TaskSlotWaiter> stopped;
  AsyncRuntime* runtime = nullptr;
  {
    std::lock_guard lock(list->mutex);
    const auto stopped_count = static_cast<std::size_t>(std::count_if(
        list->waiting.begin(), list->waiting.end(),
        [](const TaskSlotWaiters::Waiter& waiter) { return is_stopped(waiter.turn); }));
    if (stopped_count == 0) return;
    runtime = list->runtime;
    stopped.reserve(stopped_count);  // before any move: a failure leaves the list whole
    // A flag set after the count stays for the next call or round.
    auto kept = list->waiting.begin();
    for (auto it = list->waiting.begin(); it != list->waiting.end(); ++it) {
      if (stopped.size() < stopped_count && is_stopped(it->turn)) {
        stopped.push_back(std::move(it->turn));
        continue;
      }
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    list->waiting.erase(kept, list->waiting.end());
  }
  for (const TaskSlotWaiter& waiter : stopped) end_stopped_wait(slots, *runtime, waiter);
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
