// bt/source_watch.h: the clock of the wait for a usable peer in the piece download. While
// some connected peer announces a piece still needed, even a choked one, the wait goes on (it
// may unchoke later); once none has for NO_SOURCE_TIMEOUT, the wait can never end and gives
// up, so the task does not hold its slot for ever. Handed the current time, so tests need no
// sleeping.
#pragma once
#include <chrono>

namespace tandrel {

inline constexpr std::chrono::seconds NO_SOURCE_TIMEOUT{120};

class SourceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SourceWatch(std::chrono::milliseconds bound = NO_SOURCE_TIMEOUT) : bound_(bound) {}

  // One look during a wait, at now; announced: some connected peer announces a needed piece.
  // True once the bound has passed since the last look that saw one, or since the wait's first
  // look when none did.
  bool given_up(Clock::time_point now, bool announced) {
    if (announced || !waiting_) {
      since_ = now;
      waiting_ = true;
    }
    return !announced && now - since_ >= bound_;
  }
  // A piece could be fetched: the next wait starts afresh.
  void reset() { waiting_ = false; }

 private:
  std::chrono::milliseconds bound_;
  // A plain pair rather than an optional: g++ 12 warns falsely on an optional time point here.
  bool waiting_ = false;
  Clock::time_point since_{};
};

}  // namespace tandrel
