// The piece phase of download_from_peers: up to BT_MAX_PIECE_PEERS connections, rarest
// piece first, one piece at a time from one peer with up to five block requests in flight.
#include <cstring>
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
  bool failed = false;  // its connection broke: it leaves the list at once
};

bool stop_set(const PeerEngineArgs& args) { return args.stop && args.stop->load(); }

// Sleeps in slices that see the stop flag; false when it was set.
bool pause_for(std::chrono::milliseconds total, const PeerEngineArgs& args) {
  const auto end = SteadyClock::now() + total;
  while (SteadyClock::now() < end) {
    if (stop_set(args)) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    std::this_thread::sleep_for(std::min(left, NET_WAIT_SLICE));
  }
  return !stop_set(args);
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

bool read_slot_state(PeerSlot& slot, std::chrono::milliseconds timeout, const StopCheck& stop,
                     bool& ended) {
  return apply_slot_read(slot, read_peer_message(slot.connection, timeout, stop), ended);
}

// Ends one slot's warm-up: the slot hears Interested, unless its connection broke.
void end_warmup(PeerSlot& slot) {
  if (!slot.failed && !slot.connection.am_interested && !send_interested(slot.connection).ok()) {
    slot.failed = true;
  }
}

// One of the entries the piece phase connects to, while its connect and warm-up run.
struct ListEntry {
  std::optional<PeerSlot> slot;  // once its handshake is done
  bool warming = false;
  int messages = 0;
  SteadyClock::time_point deadline{};  // of the warm-up's next message, on the warm-up clock
};

// Takes what a warming entry's connection holds into its warm-up, at now on the warm-up
// clock: up to PEER_WARMUP_MESSAGES messages, each within per_message of the one before; a
// time-out or a failure ends it early. True once the warm-up has ended.
bool warm_up_step(ListEntry& e, SteadyClock::time_point now,
                  std::chrono::milliseconds per_message) {
  while (std::optional<PeerRead> held = take_held_peer_message(e.slot->connection)) {
    bool ended = false;
    apply_slot_read(*e.slot, std::move(*held), ended);
    e.deadline = now + per_message;
    if (ended || ++e.messages == PEER_WARMUP_MESSAGES) return true;
  }
  if (now < e.deadline) return false;
  bool ended = false;
  apply_slot_read(*e.slot, peer_read_timed_out(e.slot->connection), ended);
  return true;
}

// The slots of this phase: the first BT_MAX_PIECE_PEERS entries of the list connected side by
// side, and each slot warmed up (warm_up_step) as soon as its own handshake has ended. A slot
// hears Interested once its own warm-up has ended. Taken one after another, a peer that never
// answers would cost the whole handshake time, and a seeder (which stays silent until it hears
// Interested) a whole warm-up time-out, before the next peer is even tried. Returns once every
// connect and every warm-up has ended, with the slots in list order; nullopt on a stop.
std::optional<std::vector<PeerSlot>> connect_and_warm_up(const PeerEngineArgs& args,
                                                         const PeerId& own_id) {
  const auto& clock = args.times.warmup_clock;
  const auto per_message = args.times.warmup_message;
  std::vector<ListEntry> entries(std::min(args.peers.size(), BT_MAX_PIECE_PEERS));
  PeerDials dials(args.info_hash, own_id, args.times.connect);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    dials.begin(i, args.peers[i], SteadyClock::now());
  }
  std::size_t warming = 0;
  const auto finish = [&](ListEntry& e) {
    e.warming = false;
    --warming;
    end_warmup(*e.slot);
  };
  std::vector<PeerDials::Ended> ended;
  std::vector<WaitItem> items;
  std::vector<std::size_t> polled;  // entries whose warm-up is waited on, after the dials
  std::vector<bool> ready;
  for (;;) {
    if (stop_set(args)) return std::nullopt;
    // The warm-up clock is read at most once a turn, and only while a slot warms up.
    std::optional<SteadyClock::time_point> warm_now;
    const auto now = [&] {
      if (!warm_now) warm_now = clock();
      return *warm_now;
    };
    ended.clear();
    dials.take_ended(ended);
    for (PeerDials::Ended& d : ended) {
      if (!d.connection.ok()) continue;
      ListEntry& e = entries[d.entry];
      e.slot = PeerSlot{std::nullopt, true, std::move(*d.connection), false};
      e.warming = true;
      e.deadline = now() + per_message;
      ++warming;
    }
    auto earliest = SteadyClock::time_point::max();
    for (ListEntry& e : entries) {
      if (!e.warming) continue;
      if (warm_up_step(e, now(), per_message)) {
        finish(e);
      } else {
        earliest = std::min(earliest, e.deadline);
      }
    }
    if (dials.open() == 0 && warming == 0) break;

    items.clear();
    polled.clear();
    auto dial_deadline = SteadyClock::time_point::max();
    dials.add_wait_items(items, dial_deadline);
    const std::size_t first_warming = items.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].warming) continue;
      items.push_back(WaitItem{entries[i].slot->connection.stream.fd(), false});
      polled.push_back(i);
    }
    auto left = NET_WAIT_SLICE;
    if (dial_deadline != SteadyClock::time_point::max()) {
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                dial_deadline - SteadyClock::now()));
    }
    if (warming > 0) {
      left =
          std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now()));
    }
    int error = 0;
    const WaitOutcome waited = wait_any_ready(items, left, ready, &error);
    dials.after_wait(waited, error, ready, 0, SteadyClock::now());
    if (waited == WaitOutcome::Failed) {
      // The wait itself broke: no slot can be read any longer.
      for (const std::size_t i : polled) {
        entries[i].slot->failed = true;
        finish(entries[i]);
      }
      continue;
    }
    if (waited != WaitOutcome::Ready) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!ready[first_warming + k]) continue;
      ListEntry& e = entries[polled[k]];
      if (std::optional<PeerRead> failure = take_in_peer_bytes(e.slot->connection)) {
        bool ended_early = false;
        apply_slot_read(*e.slot, std::move(*failure), ended_early);
        finish(e);
      }
    }
  }
  std::vector<PeerSlot> slots;
  for (ListEntry& e : entries) {
    if (e.slot) slots.push_back(std::move(*e.slot));
  }
  return slots;
}

