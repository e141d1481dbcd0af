// The peer phase against a real libtorrent seeder and against scripted peers that
// misbehave, on loopback. Time limits are shortened so every case ends in a few seconds.
#include "bt/peer_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "bt/peer_dials.h"
#include "support/bt_swarm.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::SeederInfo;
using testing::TempDir;
using testing::ToolProcess;

constexpr std::uint32_t PIECE = 32768;
constexpr std::size_t DATA_BYTES = 5 * PIECE + 1000;  // six pieces, a short last one

Ipv4Endpoint loopback(std::uint16_t port) { return Ipv4Endpoint{{127, 0, 0, 1}, port}; }

PeerEngineTimes quick_times() {
  PeerEngineTimes t;
  t.connect.connect = 2s;
  t.connect.handshake = 2s;
  t.ext_handshake = 2s;
  t.metadata_piece = 2s;
  t.warmup_message = 300ms;
  t.piece_data = 1s;
  t.choked_read = 300ms;
  t.choked_pause = 50ms;
  t.idle_pause = 50ms;
  return t;
}

// A fake clock: each reading is a step (STEP unless told) after the one before, so the
// two-minute bound of the wait for a usable peer passes in a few turns of the wait.
class TickingClock {
 public:
  static constexpr std::chrono::seconds STEP{30};

  explicit TickingClock(std::chrono::milliseconds step = STEP) : step_(step) {}

  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [readings = readings_, step = step_] {
      const auto now = std::chrono::steady_clock::time_point{} + step * readings->size();
      readings->push_back(now);
      return now;
    };
  }
  std::size_t readings() const { return readings_->size(); }
  // Fake time from reading number first (0: the first reading) to the last.
  std::chrono::steady_clock::duration elapsed(std::size_t first = 0) const {
    if (readings_->size() <= first) return {};
    return readings_->back() - (*readings_)[first];
  }

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> readings_ =
      std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
};

// One event of a scripted peers' log: which peer saw it, and what.
struct PeerEvent {
  int peer = -1;
  std::string what;  // "connection", "handshake", "metadata 0", "request 1 0 16384", "closed"
};

std::vector<PeerEvent> peer_events(const ToolProcess& peers) {
  std::vector<PeerEvent> events;
  std::istringstream lines(peers.stdout_text());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("peer=", 0) != 0) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    events.push_back({std::stoi(line.substr(5, space - 5)), line.substr(space + 1)});
  }
  return events;
}

// The events once every connection the peers accepted has closed (the client has closed
// all of its own by then; the peers see it a moment later).
std::vector<PeerEvent> settled_events(const ToolProcess& peers) {
  std::vector<PeerEvent> events;
  const bool settled = testing::wait_until([&] {
    events = peer_events(peers);
    std::size_t open = 0;
    for (const PeerEvent& e : events) {
      if (e.what == "connection") ++open;
      if (e.what == "closed") --open;
    }
    return open == 0;
  });
  EXPECT_TRUE(settled) << peers.stdout_text();
  return events;
}

// The events logged after those of an earlier phase, once every connection has closed.
std::vector<PeerEvent> settled_events_after(const ToolProcess& peers,
                                            const std::vector<PeerEvent>& earlier) {
  std::vector<PeerEvent> events = settled_events(peers);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(earlier.size(), events.size())));
  return events;
}

// The place of the first event of peer that begins with what; npos when there is none.
std::size_t first_event(const std::vector<PeerEvent>& events, int peer, std::string_view what) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].peer == peer && events[i].what.rfind(what, 0) == 0) return i;
  }
  return std::string::npos;
}

// The place of the first event that begins with what among peers.
std::size_t first_event_of(const std::vector<PeerEvent>& events, const std::set<int>& peers,
                           std::string_view what) {
  std::size_t first = std::string::npos;
  for (const int peer : peers) first = std::min(first, first_event(events, peer, what));
  return first;
}

// The most connections that peers held open at the same time.
std::size_t most_held_at_once(const std::vector<PeerEvent>& events, const std::set<int>& peers) {
  std::size_t held = 0;
  std::size_t most = 0;
  for (const PeerEvent& e : events) {
    if (!peers.count(e.peer)) continue;
    if (e.what == "connection") most = std::max(most, ++held);
    if (e.what == "closed" && held > 0) --held;
  }
  return most;
}

// True when every one of peers had accepted a connection before the first of them saw one
// close: they were all held at once.
bool all_held_before_one_closed(const std::vector<PeerEvent>& events, const std::set<int>& peers) {
  const std::size_t first_closed = first_event_of(events, peers, "closed");
  for (const int peer : peers) {
    if (first_event(events, peer, "connection") >= first_closed) return false;
  }
  return true;
}

