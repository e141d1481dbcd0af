// The peer phase against a real libtorrent seeder and against scripted peers that
// misbehave, on loopback. Time limits are shortened so every case ends in a few seconds.
#include "bt/peer_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/bt_swarm.h"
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

  explicit TickingClock(std::chrono::seconds step = STEP) : step_(step) {}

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
  std::chrono::seconds step_;
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> readings_ =
      std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
};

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
      {"piece length 2^40", info_text(100000, 1099511627776, 7), "info piece length is 0"},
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
    EXPECT_NE(first_peer->stdout_text().find("connection"), std::string::npos);
    EXPECT_EQ(second_peer->stdout_text().find("connection"), std::string::npos);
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
// not four.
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
  const TickingClock fake(1s);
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
    std::string mode;
    bool metadata_first;  // stop during the metadata phase, else during the pieces
  };
  const Case cases[] = {{"silent", true}, {"choke_forever", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SeederInfo info;
    std::unique_ptr<ToolProcess> peer = scripted(c.mode, info);
    PeerEngineArgs a = args({loopback(info.port)});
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

}  // namespace
}  // namespace tandrel
