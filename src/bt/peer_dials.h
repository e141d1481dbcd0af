// bt/peer_dials.h: connects and handshakes with many peers side by side, inside the caller's
// own wait (no thread of its own), each under its own limits. In a public swarm most listed
// peers never answer; taken one after another, each of them would cost the whole handshake
// time before the next peer is even tried.
//
// The caller owns the wait: it adds the dials' descriptors to its poll, hands the outcome
// back, and watches its stop flag between waits.
//
// A dial holds no place. The listed peers are dialled in list order, from the start and
// whenever a dial ends, while fewer than DIAL_FLIGHT_FACTOR times the caller's places are in
// flight: a dead host then costs nothing while the bound has room, so a seeder listed behind
// dozens of them is dialled at once, and each slow dial keeps its own limits. The places
// themselves are the caller's (how many usable peers it serves at once). The time is handed
// in, so tests run the limits on a fake clock.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "bt/peer_wire.h"
#include "base/result.h"
#include "platform/net.h"

namespace tandrel {

// Connections in flight, the caller's own included, stay within this many times the places.
inline constexpr std::size_t DIAL_FLIGHT_FACTOR = 3;

class PeerDials {
 public:
  using Clock = std::chrono::steady_clock;

  struct Ended {
    std::size_t entry;                  // its place in the list given to fill
    Result<PeerConnection> connection;  // handshake done, or the dial's failure
  };

  PeerDials(const InfoHash& info_hash, const PeerId& own_id, const PeerTimeLimits& limits)
      : info_hash_(info_hash), own_id_(own_id), limits_(limits) {}

  // Dials that have not ended yet, or whose end take_ended has not handed over.
  std::size_t open() const { return dials_.size(); }

  // Begins at now the dials of the listed peers not begun yet, in list order, each under its
  // place in listed as its entry, while fewer than DIAL_FLIGHT_FACTOR times places are in
  // flight: the caller's in_flight (its connections past their handshake) and every open dial.
  void fill(std::span<const Ipv4Endpoint> listed, std::size_t places, std::size_t in_flight,
            Clock::time_point now);
  // True when fill would begin a dial with the caller's in_flight.
  bool can_dial(std::span<const Ipv4Endpoint> listed, std::size_t places,
                std::size_t in_flight) const {
    return untried(listed) > 0 && dials_.size() + in_flight < places * DIAL_FLIGHT_FACTOR;
  }
  // Listed peers that fill has not begun yet.
  std::size_t untried(std::span<const Ipv4Endpoint> listed) const {
    return listed.size() - std::min(listed.size(), next_);
  }

  // Appends what the dials still running wait on to items, and lowers earliest to the first
  // of their deadlines. Nothing may begin between this and after_wait.
  void add_wait_items(std::vector<WaitItem>& items, Clock::time_point& earliest);
  // The wait over items ended with waited at now; the dials' descriptors start at first in
  // ready. Steps the ready ones, then fails those past their deadline.
  void after_wait(WaitOutcome waited, int wait_error, const std::vector<bool>& ready,
                  std::size_t first, Clock::time_point now);
  // Moves the dials that have ended to out, in the order they were begun.
  void take_ended(std::vector<Ended>& out);

 private:
  struct Dial {
    std::size_t entry;
    PeerDial dial;
  };
  InfoHash info_hash_;
  PeerId own_id_;
  PeerTimeLimits limits_;
  std::vector<Dial> dials_;
  std::vector<std::size_t> polled_;  // dials_ positions, in the order add_wait_items gave them
  std::size_t next_ = 0;             // the next listed peer for fill
};

}  // namespace tandrel
