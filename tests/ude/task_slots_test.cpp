#include "ude/task_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/service.h"

namespace tandrel {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

// A runner that waits for a slot on its own thread and records when it holds one.
class Waiter {
 public:
  explicit Waiter(TaskSlots& slots)
      : slots_(slots), thread_([&slots, holds = holds_] {
          wait_for_task_slot(slots);
          holds->store(true);
        }) {}
  // A test that failed must not hang here: open the gate so the thread can end.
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

TEST(TaskSlots, StartsWithTheDefaultLimitAndNothingInUse) {
  TaskSlots slots;
  EXPECT_EQ(load_max_concurrent_tasks(slots), DEFAULT_MAX_CONCURRENT_TASKS);
  EXPECT_EQ(slots.slots_in_use->load(), 0u);
}

TEST(TaskSlots, NinthRunnerWaitsUntilOneOfEightReleases) {
  TaskSlots slots;
  hold(slots, 8);
  Waiter ninth(slots);
  let_waiters_retry();
  EXPECT_FALSE(ninth.holds());
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return ninth.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 8u);
}

TEST(TaskSlots, LimitZeroLetsOneRunnerAtATime) {
  TaskSlots slots;
  store_max_concurrent_tasks(slots, 0);
  hold(slots, 1);
  Waiter second(slots);
  let_waiters_retry();
  EXPECT_FALSE(second.holds());
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return second.holds(); }));
  EXPECT_EQ(load_max_concurrent_tasks(slots), 0u);
}

TEST(TaskSlots, LoweringTheLimitStopsNobodyAndAdmitsOnlyBelowTheNewLimit) {
  TaskSlots slots;
  hold(slots, 8);
  store_max_concurrent_tasks(slots, 2);
  EXPECT_EQ(slots.slots_in_use->load(), 8u);
  Waiter waiting(slots);
  for (int i = 0; i < 6; ++i) release_task_slot(slots);
  let_waiters_retry();
  EXPECT_FALSE(waiting.holds());  // 2 in use is not below 2
  release_task_slot(slots);
  EXPECT_TRUE(wait_until([&] { return waiting.holds(); }));
  EXPECT_EQ(slots.slots_in_use->load(), 2u);
}

TEST(TaskSlots, RaisingTheLimitLetsWaitersIn) {
  TaskSlots slots;
  store_max_concurrent_tasks(slots, 1);
  hold(slots, 1);
  Waiter first(slots);
  Waiter second(slots);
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

}  // namespace
}  // namespace tandrel
