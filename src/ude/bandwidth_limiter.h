// ude/bandwidth_limiter.h: one token bucket in bytes per second that caps the combined
// download rate of every task. Range workers ask for each received chunk before writing it,
// BitTorrent downloads for each verified piece; the caller blocks until the bucket holds
// enough. A rate of 0 means unlimited and then costs one atomic load. The bucket is never
// locked across a sleep, and tokens are not reserved: small requests may overtake a large
// one. Nothing of it is stored: after a restart the rate is 0 again.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tandrel {

inline constexpr std::chrono::milliseconds BANDWIDTH_RETRY_DELAY{5};

struct BandwidthBucket {
  // Time of the last refill that added at least one token, microseconds since 1970.
  std::uint64_t last_refill_us = 0;
  // Bytes that may pass now; a refill never makes it larger than the rate.
  std::uint64_t tokens = 0;
};

// A handle on a shared rate and a shared bucket: copies refer to the same two.
class BandwidthLimiter {
 public:
  BandwidthLimiter(std::uint64_t rate, BandwidthBucket bucket);

  // Bytes per second, 0 for unlimited (plain atomic load).
  std::uint64_t rate() const { return rate_->load(std::memory_order_relaxed); }
  // Plain atomic store; the bucket is left as it is.
  void set_rate(std::uint64_t rate) const { rate_->store(rate, std::memory_order_relaxed); }
  // A copy of the bucket, read under its lock.
  BandwidthBucket bucket() const;

 private:
  friend class BandwidthAccess;
  struct SharedBucket {
    std::mutex mutex;
    BandwidthBucket state;
  };
  std::shared_ptr<std::atomic<std::uint64_t>> rate_;
  std::shared_ptr<SharedBucket> bucket_;
};

// A limiter with this rate whose bucket starts full (tokens = rate) at the current time.
BandwidthLimiter bandwidth_limiter_new(std::uint64_t rate);

// Blocks until bytes have been admitted, taking them in chunks of at most the rate. Each
// attempt re-reads the rate: 0 lets the waiting chunk and the rest pass at once. When the rate
// has fallen below the size of a waiting chunk, the chunk is cut again to the new rate, since
// a bucket capped at that rate could never hold it. Returns at once when bytes is 0, and as
// soon as abort_flag (tested before every attempt) is set, with the rest not admitted.
void throttle_bandwidth(const BandwidthLimiter& limiter, std::uint64_t bytes,
                        const std::atomic<bool>* abort_flag = nullptr);

// The limiter's time line: throttle_bandwidth uses ude_now_ms × 1000 (0 before 1970) and
// sleeps BANDWIDTH_RETRY_DELAY between attempts. Tests hand in a time line of their own.
class BandwidthClock {
 public:
  virtual ~BandwidthClock() = default;
  virtual std::uint64_t now_us() = 0;
  virtual void sleep_retry() = 0;
};
void throttle_bandwidth(const BandwidthLimiter& limiter, std::uint64_t bytes,
                        const std::atomic<bool>* abort_flag, BandwidthClock& clock);

// Tokens earned over elapsed_us at rate: (elapsed ÷ 1,000,000) × rate in double precision,
// truncated toward zero; negative or not-a-number gives 0, 2^64 or more gives 2^64 − 1.
std::uint64_t bandwidth_refill_tokens(std::uint64_t elapsed_us, std::uint64_t rate);

// One attempt on a bucket at time now_us: refills it (a refill of at least one token caps the
// bucket at rate and moves last_refill_us to now; a smaller one changes nothing, so time keeps
// accumulating; a clock behind last_refill_us adds nothing), then takes chunk when the bucket
// holds it. Answers whether it took. No clock, no lock.
bool refill_and_take(BandwidthBucket& bucket, std::uint64_t now_us, std::uint64_t rate,
                     std::uint64_t chunk);

}  // namespace tandrel