// A data file, its torrent and a libtorrent seeder of it.
class PeerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_random_file(data_, DATA_BYTES, 7);
    seeder_ = testing::start_libtorrent_seeder(data_, PIECE, "", torrent_, seeder_info_);
    ASSERT_FALSE(seeder_info_.info_hash.empty());
  }

  PeerEngineArgs args(std::vector<Ipv4Endpoint> peers) {
    PeerEngineArgs a;
    Result<InfoHash> hash = info_hash_from_text(seeder_info_.info_hash);
    EXPECT_TRUE(hash.ok());
    if (hash.ok()) a.info_hash = *hash;
    a.peers = std::move(peers);
    a.output_path = dir_ / "out.bin";
    a.stop = new_task_stop_flag();
    a.times = quick_times();
    return a;
  }

  std::unique_ptr<ToolProcess> scripted(const std::string& mode, SeederInfo& info) {
    return testing::start_scripted_peer(mode, torrent_, data_, info);
  }

  // Scripted peers of modes in one process, listed in that order.
  std::unique_ptr<ToolProcess> scripted_swarm(const std::vector<std::string>& modes,
                                              std::vector<Ipv4Endpoint>& endpoints) {
    std::vector<std::uint16_t> ports;
    std::unique_ptr<ToolProcess> peers =
        testing::start_scripted_peers(modes, torrent_, data_, ports);
    endpoints.clear();
    for (const std::uint16_t port : ports) endpoints.push_back(loopback(port));
    return peers;
  }

  std::string expected() const { return testing::read_file(data_); }

  TempDir dir_{"tandrel-bt-engine"};
  std::filesystem::path data_ = dir_ / "data.bin";
  std::filesystem::path torrent_ = dir_ / "data.torrent";
  SeederInfo seeder_info_;
  std::unique_ptr<ToolProcess> seeder_;
};

TEST_F(PeerEngineTest, DownloadsFromARealSeederWithRunningTotals) {
  PeerEngineArgs a = args({loopback(seeder_info_.port)});
  std::vector<std::uint64_t> totals;
  a.on_progress = [&](std::uint64_t n) { totals.push_back(n); };
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(*total, DATA_BYTES);
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  ASSERT_EQ(totals.size(), 6u);
  EXPECT_EQ(totals.back(), DATA_BYTES);
  for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_GT(totals[i], totals[i - 1]);
}

TEST_F(PeerEngineTest, BadMetadataPeersAreSkippedAndTheNextPeerServes) {
  for (const std::string mode :
       {"wrong_metadata", "huge_metadata", "no_ut_metadata", "oversized", "silent"}) {
    SCOPED_TRACE(mode);
    SeederInfo bad;
    std::unique_ptr<ToolProcess> peer = scripted(mode, bad);
    ASSERT_EQ(bad.info_hash, seeder_info_.info_hash);
    PeerEngineArgs a = args({loopback(bad.port)});
    Result<TorrentInfo> alone = fetch_metadata(a, generate_peer_id());
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().display(), "could not download metadata from any peer");
    a.peers.push_back(loopback(seeder_info_.port));
    Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id());
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(info->total_length, DATA_BYTES);
    EXPECT_EQ(info->piece_hashes.size(), 6u);
  }
}

