// core/fair_semaphore.h: a counting semaphore that admits its waiters in the order they
// came (a ticket queue). At most `capacity` holders at once; every later caller waits
// behind those that came before it, so none is overtaken for ever. It never fails and has
// no time-out: a holder must give its turn back (the Turn does so when it ends).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tandrel {

class FairSemaphore {
 public:
  // A capacity of 0 is taken as 1.
  explicit FairSemaphore(std::size_t capacity);
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // One admission; gives it back when it ends.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class FairSemaphore;
    explicit Turn(FairSemaphore* owner) : owner_(owner) {}
    FairSemaphore* owner_;
  };

  // Blocks until every caller that came earlier was admitted and fewer than capacity hold a
  // turn, then returns this caller's turn.
  [[nodiscard]] Turn acquire();

  std::size_t capacity() const { return capacity_; }
  // Callers blocked in acquire() now, and turns held now.
  std::size_t waiting() const;
  std::size_t holding() const;

 private:
  void release();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;  // handed to the next caller of acquire()
  std::uint64_t admitted_ = 0;     // tickets below this were admitted
  std::size_t holding_ = 0;
};

}  // namespace tandrel
