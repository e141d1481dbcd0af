#include "ude/task_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "support/service.h"

namespace tandrel {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

enum class WaitKind { Blocking, Async };

AsyncRuntime& test_runtime() {
  Result<AsyncRuntime*> runtime = shared_async_runtime();
  if (!runtime.ok()) std::abort();
  return *runtime.value();
}

// A runner that waits for a slot, on a thread of its own (Blocking) or on the runtime's
// timer (Async, as the worker start waits), and records when it holds one.
class Waiter {
 public:
  Waiter(TaskSlots& slots, WaitKind kind) : slots_(slots) {
    if (kind == WaitKind::Async) {
      EXPECT_TRUE(
          wait_for_task_slot_async(slots, test_runtime(),
                                   {.on_turn = [holds = holds_](bool) { holds->store(true); }})
              .ok());
      return;
    }
    thread_ = std::jthread([&slots, holds = holds_] {
      wait_for_task_slot(slots);
      holds->store(true);
    });
  }
  // A test that failed must not hang here: open the gate so a waiting thread can end (an
  // async waiter goes with the gate).
  ~Waiter() {
    if (!holds()) store_max_concurrent_tasks(slots_, SIZE_MAX);
  }
  bool holds() const { return holds_->load(); }

 private:
  TaskSlots& slots_;
  std::shared_ptr<std::atomic<bool>> holds_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

// Long enough for a waiter to have made a few 50 ms attempts; it only makes a "still
// waiting" check meaningful and never decides a pass on speed.
void let_waiters_retry() { std::this_thread::sleep_for(4 * TASK_SLOT_RETRY_DELAY); }

void hold(TaskSlots& slots, int count) {
  for (int i = 0; i < count; ++i) wait_for_task_slot(slots);
}

// Every waiting case holds for a runner on a thread of its own and for one on the timer.
class TaskSlotWait : public ::testing::TestWithParam<WaitKind> {};
INSTANTIATE_TEST_SUITE_P(Waits, TaskSlotWait,
                         ::testing::Values(WaitKind::Blocking, WaitKind::Async),
                         [](const auto& info) {
                           return info.param == WaitKind::Blocking ? "OnAThread" : "OnTheTimer";
                         });

TEST(TaskSlots, StartsWithTheDefaultLimitAndNothingInUse) {
  TaskSlots slots;
  EXPECT_EQ(load_max_concurrent_tasks(slots), DEFAULT_MAX_CONCURRENT_TASKS);
  EXPECT_EQ(slots.slots_in_use->load(), 0u);
}

TEST_P(TaskSlotWait, NinthRunnerWaitsUntilOneOfEightReleases) {
  TaskSlots slots;
  hold(slots, 8);
  Waiter ninth(slots, GetParam());
  let_waiters_retry();
  EXPECT_FALSE(ninth.holds());
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return ninth.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 8u);
}

TEST_P(TaskSlotWait, LimitZeroLetsOneRunnerAtATime) {
  TaskSlots slots;
  store_max_concurrent_tasks(slots, 0);
  hold(slots, 1);
  Waiter second(slots, GetParam());
  let_waiters_retry();
  EXPECT_FALSE(second.holds());
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return second.holds(); }));
  EXPECT_EQ(load_max_concurrent_tasks(slots), 0u);
}

TEST_P(TaskSlotWait, LoweringTheLimitStopsNobodyAndAdmitsOnlyBelowTheNewLimit) {
  TaskSlots slots;
  hold(slots, 8);
  store_max_concurrent_tasks(slots, 2);
  EXPECT_EQ(slots.slots_in_use->load(), 8u);
  Waiter waiting(slots, GetParam());
  for (int i = 0; i < 6; ++i) release_task_slot(slots);
  let_waiters_retry();
  EXPECT_FALSE(waiting.holds());  // 2 in use is not below 2
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return waiting.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 2u);
}

TEST_P(TaskSlotWait, RaisingTheLimitLetsWaitersIn) {
  TaskSlots slots;
  store_max_concurrent_tasks(slots, 1);
  hold(slots, 1);
  Waiter first(slots, GetParam());
  Waiter second(slots, GetParam());
  let_waiters_retry();
  EXPECT_FALSE(first.holds() || second.holds());
  store_max_concurrent_tasks(slots, 3);
  EXPECT_TRUE(wait_until([&] { return first.holds() && second.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 3u);
}

TEST(TaskSlots, ReleaseNeverGoesBelowZeroAndConcurrentReleasesAllCount) {
  TaskSlots slots;
  release_task_slot(slots);
  EXPECT_EQ(slots.slots_in_use->load(), 0u);

  constexpr int THREADS = 8;
  constexpr int EACH = 1000;
  slots.slots_in_use->store(THREADS * EACH + 2);
  {
    std::vector<std::jthread> releasers;
    for (int t = 0; t < THREADS; ++t) {
      releasers.emplace_back([&slots] {
        for (int i = 0; i < EACH; ++i) release_task_slot(slots);
      });
    }
  }
  EXPECT_EQ(slots.slots_in_use->load(), 2u);
}

TEST(TaskSlots, WaitersOnTheTimerHoldNoThreadAndEachGetsASlotOnceOneIsFree) {
  constexpr int WAITERS = 200;
  Result<std::unique_ptr<AsyncRuntime>> built = AsyncRuntime::build({.core_threads = 2});
  ASSERT_TRUE(built.ok()) << built.error().display();
  const std::unique_ptr<AsyncRuntime> runtime = std::move(built).value();
  TaskSlots slots;
  store_max_concurrent_tasks(slots, 1);
  hold(slots, 1);
  auto granted = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < WAITERS; ++i) {
    ASSERT_TRUE(
        wait_for_task_slot_async(slots, *runtime, {.on_turn = [granted](bool) { ++*granted; }})
            .ok());
  }
  let_waiters_retry();
  EXPECT_EQ(granted->load(), 0);
  // The two core threads and the timer's.
  EXPECT_LE(runtime->thread_count(), 3u);

  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return granted->load() == 1; }));
  store_max_concurrent_tasks(slots, WAITERS + 1);
  EXPECT_TRUE(wait_until([&] { return granted->load() == WAITERS; }));
  EXPECT_EQ(slots.slots_in_use->load(), static_cast<std::size_t>(WAITERS));
}

