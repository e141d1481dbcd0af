// The metadata phase of download_from_peers: BEP 10 extension handshake, then BEP 9
// ut_metadata requests, one slot at a time.
#include <cstring>
#include <deque>

#include "bt/bencode.h"
#include "bt/peer_dials.h"
#include "bt/peer_engine.h"
#include "bt/sha1.h"
#include "bt/wait_budget.h"

namespace tandrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The peer's extension handshake payload, read past Unchoke and every other message.
Result<std::string> await_ext_handshake(PeerConnection& peer, const PeerEngineArgs& args,
                                        const StopCheck& stop) {
  WaitBudget budget(SteadyClock::now(), args.times.ext_handshake);
  for (;;) {
    const auto now = SteadyClock::now();
    if (budget.exhausted(now))
      return CoreError::other("timeout waiting for ext handshake response");
    PeerRead read = read_peer_message_until(peer, budget.read_deadline(now), stop);
    switch (read.end) {
      case PeerRead::End::Stopped:
        return CoreError::stopped();
      case PeerRead::End::TimedOut:
        return CoreError::other("timeout waiting for ext handshake response");
      case PeerRead::End::Failed:
        return CoreError::other("read handshake response: " + read.error);
      case PeerRead::End::Nothing:
        continue;
      case PeerRead::End::Message:
        break;
    }
    if (read.message.kind == PeerMessageKind::Unchoke) peer.peer_choking = false;
    if (read.message.kind == PeerMessageKind::Extended && read.message.extension_id == 0) {
      return std::move(read.message.bytes);
    }
  }
}

// The data of metadata slot n, read past every other message; a Choke fails the peer.
Result<std::string> await_metadata_slot(PeerConnection& peer, std::size_t n,
                                        const PeerEngineArgs& args, const StopCheck& stop) {
  const std::string timeout_text = "timeout waiting for metadata piece " + std::to_string(n);
  WaitBudget budget(SteadyClock::now(), args.times.metadata_piece);
  for (;;) {
    const auto now = SteadyClock::now();
    if (budget.exhausted(now)) return CoreError::other(timeout_text);
    PeerRead read = read_peer_message_until(peer, budget.read_deadline(now), stop);
    switch (read.end) {
      case PeerRead::End::Stopped:
        return CoreError::stopped();
      case PeerRead::End::TimedOut:
        return CoreError::other(timeout_text);
      case PeerRead::End::Failed:
        return CoreError::other("read metadata piece " + std::to_string(n) + ": " + read.error);
      case PeerRead::End::Nothing:
        continue;
      case PeerRead::End::Message:
        break;
    }
    const PeerMessage& m = read.message;
    if (m.kind == PeerMessageKind::Choke) {
      return CoreError::other("peer choked during metadata download");
    }
    if (m.kind != PeerMessageKind::Extended || m.extension_id != UT_METADATA_LOCAL_ID) continue;
    Result<UtMetadataHeader> head = parse_ut_metadata_message(m.bytes);
    if (!head.ok()) return CoreError::other("parse metadata response: " + head.error().message());
    if (head->msg_type == 1 && head->piece >= 0 && static_cast<std::uint64_t>(head->piece) == n) {
      return m.bytes.substr(head->data_offset);
    }
  }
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
  Status sent = send_peer_message(peer, PeerMessage{.kind = PeerMessageKind::Extended,
                                                    .extension_id = 0,
                                                    .bytes = ext_handshake_payload()});
  if (!sent.ok()) return sent.error();
  Result<std::string> handshake = await_ext_handshake(peer, args, stop);
  if (!handshake.ok()) return handshake.error();

  const BencodeDict dict = decode_bencode_dict(*handshake);
  const BencodeValue* m = bencode_find(dict, "m");
  const BencodeValue* ut =
      (m && m->dict() && !m->dict()->empty()) ? bencode_find(*m->dict(), "ut_metadata") : nullptr;
  if (!ut || !ut->integer()) return CoreError::other("peer does not support ut_metadata");
  const auto peer_ut_id = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*ut->integer()));
  const BencodeValue* size = bencode_find(dict, "metadata_size");
  if (!size || !size->integer() || *size->integer() < 0 || *size->integer() > METADATA_SIZE_CAP) {
    return CoreError::other("peer did not announce metadata_size");
  }
  const auto metadata_size = static_cast<std::uint64_t>(*size->integer());
  const std::size_t slots =
      metadata_size / METADATA_BLOCK_SIZE + (metadata_size % METADATA_BLOCK_SIZE != 0 ? 1 : 0);

  if (peer.peer_choking) {
    Status interested = send_interested(peer);
    if (!interested.ok()) return interested.error();
  }
  std::string metadata;
  for (std::size_t n = 0; n < slots; ++n) {
    if (args.stop && args.stop->load()) return CoreError::stopped();
    sent = send_peer_message(peer, PeerMessage{.kind = PeerMessageKind::Extended,
                                               .extension_id = peer_ut_id,
                                               .bytes = ut_metadata_request(n)});
    if (!sent.ok()) return sent.error();
    Result<std::string> data = await_metadata_slot(peer, n, args, stop);
    if (!data.ok()) return data.error();
    // A peer may send more than a slot; what it sends is kept, as long as the whole stays
    // within the announced size's bound.
    if (data->size() > static_cast<std::size_t>(METADATA_SIZE_CAP) - metadata.size()) {
      return CoreError::other("metadata exceeds " + std::to_string(METADATA_SIZE_CAP) + " bytes");
    }
    metadata += *data;
  }
  const Sha1Digest digest = sha1_digest(metadata);
  if (std::memcmp(digest.data(), args.info_hash.data(), digest.size()) != 0) {
    return CoreError::other("metadata SHA-1 does not match the info hash");
  }
  return metadata;
}

