// The metadata phase of download_from_peers: BEP 10 extension handshake, then BEP 9
// ut_metadata requests, one slot at a time from each peer, every handshaken peer side by side
// (each that completes the handshake and then says nothing would otherwise cost its whole
// limit in turn).
#include <cstring>
#include <deque>

#include "bt/bencode.h"
#include "bt/peer_dials.h"
#include "bt/peer_engine.h"
#include "bt/sha1.h"
#include "bt/wait_budget.h"
#include "platform/os_error.h"

namespace tandrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The metadata exchange with one connected peer, taken one message at a time, so that one
// wait can run many side by side: the extension handshake awaited under ext_handshake per
// message, then each slot under metadata_piece per message, each wait also bounded as a whole.
class MetadataExchange {
 public:
  using End = std::optional<Result<std::string>>;

  explicit MetadataExchange(const PeerEngineArgs& args) : args_(&args) {}

  // Sends the own extension handshake; the wait for the peer's begins at now.
  Status begin(PeerConnection& peer, SteadyClock::time_point now) {
    Status sent = send_peer_message(peer, PeerMessage{.kind = PeerMessageKind::Extended,
                                                      .extension_id = 0,
                                                      .bytes = ext_handshake_payload()});
    if (!sent.ok()) return sent;
    restart(now, args_->times.ext_handshake);
    return {};
  }
  // Its extension handshake came and announced ut_metadata: it may be asked.
  bool usable() const { return stage_ != Stage::AwaitingHandshake; }
  // Being read: awaiting the extension handshake or a slot.
  bool reading() const { return stage_ != Stage::Ready; }
  bool asking() const { return stage_ == Stage::Asking; }
  SteadyClock::time_point deadline() const { return deadline_; }

  // Begins the requests of a usable peer at now: Interested while the peer chokes, then slot 0.
  End start(PeerConnection& peer, SteadyClock::time_point now) {
    if (peer.peer_choking) {
      Status interested = send_interested(peer);
      if (!interested.ok()) return interested.error();
    }
    stage_ = Stage::Asking;
    return request_next(peer, now);
  }

  // One read of the peer at now: nothing while the exchange goes on, otherwise its end, the
  // verified metadata or the failure.
  End on_read(PeerConnection& peer, PeerRead read, SteadyClock::time_point now) {
    const bool handshake = stage_ == Stage::AwaitingHandshake;
    switch (read.end) {
      case PeerRead::End::Stopped:
        return Result<std::string>(CoreError::stopped());
      case PeerRead::End::TimedOut:
        return Result<std::string>(CoreError::other(timeout_text()));
      case PeerRead::End::Failed:
        return Result<std::string>(CoreError::other(
            handshake ? "read handshake response: " + read.error
                      : "read metadata piece " + std::to_string(n_) + ": " + read.error));
      case PeerRead::End::Nothing:
        deadline_ = budget_.read_deadline(now);
        return std::nullopt;
      case PeerRead::End::Message:
        break;
    }
    deadline_ = budget_.read_deadline(now);
    const PeerMessage& m = read.message;
    if (handshake) {
      if (m.kind == PeerMessageKind::Unchoke) peer.peer_choking = false;
      if (m.kind == PeerMessageKind::Extended && m.extension_id == 0) return on_handshake(m.bytes);
      return std::nullopt;
    }
    if (m.kind == PeerMessageKind::Choke) {
      return Result<std::string>(CoreError::other("peer choked during metadata download"));
    }
    if (m.kind != PeerMessageKind::Extended || m.extension_id != UT_METADATA_LOCAL_ID) {
      return std::nullopt;
    }
    Result<UtMetadataHeader> head = parse_ut_metadata_message(m.bytes);
    if (!head.ok()) {
      return Result<std::string>(
          CoreError::other("parse metadata response: " + head.error().message()));
    }
    if (head->msg_type != 1 || head->piece < 0 || static_cast<std::uint64_t>(head->piece) != n_) {
      return std::nullopt;
    }
    // A peer may send more than a slot; what it sends is kept, as long as the whole stays
    // within the announced size's bound.
    const std::size_t data = m.bytes.size() - head->data_offset;
    if (data > static_cast<std::size_t>(METADATA_SIZE_CAP) - metadata_.size()) {
      return Result<std::string>(
          CoreError::other("metadata exceeds " + std::to_string(METADATA_SIZE_CAP) + " bytes"));
    }
    metadata_.append(m.bytes, head->data_offset);
    ++n_;
    return request_next(peer, now);
  }

  std::string timeout_text() const {
    if (stage_ == Stage::AwaitingHandshake) return "timeout waiting for ext handshake response";
    return "timeout waiting for metadata piece " + std::to_string(n_);
  }

 private:
  enum class Stage { AwaitingHandshake, Ready, Asking };

  void restart(SteadyClock::time_point now, std::chrono::milliseconds per_message) {
    budget_ = WaitBudget(now, per_message);
    deadline_ = budget_.read_deadline(now);
  }