void remove_slot(std::vector<PeerSlot>& slots, std::size_t i) {
  slots[i].connection.stream.close();
  if (i + 1 != slots.size()) slots[i] = std::move(slots.back());
  slots.pop_back();
}

void remove_failed_slots(std::vector<PeerSlot>& slots) {
  for (std::size_t i = slots.size(); i-- > 0;) {
    if (slots[i].failed) remove_slot(slots, i);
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
// False on a stop.
bool wait_for_usable_slot(std::vector<PeerSlot>& slots, const PeerEngineArgs& args,
                          const StopCheck& stop) {
  bool any_choked = false;
  for (PeerSlot& s : slots) {
    if (!s.choked) continue;
    any_choked = true;
    s.connection.am_interested = true;
    if (!send_peer_message(s.connection, peer_message(PeerMessageKind::Interested)).ok()) {
      s.failed = true;
    }
  }
  remove_failed_slots(slots);
  if (any_choked && !pause_for(args.times.choked_pause, args)) return false;
  for (PeerSlot& s : slots) {
    bool ended = false;
    if (!read_slot_state(s, args.times.choked_read, stop, ended)) return false;
  }
  remove_failed_slots(slots);
  return pause_for(args.times.idle_pause, args);
}

}  // namespace

Result<std::uint64_t> download_pieces(const PeerEngineArgs& args, const TorrentInfo& info,
                                      const PeerId& own_id) {
  const StopCheck stop = stop_check_of(args.stop);
  Result<File> output = File::open_for_write(args.output_path, true);
  if (!output.ok()) return CoreError::other("create output file: " + output.error().message());
  Status sized = output->set_length(info.total_length);
  if (!sized.ok()) return CoreError::other("set file length: " + sized.error().message());

  std::optional<std::vector<PeerSlot>> connected = connect_and_warm_up(args, own_id);
  // A stop during the last connect is a stop, not a swarm without peers.
  if (!connected || stop_set(args)) return CoreError::stopped();
  std::vector<PeerSlot> slots = std::move(*connected);
  if (slots.empty()) return CoreError::other("could not connect to any peers");
  remove_failed_slots(slots);

  const std::size_t piece_count = info.piece_hashes.size();
  std::vector<bool> done(piece_count, false);
  std::size_t done_count = 0;
  std::uint64_t downloaded = 0;
  SourceWatch watch;
  while (done_count < piece_count) {
    if (stop_set(args)) return CoreError::stopped();
    if (slots.empty()) return CoreError::other("all peers disconnected");
    std::vector<PickerPeer> view;
    view.reserve(slots.size());
    for (const PeerSlot& s : slots) view.push_back({s.bitfield ? &*s.bitfield : nullptr, s.choked});
    const std::optional<PiecePick> pick = pick_rarest_piece(done, view);
    if (!pick) {
      if (watch.given_up(args.times.clock(), announces_needed_piece(done, view))) {
        return CoreError::other("no connected peer has the remaining pieces");
      }
      if (!wait_for_usable_slot(slots, args, stop)) return CoreError::stopped();
      continue;
    }
    watch.reset();
    Result<std::string> piece = download_piece(slots[pick->peer], info, pick->piece, args, stop);
    if (!piece.ok()) {
      if (piece.error().is_stopped()) return piece.error();
      remove_slot(slots, pick->peer);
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
  Result<TorrentInfo> info = fetch_metadata(args, own_id);
  if (!info.ok()) return info.error();
  return download_pieces(args, *info, own_id);
}

}  // namespace tandrel
