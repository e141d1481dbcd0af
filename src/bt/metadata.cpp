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
  PeerConnection peer;
  MetadataExchange exchange;
};

void close_attempt(PeerConnection& peer) {
  peer.stream.shutdown_write();
  peer.stream.close();
}

// The connections of the metadata phase. Listed peers are dialled side by side in list order
// while fewer than DIAL_FLIGHT_FACTOR times BT_MAX_PIECE_PEERS connections are in flight, the
// next one whenever a dial or an attempt ends. Up to BT_MAX_PIECE_PEERS usable peers are asked
// side by side, a usable one waiting while every place asks; the first metadata that verifies
// (or a stop) ends the phase, and every attempt is closed then.
class MetadataSwarm {
 public:
  MetadataSwarm(const PeerEngineArgs& args, const PeerId& own_id, MetadataPeers& peers)
      : args_(args), peers_(peers), dials_(args.info_hash, own_id, args.times.connect) {}

  // The phase to its end: the TorrentInfo of the first verified metadata, or the failure.
  Result<TorrentInfo> run() {
    for (;;) {
      if (args_.stop && args_.stop->load()) {
        close_all();
        return CoreError::stopped();
      }
      const auto now = SteadyClock::now();
      const std::size_t asking = start(now);
      if (!verified_) dial(now);
      // Messages already taken in are read before any deadline is looked at.
      read_held(now);
      if (verified_) return verified_end();
      if (attempts_.empty() && dials_.open() == 0) {
        if (dials_.untried(args_.peers) == 0) break;
        continue;  // every dial of this round failed at once: the next peers take the places
      }
      // A usable peer waiting for a place is not read until it is asked.
      bool startable = false;
      for (const MetadataAttempt& a : attempts_) startable |= !a.exchange.reading();
      if (startable && asking < BT_MAX_PIECE_PEERS) continue;
      read(now);
      if (verified_) return verified_end();
    }
    return CoreError::other("could not download metadata from any peer");
  }

 private:
  // A usable peer takes a free place. Returns the places that ask.
  std::size_t start(SteadyClock::time_point now) {
    std::size_t asking = 0;
    for (const MetadataAttempt& a : attempts_) asking += a.exchange.asking() ? 1 : 0;
    for (std::size_t i = 0; i < attempts_.size() && !verified_;) {
      MetadataAttempt& a = attempts_[i];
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
    return asking;
  }

  // Dials the next listed peers while the in-flight bound has room, and begins the exchange
  // of each dial whose handshake has ended.
  void dial(SteadyClock::time_point now) {
    dials_.fill(args_.peers, BT_MAX_PIECE_PEERS, attempts_.size(), now);
    ended_.clear();
    dials_.take_ended(ended_);
    for (PeerDials::Ended& e : ended_) {
      if (!e.connection.ok()) {
        peers_.failed[e.entry] = true;
        continue;
      }
      attempts_.push_back(
          MetadataAttempt{e.entry, std::move(*e.connection), MetadataExchange(args_)});
      MetadataAttempt& a = attempts_.back();
      Status sent = a.exchange.begin(a.peer, now);
      if (!sent.ok()) finish(attempts_.size() - 1, sent.error());
    }
  }

  // Takes the messages the attempts being read already hold into their exchanges.
  void read_held(SteadyClock::time_point now) {
    for (std::size_t i = 0; i < attempts_.size() && !verified_;) {
      MetadataAttempt& a = attempts_[i];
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
  }

  // Waits for the dials and the attempts being read, up to the first deadline among them
  // (a NET_WAIT_SLICE at most, so a stop is seen), then reads what came and times out those
  // past their deadline.
  void read(SteadyClock::time_point now) {
    items_.clear();
    polled_.clear();
    auto earliest = SteadyClock::time_point::max();
    dials_.add_wait_items(items_, earliest);
    const std::size_t first_attempt = items_.size();
    for (std::size_t i = 0; i < attempts_.size(); ++i) {
      if (!attempts_[i].exchange.reading()) continue;
      items_.push_back(WaitItem{attempts_[i].peer.stream.fd(), false});
      polled_.push_back(i);
      earliest = std::min(earliest, attempts_[i].exchange.deadline());
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest, now) - now);
    int error = 0;
    const WaitOutcome waited = wait_any_ready(items_, left, ready_, &error);
    const auto after = SteadyClock::now();
    dials_.after_wait(waited, error, ready_, 0, after);
    // Walked from the back, so that a finished attempt leaves the places of those before it.
    for (std::size_t k = polled_.size(); k-- > 0 && !verified_;) {
      const std::size_t i = polled_[k];
      MetadataAttempt& a = attempts_[i];
      std::optional<PeerRead> got;
      const bool was_ready = waited == WaitOutcome::Ready && ready_[first_attempt + k];
      if (waited == WaitOutcome::Failed) {
        PeerRead failed;
        failed.end = PeerRead::End::Failed;
        failed.error = os_error_text(error);
        got = std::move(failed);
      } else if (was_ready) {
        got = take_in_peer_bytes(a.peer);
      }
      // Bytes that came are taken into a message next turn before the deadline is looked at.
      if (!got && !was_ready && after >= a.exchange.deadline()) {
        got = peer_read_timed_out(a.peer);
      }
      if (!got) continue;
      if (MetadataExchange::End end = a.exchange.on_read(a.peer, std::move(*got), after)) {
        finish(i, std::move(*end));
      }
    }
  }

  // Ends attempt i with end: verified metadata or a stop ends the phase, a failure drops the
  // attempt and frees its place.
  void finish(std::size_t i, Result<std::string> end) {
    if (end.ok() || end.error().is_stopped()) {
      if (end.ok()) peers_.served = attempts_[i].entry;
      verified_ = std::move(end);
      return;
    }
    peers_.failed[attempts_[i].entry] = true;
    close_attempt(attempts_[i].peer);
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // The phase's end once an attempt has ended it. Every peer can only deliver this same
  // dictionary, so one that is refused ends the call with the reason.
  Result<TorrentInfo> verified_end() {
    close_all();
    if (!verified_->ok()) return verified_->error();
    return parse_torrent_info(**verified_);
  }

  void close_all() {
    for (MetadataAttempt& a : attempts_) close_attempt(a.peer);
    attempts_.clear();
  }

  const PeerEngineArgs& args_;
  MetadataPeers& peers_;
  PeerDials dials_;
  std::vector<MetadataAttempt> attempts_;        // handshaken, in the order their handshakes ended
  std::optional<Result<std::string>> verified_;  // the verified metadata, or the stop
  std::vector<PeerDials::Ended> ended_;
  std::vector<WaitItem> items_;
  std::vector<std::size_t> polled_;
  std::vector<bool> ready_;
};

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
  return MetadataSwarm(args, own_id, peers).run();
}

}  // namespace tandrel