Result<TorrentInfo> fetch_metadata(const PeerEngineArgs& args, const PeerId& own_id) {
  PeerDials dials(args.info_hash, own_id, args.times.connect);
  // Peers whose handshake is done, in the order their handshakes completed: each holds a
  // place until it has been asked.
  std::deque<PeerConnection> handshaken;
  std::vector<PeerDials::Ended> ended;
  std::vector<WaitItem> items;
  std::vector<bool> ready;
  for (;;) {
    if (args.stop && args.stop->load()) return CoreError::stopped();
    // A place that frees goes to the next listed peer.
    dials.fill(args.peers, BT_MAX_PIECE_PEERS, handshaken.size(), SteadyClock::now());
    ended.clear();
    dials.take_ended(ended);
    for (PeerDials::Ended& e : ended) {
      if (e.connection.ok()) handshaken.push_back(std::move(*e.connection));
    }
    if (!handshaken.empty()) {
      PeerConnection peer = std::move(handshaken.front());
      handshaken.pop_front();
      Result<std::string> metadata = fetch_verified_metadata(peer, args);
      peer.stream.shutdown_write();
      peer.stream.close();
      if (!metadata.ok()) {
        if (metadata.error().is_stopped()) return metadata.error();
        continue;
      }
      // Every peer can only deliver this same dictionary, so one that is refused ends the
      // call with the reason.
      return parse_torrent_info(*metadata);
    }
    if (dials.open() == 0) {
      if (dials.untried(args.peers) == 0) break;
      continue;  // every dial of this round failed at once: the next peers take the places
    }
    items.clear();
    auto earliest = SteadyClock::time_point::max();
    dials.add_wait_items(items, earliest);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(earliest - SteadyClock::now());
    int error = 0;
    const WaitOutcome waited = wait_any_ready(items, left, ready, &error);
    dials.after_wait(waited, error, ready, 0, SteadyClock::now());
  }
  return CoreError::other("could not download metadata from any peer");
}

}  // namespace tandrel
