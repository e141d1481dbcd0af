/*
 * Admits bytes through one shared token bucket. throttle_bandwidth cuts a request into chunks of
 * at most the current rate, and wait_for_chunk retries each chunk until refill_and_take, run under
 * the bucket's mutex through BandwidthAccess, takes it. The mutex is held only for that one
 * attempt and is released before any sleep. The rate is re-read at every step, so a drop to 0 lets
 * the waiting bytes pass.
 */
#include "ude/bandwidth_limiter.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "ude/ude_clock.h"

namespace tandrel {

namespace {
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// The refill-and-take step under the bucket's lock, for throttle_bandwidth.
class BandwidthAccess {
 public:
  static bool attempt(const BandwidthLimiter& limiter, BandwidthClock& clock, std::uint64_t rate,
                      std::uint64_t chunk) {
    // The clock is read after the lock is taken, so the time passed to refill_and_take is taken
    // while this caller holds the bucket.
    std::lock_guard lock(limiter.bucket_->mutex);
    return refill_and_take(limiter.bucket_->state, clock.now_us(), rate, chunk);
  }
};

namespace {

class SystemBandwidthClock final : public BandwidthClock {
 public:
  // Milliseconds are turned into microseconds, so the refill step is one millisecond.
  std::uint64_t now_us() override { return task_now_ms() * 1000; }
  void sleep_retry() override { std::this_thread::sleep_for(BANDWIDTH_RETRY_DELAY); }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

// Waits until chunk has passed; chunk may be cut to a lowered rate on the way. Answers false
// when the abort flag stopped the wait.
bool wait_for_chunk(const BandwidthLimiter& limiter, std::uint64_t& chunk,
                    const std::atomic<bool>* abort_flag, BandwidthClock& clock) {
  for (;;) {
    if (abort_flag != nullptr && abort_flag->load()) return false;
    const std::uint64_t rate = limiter.rate();
    if (rate == 0) return true;
    // A bucket capped at a lowered rate could never hold the larger chunk.
    chunk = std::min(chunk, rate);
    if (BandwidthAccess::attempt(limiter, clock, rate, chunk)) return true;
    clock.sleep_retry();
  }
}

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, BandwidthBucket bucket)
    : rate_(std::make_shared<std::atomic<std::uint64_t>>(rate)),
      bucket_(std::make_shared<SharedBucket>()) {
  bucket_->state = bucket;
}

BandwidthBucket BandwidthLimiter::bucket() const {
  std::lock_guard lock(bucket_->mutex);
  return bucket_->state;
}

BandwidthLimiter bandwidth_limiter_new(std::uint64_t rate) {
  SystemBandwidthClock clock;
  // Starting at tokens = rate lets up to one second's worth of bytes pass at once.
  return BandwidthLimiter(rate, BandwidthBucket{clock.now_us(), rate});
}

std::uint64_t bandwidth_refill_tokens(std::uint64_t elapsed_us, std::uint64_t rate) {
  // Example: 2,500 µs at 1,000 bytes/s gives 2.5, which is truncated to 2 tokens.
  const double refill = (static_cast<double>(elapsed_us) / 1'000'000.0) * static_cast<double>(rate);
  if (!(refill > 0.0)) return 0;                         // negative, zero or not a number
  // A double at or above 2^64 cannot be converted to uint64_t, so it is clamped first.
  if (refill >= 18446744073709551616.0) return U64_MAX;  // 2^64
  return static_cast<std::uint64_t>(refill);
}

bool refill_and_take(BandwidthBucket& bucket, std::uint64_t now_us, std::uint64_t rate,
                     std::uint64_t chunk) {
  // A clock that has gone back gives an elapsed time of 0 rather than a wrapped-around huge value.
  const std::uint64_t elapsed = now_us > bucket.last_refill_us ? now_us - bucket.last_refill_us : 0;
  const std::uint64_t refill = bandwidth_refill_tokens(elapsed, rate);
  // Example at 100 bytes/s: after 5 ms the refill is 0.5, which truncates to 0, so last_refill_us
  // stays put; at 10 ms the refill is 1 and the bucket gains one token.
  if (refill >= 1) {
    bucket.tokens = std::min(rate, saturating_add(bucket.tokens, refill));
    bucket.last_refill_us = now_us;
  }
  if (bucket.tokens < chunk) return false;
  bucket.tokens -= chunk;
  return true;
}

void throttle_bandwidth(const BandwidthLimiter& limiter, std::uint64_t bytes,
                        const std::atomic<bool>* abort_flag, BandwidthClock& clock) {
  std::uint64_t remaining = bytes;
  while (remaining > 0) {
    const std::uint64_t rate = limiter.rate();
    if (rate == 0) return;
    std::uint64_t chunk = std::min(rate, remaining);
    if (!wait_for_chunk(limiter, chunk, abort_flag, clock)) return;
    // The chunk subtracted is the one wait_for_chunk may have cut, so the bytes cut off are asked
    // for again on the next pass.
    remaining -= chunk;
  }
}

void throttle_bandwidth(const BandwidthLimiter& limiter, std::uint64_t bytes,
                        const std::atomic<bool>* abort_flag) {
  SystemBandwidthClock clock;
  throttle_bandwidth(limiter, bytes, abort_flag, clock);
}

}  // namespace tandrel