// Every peer holds the same dictionary for an info hash, so verified metadata that the reader
// refuses, for whatever reason, ends the call with the reader's text before the next peer is
// asked.
TEST_F(PeerEngineTest, RefusedVerifiedMetadataEndsTheCallAtOnceWithItsReason) {
  const auto info_text = [](std::uint64_t length, std::uint64_t piece_length, std::size_t pieces) {
    return "d6:lengthi" + std::to_string(length) + "e4:name8:data.bin12:piece lengthi" +
           std::to_string(piece_length) + "e6:pieces" + std::to_string(pieces * 20) + ":" +
           std::string(pieces * 20, 'h') + "e";
  };
  struct Case {
    std::string name;
    std::string info;
    std::string error;
  };
  const Case cases[] = {
      {"128 MiB pieces", info_text(100000, 134217728, 1),
       "info piece length 134217728 exceeds 67108864 bytes"},
      {"too few hashes", info_text(100000, 16384, 2),
       "info length 100000 does not match 2 pieces of 16384 bytes"},
      {"length 0", info_text(0, 16384, 0), "info length 0 does not match 0 pieces of 16384 bytes"},
      {"piece length 0", info_text(100000, 0, 7), "info piece length is 0"},
      {"piece length 2^40", info_text(100000, 1099511627776, 7),
       "info piece length 1099511627776 exceeds 67108864 bytes"},
      {"pieces of 357 bytes",
       "d6:lengthi100000e12:piece lengthi16384e6:pieces357:" + std::string(357, 'h') + "e",
       "invalid pieces length: 357 (not multiple of 20)"},
      {"no piece length", "d6:lengthi16384e6:pieces20:" + std::string(20, 'h') + "e",
       "info missing piece length"},
      {"piece length a string",
       "d6:lengthi16384e12:piece length5:163846:pieces20:" + std::string(20, 'h') + "e",
       "info missing piece length"},
      {"pieces an integer", "d6:lengthi16384e12:piece lengthi16384e6:piecesi20ee",
       "info missing pieces"},
      {"length a string",
       "d6:length5:1638412:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e",
       "info.length is not an integer"},
      {"files not a list",
       "d5:filesi16384e12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e",
       "info.files is not a list"},
      {"neither length nor files",
       "d12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e",
       "info missing length or files"},
      {"files whose lengths wrap to 40,000",
       "d5:filesld6:lengthi9223372036854775807e4:pathl1:aeed6:lengthi9223372036854775807e"
       "4:pathl1:beed6:lengthi40002e4:pathl1:ceee4:name4:data12:piece lengthi16384e6:pieces60:" +
           std::string(60, 'h') + "e",
       "info total length exceeds 18446744073709551615 bytes"},
      {"a files item that is not a dictionary",
       "d5:filesld6:lengthi16384e4:pathl1:aeei7ee4:name4:data12:piece lengthi16384e6:pieces20:" +
           std::string(20, 'h') + "e",
       "info.files[1] is not a dictionary"},
      {"a piece length past 64 bits",
       "d6:lengthi16384e4:name8:data.bin12:piece lengthi18446744073709551616e6:pieces20:" +
           std::string(20, 'h') + "e",
       "info piece length 18446744073709551616 does not fit a signed 64-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path torrent = dir_ / "crafted.torrent";
    testing::write_file(torrent, "d4:info" + c.info + "e");
    SeederInfo first, second;
    std::unique_ptr<ToolProcess> first_peer =
        testing::start_scripted_peer("good", torrent, data_, first);
    std::unique_ptr<ToolProcess> second_peer =
        testing::start_scripted_peer("good", torrent, data_, second);
    PeerEngineArgs a = args({loopback(first.port), loopback(second.port)});
    Result<InfoHash> hash = info_hash_from_text(first.info_hash);
    ASSERT_TRUE(hash.ok());
    a.info_hash = *hash;
    Result<std::uint64_t> total = download_from_peers(a);
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(total.error().display(), c.error);
    // Both are connected and asked side by side; the first metadata that verifies ends it.
    const bool first_asked = first_peer->stdout_text().find("metadata 0") != std::string::npos;
    const bool second_asked = second_peer->stdout_text().find("metadata 0") != std::string::npos;
    EXPECT_TRUE(first_asked || second_asked);
    EXPECT_FALSE(std::filesystem::exists(a.output_path));
  }
}

TEST_F(PeerEngineTest, ScriptedPeersServeMetadataThroughTheirOwnExtensionId) {
  SeederInfo good;
  std::unique_ptr<ToolProcess> peer = scripted("good", good);
  Result<std::uint64_t> total = download_from_peers(args({loopback(good.port)}));
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(dir_ / "out.bin"), expected());
  // At most five requests in flight: a 32 KiB piece is two blocks, so look at the order.
  EXPECT_NE(peer->stdout_text().find("request 0 16384 16384"), std::string::npos);
}

TEST_F(PeerEngineTest, PeersThatFailMidPieceLeaveAndTheRealSeederFinishes) {
  for (const std::string mode : {"lying", "truncated", "silent_mid_piece", "oversized"}) {
    SCOPED_TRACE(mode);
    SeederInfo bad;
    std::unique_ptr<ToolProcess> peer = scripted(mode, bad);
    // The bad peer comes first, so it is asked first for pieces (and for the metadata).
    PeerEngineArgs a = args({loopback(bad.port), loopback(seeder_info_.port)});
    Result<std::uint64_t> total = download_from_peers(a);
    ASSERT_TRUE(total.ok()) << total.error().display();
    EXPECT_EQ(testing::read_file(a.output_path), expected());
  }
}

// Seeders stay silent until they hear Interested, so each slot's warm-up runs to its time-out.
// Read side by side, four of them cost one warm-up of the fake clock before the first piece,
// not four. The clock ticks a tenth of a second a reading: the turns taken while the other
// dials end and their warm-ups run beside the first piece (as many as a loaded machine makes)
// then stay far below a second warm-up.
TEST_F(PeerEngineTest, SilentSeedersWarmUpSideBySide) {
  constexpr std::size_t SEEDERS = 4;
  std::vector<SeederInfo> infos(SEEDERS);
  std::vector<std::unique_ptr<ToolProcess>> peers;
  std::vector<Ipv4Endpoint> endpoints;
  for (SeederInfo& info : infos) {
    peers.push_back(scripted("good", info));
    endpoints.push_back(loopback(info.port));
  }
  PeerEngineArgs a = args(endpoints);
  a.times.warmup_message = PeerEngineTimes{}.warmup_message;
  const TickingClock fake(100ms);
  a.times.warmup_clock = fake.clock();
  std::optional<std::chrono::steady_clock::duration> before_first_piece;
  a.on_progress = [&](std::uint64_t) {
    if (!before_first_piece) before_first_piece = fake.elapsed();
  };
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  for (const auto& peer : peers) {
    EXPECT_NE(peer->stdout_text().find("connection"), std::string::npos);
  }
  ASSERT_TRUE(before_first_piece.has_value());
  // Every slot waited its own whole time-out, and no slot waited for another's.
  EXPECT_GE(*before_first_piece, a.times.warmup_message);
  EXPECT_LT(*before_first_piece, 2 * a.times.warmup_message);
}

