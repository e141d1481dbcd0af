/*
 * Runs the dials of PeerDials inside the caller's wait: fill begins dials in list order,
 * add_wait_items records which dials it polled, after_wait steps those from the wait's outcome and
 * then their deadlines, and take_ended hands over finished dials. add_wait_items and after_wait
 * must pair with no fill or take_ended between, since polled_ holds positions in dials_.
 */
#include "bt/peer_dials.h"

#include <utility>

namespace tandrel {

void PeerDials::fill(std::span<const Ipv4Endpoint> listed, std::size_t places,
                     std::size_t in_flight, Clock::time_point now) {
  while (can_dial(listed, places, in_flight)) {
    // next_ is both the entry and the list index. With places 20 and in_flight 5, dials grow until
    // 25 are open.
    dials_.push_back(Dial{next_, PeerDial(listed[next_], info_hash_, own_id_, limits_, now)});
    ++next_;
  }
}

void PeerDials::add_wait_items(std::vector<WaitItem>& items, Clock::time_point& earliest) {
  polled_.clear();
  for (std::size_t i = 0; i < dials_.size(); ++i) {
    if (dials_[i].dial.ended()) continue;
    items.push_back(dials_[i].dial.wait_item());
    // Ended dials are skipped, so k in ready[first + k] maps back through polled_, not through
    // dials_ directly.
    polled_.push_back(i);
    if (dials_[i].dial.deadline() < earliest) earliest = dials_[i].dial.deadline();
  }
}

void PeerDials::after_wait(WaitOutcome waited, int wait_error, const std::vector<bool>& ready,
                           std::size_t first, Clock::time_point now) {
  for (std::size_t k = 0; k < polled_.size(); ++k) {
    PeerDial& dial = dials_[polled_[k]].dial;
    if (waited == WaitOutcome::Failed) {
      dial.on_wait_failed(wait_error);
    } else if (waited == WaitOutcome::Ready && ready[first + k]) {
      dial.on_ready(now);
    }
  }
  // A descriptor that was ready is stepped before its deadline is looked at, so a peer that
  // answered in time is never failed because the caller was busy elsewhere.
  for (const std::size_t i : polled_) {
    PeerDial& dial = dials_[i].dial;
    if (!dial.ended() && now >= dial.deadline()) dial.on_deadline();
  }
  polled_.clear();
}

void PeerDials::take_ended(std::vector<Ended>& out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < dials_.size(); ++i) {
    if (dials_[i].dial.ended()) {
      out.push_back(Ended{dials_[i].entry, dials_[i].dial.take()});
    } else {
      // Compacts in place, keeping begin order; the moved-from tail is erased below.
      if (kept != i) dials_[kept] = std::move(dials_[i]);
      ++kept;
    }
  }
  dials_.erase(dials_.begin() + static_cast<std::ptrdiff_t>(kept), dials_.end());
}

}  // namespace tandrel
