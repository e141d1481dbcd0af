// The piece phase of download_from_peers: up to BT_MAX_PIECE_PEERS connections, rarest
// piece first, one piece at a time from one peer with up to five block requests in flight.
#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <thread>

#include "bt/peer_dials.h"
#include "bt/peer_engine.h"
#include "bt/piece_picker.h"
#include "bt/sha1.h"
#include "bt/source_watch.h"
#include "bt/wait_budget.h"
#include "platform/file.h"

namespace tandrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct PeerSlot {
  std::optional<std::string> bitfield;
  bool choked = true;
  PeerConnection connection;
  bool failed = false;    // its connection broke: it leaves the list at once
  std::size_t entry = 0;  // its place in the peer list
};

bool stop_set(const PeerEngineArgs& args) { return args.stop && args.stop->load(); }

std::chrono::milliseconds until(SteadyClock::time_point deadline, SteadyClock::time_point now) {
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// One read outside a piece: Unchoke and Bitfield update the slot; ended tells a time-out or
// a failure. False on a stop.
bool apply_slot_read(PeerSlot& slot, PeerRead read, bool& ended) {
  ended = false;
  switch (read.end) {
    case PeerRead::End::Stopped:
      return false;
    case PeerRead::End::Failed:
      slot.failed = true;
      ended = true;
      return true;
    case PeerRead::End::TimedOut:
      ended = true;
      return true;
    case PeerRead::End::Nothing:
      return true;
    case PeerRead::End::Message:
      break;
  }
  if (read.message.kind == PeerMessageKind::Unchoke) slot.choked = false;
  if (read.message.kind == PeerMessageKind::Bitfield) slot.bitfield = std::move(read.message.bytes);
  return true;
}

// Ends one slot's warm-up: the slot hears Interested, unless its connection broke.
void end_warmup(PeerSlot& slot) {
  if (!slot.failed && !slot.connection.am_interested && !send_interested(slot.connection).ok()) {
    slot.failed = true;
  }
}

// A slot whose warm-up is under way.
struct Warming {
  PeerSlot slot;
  int messages = 0;
  SteadyClock::time_point deadline{};  // of the warm-up's next message, on the warm-up clock
};

// Takes what a warming slot's connection holds into its warm-up, at now on the warm-up clock:
// up to PEER_WARMUP_MESSAGES messages, each within per_message of the one before; a time-out
// or a failure ends it early. True once the warm-up has ended.
bool warm_up_step(Warming& w, SteadyClock::time_point now, std::chrono::milliseconds per_message) {
  while (std::optional<PeerRead> held = take_held_peer_message(w.slot.connection)) {
    bool ended = false;
    apply_slot_read(w.slot, std::move(*held), ended);
    w.deadline = now + per_message;
    if (ended || ++w.messages == PEER_WARMUP_MESSAGES) return true;
  }
  if (now < w.deadline) return false;
  bool ended = false;
  apply_slot_read(w.slot, peer_read_timed_out(w.slot.connection), ended);
  return true;
}

// The connections of this phase. Listed peers are dialled side by side in the order of
// piece_dial_order while fewer than DIAL_FLIGHT_FACTOR times BT_MAX_PIECE_PEERS connections are
// in flight, the next one whenever a dial ends or a slot is removed, so dead peers listed first
// never keep the download from a seeder listed after them. At most BT_MAX_PIECE_PEERS
// handshaken peers hold places; one whose handshake ends while every place is taken waits for
// one, or takes that of a slot that has announced no piece still needed. Each slot warms up as
// soon as it has a place and hears Interested when its warm-up ends; it then waits to join the
// slot list. The dials and warm-ups move only inside step, which the piece loop calls between
// pieces and in its waits for a usable slot, so the first piece never waits for a dead peer.
class PieceSwarm {
  using WarmClock = std::function<SteadyClock::time_point()>;

 public:
  PieceSwarm(const PeerEngineArgs& args, const PeerId& own_id, const MetadataPeers* seen)
      : args_(args), dials_(args.info_hash, own_id, args.times.connect) {
    for (const std::size_t entry : piece_dial_order(args.peers.size(), seen)) {
      order_.push_back(args.peers[entry]);
    }
  }

  std::vector<PeerSlot>& slots() { return slots_; }
  // Listed peers not yet tried, or connects, handshakes and warm-ups under way.
  bool pending() const {
    return dials_.open() > 0 || !warming_.empty() || !joining_.empty() || !waiting_.empty() ||
           dials_.can_dial(order_, BT_MAX_PIECE_PEERS, in_flight());
  }
  // Some listed peer has completed its handshake.
  bool ever_connected() const { return ever_connected_; }

  // Moves the slots whose warm-up has ended into the slot list, each before the first slot
  // dialled after it.
  void join() {
    for (PeerSlot& s : joining_) {
      const auto at = std::find_if(slots_.begin(), slots_.end(),
                                   [&](const PeerSlot& o) { return o.entry > s.entry; });
      slots_.insert(at, std::move(s));
    }
    joining_.clear();
  }

  // Removing a slot keeps the others in their order; its place goes to the next peer.
  void remove(std::size_t i) {
    slots_[i].connection.stream.close();
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  void remove_failed() {
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i].failed) remove(i);
    }
  }

  // With every place held, a handshaken peer waiting for one takes the place of a slot that
  // has announced no piece still needed, the last such slot in list order first: peers that
  // handshake and then say nothing would otherwise keep a seeder out for ever. A slot that
  // announces a needed piece keeps its place.
  void yield_places(const std::vector<bool>& done) {
    const std::size_t free = BT_MAX_PIECE_PEERS - std::min(BT_MAX_PIECE_PEERS, held());
    std::size_t wanted = waiting_.size() > free ? waiting_.size() - free : 0;
    for (std::size_t i = slots_.size(); wanted > 0 && i-- > 0;) {
      const PeerSlot& s = slots_[i];
      const PickerPeer peer{s.bitfield ? &*s.bitfield : nullptr, s.choked};
      if (announces_needed_piece(done, {peer})) continue;
      remove(i);
      --wanted;
    }
  }

  // One turn of the dials and warm-ups: takes what came in since the turn before into them,
  // then waits at most wait (0: only what is ready now) for any of them, or for extra when it
  // is a descriptor. Returns true when extra was readable. The slot list itself is left alone
  // until join.
  bool step(std::chrono::milliseconds wait, int extra = -1) {
    extra_fds_.clear();
    if (extra >= 0) extra_fds_.push_back(extra);
    step(wait, extra_fds_, extra_ready_);
    return extra >= 0 && extra_ready_[0];
  }
  // The same, waiting also for any of extras; extras_ready tells which were readable.
  void step(std::chrono::milliseconds wait, std::span<const int> extras,
            std::vector<bool>& extras_ready) {
    extras_ready.assign(extras.size(), false);
    // The warm-up clock is read at most once a turn, and only while a slot warms up.
    std::optional<SteadyClock::time_point> warm_now;
    const WarmClock now = [&] {
      if (!warm_now) warm_now = args_.times.warmup_clock();
      return *warm_now;
    };
    refill(now);
    // What came in is taken before a deadline is looked at, so a peer that answered in time
    // is never timed out because the caller was busy with a piece.
    const std::size_t joined_before = joining_.size();
    for (std::size_t k = warming_.size(); k-- > 0;) {
      Warming& w = warming_[k];
      if (!w.slot.failed && !warm_up_step(w, now(), args_.times.warmup_message)) continue;
      end_warmup(w.slot);
      if (w.slot.failed) {
        w.slot.connection.stream.close();
      } else {
        joining_.push_back(std::move(w.slot));
      }
      warming_.erase(warming_.begin() + static_cast<std::ptrdiff_t>(k));
    }
    refill(now);
    // A slot that has just warmed up is wanted by the piece loop at once.
    if (joining_.size() > joined_before) return;

    items_.clear();
    auto dial_deadline = SteadyClock::time_point::max();
    dials_.add_wait_items(items_, dial_deadline);
    const std::size_t first_warming = items_.size();
    auto left = std::min(wait, NET_WAIT_SLICE);
    for (const Warming& w : warming_) {
      items_.push_back(WaitItem{w.slot.connection.stream.fd(), false});
      left = std::min(left, until(w.deadline, now()));
    }
    const std::size_t first_extra = items_.size();
    for (const int fd : extras) items_.push_back(WaitItem{fd, false});
    if (dial_deadline != SteadyClock::time_point::max()) {
      left = std::min(left, until(dial_deadline, SteadyClock::now()));
    }
    int error = 0;
    const WaitOutcome waited = wait.count() == 0 ? poll_any_ready(items_, ready_, &error)
                                                 : wait_any_ready(items_, left, ready_, &error);
    dials_.after_wait(waited, error, ready_, 0, SteadyClock::now());
    for (std::size_t k = 0; k < warming_.size(); ++k) {
      Warming& w = warming_[k];
      if (waited == WaitOutcome::Failed) {
        w.slot.failed = true;  // the wait itself broke: the slot can no longer be read
      } else if (waited == WaitOutcome::Ready && ready_[first_warming + k]) {
        if (std::optional<PeerRead> failure = take_in_peer_bytes(w.slot.connection)) {
          bool ended = false;
          apply_slot_read(w.slot, std::move(*failure), ended);
        }
      }
    }
    if (waited != WaitOutcome::Ready) return;
    for (std::size_t k = 0; k < extras.size(); ++k) extras_ready[k] = ready_[first_extra + k];
  }

 private:
  // The places that connections past their handshake take.
  std::size_t held() const { return warming_.size() + joining_.size() + slots_.size(); }
  // Connections past their handshake, those waiting for a place included.
  std::size_t in_flight() const { return held() + waiting_.size(); }

  // Starts the warm-up of a handshaken peer, at now on the warm-up clock.
  void start_warmup(PeerSlot slot, const WarmClock& now) {
    Warming w;
    w.slot = std::move(slot);
    w.deadline = now() + args_.times.warmup_message;
    warming_.push_back(std::move(w));
  }

  // Gives the free places to the handshaken peers waiting for one, in dial order, then dials
  // the next peers while the in-flight bound has room, and queues each dial whose handshake
  // has ended for a place; a warm-up starts at now on the warm-up clock. A connect refused at
  // once lets the next peer be dialled at once.
  void refill(const WarmClock& now) {
    for (;;) {
      while (!waiting_.empty() && held() < BT_MAX_PIECE_PEERS) {
        start_warmup(std::move(waiting_.front()), now);
        waiting_.erase(waiting_.begin());
      }
      dials_.fill(order_, BT_MAX_PIECE_PEERS, in_flight(), SteadyClock::now());
      ended_.clear();
      dials_.take_ended(ended_);
      if (ended_.empty()) return;
      for (PeerDials::Ended& d : ended_) {
        if (!d.connection.ok()) continue;
        ever_connected_ = true;
        PeerSlot slot;
        slot.connection = std::move(*d.connection);
        slot.entry = d.entry;
        const auto at = std::find_if(waiting_.begin(), waiting_.end(),
                                     [&](const PeerSlot& o) { return o.entry > slot.entry; });
        waiting_.insert(at, std::move(slot));
      }
    }
  }

  const PeerEngineArgs& args_;
  std::vector<Ipv4Endpoint> order_;  // the listed peers in dial order; entries index it
  PeerDials dials_;
  bool ever_connected_ = false;
  std::vector<PeerSlot> waiting_;  // handshaken, waiting for a place, in dial order
  std::vector<Warming> warming_;
  std::vector<PeerSlot> joining_;  // warmed up, not yet in the slot list
  std::vector<PeerSlot> slots_;
  std::vector<PeerDials::Ended> ended_;
  std::vector<WaitItem> items_;
  std::vector<bool> ready_;
  std::vector<int> extra_fds_;
  std::vector<bool> extra_ready_;
};