// Peers that accept and never answer are dialled beside the others, so the metadata comes
// from the first peer whose handshake completes, while the silent one is still held.
TEST_F(PeerEngineTest, MetadataComesFromTheFirstHandshakeWithoutWaitingOutASilentPeer) {
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm({"silent", "good"}, endpoints);
  Result<TorrentInfo> info = fetch_metadata(args(endpoints), generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info->total_length, DATA_BYTES);
  const std::vector<PeerEvent> events = settled_events(*peers);
  const std::size_t asked = first_event(events, 1, "metadata 0");
  ASSERT_NE(asked, std::string::npos) << peers->stdout_text();
  EXPECT_NE(first_event(events, 0, "handshake"), std::string::npos) << peers->stdout_text();
  EXPECT_LT(asked, first_event(events, 0, "closed")) << peers->stdout_text();
}

// Silent peers listed before and after the seeders: every connect and handshake runs side by
// side in both phases, and the metadata is asked of the handshaken peers side by side. Peer 1
// answers each handshake only once peer 2 has heard Interested on as many connections, so
// peer 2 is asked first.
TEST_F(PeerEngineTest, SilentPeersAroundTheSeedersAreDialledSideBySide) {
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers =
      scripted_swarm({"silent", "late_handshake", "good", "silent"}, endpoints);
  PeerEngineArgs a = args(endpoints);
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> events = settled_events(*peers);
  const std::string log = peers->stdout_text();
  // Both silent peers were held at the same time.
  EXPECT_GE(most_held_at_once(events, {0, 3}), 2u) << log;
  // The metadata came from peer 2, before a silent peer was given up.
  const std::size_t asked = first_event(events, 2, "metadata 0");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(asked, first_event_of(events, {0, 3}, "closed")) << log;
}

// Twenty-one silent peers listed before the seeder: they and the seeder are dialled side by
// side in both phases, and the seeder serves both. Every listed peer is tried.
TEST_F(PeerEngineTest, ASeederListedAfterTwentyOneSilentPeersServesBothPhases) {
  std::vector<std::string> modes(BT_MAX_PIECE_PEERS + 1, "silent");
  modes.push_back("good");
  std::set<int> first_twenty;
  for (std::size_t i = 0; i < BT_MAX_PIECE_PEERS; ++i) first_twenty.insert(static_cast<int>(i));
  const int seeder = static_cast<int>(modes.size()) - 1;
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  PeerEngineArgs a = args(endpoints);

  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  const std::vector<PeerEvent> metadata_phase = settled_events(*peers);
  std::string log = peers->stdout_text();
  EXPECT_TRUE(all_held_before_one_closed(metadata_phase, first_twenty)) << log;
  EXPECT_NE(first_event(metadata_phase, seeder, "metadata 0"), std::string::npos) << log;

  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> piece_phase = settled_events_after(*peers, metadata_phase);
  log = peers->stdout_text();
  EXPECT_TRUE(all_held_before_one_closed(piece_phase, first_twenty)) << log;
  for (int peer = 0; peer < static_cast<int>(modes.size()); ++peer) {
    SCOPED_TRACE(peer);
    EXPECT_NE(first_event(piece_phase, peer, "connection"), std::string::npos) << log;
  }
  EXPECT_NE(first_event(piece_phase, seeder, "request"), std::string::npos) << log;
}

// Peers that refuse every connect give their places to the next listed at once: with twenty
// of them listed first, the seeder behind them serves the pieces.
TEST_F(PeerEngineTest, TwentyRefusingPeersListedFirstLeaveTheirPlacesToTheSeederBehindThem) {
  std::vector<std::string> modes(BT_MAX_PIECE_PEERS, "refusing");
  modes.push_back("good");
  modes.insert(modes.end(), 4, "silent");
  const int seeder = static_cast<int>(BT_MAX_PIECE_PEERS);
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  ASSERT_EQ(endpoints.size(), 25u);
  PeerEngineArgs a = args(endpoints);
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> events = settled_events(*peers);
  EXPECT_NE(first_event(events, seeder, "request"), std::string::npos) << peers->stdout_text();
}

