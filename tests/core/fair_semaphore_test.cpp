#include "core/fair_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tandrel {
namespace {

// Polls a state the other threads reach by themselves; the bound only ends a broken run.
template <class Predicate>
bool eventually(Predicate reached) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FairSemaphore, WaitersAreAdmittedInTheOrderTheyCame) {
  FairSemaphore queue(1);
  std::optional<FairSemaphore::Turn> first(queue.acquire());
  std::mutex mutex;
  std::vector<int> admitted;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      const FairSemaphore::Turn turn = queue.acquire();
      const std::lock_guard lock(mutex);
      admitted.push_back(i);
    });
    // The next waiter comes only once this one stands in the queue.
    ASSERT_TRUE(eventually([&] { return queue.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_TRUE(admitted.empty());
  first.reset();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(queue.waiting(), 0u);
  EXPECT_EQ(queue.holding(), 0u);
}

TEST(FairSemaphore, HoldsAtMostItsCapacityAndALaterCallerWaitsBehindAnEarlierOne) {
  FairSemaphore queue(2);
  std::optional<FairSemaphore::Turn> a(queue.acquire());
  std::optional<FairSemaphore::Turn> b(queue.acquire());
  EXPECT_EQ(queue.holding(), 2u);
  std::mutex mutex;
  std::vector<char> admitted;
  auto waiter = [&](char name) {
    return std::thread([&, name] {
      const FairSemaphore::Turn turn = queue.acquire();
      const std::lock_guard lock(mutex);
      admitted.push_back(name);
    });
  };
  // c holds its turn until told, so d can only get the place b gives back.
  std::mutex c_hold;
  std::unique_lock c_held(c_hold);
  std::thread c([&] {
    const FairSemaphore::Turn turn = queue.acquire();
    {
      const std::lock_guard lock(mutex);
      admitted.push_back('c');
    }
    const std::lock_guard wait_for_release(c_hold);
  });
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
  std::thread d = waiter('d');
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; }));
  a.reset();  // one place: the earlier caller, c, takes it
  ASSERT_TRUE(eventually([&] { return queue.holding() == 2 && queue.waiting() == 1; }));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(admitted, (std::vector<char>{'c'}));
  }
  b.reset();
  d.join();
  c_held.unlock();
  c.join();
  EXPECT_EQ(admitted, (std::vector<char>{'c', 'd'}));
  EXPECT_EQ(queue.holding(), 0u);
}

TEST(FairSemaphore, AZeroCapacityIsOneAndAMovedTurnIsGivenBackOnce) {
  FairSemaphore queue(0);
  EXPECT_EQ(queue.capacity(), 1u);
  {
    FairSemaphore::Turn turn = queue.acquire();
    FairSemaphore::Turn moved(std::move(turn));
    EXPECT_EQ(queue.holding(), 1u);
  }
  EXPECT_EQ(queue.holding(), 0u);
  // Given back: the next caller is admitted at once.
  const FairSemaphore::Turn again = queue.acquire();
  EXPECT_EQ(queue.holding(), 1u);
}

}  // namespace
}  // namespace tandrel