  End on_handshake(const std::string& payload) {
    const BencodeDict dict = decode_bencode_dict(payload);
    const BencodeValue* m = bencode_find(dict, "m");
    const BencodeValue* ut =
        (m && m->dict() && !m->dict()->empty()) ? bencode_find(*m->dict(), "ut_metadata") : nullptr;
    if (!ut || !ut->integer()) {
      return Result<std::string>(CoreError::other("peer does not support ut_metadata"));
    }
    peer_ut_id_ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*ut->integer()));
    const BencodeValue* size = bencode_find(dict, "metadata_size");
    if (!size || !size->integer() || *size->integer() < 0 || *size->integer() > METADATA_SIZE_CAP) {
      return Result<std::string>(CoreError::other("peer did not announce metadata_size"));
    }
    const auto metadata_size = static_cast<std::uint64_t>(*size->integer());
    slots_ =
        metadata_size / METADATA_BLOCK_SIZE + (metadata_size % METADATA_BLOCK_SIZE != 0 ? 1 : 0);
    stage_ = Stage::Ready;
    return std::nullopt;
  }

  // Requests slot n_, or checks the metadata once every slot is in.
  End request_next(PeerConnection& peer, SteadyClock::time_point now) {
    if (n_ == slots_) {
      const Sha1Digest digest = sha1_digest(metadata_);
      if (std::memcmp(digest.data(), args_->info_hash.data(), digest.size()) != 0) {
        return Result<std::string>(CoreError::other("metadata SHA-1 does not match the info hash"));
      }
      return Result<std::string>(std::move(metadata_));
    }
    if (args_->stop && args_->stop->load()) return Result<std::string>(CoreError::stopped());
    Status sent = send_peer_message(peer, PeerMessage{.kind = PeerMessageKind::Extended,
                                                      .extension_id = peer_ut_id_,
                                                      .bytes = ut_metadata_request(n_)});
    if (!sent.ok()) return Result<std::string>(sent.error());
    restart(now, args_->times.metadata_piece);
    return std::nullopt;
  }

  const PeerEngineArgs* args_;
  Stage stage_ = Stage::AwaitingHandshake;
  WaitBudget budget_{SteadyClock::time_point{}, std::chrono::milliseconds(0)};
  SteadyClock::time_point deadline_{};
  std::uint8_t peer_ut_id_ = 0;
  std::uint64_t slots_ = 0;
  std::uint64_t n_ = 0;  // the slot awaited
  std::string metadata_;
};

// One handshaken peer of the metadata phase.
struct MetadataAttempt {
  std::size_t entry;
  SteadyClock::time_point begun;  // its dial's start, on the patience clock
  PeerConnection peer;
  MetadataExchange exchange;
};

void close_attempt(PeerConnection& peer) {
  peer.stream.shutdown_write();
  peer.stream.close();
}

}  // namespace

std::string ext_handshake_payload() {
  return "d1:md11:ut_metadatai" + std::to_string(UT_METADATA_LOCAL_ID) + "eee";
}

std::string ut_metadata_request(std::size_t n) {
  return "d8:msg_typei0e5:piecei" + std::to_string(n) + "ee";
}

StopCheck stop_check_of(const TaskStopFlag& flag) {
  if (!flag) return {};
  return [flag] { return flag->load(); };
}

Result<std::string> fetch_verified_metadata(PeerConnection& peer, const PeerEngineArgs& args) {
  const StopCheck stop = stop_check_of(args.stop);
  MetadataExchange exchange(args);
  Status sent = exchange.begin(peer, SteadyClock::now());
  if (!sent.ok()) return sent.error();
  for (;;) {
    MetadataExchange::End end;
    if (!exchange.reading()) {
      end = exchange.start(peer, SteadyClock::now());
    } else if (SteadyClock::now() >= exchange.deadline()) {
      end = Result<std::string>(CoreError::other(exchange.timeout_text()));
    } else {
      PeerRead read = read_peer_message_until(peer, exchange.deadline(), stop);
      end = exchange.on_read(peer, std::move(read), SteadyClock::now());
    }
    if (end) return std::move(*end);
  }
}

