// bt/wait_budget.h: the clock of a wait for one awaited peer message among others. Each read
// may last the per-message time, started afresh by every message as the protocol expects;
// the whole wait is also bounded, so a peer that keeps sending other messages (keep-alives,
// Have) cannot hold it open for ever. Handed the current time, so tests need no sleeping.
#pragma once
#include <algorithm>
#include <chrono>

namespace tandrel {

// Multiple of the per-message time that bounds a whole wait.
inline constexpr int WAIT_OVERALL_FACTOR = 2;

class WaitBudget {
 public:
  using Clock = std::chrono::steady_clock;

  WaitBudget(Clock::time_point start, std::chrono::milliseconds per_message)
      : per_message_(per_message), end_(start + per_message * WAIT_OVERALL_FACTOR) {}

  // The deadline of a read begun at now.
  Clock::time_point read_deadline(Clock::time_point now) const {
    return std::min(now + per_message_, end_);
  }
  // True once the whole wait has run out.
  bool exhausted(Clock::time_point now) const { return now >= end_; }
  // The awaited message came: the next wait starts at now with a full bound.
  void restart(Clock::time_point now) { end_ = now + per_message_ * WAIT_OVERALL_FACTOR; }

 private:
  std::chrono::milliseconds per_message_;
  Clock::time_point end_;
};

}  // namespace tandrel
