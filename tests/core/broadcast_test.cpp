/*
 * Tests BroadcastChannel, a bounded buffer in which each receiver reads every event sent after it
 * subscribed, at its own pace. send never waits and returns the number of current subscribers. A
 * receiver more than the capacity behind gets one Lagged result with the skipped count, then
 * resumes at the oldest event still held. Destroying a receiver unsubscribes it. Destroying the
 * channel lets receivers drain what they hold, then report Closed and wake any waiter. recv_for
 * must cope with zero, negative and maximal durations.
 */
#include "core/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/service.h"

namespace tandrel {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

constexpr std::size_t CAPACITY = 1024;

// The next event's value, failing the test on anything else.
std::optional<int> next_event(BroadcastReceiver<int>& receiver) {
  // A zero wait makes a missing event fail at once instead of blocking the test.
  BroadcastRecv<int> got = receiver.recv_for(0ms);
  if (got.status != RecvStatus::Event) {
    ADD_FAILURE() << "status " << static_cast<int>(got.status);
    return std::nullopt;
  }
  return got.event;
}

// Exactly CAPACITY unread events fit, so nothing is dropped.
TEST(BroadcastChannel, SubscriberExactlyOneCapacityBehindLosesNothing) {
  BroadcastChannel<int> channel(CAPACITY);
  BroadcastReceiver<int> receiver = channel.subscribe();
  for (int i = 0; i < static_cast<int>(CAPACITY); ++i) channel.send(i);
  for (int i = 0; i < static_cast<int>(CAPACITY); ++i) ASSERT_EQ(next_event(receiver), i);
  EXPECT_EQ(receiver.recv_for(0ms).status, RecvStatus::TimedOut);
}

TEST(BroadcastChannel, SubscriberOnePastCapacityGetsLaggedOnceThenTheOldestHeld) {
  BroadcastChannel<int> channel(CAPACITY);
  BroadcastReceiver<int> receiver = channel.subscribe();
  // CAPACITY + 1 sends overwrite event 0. The first receive reports Lagged with skipped 1, and
  // events 1 to 1024 follow.
  for (int i = 0; i < static_cast<int>(CAPACITY) + 1; ++i) channel.send(i);
  BroadcastRecv<int> lagged = receiver.recv_for(0ms);
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.skipped, 1u);
  for (int i = 1; i <= static_cast<int>(CAPACITY); ++i) ASSERT_EQ(next_event(receiver), i);
  EXPECT_EQ(receiver.recv_for(0ms).status, RecvStatus::TimedOut);
}

TEST(BroadcastChannel, SenderNeverWaitsForAStalledSubscriber) {
  constexpr int SENT = 100000;
  BroadcastChannel<int> channel(CAPACITY);
  BroadcastReceiver<int> stalled = channel.subscribe();
  // Every send reports the one subscriber, even though it never reads. Afterwards it has missed
  // 100000 − 1024 = 98976 events, and its next event is 98976.
  for (int i = 0; i < SENT; ++i) ASSERT_EQ(channel.send(i), 1u);
  BroadcastRecv<int> lagged = stalled.recv_for(0ms);
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.skipped, SENT - CAPACITY);
  EXPECT_EQ(next_event(stalled), SENT - static_cast<int>(CAPACITY));
}

TEST(BroadcastChannel, DropsEventsWithoutSubscribersAndNeverShowsEarlierOnes) {
  BroadcastChannel<std::string> channel(CAPACITY);
  // With no subscriber the event is dropped (count 0). A later subscriber sees only what is sent
  // after it subscribes.
  EXPECT_EQ(channel.send("before anyone"), 0u);
  BroadcastReceiver<std::string> early = channel.subscribe();
  EXPECT_EQ(channel.send("first"), 1u);
  BroadcastReceiver<std::string> late = channel.subscribe();
  EXPECT_EQ(channel.send("second"), 2u);

  EXPECT_EQ(early.recv_for(0ms).event, "first");
  EXPECT_EQ(early.recv_for(0ms).event, "second");
  EXPECT_EQ(late.recv_for(0ms).event, "second");
  EXPECT_EQ(late.recv_for(0ms).status, RecvStatus::TimedOut);
}

TEST(BroadcastChannel, ReceiverUnsubscribesWhenDestroyed) {
  BroadcastChannel<int> channel(CAPACITY);
  {
    BroadcastReceiver<int> first = channel.subscribe();
    BroadcastReceiver<int> moved = std::move(first);
    // The moved-from and moved-to receivers are both alive here, yet the count is 1, so the move
    // carries the single subscription. Once both are gone the count is 0.
    EXPECT_EQ(channel.send(1), 1u);
  }
  EXPECT_EQ(channel.send(2), 0u);
}

