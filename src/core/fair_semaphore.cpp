/*
 * Admits callers strictly in ticket order under one mutex: each waits until its ticket is the next
 * one to admit and a place is free, and a Turn's destructor hands the place back and wakes every
 * waiter.
 */
#include "core/fair_semaphore.h"

#include <algorithm>

namespace tandrel {

FairSemaphore::FairSemaphore(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

FairSemaphore::Turn::~Turn() {
  if (owner_ != nullptr) owner_->release();
}

FairSemaphore::Turn FairSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Only the oldest unadmitted ticket can pass, so if ticket 3 wakes first it keeps waiting behind
  // ticket 2.
  changed_.wait(lock, [&] { return ticket == admitted_ && holding_ < capacity_; });
  ++admitted_;
  ++holding_;
  // The next ticket may be admitted too when a place is still free.
  changed_.notify_all();
  return Turn(this);
}

void FairSemaphore::release() {
  {
    const std::lock_guard lock(mutex_);
    --holding_;
  }
  changed_.notify_all();
}

std::size_t FairSemaphore::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - admitted_);
}

std::size_t FairSemaphore::holding() const {
  const std::lock_guard lock(mutex_);
  return holding_;
}

}  // namespace tandrel
