#include "ude/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "support/service.h"

namespace tandrel {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t T0 = 1'700'000'000'000'000;  // a limiter time in microseconds
constexpr std::uint64_t RETRY_US = 5000;

// A limiter time line that moves only when the limiter sleeps. Its stop flag is what the
// tests pass as the abort flag; a wait that runs away is stopped through it and fails.
class FakeClock final : public BandwidthClock {
 public:
  explicit FakeClock(std::uint64_t start_us) : now_(start_us) {}
  std::uint64_t now_us() override {
    ++reads;
    return now_;
  }
  void sleep_retry() override {
    ++sleeps;
    now_ += RETRY_US;
    if (on_sleep) on_sleep();
    if (sleeps > 100'000) {
      ADD_FAILURE() << "the wait did not end";
      stop = true;
    }
  }
  std::uint64_t now() const { return now_; }

  int reads = 0;
  int sleeps = 0;
  std::atomic<bool> stop = false;
  std::function<void()> on_sleep;

 private:
  std::uint64_t now_;
};

void expect_bucket(const BandwidthBucket& got, std::uint64_t last_refill_us, std::uint64_t tokens) {
  EXPECT_EQ(got.last_refill_us, last_refill_us);
  EXPECT_EQ(got.tokens, tokens);
}

TEST(BandwidthRefill, TruncatesAndSaturatesTheDoubleProduct) {
  struct Case {
    std::uint64_t elapsed_us, rate, tokens;
  };
  const Case cases[] = {
      {0, 1000, 0},
      {1000, 1, 0},    // 0.001 of a token
      {5000, 100, 0},  // 0.5
      {5000, 300, 1},  // 1.5: the half is dropped
      {1'000'000, 1000, 1000},
      {2'500'000, 1000, 2500},
      {1, MAX, 18'446'744'073'709},  // 1.8446744073709552e13 truncated
      {MAX, MAX, MAX},               // far above 2^64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed_us) + " us at " + std::to_string(c.rate));
    EXPECT_EQ(bandwidth_refill_tokens(c.elapsed_us, c.rate), c.tokens);
  }
}

TEST(BandwidthRefill, RefillAndTakeFollowTheBucketRules) {
  struct Case {
    const char* name;
    BandwidthBucket before;
    std::uint64_t now_us, rate, chunk;
    bool took;
    BandwidthBucket after;
  };
  const Case cases[] = {
      {"under one token moves nothing", {0, 0}, 5000, 100, 1, false, {0, 0}},
      {"the time keeps adding up", {0, 0}, 10'000, 100, 1, true, {10'000, 0}},
      {"a whole token moves the stamp", {0, 0}, 5000, 300, 2, false, {5000, 1}},
      {"capped at the rate", {0, 900}, 1'000'000, 1000, 1000, true, {1'000'000, 0}},
      {"short: nothing taken", {0, 10}, 0, 1000, 11, false, {0, 10}},
      {"a clock that went back adds nothing",
       {10'000'000, 50},
       9'000'000,
       1000,
       10,
       true,
       {10'000'000, 40}},
      {"tokens above a lowered rate spend until a refill",
       {0, 1000},
       5000,
       100,
       100,
       true,
       {0, 900}},
      {"a refill caps them at the lowered rate", {0, 1000}, 10'000, 100, 100, true, {10'000, 0}},
      {"the sum saturates", {0, MAX}, 1'000'000, MAX, 1, true, {1'000'000, MAX - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthBucket bucket = c.before;
    EXPECT_EQ(refill_and_take(bucket, c.now_us, c.rate, c.chunk), c.took);
    expect_bucket(bucket, c.after.last_refill_us, c.after.tokens);
  }
}

TEST(ThrottleBandwidth, ZeroBytesAndRateZeroReturnAtOnceWithoutTouchingTheBucket) {
  struct Case {
    const char* name;
    std::uint64_t rate, bytes;
  };
  const Case cases[] = {{"zero bytes on an empty bucket", 1000, 0}, {"rate zero", 0, 1'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthLimiter limiter(c.rate, {T0, 0});
    FakeClock clock(T0 + 10 * RETRY_US);
    throttle_bandwidth(limiter, c.bytes, &clock.stop, clock);
    EXPECT_EQ(clock.reads, 0);
    EXPECT_EQ(clock.sleeps, 0);
    expect_bucket(limiter.bucket(), T0, 0);
  }
}

TEST(ThrottleBandwidth, PassesARequestInChunksOfAtMostTheRate) {
  // 2500 bytes at 1000/s from a full bucket: 1000 at once, 1000 after 1 s, 500 after 0.5 s.
  BandwidthLimiter limiter = BandwidthLimiter(1000, {T0, 1000});
  FakeClock clock(T0);
  std::vector<std::uint64_t> tokens_at_sleep;
  // Reading the bucket here also shows that the lock is not held across the sleep.
  clock.on_sleep = [&] { tokens_at_sleep.push_back(limiter.bucket().tokens); };
  throttle_bandwidth(limiter, 2500, &clock.stop, clock);
  ASSERT_EQ(tokens_at_sleep.size(), 300u);
  EXPECT_EQ(tokens_at_sleep[0], 0u);
  EXPECT_EQ(tokens_at_sleep[199], 995u);  // the second 1000 passes after this sleep
  EXPECT_EQ(tokens_at_sleep[200], 0u);
  EXPECT_EQ(tokens_at_sleep[299], 495u);  // the last 500 pass after this one
  EXPECT_EQ(clock.now(), T0 + 1'500'000);
  expect_bucket(limiter.bucket(), T0 + 1'500'000, 0);
}

TEST(ThrottleBandwidth, FreshLimiterAdmitsOneSecondAtOnceAndThenWaits) {
  BandwidthLimiter limiter = bandwidth_limiter_new(1000);
  const BandwidthBucket start = limiter.bucket();
  EXPECT_EQ(start.tokens, 1000u);
  FakeClock clock(start.last_refill_us);
  throttle_bandwidth(limiter, 1000, &clock.stop, clock);
  EXPECT_EQ(clock.sleeps, 0);
  throttle_bandwidth(limiter, 1000, &clock.stop, clock);
  EXPECT_EQ(clock.sleeps, 200);  // one second in 5 ms retries
}

TEST(ThrottleBandwidth, RateSetLongAfterCreationFindsAFullBucket) {
  BandwidthLimiter limiter(0, {T0, 0});
  limiter.set_rate(1000);
  FakeClock clock(T0 + 2'000'000);
  throttle_bandwidth(limiter, 1000, &clock.stop, clock);
  EXPECT_EQ(clock.sleeps, 0);
  expect_bucket(limiter.bucket(), T0 + 2'000'000, 0);
}

TEST(ThrottleBandwidth, RateChangedToZeroLetsTheWaitingChunkAndTheRestThrough) {
  BandwidthLimiter limiter(1000, {T0, 0});
  FakeClock clock(T0);
  BandwidthBucket at_change;
  clock.on_sleep = [&] {
    if (clock.sleeps == 10) {
      at_change = limiter.bucket();
      limiter.set_rate(0);
    }
  };
  throttle_bandwidth(limiter, 2500, &clock.stop, clock);
  EXPECT_EQ(clock.sleeps, 10);
  expect_bucket(limiter.bucket(), at_change.last_refill_us, at_change.tokens);
}

TEST(ThrottleBandwidth, RateLoweredBelowAWaitingChunkCutsTheChunkAgain) {
  // A 1000-byte chunk waits at 1000/s; the rate drops to 100/s. A bucket capped at 100 can
  // never hold 1000, so the chunk is cut to 100: ten chunks, one per second.
  BandwidthLimiter limiter(1000, {T0, 0});
  FakeClock clock(T0);
  clock.on_sleep = [&] {
    if (clock.sleeps == 1) limiter.set_rate(100);
  };
  throttle_bandwidth(limiter, 1000, &clock.stop, clock);
  EXPECT_FALSE(clock.stop.load());
  EXPECT_EQ(clock.now(), T0 + 10'000'000);
  expect_bucket(limiter.bucket(), T0 + 10'000'000, 0);
}

TEST(ThrottleBandwidth, AbortFlagEndsTheWaitWithoutTakingTokens) {
  BandwidthLimiter limiter(1000, {T0, 0});
  {
    FakeClock clock(T0);
    clock.stop = true;
    throttle_bandwidth(limiter, 1000, &clock.stop, clock);
    EXPECT_EQ(clock.reads, 0);
  }
  FakeClock clock(T0);
  clock.on_sleep = [&] {
    if (clock.sleeps == 3) clock.stop = true;
  };
  throttle_bandwidth(limiter, 1000, &clock.stop, clock);
  EXPECT_EQ(clock.sleeps, 3);
  expect_bucket(limiter.bucket(), T0 + 2 * RETRY_US, 10);
}

TEST(ThrottleBandwidth, CopiesShareTheRateAndTheBucket) {
  BandwidthLimiter original = bandwidth_limiter_new(1000);
  BandwidthLimiter copy = original;
  copy.set_rate(5);
  EXPECT_EQ(original.rate(), 5u);
  FakeClock clock(original.bucket().last_refill_us);
  throttle_bandwidth(copy, 5, &clock.stop, clock);
  EXPECT_EQ(original.bucket().tokens, 995u);
}

TEST(ThrottleBandwidth, AbortFromAnotherThreadFreesAStalledCaller) {
  BandwidthLimiter limiter = bandwidth_limiter_new(1);
  std::atomic<bool> abort_flag = false;
  std::atomic<bool> returned = false;
  std::jthread caller([&] {
    throttle_bandwidth(limiter, 1000, &abort_flag);  // 999 s at 1 byte per second
    returned = true;
  });
  abort_flag = true;
  EXPECT_TRUE(wait_until([&] { return returned.load(); }));
}

TEST(ThrottleBandwidth, HoldsTheRateAcrossThreadsInRealTime) {
  // 1.5 s of data at 1 MB/s after the initial burst, shared by four callers in 16 KiB
  // pieces. The band is wide on purpose: only a broken limiter leaves it.
  constexpr std::uint64_t RATE = 1'000'000;
  static constexpr std::uint64_t PER_CALLER = 375'000;
  static constexpr std::uint64_t PIECE = 16 * 1024;
  BandwidthLimiter limiter = bandwidth_limiter_new(RATE);
  throttle_bandwidth(limiter, RATE);  // spend the full bucket
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&limiter] {
        for (std::uint64_t left = PER_CALLER; left > 0;) {
          const std::uint64_t piece = std::min(PIECE, left);
          throttle_bandwidth(limiter, piece);
          left -= piece;
        }
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1300ms);
  EXPECT_LE(elapsed, 2500ms);
}

}  // namespace
}  // namespace tandrel