// The last receiver of a closed channel frees the channel's block with its reference: it
// must let go of the block's lock before (the thread sanitizer reports the unlock of freed
// memory otherwise).
TEST(BroadcastChannel, TheLastReceiverMayOutliveTheChannel) {
  auto channel = std::make_unique<BroadcastChannel<int>>(CAPACITY);
  // The optional lets the receiver be destroyed explicitly after the channel, and the held 7 is
  // still delivered after the close.
  std::optional<BroadcastReceiver<int>> receiver(channel->subscribe());
  channel->send(7);
  channel.reset();
  EXPECT_EQ(next_event(*receiver), 7);
  EXPECT_EQ(receiver->recv_for(0ms).status, RecvStatus::Closed);
  receiver.reset();
}

TEST(BroadcastChannel, EverySubscriberSeesEveryEventInSendOrder) {
  constexpr int SUBSCRIBERS = 3;
  constexpr int SENT = 500;  // below the capacity, so no reader can lag
  BroadcastChannel<int> channel(CAPACITY);
  std::vector<std::vector<int>> seen(SUBSCRIBERS);
  {
    std::vector<std::jthread> readers;
    for (int s = 0; s < SUBSCRIBERS; ++s) {
      // Each receiver is subscribed in the capture, on this thread, before the sender starts, so
      // no event precedes a subscription. Leaving the scope joins all the jthreads. The 10s wait
      // only guards against a hang.
      readers.emplace_back([&seen, s, receiver = channel.subscribe()]() mutable {
        while (seen[s].size() < SENT) {
          BroadcastRecv<int> got = receiver.recv_for(10s);
          if (got.status != RecvStatus::Event) return;
          seen[s].push_back(*got.event);
        }
      });
    }
    std::jthread sender([&channel] {
      for (int i = 0; i < SENT; ++i) channel.send(i);
    });
  }
  std::vector<int> expected(SENT);
  for (int i = 0; i < SENT; ++i) expected[i] = i;
  for (int s = 0; s < SUBSCRIBERS; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(seen[s], expected);
  }
}

// Adding hours::max or nanoseconds::max to the current time cannot be represented, yet the
// receiver must still wake when an event is sent.
TEST(BroadcastChannel, WaitingReceiverWakesForAnEventEvenWithAnUnrepresentableDeadline) {
  struct Case {
    const char* name;
    std::function<BroadcastRecv<int>(BroadcastReceiver<int>&)> wait;
  };
  const Case cases[] = {
      {"ten seconds", [](BroadcastReceiver<int>& r) { return r.recv_for(10s); }},
      {"hours max",
       [](BroadcastReceiver<int>& r) { return r.recv_for(std::chrono::hours::max()); }},
      {"nanoseconds max",
       [](BroadcastReceiver<int>& r) { return r.recv_for(std::chrono::nanoseconds::max()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastChannel<int> channel(CAPACITY);
    std::atomic<bool> waiting = false;
    std::optional<BroadcastRecv<int>> got;
    std::jthread reader([&, receiver = channel.subscribe()]() mutable {
      waiting = true;
      got = c.wait(receiver);
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    std::this_thread::sleep_for(20ms);  // most likely blocked by now; either way 7 must arrive
    channel.send(7);
    reader.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, RecvStatus::Event);
    EXPECT_EQ(got->event, 7);
  }
}

TEST(BroadcastChannel, ReceiveTimesOutWithoutAnEvent) {
  BroadcastChannel<int> channel(CAPACITY);
  BroadcastReceiver<int> receiver = channel.subscribe();
  EXPECT_EQ(receiver.recv_for(20ms).status, RecvStatus::TimedOut);
  // A negative duration acts like zero and times out at once.
  EXPECT_EQ(receiver.recv_for(-5s).status, RecvStatus::TimedOut);
}

TEST(BroadcastChannel, ClosingDeliversWhatIsHeldThenClosedAndWakesWaiters) {
  auto channel = std::make_unique<BroadcastChannel<int>>(CAPACITY);
  BroadcastReceiver<int> holding = channel->subscribe();
  std::optional<BroadcastRecv<int>> waiter_got;
  std::atomic<bool> waiting = false;
  // The waiter takes event 1 first, then waits with no practical limit. Destroying the channel
  // must wake it with Closed.
  std::jthread waiter([&, receiver = channel->subscribe()]() mutable {
    BroadcastRecv<int> first = receiver.recv_for(10s);
    waiting = true;
    waiter_got = receiver.recv_for(std::chrono::hours::max());
    (void)first;
  });
  channel->send(1);
  ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
  channel.reset();
  waiter.join();
  ASSERT_TRUE(waiter_got.has_value());
  EXPECT_EQ(waiter_got->status, RecvStatus::Closed);
  // The receiver that never read still gets its held event after the close, and then Closed at
  // once despite the 10s wait.
  EXPECT_EQ(next_event(holding), 1);
  EXPECT_EQ(holding.recv_for(10s).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace tandrel
