// core/broadcast.h: a broadcast channel with a fixed ring of events and one cursor per
// subscriber, for the task events that every open event stream receives. A sender never
// waits: the ring overwrites its oldest event, and a subscriber that fell more than the
// capacity behind learns once that it lagged and then goes on from the oldest event still
// held. It must never grow a queue per subscriber, so a stalled reader costs nothing.
// Events are copied out to each subscriber, so T must be copyable.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel {

enum class RecvStatus { Event, Lagged, TimedOut, Closed };

// One receive: the event, or how many events were lost to lag, or a time-out, or the end.
template <class T>
struct BroadcastRecv {
  RecvStatus status = RecvStatus::TimedOut;
  std::optional<T> event;     // set for Event
  std::uint64_t skipped = 0;  // set for Lagged
};

namespace broadcast_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}
  std::mutex mutex;
  std::condition_variable sent;
  std::vector<std::optional<T>> ring;  // event number s lives at s % ring.size()
  std::uint64_t next = 0;              // number of the next event sent
  std::size_t subscribers = 0;
  bool closed = false;
};

}  // namespace broadcast_detail

// One subscription, movable; a moved-from receiver must not be used again.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      shared_ = std::move(other.shared_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~BroadcastReceiver() { unsubscribe(); }

  // Blocks until the next event, the time-out, lag or the channel's end. A receiver more
  // than the capacity behind gets Lagged with the number of lost events, and its next
  // receive delivers the oldest event still held. Events still held are delivered before
  // Closed. A time-out too large to represent as a deadline never fires.
  template <class Rep, class Period>
  BroadcastRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    std::unique_lock lock(shared_->mutex);
    auto ready = [this] { return shared_->next > cursor_ || shared_->closed; };
    if (timeout <= timeout.zero()) {
      // Only looks at what is there.
    } else if (std::chrono::duration<long double>(timeout) >=
               std::chrono::duration<long double>(Clock::time_point::max() - now)) {
      shared_->sent.wait(lock, ready);
    } else {
      shared_->sent.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(timeout),
                               ready);
    }
    return take(lock);
  }

 private:
  template <class>
  friend class BroadcastChannel;
  BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> shared, std::uint64_t cursor)
      : shared_(std::move(shared)), cursor_(cursor) {}

  BroadcastRecv<T> take(std::unique_lock<std::mutex>&) {
    BroadcastRecv<T> out;
    const std::uint64_t capacity = shared_->ring.size();
    const std::uint64_t oldest = shared_->next > capacity ? shared_->next - capacity : 0;
    if (cursor_ < oldest) {
      out.status = RecvStatus::Lagged;
      out.skipped = oldest - cursor_;
      cursor_ = oldest;
    } else if (cursor_ < shared_->next) {
      out.status = RecvStatus::Event;
      out.event = shared_->ring[cursor_ % capacity];
      ++cursor_;
    } else {
      out.status = shared_->closed ? RecvStatus::Closed : RecvStatus::TimedOut;
    }
    return out;
  }

  // The last receiver of a closed channel frees the block with its reference, so that
  // reference goes only after the block's lock has been let go.
  void unsubscribe() {
    if (!shared_) return;
    const std::shared_ptr<broadcast_detail::Shared<T>> shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->subscribers;
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
  std::uint64_t cursor_ = 0;
};

// The sending side, which owns the channel: destroying it closes the channel for its
// receivers. Safe to use from any number of threads.
template <class T>
class BroadcastChannel {
 public:
  // A capacity of 0 is taken as 1.
  explicit BroadcastChannel(std::size_t capacity)
      : shared_(std::make_shared<broadcast_detail::Shared<T>>(capacity)) {}
  ~BroadcastChannel() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->sent.notify_all();
  }
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  // Hands event to every current subscriber and returns how many there were; with none the
  // event is dropped (0). Never waits for a subscriber.
  std::size_t send(T event) {
    std::size_t subscribers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      subscribers = shared_->subscribers;
      if (subscribers == 0) return 0;
      shared_->ring[shared_->next % shared_->ring.size()] = std::move(event);
      ++shared_->next;
    }
    shared_->sent.notify_all();
    return subscribers;
  }

  // A receiver of every event sent after this call, in send order; it unsubscribes when
  // destroyed.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->subscribers;
    return BroadcastReceiver<T>(shared_, shared_->next);
  }

 private:
  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
};

}  // namespace tandrel