// Sleeps in slices that see the stop flag, stepping the swarm's dials and warm-ups meanwhile;
// false when the stop flag was set.
bool pause_for(std::chrono::milliseconds total, const PeerEngineArgs& args, PieceSwarm& swarm) {
  const auto end = SteadyClock::now() + total;
  for (auto now = SteadyClock::now(); now < end; now = SteadyClock::now()) {
    if (stop_set(args)) return false;
    if (swarm.pending()) {
      swarm.step(until(end, now));
    } else {
      std::this_thread::sleep_for(std::min(until(end, now), NET_WAIT_SLICE));
    }
  }
  return !stop_set(args);
}

// One message of each slot within timeout, read side by side (so silent slots cost one timeout
// in all, not one each), stepping the swarm's dials and warm-ups while they wait: an Unchoke
// or a Bitfield updates the slot, a failure marks it failed, anything else and a time-out are
// dropped. False on a stop.
bool read_each_slot_once(std::vector<PeerSlot>& slots, std::chrono::milliseconds timeout,
                         const PeerEngineArgs& args, PieceSwarm& swarm) {
  const auto deadline = SteadyClock::now() + timeout;
  std::vector<std::size_t> awaited(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) awaited[i] = i;
  std::vector<int> fds;
  std::vector<bool> ready;
  bool ended = false;
  for (;;) {
    for (std::size_t k = awaited.size(); k-- > 0;) {
      PeerSlot& s = slots[awaited[k]];
      if (std::optional<PeerRead> held = take_held_peer_message(s.connection)) {
        apply_slot_read(s, std::move(*held), ended);
        awaited.erase(awaited.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    if (awaited.empty()) return true;
    if (stop_set(args)) return false;
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      for (const std::size_t i : awaited) {
        apply_slot_read(slots[i], peer_read_timed_out(slots[i].connection), ended);
      }
      return true;
    }
    fds.clear();
    for (const std::size_t i : awaited) fds.push_back(slots[i].connection.stream.fd());
    swarm.step(until(deadline, now), fds, ready);
    for (std::size_t k = awaited.size(); k-- > 0;) {
      if (!ready[k]) continue;
      PeerSlot& s = slots[awaited[k]];
      if (std::optional<PeerRead> failure = take_in_peer_bytes(s.connection)) {
        apply_slot_read(s, std::move(*failure), ended);
        awaited.erase(awaited.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
}

// Downloads piece index from slot into a verified buffer.
Result<std::string> download_piece(PeerSlot& slot, const TorrentInfo& info, std::size_t index,
                                   const PeerEngineArgs& args, const StopCheck& stop) {
  const std::uint64_t length = piece_length_of(info, index);
  const std::uint64_t blocks = block_count(length);
  std::string buffer(static_cast<std::size_t>(length), '\0');
  std::uint64_t received = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t next_block = 0;
  WaitBudget budget(SteadyClock::now(), args.times.piece_data);
  for (;;) {
    if (received >= length) {
      const Sha1Digest digest = sha1_digest(buffer);
      if (std::memcmp(digest.data(), info.piece_hashes[index].data(), digest.size()) != 0) {
        return CoreError::other("piece " + std::to_string(index) + " SHA1 mismatch: expected " +
                                digest_list_text(info.piece_hashes[index]) + ", got " +
                                digest_list_text(digest));
      }
      return buffer;
    }
    if (stop_set(args)) return CoreError::stopped();
    while (in_flight < BT_MAX_OUTSTANDING_REQUESTS && next_block < blocks) {
      const std::uint64_t begin = next_block * BT_BLOCK_SIZE;
      Status sent =
          send_peer_message(slot.connection, PeerMessage{.kind = PeerMessageKind::Request,
                                                         .index = static_cast<std::uint32_t>(index),
                                                         .begin = static_cast<std::uint32_t>(begin),
                                                         .length = block_length(length, begin),
                                                         .port = 0,
                                                         .extension_id = 0,
                                                         .bytes = {}});
      if (!sent.ok()) return sent.error();
      ++in_flight;
      ++next_block;
    }
    const auto now = SteadyClock::now();
    if (budget.exhausted(now)) return CoreError::other("timeout waiting for piece data");
    PeerRead read = read_peer_message_until(slot.connection, budget.read_deadline(now), stop);
    switch (read.end) {
      case PeerRead::End::Stopped:
        return CoreError::stopped();
      case PeerRead::End::TimedOut:
        return CoreError::other("timeout waiting for piece data");
      case PeerRead::End::Failed:
        return CoreError::other("read piece: " + read.error);
      case PeerRead::End::Nothing:
        continue;
      case PeerRead::End::Message:
        break;
    }
    const PeerMessage& m = read.message;
    if (m.kind == PeerMessageKind::Choke) return CoreError::other("peer choked");
    if (m.kind != PeerMessageKind::Piece || m.index != index) continue;
    const std::uint64_t end = static_cast<std::uint64_t>(m.begin) + m.bytes.size();
    if (end > buffer.size()) {
      return CoreError::other("piece data exceeds buffer: offset=" + std::to_string(m.begin) +
                              " len=" + std::to_string(m.bytes.size()) +
                              " buffer=" + std::to_string(buffer.size()));
    }
    std::memcpy(buffer.data() + m.begin, m.bytes.data(), m.bytes.size());
    received += m.bytes.size();
    if (in_flight > 0) --in_flight;
    budget.restart(SteadyClock::now());
  }
}

Status write_piece(const PeerEngineArgs& args, std::uint64_t offset, std::string_view data) {
  Result<File> out = File::open_existing_for_write(args.output_path);
  if (!out.ok()) return CoreError::other("open output: " + out.error().message());
  Status written = out->pwrite_all(data, offset);
  if (!written.ok()) return CoreError::other("write output: " + written.error().message());
  return {};
}

// No usable slot: ask the choked slots again, then read one message from every slot, choked
// or not, so that a closed connection leaves at once and a later Bitfield or Unchoke is seen.
// The swarm's dials and warm-ups go on meanwhile. False on a stop.
bool wait_for_usable_slot(PieceSwarm& swarm, const PeerEngineArgs& args) {
  std::vector<PeerSlot>& slots = swarm.slots();
  bool any_choked = false;
  for (PeerSlot& s : slots) {
    if (!s.choked) continue;
    any_choked = true;
    s.connection.am_interested = true;
    if (!send_peer_message(s.connection, peer_message(PeerMessageKind::Interested)).ok()) {
      s.failed = true;
    }
  }
  swarm.remove_failed();
  // With no slot yet, the wait is for the dials and warm-ups alone.
  if ((any_choked || slots.empty()) && !pause_for(args.times.choked_pause, args, swarm)) {
    return false;
  }
  if (!read_each_slot_once(slots, args.times.choked_read, args, swarm)) return false;
  swarm.remove_failed();
  return pause_for(args.times.idle_pause, args, swarm);
}

}  // namespace

std::vector<std::size_t> piece_dial_order(std::size_t listed, const MetadataPeers* seen) {
  std::vector<std::size_t> order;
  order.reserve(listed);
  const auto failed = [&](std::size_t i) {
    return seen && i < seen->failed.size() && seen->failed[i];
  };
  const bool served = seen && seen->served && *seen->served < listed;
  if (served) order.push_back(*seen->served);
  for (std::size_t i = 0; i < listed; ++i) {
    if (!failed(i) && !(served && i == *seen->served)) order.push_back(i);
  }
  for (std::size_t i = 0; i < listed; ++i) {
    if (failed(i) && !(served && i == *seen->served)) order.push_back(i);
  }
  return order;
}

Result<std::uint64_t> download_pieces(const PeerEngineArgs& args, const TorrentInfo& info,
                                      const PeerId& own_id, const MetadataPeers* seen) {
  const StopCheck stop = stop_check_of(args.stop);
  Result<File> output = File::open_for_write(args.output_path, true);
  if (!output.ok()) return CoreError::other("create output file: " + output.error().message());
  Status sized = output->set_length(info.total_length);
  if (!sized.ok()) return CoreError::other("set file length: " + sized.error().message());

  // The pieces begin as soon as one slot has warmed up; the other connects go on beside them.
  PieceSwarm swarm(args, own_id, seen);
  std::vector<PeerSlot>& slots = swarm.slots();
  while (slots.empty() && swarm.pending()) {
    if (stop_set(args)) return CoreError::stopped();
    swarm.step(NET_WAIT_SLICE);
    swarm.join();
  }
  // A stop during the last connect is a stop, not a swarm without peers.
  if (stop_set(args)) return CoreError::stopped();
  if (!swarm.ever_connected()) return CoreError::other("could not connect to any peers");

  const std::size_t piece_count = info.piece_hashes.size();
  std::vector<bool> done(piece_count, false);
  std::size_t done_count = 0;
  std::uint64_t downloaded = 0;
  SourceWatch watch;
  while (done_count < piece_count) {
    if (stop_set(args)) return CoreError::stopped();
    if (swarm.pending()) swarm.step(std::chrono::milliseconds(0));
    swarm.join();
    swarm.remove_failed();
    swarm.yield_places(done);
    if (slots.empty() && !swarm.pending()) return CoreError::other("all peers disconnected");
    std::vector<PickerPeer> view;
    view.reserve(slots.size());
    for (const PeerSlot& s : slots) view.push_back({s.bitfield ? &*s.bitfield : nullptr, s.choked});
    const std::optional<PiecePick> pick = pick_rarest_piece(done, view);
    if (!pick) {
      // A peer still connecting may hold the pieces: the wait is not hopeless while one is.
      if (watch.given_up(args.times.clock(),
                         announces_needed_piece(done, view) || swarm.pending())) {
        return CoreError::other("no connected peer has the remaining pieces");
      }
      if (!wait_for_usable_slot(swarm, args)) return CoreError::stopped();
      continue;
    }
    watch.reset();
    Result<std::string> piece = download_piece(slots[pick->peer], info, pick->piece, args, stop);
    if (!piece.ok()) {
      if (piece.error().is_stopped()) return piece.error();
      swarm.remove(pick->peer);
      continue;
    }
    Status written = write_piece(args, piece_offset(info, pick->piece), *piece);
    if (!written.ok()) return written.error();
    if (args.limiter) throttle_bandwidth(*args.limiter, piece->size(), args.stop.get());
    done[pick->piece] = true;
    ++done_count;
    downloaded += piece->size();
    if (args.on_progress) args.on_progress(downloaded);
  }
  return info.total_length;
}

Result<std::uint64_t> download_from_peers(const PeerEngineArgs& args) {
  const PeerId own_id = generate_peer_id();
  MetadataPeers seen;
  Result<TorrentInfo> info = fetch_metadata(args, own_id, &seen);
  if (!info.ok()) return info.error();
  return download_pieces(args, *info, own_id, &seen);
}

}  // namespace tandrel