// The pieces begin as soon as one slot has warmed up. The silent peers' handshakes are given a
// limit far beyond the whole download, so they stay pending until the call ends and closes
// them: every request the seeder logs comes before any of them is closed.
TEST_F(PeerEngineTest, ASeederListedAfterSilentPeersIsAskedForPiecesWhileTheirHandshakesPend) {
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers =
      scripted_swarm({"silent", "silent", "silent", "good"}, endpoints);
  PeerEngineArgs a = args(endpoints);
  a.times.connect.handshake = 60s;
  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  const std::vector<PeerEvent> metadata_phase = settled_events(*peers);

  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> piece_phase = settled_events_after(*peers, metadata_phase);
  const std::string log = peers->stdout_text();
  const std::size_t asked = first_event(piece_phase, 3, "request");
  ASSERT_NE(asked, std::string::npos) << log;
  const std::size_t silent_closed = first_event_of(piece_phase, {0, 1, 2}, "closed");
  ASSERT_NE(silent_closed, std::string::npos) << log;
  EXPECT_LT(asked, silent_closed) << log;
  std::size_t last_request = 0;
  for (std::size_t i = 0; i < piece_phase.size(); ++i) {
    if (piece_phase[i].peer == 3 && piece_phase[i].what.rfind("request", 0) == 0) last_request = i;
  }
  EXPECT_LT(last_request, silent_closed) << log;
}

TEST_F(PeerEngineTest, AllPeersFailingEndsTheCallInsteadOfLooping) {
  SeederInfo liar;
  std::unique_ptr<ToolProcess> peer = scripted("lying", liar);
  PeerEngineArgs a = args({loopback(liar.port)});
  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().display(), "all peers disconnected");
  // The file exists at full length from the start.
  EXPECT_EQ(std::filesystem::file_size(a.output_path), DATA_BYTES);

  a.peers = {loopback(1)};
  total = download_pieces(a, *info, generate_peer_id());
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().display(), "could not connect to any peers");
}

TEST_F(PeerEngineTest, TwoPartialSeedersTogetherCompleteTheFile) {
  SeederInfo first, second;
  std::unique_ptr<ToolProcess> a_peer = scripted("first_half", first);
  std::unique_ptr<ToolProcess> b_peer = scripted("second_half", second);
  PeerEngineArgs a = args({loopback(second.port), loopback(first.port)});
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
}

