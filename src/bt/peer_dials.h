// bt/peer_dials.h: connects and handshakes with many peers side by side, inside the caller's
// own wait (no thread of its own), each under its own limits. In a public swarm most listed
// peers never answer; taken one after another, each of them would cost the whole handshake
// time before the next peer is even tried.
//
// The caller owns the wait: it adds the dials' descriptors to its poll, hands the outcome
// back, and watches its stop flag between waits.
//
// A dial holds a place only for PEER_DIAL_PATIENCE: a host that has not answered by then is
// most likely dead or overloaded, so the next listed peer is dialled beside it, while the
// slow one keeps its own limits. The patience is measured on a clock the caller hands in
// (tests freeze or speed it); at most DIAL_FLIGHT_FACTOR times the places are ever in flight.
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

inline constexpr std::chrono::seconds PEER_DIAL_PATIENCE{3};
// Connections in flight, the caller's own included, stay within this many times the places.
inline constexpr std::size_t DIAL_FLIGHT_FACTOR = 3;

// True while a peer not yet usable, begun at begun on the patience clock, still holds its
// place at now.
inline bool holds_place(std::chrono::steady_clock::time_point begun,
                        std::chrono::steady_clock::time_point now) {
  return now - begun < PEER_DIAL_PATIENCE;
}

class PeerDials {
 public:
  using Clock = std::chrono::steady_clock;

  struct Ended {
    std::size_t entry;                  // as given to begin
    Result<PeerConnection> connection;  // handshake done, or the dial's failure
    Clock::time_point begun;            // on the patience clock
  };

  PeerDials(const InfoHash& info_hash, const PeerId& own_id, const PeerTimeLimits& limits)
      : info_hash_(info_hash), own_id_(own_id), limits_(limits) {}

  // Begins the dial of entry (the caller's name for the peer, e.g. its place in the list) at
  // now, and at patience_now on the patience clock.
  void begin(std::size_t entry, const Ipv4Endpoint& peer, Clock::time_point now,
             Clock::time_point patience_now);
  // Dials that have not ended yet, or whose end take_ended has not handed over.
  std::size_t open() const { return dials_.size(); }

  // Begins the dials of the listed peers not begun yet, in list order, each under its place in
  // listed as its entry, while fewer than places are taken (by the caller's taken and by the
  // open dials still within their patience at patience_now) and fewer than
  // DIAL_FLIGHT_FACTOR times places are in flight (the caller's in_flight and every open
  // dial). A place that frees or is lent therefore goes to the next listed peer.
  void fill(std::span<const Ipv4Endpoint> listed, std::size_t places, std::size_t taken,
            std::size_t in_flight, Clock::time_point now, Clock::time_point patience_now);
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
    Clock::time_point begun;  // on the patience clock
  };
  InfoHash info_hash_;
  PeerId own_id_;
  PeerTimeLimits limits_;
  std::vector<Dial> dials_;
  std::vector<std::size_t> polled_;  // dials_ positions, in the order add_wait_items gave them
  std::size_t next_ = 0;             // the next listed peer for fill
};

}  // namespace tandrel
