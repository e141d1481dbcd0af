// bt/peer_engine.h: the peer side of one BitTorrent download. download_from_peers first
// fetches the info dictionary (extension protocol and ut_metadata, checked by SHA-1 against
// the info hash), then downloads the pieces rarest first from up to BT_MAX_PIECE_PEERS peers,
// one piece at a time from one peer, verifies each and writes it at its place in the output
// file, which exists at full length from the start (no part file, no resume). In both phases
// the connects and handshakes run side by side, every listed peer dialled at once while
// DIAL_FLIGHT_FACTOR times the places have room, so a dead or stalling host costs nothing
// while the bound has room and the first piece waits for no dead peer; at most
// BT_MAX_PIECE_PEERS usable peers are served at once, the others waiting for a place. The
// metadata is asked of every handshaken peer side by side, and the peer that served it is the
// first one dialled for pieces.
//
// What it must never do: trust a peer's sizes (metadata_size is capped at
// METADATA_SIZE_CAP; blocks must lie inside their piece), wait on a peer without a bound, or
// miss a stop: the stop flag is seen within a NET_WAIT_SLICE even while peers are silent,
// and the call then ends with "cancelled". A peer whose connection failed leaves at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bt/magnet.h"
#include "bt/peer_id.h"
#include "bt/peer_wire.h"
#include "bt/torrent_info.h"
#include "base/result.h"
#include "platform/net.h"
#include "ude/bandwidth_limiter.h"
#include "ude/progress.h"
#include "ude/task_registry.h"

namespace tandrel {

inline constexpr std::uint8_t UT_METADATA_LOCAL_ID = 1;
inline constexpr std::uint32_t METADATA_BLOCK_SIZE = 16384;
// Larger announced metadata fails the peer like a missing metadata_size.
inline constexpr std::int64_t METADATA_SIZE_CAP = 32 * 1024 * 1024;
inline constexpr std::size_t BT_MAX_PIECE_PEERS = 20;
inline constexpr int PEER_WARMUP_MESSAGES = 10;

// The bencoded {"m": {"ut_metadata": 1}} of the own extension handshake.
std::string ext_handshake_payload();
// The bencoded request for metadata slot n: {"msg_type": 0, "piece": n}.
std::string ut_metadata_request(std::size_t n);

// The time limits of the peer phase; the defaults are the protocol's. Tests shorten them.
struct PeerEngineTimes {
  PeerTimeLimits connect;
  std::chrono::milliseconds ext_handshake{std::chrono::seconds(30)};
  std::chrono::milliseconds metadata_piece{std::chrono::seconds(60)};
  std::chrono::milliseconds warmup_message{std::chrono::seconds(5)};
  std::chrono::milliseconds piece_data{std::chrono::seconds(30)};
  std::chrono::milliseconds choked_read{std::chrono::seconds(3)};
  std::chrono::milliseconds choked_pause{500};
  std::chrono::milliseconds idle_pause{100};
  // What the wait for a usable peer measures NO_SOURCE_TIMEOUT by; tests hand in a fake one.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // What the warm-up measures warmup_message by; tests hand in a fake one.
  std::function<std::chrono::steady_clock::time_point()> warmup_clock =
      std::chrono::steady_clock::now;
};

struct PeerEngineArgs {
  InfoHash info_hash{};
  std::vector<Ipv4Endpoint> peers;
  std::filesystem::path output_path;
  const BandwidthLimiter* limiter = nullptr;  // charged once per written piece
  TaskStopFlag stop;                          // may be null
  ProgressCallback on_progress;               // running total of verified bytes; may be empty
  PeerEngineTimes times;
};

// Fetches the metadata, then the pieces. Returns the torrent's total length. Fails with
// "cancelled", "could not download metadata from any peer", the refusal of parse_torrent_info
// for verified metadata, "create output file: {}", "set
// file length: {}", "could not connect to any peers", "all peers disconnected", "no connected
// peer has the remaining pieces" (none announced a needed piece for NO_SOURCE_TIMEOUT), "open
// output: {}" or "write output: {}".
Result<std::uint64_t> download_from_peers(const PeerEngineArgs& args);

// What the metadata phase learnt of the listed peers, for the order of the piece phase.
struct MetadataPeers {
  std::optional<std::size_t> served;  // the listed entry whose metadata was taken
  std::vector<bool> failed;           // per listed entry: its attempt failed
};

// The metadata phase alone: connects to listed peers in list order, the next one whenever a
// dial or an attempt ends, while fewer than DIAL_FLIGHT_FACTOR times BT_MAX_PIECE_PEERS are in
// flight, and asks up to BT_MAX_PIECE_PEERS peers whose extension handshake came side by side,
// each under its own limits, the others waiting for a place. Returns the TorrentInfo of the
// first that delivers metadata whose SHA-1 is the info hash, the other attempts being closed;
// "cancelled", "could not download metadata from any peer", or at once the text of
// parse_torrent_info when it refuses that metadata (asking other peers cannot help: they hold
// the same dictionary).
// seen, when given, learns which peer served and which failed.
Result<TorrentInfo> fetch_metadata(const PeerEngineArgs& args, const PeerId& own_id,
                                   MetadataPeers* seen = nullptr);

// The metadata exchange with one connected peer (everything after the handshake): the
// joined metadata, once its SHA-1 is the info hash.
Result<std::string> fetch_verified_metadata(PeerConnection& peer, const PeerEngineArgs& args);

// The order in which the piece phase dials the listed entries: the one that served the
// metadata, then the others in list order, those that failed in the metadata phase last.
std::vector<std::size_t> piece_dial_order(std::size_t listed, const MetadataPeers* seen);

// The piece phase alone, for a known torrent. Listed peers are dialled in the order of
// piece_dial_order while fewer than DIAL_FLIGHT_FACTOR times BT_MAX_PIECE_PEERS are in flight;
// at most BT_MAX_PIECE_PEERS handshaken peers hold places, in that order, a removal included,
// and one handshaken while they are full waits for a place. The pieces begin as soon as one slot has
// warmed up, and the other connects and warm-ups go on between pieces and in the waits for a
// usable peer.
Result<std::uint64_t> download_pieces(const PeerEngineArgs& args, const TorrentInfo& info,
                                      const PeerId& own_id, const MetadataPeers* seen = nullptr);

// A stop check that reads the flag (never stops for a null one).
StopCheck stop_check_of(const TaskStopFlag& flag);

}  // namespace tandrel