Result<TorrentInfo> fetch_metadata(const PeerEngineArgs& args, const PeerId& own_id,
                                   MetadataPeers* seen) {
  MetadataPeers local;
  MetadataPeers& peers = seen ? *seen : local;
  peers.served.reset();
  peers.failed.assign(args.peers.size(), false);
  PeerDials dials(args.info_hash, own_id, args.times.connect);
  // The handshaken peers, in the order their handshakes completed.
  std::vector<MetadataAttempt> attempts;
  std::vector<PeerDials::Ended> ended;
  std::vector<WaitItem> items;
  std::vector<std::size_t> polled;
  std::vector<bool> ready;
  const auto close_all = [&] {
    for (MetadataAttempt& a : attempts) close_attempt(a.peer);
    attempts.clear();
  };
  // Ends attempt i with end: verified metadata ends the phase (returned), a failure drops it.
  std::optional<Result<std::string>> verified;
  const auto finish = [&](std::size_t i, Result<std::string> end) {
    if (end.ok() || end.error().is_stopped()) {
      if (end.ok()) peers.served = attempts[i].entry;
      verified = std::move(end);
      return;
    }
    peers.failed[attempts[i].entry] = true;
    close_attempt(attempts[i].peer);
    attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    if (args.stop && args.stop->load()) {
      close_all();
      return CoreError::stopped();
    }
    const auto now = SteadyClock::now();
    const auto patience_now = args.times.dial_clock();
    // A usable peer takes a free place; one still awaited holds its place for the patience.
    std::size_t asking = 0;
    for (const MetadataAttempt& a : attempts) asking += a.exchange.asking() ? 1 : 0;
    for (std::size_t i = 0; i < attempts.size() && !verified;) {
      MetadataAttempt& a = attempts[i];
      if (a.exchange.reading() || asking >= BT_MAX_PIECE_PEERS) {
        ++i;
        continue;
      }
      ++asking;
      if (MetadataExchange::End end = a.exchange.start(a.peer, now)) {
        --asking;
        finish(i, std::move(*end));
      } else {
        ++i;
      }
    }
    std::size_t taken = 0;
    for (const MetadataAttempt& a : attempts) {
      if (a.exchange.usable() || holds_place(a.begun, patience_now)) ++taken;
    }
    if (!verified) {
      dials.fill(args.peers, BT_MAX_PIECE_PEERS, taken, attempts.size(), now, patience_now);
      ended.clear();
      dials.take_ended(ended);
      for (PeerDials::Ended& e : ended) {
        if (!e.connection.ok()) {
          peers.failed[e.entry] = true;
          continue;
        }
        attempts.push_back(
            MetadataAttempt{e.entry, e.begun, std::move(*e.connection), MetadataExchange(args)});
        MetadataAttempt& a = attempts.back();
        Status sent = a.exchange.begin(a.peer, now);
        if (!sent.ok()) finish(attempts.size() - 1, sent.error());
      }
    }
    // Messages already taken in are read before any deadline is looked at.
    for (std::size_t i = 0; i < attempts.size() && !verified;) {
      MetadataAttempt& a = attempts[i];
      bool gone = false;
      while (a.exchange.reading()) {
        std::optional<PeerRead> held = take_held_peer_message(a.peer);
        if (!held) break;
        if (MetadataExchange::End end = a.exchange.on_read(a.peer, std::move(*held), now)) {
          finish(i, std::move(*end));
          gone = true;
          break;
        }
      }
      if (!gone) ++i;
    }
    if (verified) {
      close_all();
      if (!verified->ok()) return verified->error();
      // Every peer can only deliver this same dictionary, so one that is refused ends the
      // call with the reason.
      return parse_torrent_info(**verified);
    }
    if (attempts.empty() && dials.open() == 0) {
      if (dials.untried(args.peers) == 0) break;
      continue;  // every dial of this round failed at once: the next peers take the places
    }
    // A usable peer waiting for a place is not read until it is asked.
    bool startable = false;
    for (const MetadataAttempt& a : attempts) startable |= !a.exchange.reading();
    if (startable && asking < BT_MAX_PIECE_PEERS) continue;

    items.clear();
    polled.clear();
    auto earliest = SteadyClock::time_point::max();
    dials.add_wait_items(items, earliest);
    const std::size_t first_attempt = items.size();
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (!attempts[i].exchange.reading()) continue;
      items.push_back(WaitItem{attempts[i].peer.stream.fd(), false});
      polled.push_back(i);
      earliest = std::min(earliest, attempts[i].exchange.deadline());
    }
    // The patience is looked at again within a NET_WAIT_SLICE, which bounds every wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest, now) - now);
    int error = 0;
    const WaitOutcome waited = wait_any_ready(items, left, ready, &error);
    const auto after = SteadyClock::now();
    dials.after_wait(waited, error, ready, 0, after);
    // Walked from the back, so that a finished attempt leaves the places of those before it.
    for (std::size_t k = polled.size(); k-- > 0 && !verified;) {
      const std::size_t i = polled[k];
      MetadataAttempt& a = attempts[i];
      std::optional<PeerRead> read;
      const bool was_ready = waited == WaitOutcome::Ready && ready[first_attempt + k];
      if (waited == WaitOutcome::Failed) {
        PeerRead failed;
        failed.end = PeerRead::End::Failed;
        failed.error = os_error_text(error);
        read = std::move(failed);
      } else if (was_ready) {
        read = take_in_peer_bytes(a.peer);
      }
      // Bytes that came are taken into a message next turn before the deadline is looked at.
      if (!read && !was_ready && after >= a.exchange.deadline()) {
        read = peer_read_timed_out(a.peer);
      }
      if (!read) continue;
      if (MetadataExchange::End end = a.exchange.on_read(a.peer, std::move(*read), after)) {
        finish(i, std::move(*end));
      }
    }
    if (verified) {
      close_all();
      if (!verified->ok()) return verified->error();
      return parse_torrent_info(**verified);
    }
  }
  return CoreError::other("could not download metadata from any peer");
}

}  // namespace tandrel