TEST_F(PeerEngineTest, AStopEndsTheCallWithinASecondWhilePeersStaySilent) {
  struct Case {
    std::vector<std::string> modes;
    std::string stopped_in;
  };
  const Case cases[] = {
      {{"silent"}, "the metadata phase's connects"},
      {{"good", "silent"}, "the piece phase's connects and warm-ups"},
      {{"choke_forever"}, "the wait for a usable peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped_in);
    std::vector<Ipv4Endpoint> endpoints;
    std::unique_ptr<ToolProcess> peers = scripted_swarm(c.modes, endpoints);
    PeerEngineArgs a = args(endpoints);
    a.times = PeerEngineTimes{};  // the real limits: only the stop can end these waits
    std::thread stopper([flag = a.stop] {
      std::this_thread::sleep_for(1500ms);
      flag->store(true);
    });
    Result<std::uint64_t> total = download_from_peers(a);
    stopper.join();
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(total.error().display(), "cancelled");
  }
}

TEST_F(PeerEngineTest, AWaitWithoutAnyPeerHoldingANeededPieceEndsAfterTwoMinutes) {
  // An unchoked peer that announces nothing, and one whose pieces are all done already.
  for (const std::string mode : {"empty", "first_half"}) {
    SCOPED_TRACE(mode);
    SeederInfo info;
    std::unique_ptr<ToolProcess> peer = scripted(mode, info);
    PeerEngineArgs a = args({loopback(info.port)});
    TickingClock fake;
    a.times.clock = fake.clock();
    // The wait that gives up begins after the last piece fetched.
    std::size_t wait_start = 0;
    a.on_progress = [&](std::uint64_t) { wait_start = fake.readings(); };
    Result<std::uint64_t> total = download_from_peers(a);
    ASSERT_FALSE(total.ok());
    EXPECT_EQ(total.error().display(), "no connected peer has the remaining pieces");
    EXPECT_GE(fake.elapsed(wait_start), 120s);
    EXPECT_LT(fake.elapsed(wait_start), 120s + TickingClock::STEP);
  }
}

TEST_F(PeerEngineTest, AChokedPeerHoldingNeededPiecesIsWaitedForUntilItUnchokes) {
  SeederInfo info;
  std::unique_ptr<ToolProcess> peer = scripted("late_unchoke", info);
  PeerEngineArgs a = args({loopback(info.port)});
  TickingClock fake;
  a.times.clock = fake.clock();
  Result<std::uint64_t> total = download_from_peers(a);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  // It unchoked well after the bound that ends a wait with no peer to wait for.
  EXPECT_GE(fake.elapsed(), 150s);
}

TEST_F(PeerEngineTest, APeerClosingDuringTheWaitLeavesAtOnce) {
  Result<TorrentInfo> info =
      fetch_metadata(args({loopback(seeder_info_.port)}), generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  SeederInfo closing;
  std::unique_ptr<ToolProcess> peer = scripted("close_in_wait", closing);
  PeerEngineArgs a = args({loopback(closing.port)});
  TickingClock fake;
  a.times.clock = fake.clock();
  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().display(), "all peers disconnected");
  EXPECT_LT(fake.elapsed(), 120s);
}

// The piece phase's dial order: the peer that served the metadata, the others in list order,
// those that failed in the metadata phase last.
TEST(PieceDialOrder, PutsTheMetadataPeerFirstAndFailedPeersLast) {
  struct Case {
    std::string name;
    std::optional<std::size_t> served;
    std::vector<bool> failed;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"nothing known", std::nullopt, {}, {0, 1, 2, 3}},
      {"the last served", 3, {false, false, false, false}, {3, 0, 1, 2}},
      {"failed ones last", 2, {true, false, false, true}, {2, 1, 0, 3}},
      {"every other one failed", 1, {true, false, true, true}, {1, 0, 2, 3}},
      {"failed, none served", std::nullopt, {false, true, false, false}, {0, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataPeers seen{c.served, c.failed};
    EXPECT_EQ(piece_dial_order(4, &seen), c.order);
  }
  EXPECT_EQ(piece_dial_order(3, nullptr), (std::vector<std::size_t>{0, 1, 2}));
}

// The dial policy on a fake clock: listed peers are dialled in list order, from the start and
// whenever a dial ends, while fewer than three times the places are in flight (the caller's
// connections past their handshake included). The hosts accept and never answer and nothing
// is read, so a dial ends only at its connect limit on the fake clock.
TEST(PeerDialPolicy, DialsInListOrderWhileThreeTimesThePlacesHaveRoom) {
  TempDir dir("tandrel-bt-dials");
  testing::write_random_file(dir / "data.bin", DATA_BYTES, 7);
  SeederInfo seeder_info;
  std::unique_ptr<ToolProcess> seeder = testing::start_libtorrent_seeder(
      dir / "data.bin", PIECE, "", dir / "data.torrent", seeder_info);
  std::vector<std::uint16_t> ports;
  std::unique_ptr<ToolProcess> silent = testing::start_scripted_peers(
      std::vector<std::string>(70, "silent"), dir / "data.torrent", dir / "data.bin", ports);
  std::vector<Ipv4Endpoint> hosts;
  for (const std::uint16_t port : ports) hosts.push_back(loopback(port));
  const PeerTimeLimits limits{10s, 10s};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

  // One turn at t0 + at: the dials past their limit end, then the policy dials with the
  // caller's in_flight; dialled is how many listed peers have been begun, in list order.
  struct Turn {
    std::chrono::milliseconds at;
    std::size_t in_flight;
    std::size_t dialled;
    std::size_t open;
  };
  struct Case {
    std::string name;
    std::size_t listed;
    std::size_t places;
    std::vector<Turn> turns;
  };
  const Case cases[] = {
      {"a seeder behind 40 silent hosts is dialled at once", 41, 20, {{0ms, 0, 41, 41}}},
      {"no more than three times the places, the next ones when dials end",
       70,
       20,
       {{0ms, 0, 60, 60}, {3s, 0, 60, 60}, {10s - 1ms, 0, 60, 60}, {10s, 0, 70, 10}}},
      {"the caller's connections count",
       70,
       20,
       {{0ms, 20, 40, 40}, {1s, 20, 40, 40}, {2s, 5, 55, 55}, {10s, 5, 70, 30}, {12s, 5, 70, 15}}},
      {"every place of the bound held by the caller", 70, 20, {{0ms, 60, 0, 0}, {1s, 59, 1, 1}}},
      {"two places", 10, 2, {{0ms, 0, 6, 6}, {5s, 4, 6, 6}, {10s, 4, 8, 2}, {10s, 0, 10, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const Ipv4Endpoint> listed(hosts.data(), c.listed);
    PeerDials dials(InfoHash{}, generate_peer_id(), limits);
    std::vector<WaitItem> items;
    std::vector<bool> ready;
    std::vector<PeerDials::Ended> ended;
    for (const Turn& turn : c.turns) {
      SCOPED_TRACE(turn.at.count());
      items.clear();
      auto earliest = std::chrono::steady_clock::time_point::max();
      dials.add_wait_items(items, earliest);
      ready.assign(items.size(), false);
      dials.after_wait(WaitOutcome::TimedOut, 0, ready, 0, t0 + turn.at);
      dials.take_ended(ended);
      dials.fill(listed, c.places, turn.in_flight, t0 + turn.at);
      EXPECT_EQ(c.listed - dials.untried(listed), turn.dialled);
      EXPECT_EQ(dials.open(), turn.open);
    }
    // Every dial that ended was given up at its limit, in the order it was begun.
    for (std::size_t i = 0; i < ended.size(); ++i) {
      EXPECT_EQ(ended[i].entry, i);
      EXPECT_FALSE(ended[i].connection.ok());
    }
  }
}

// The peer that served the metadata is dialled first in the piece phase, so it is the first
// asked for pieces. The twenty peers listed before it never serve the metadata, and answer
// their piece-phase handshakes only once it has heard Interested, and their limits are far
// beyond the test, so only the order decides which is asked first.
TEST_F(PeerEngineTest, ThePeerThatServedTheMetadataIsTheFirstAskedForPieces) {
  std::vector<std::string> modes(BT_MAX_PIECE_PEERS, "late_pieces");
  modes.push_back("good");
  const int server = static_cast<int>(BT_MAX_PIECE_PEERS);
  std::set<int> others;
  for (int i = 0; i < server; ++i) others.insert(i);
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  PeerEngineArgs a = args(endpoints);
  a.times.connect = PeerTimeLimits{120s, 120s};
  MetadataPeers seen;
  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id(), &seen);
  ASSERT_TRUE(info.ok()) << info.error().display();
  ASSERT_EQ(seen.served, std::optional<std::size_t>(server));
  const std::vector<PeerEvent> metadata_phase = settled_events(*peers);

  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id(), &seen);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> piece_phase = settled_events_after(*peers, metadata_phase);
  const std::string log = peers->stdout_text();
  const std::size_t asked = first_event(piece_phase, server, "request");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(asked, first_event_of(piece_phase, others, "request")) << log;
}

// A removed slot leaves the others in their order. The first peer ends its warm-up at once and
// is asked first; the other two warm up while it serves, and it lies from its third piece on.
// The second listed peer must then be asked before the third.
TEST_F(PeerEngineTest, ARemovedSlotLeavesTheOthersInListOrder) {
  Result<TorrentInfo> info =
      fetch_metadata(args({loopback(seeder_info_.port)}), generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers =
      scripted_swarm({"burst_then_lying", "burst_after_first", "burst_after_first"}, endpoints);
  PeerEngineArgs a = args(endpoints);
  // The warm-ups end by their ten messages, and the first piece waits for the others' warm-ups.
  a.times.warmup_message = 60s;
  a.times.piece_data = 60s;
  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> events = settled_events(*peers);
  const std::string log = peers->stdout_text();
  const std::size_t first = first_event(events, 0, "request");
  const std::size_t second = first_event(events, 1, "request");
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  // The first peer was removed for its third piece, and the second took its place.
  EXPECT_NE(first_event(events, 0, "request 2 "), std::string::npos) << log;
  EXPECT_LT(second, first_event(events, 2, "request")) << log;
}

// Twenty-one, then forty peers that accept and never answer, listed before the seeder, with
// limits far beyond the test: the seeder is dialled beside them from the start, so it serves
// while every one of them is still held, in both phases, and never more than three times the
// places are in flight.
TEST_F(PeerEngineTest, SilentPeersListedFirstCostTheSeederNothing) {
  for (const std::size_t count : {BT_MAX_PIECE_PEERS + 1, 2 * BT_MAX_PIECE_PEERS}) {
    SCOPED_TRACE(count);
    std::vector<std::string> modes(count, "silent");
    modes.push_back("good");
    const int seeder = static_cast<int>(modes.size()) - 1;
    std::set<int> silent;
    for (int i = 0; i < seeder; ++i) silent.insert(i);
    std::vector<Ipv4Endpoint> endpoints;
    std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
    PeerEngineArgs a = args(endpoints);
    a.times.connect = PeerTimeLimits{120s, 120s};

    Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id());
    ASSERT_TRUE(info.ok()) << info.error().display();
    const std::vector<PeerEvent> metadata_phase = settled_events(*peers);
    std::string log = peers->stdout_text();
    const std::size_t asked = first_event(metadata_phase, seeder, "metadata 0");
    ASSERT_NE(asked, std::string::npos) << log;
    EXPECT_LT(asked, first_event_of(metadata_phase, silent, "closed")) << log;
    EXPECT_LE(most_held_at_once(metadata_phase, silent), 3 * BT_MAX_PIECE_PEERS) << log;

    // In list order, as when the metadata peer is not known.
    Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
    ASSERT_TRUE(total.ok()) << total.error().display();
    EXPECT_EQ(testing::read_file(a.output_path), expected());
    const std::vector<PeerEvent> piece_phase = settled_events_after(*peers, metadata_phase);
    log = peers->stdout_text();
    const std::size_t requested = first_event(piece_phase, seeder, "request");
    ASSERT_NE(requested, std::string::npos) << log;
    EXPECT_LT(requested, first_event_of(piece_phase, silent, "closed")) << log;
    EXPECT_TRUE(all_held_before_one_closed(piece_phase, silent)) << log;
    EXPECT_LE(most_held_at_once(piece_phase, silent), 3 * BT_MAX_PIECE_PEERS) << log;
  }
}

// Usable peers beyond the places wait for one. Twenty peers take every place of the metadata
// phase and never answer their requests; the last listed answers its handshake only once all
// twenty have been asked, and one of them leaves a moment after that. The seeder is then asked
// in the place that freed, never beside twenty others.
TEST_F(PeerEngineTest, AUsablePeerBeyondThePlacesWaitsForAPlace) {
  std::vector<std::string> modes{"mute_then_leave"};
  modes.insert(modes.end(), BT_MAX_PIECE_PEERS - 1, "mute_metadata");
  modes.push_back("late_good");
  const int seeder = static_cast<int>(modes.size()) - 1;
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  PeerEngineArgs a = args(endpoints);
  a.times.connect = PeerTimeLimits{120s, 120s};
  a.times.ext_handshake = 120s;
  a.times.metadata_piece = 120s;

  MetadataPeers seen;
  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id(), &seen);
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(seen.served, std::optional<std::size_t>(seeder));
  const std::vector<PeerEvent> events = settled_events(*peers);
  const std::string log = peers->stdout_text();
  const std::size_t asked = first_event(events, seeder, "metadata 0");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(first_event(events, 0, "gone"), asked) << log;
  // Peers asked and not yet gone, at most the places at any time.
  std::set<int> asking;
  std::size_t most = 0;
  for (const PeerEvent& e : events) {
    if (e.what == "metadata 0") asking.insert(e.peer);
    if (e.what == "gone" || e.what == "closed") asking.erase(e.peer);
    most = std::max(most, asking.size());
  }
  EXPECT_EQ(most, BT_MAX_PIECE_PEERS) << log;
}

// Twenty-one peers that complete the handshake and then say nothing, listed before the
// seeder: the metadata is asked side by side, so the seeder's extension handshake is read
// while theirs are still awaited (their limit is far beyond the test), and the download
// completes.
TEST_F(PeerEngineTest, TwentyOneStallingPeersListedFirstDoNotHoldTheSeedersMetadata) {
  std::vector<std::string> modes(BT_MAX_PIECE_PEERS + 1, "stall");
  modes.push_back("good");
  const int seeder = static_cast<int>(modes.size()) - 1;
  std::set<int> stalling;
  for (int i = 0; i < seeder; ++i) stalling.insert(i);
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  PeerEngineArgs a = args(endpoints);
  a.times.ext_handshake = 120s;

  MetadataPeers seen;
  Result<TorrentInfo> info = fetch_metadata(a, generate_peer_id(), &seen);
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(seen.served, std::optional<std::size_t>(seeder));
  const std::vector<PeerEvent> metadata_phase = settled_events(*peers);
  const std::string log = peers->stdout_text();
  const std::size_t asked = first_event(metadata_phase, seeder, "metadata 0");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_LT(asked, first_event_of(metadata_phase, stalling, "closed")) << log;
  for (const int peer : stalling) EXPECT_FALSE(seen.failed[static_cast<std::size_t>(peer)]);

  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id(), &seen);
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
}

// Twenty peers that handshake and then say nothing take every place before the seeder's
// handshake ends: the seeder, dialled first, answers only once each of them has heard
// Interested (its warm-up over, its place held). One of them then gives the seeder its place
// and the download completes, where the seeder used to wait for a place for ever.
TEST_F(PeerEngineTest, StallingPeersHoldingEveryPlaceGiveOneToAWaitingSeeder) {
  Result<TorrentInfo> info =
      fetch_metadata(args({loopback(seeder_info_.port)}), generate_peer_id());
  ASSERT_TRUE(info.ok()) << info.error().display();
  std::vector<std::string> modes{"late_seeder"};
  modes.insert(modes.end(), BT_MAX_PIECE_PEERS, "stall");
  std::set<int> stalling;
  for (int i = 1; i < static_cast<int>(modes.size()); ++i) stalling.insert(i);
  std::vector<Ipv4Endpoint> endpoints;
  std::unique_ptr<ToolProcess> peers = scripted_swarm(modes, endpoints);
  PeerEngineArgs a = args(endpoints);
  a.times.connect = PeerTimeLimits{120s, 120s};
  // Each warm-up ends at its next turn.
  const TickingClock warm(1s);
  a.times.warmup_clock = warm.clock();

  Result<std::uint64_t> total = download_pieces(a, *info, generate_peer_id());
  ASSERT_TRUE(total.ok()) << total.error().display();
  EXPECT_EQ(testing::read_file(a.output_path), expected());
  const std::vector<PeerEvent> events = settled_events(*peers);
  const std::string log = peers->stdout_text();
  const std::size_t answered = first_event(events, 0, "answer");
  ASSERT_NE(answered, std::string::npos) << log;
  for (const int peer : stalling) {
    SCOPED_TRACE(peer);
    EXPECT_LT(first_event(events, peer, "interested"), answered) << log;
  }
  // A stalling peer was closed for the seeder before it was asked for a piece.
  const std::size_t requested = first_event(events, 0, "request");
  ASSERT_NE(requested, std::string::npos) << log;
  EXPECT_LT(first_event_of(events, stalling, "closed"), requested) << log;
}

}  // namespace
}  // namespace tandrel