TEST(TaskSlots, WaitersStillWaitingGoWithTheGate) {
  auto captured = std::make_shared<int>(0);
  {
    TaskSlots slots;
    store_max_concurrent_tasks(slots, 1);
    hold(slots, 1);
    ASSERT_TRUE(wait_for_task_slot_async(slots, test_runtime(),
                                         {.on_turn = [captured](bool) { (void)captured; }})
                    .ok());
    EXPECT_EQ(captured.use_count(), 2);
  }
  EXPECT_EQ(captured.use_count(), 1);
}

// The turns one waiter was given, shared with gate threads that may outlive a failed test.
struct Turns {
  std::atomic<int> holding{0};  // with a slot
  std::atomic<int> stopped{0};  // without one, stopped
  std::atomic<std::thread::id> stopped_on;
};

TaskSlotWaiter counted_waiter(const std::shared_ptr<Turns>& turns,
                              const std::shared_ptr<std::atomic<bool>>& stop) {
  return {.on_turn =
              [turns](bool holds_slot) {
                if (holds_slot) {
                  ++turns->holding;
                  return;
                }
                turns->stopped_on = std::this_thread::get_id();
                ++turns->stopped;
              },
          .stop = stop};
}

// A stopped waiter leaves the wait as soon as the stop is seen, without the slot it waited
// for: spawned, or on the thread that saw the stop when no thread can be had.
TEST(TaskSlots, StoppedWaiterLeavesTheWaitAtOnceHoldingNoSlot) {
  for (const bool no_thread : {false, true}) {
    SCOPED_TRACE(no_thread ? "no thread" : "spawned");
    TaskSlots slots;
    auto fail_spawns = std::make_shared<std::atomic<bool>>(false);
    slots.test_seam = [fail_spawns](TaskSlotSeam point) {
      return point == TaskSlotSeam::Spawn && fail_spawns->load();
    };
    store_max_concurrent_tasks(slots, 1);
    hold(slots, 1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto turns = std::make_shared<Turns>();
    ASSERT_TRUE(wait_for_task_slot_async(slots, test_runtime(), counted_waiter(turns, stop)).ok());
    end_stopped_task_slot_waits(slots);  // not stopped: it waits on
    let_waiters_retry();
    EXPECT_EQ(turns->holding.load() + turns->stopped.load(), 0);

    fail_spawns->store(no_thread);
    stop->store(true);
    end_stopped_task_slot_waits(slots);
    if (no_thread) {
      EXPECT_EQ(turns->stopped.load(), 1);
      EXPECT_EQ(turns->stopped_on.load(), std::this_thread::get_id());
    }
    EXPECT_TRUE(wait_until([&] { return turns->stopped.load() == 1; }));
    release_task_slot(slots);  // nobody waits for it now
    let_waiters_retry();
    EXPECT_EQ(turns->holding.load(), 0);
    EXPECT_EQ(turns->stopped.load(), 1);
    EXPECT_EQ(slots.slots_in_use->load(), 0u);
  }
}

// Memory running out in an attempt round takes no slot and loses no waiter: the round comes
// again, and each waiter gets its slot.
TEST(TaskSlots, RoundThatRunsOutOfMemoryKeepsItsSlotsAndWaitersWhole) {
  TaskSlots slots;
  auto fail_next = std::make_shared<std::atomic<bool>>(false);
  slots.test_seam = [fail_next](TaskSlotSeam point) {
    if (point == TaskSlotSeam::RoundAllocation && fail_next->exchange(false)) {
      throw std::bad_alloc();
    }
    return false;
  };
  store_max_concurrent_tasks(slots, 1);
  hold(slots, 1);
  Waiter first(slots, WaitKind::Async);
  Waiter second(slots, WaitKind::Async);
  fail_next->store(true);
  release_task_slot(slots);
  ASSERT_TRUE(wait_until([&] { return first.holds() || second.holds(); }));
  EXPECT_FALSE(fail_next->load());  // a round did run out
  EXPECT_EQ(slots.slots_in_use->load(), 1u);
  store_max_concurrent_tasks(slots, 2);
  EXPECT_TRUE(wait_until([&] { return first.holds() && second.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 2u);
}

}  // namespace
}  // namespace tandrel
