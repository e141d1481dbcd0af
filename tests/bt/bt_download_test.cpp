// The download driver: the info-hash rule, trackers one after another (opentracker over HTTP
// and UDP, and trackers of our own that fail), the merged peer list and the peer count.
#include "bt/bt_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/bt_swarm.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::HttpFault;
using testing::SeederInfo;
using testing::TempDir;
using testing::TestHttpServer;

// Exactly 40 hex characters, the length the info-hash rule accepts. The tests slice and alter this
// string to build their bad cases.
const std::string HASH = "0123456789abcdef0123456789abcdef01234567";

// Builds a raw HTTP 200 reply whose body is a bencoded dictionary holding an interval and a
// compact peers string. Each peer adds 6 bytes, so two peers give "5:peers12:". Content-Length
// counts only the body.
std::string compact_reply(std::initializer_list<std::string> peers) {
  std::string packed;
  for (const std::string& p : peers) packed += p;
  const std::string body =
      "d8:intervali900e5:peers" + std::to_string(packed.size()) + ":" + packed + "e";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback peer 127.0.0.last:port.
std::string peer_bytes(std::uint8_t last, std::uint16_t port) {
  // Four IPv4 bytes, then the port in big-endian order. For example, port 6881 (0x1AE1) becomes
  // 0x1A then 0xE1.
  return std::string{127,
                     0,
                     0,
                     static_cast<char>(last),
                     static_cast<char>(port >> 8),
                     static_cast<char>(port & 0xFF)};
}

// The stop flag is already set, yet each call returns the hash error rather than "cancelled". This
// shows the hash is checked before the stop and before any tracker traffic, which the request
// count of 0 confirms.
TEST(BtDownload, RefusesABadInfoHashBeforeAnyTraffic) {
  struct Case {
    std::string hash;
    std::string error;
  };
  const Case cases[] = {
      {std::string(32, 'A'), "invalid info_hash length: expected 40 hex chars, got 32"},
      {" " + HASH.substr(0, 38) + " ", "info_hash decode failed"},
      {HASH.substr(0, 4) + "g" + HASH.substr(5),
       "hex decode error at position 4: invalid digit found in string"},
  };
  TestHttpServer tracker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    BtDownloadArgs args;
    args.info_hash = c.hash;
    args.trackers = {tracker.url("/announce")};
    args.stop = new_task_stop_flag();
    args.stop->store(true);
    Result<BtDownloadResult> r = bt_download(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(tracker.request_count(), 0u);
}

// The first call is stopped before any tracker is asked. The second call, with no trackers, finds
// no peers, and on_peers never runs in either call.
TEST(BtDownload, StopsBeforeTheFirstTrackerAndFindsNoPeersWithoutTrackers) {
  TestHttpServer tracker;
  BtDownloadArgs args;
  args.info_hash = HASH;
  args.trackers = {tracker.url("/announce")};
  args.stop = new_task_stop_flag();
  args.stop->store(true);
  bool counted = false;
  args.on_peers = [&](std::uint32_t) { counted = true; };
  Result<BtDownloadResult> r = bt_download(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cancelled");
  EXPECT_EQ(tracker.request_count(), 0u);

  // The same args are reused, so the flag and the tracker list must both be reset for the second
  // case.
  args.stop->store(false);
  args.trackers.clear();
  r = bt_download(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "no peers found from trackers");
  EXPECT_FALSE(counted);
}

// The trackers are asked in list order. The silent one stalls past tracker_timeout, and the
// garbage one returns a body that cannot be parsed, so both are skipped. The two good replies
// merge into three distinct endpoints: .1:p1, .2:p1 and .1:p2.
TEST(BtDownload, MergesPeersOfEveryTrackerAndSkipsFailingOnes) {
  // Ports where nothing listens: every peer refuses at once.
  const std::uint16_t p1 = testing::free_tcp_and_udp_port();
  // A third endpoint that differs from .1:p1 only in its port, so merging must compare the port as
  // well as the address.
  const std::uint16_t p2 = static_cast<std::uint16_t>(p1 + 1);
  TestHttpServer first;
  first.set_fault(HttpFault::RawReply);
  first.set_raw_reply(compact_reply({peer_bytes(1, p1), peer_bytes(2, p1)}));
  TestHttpServer second;
  second.set_fault(HttpFault::RawReply);
  second.set_raw_reply(compact_reply({peer_bytes(2, p1), peer_bytes(1, p2), peer_bytes(1, p1)}));
  TestHttpServer garbage;
  garbage.set_fault(HttpFault::RawReply);
  garbage.set_raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\noops");
  // This server is given a body, but the Stall fault holds the reply back, so the 300 ms timeout
  // ends this tracker's turn.
  TestHttpServer silent("d5:peers0:e");
  silent.set_fault(HttpFault::Stall);

  TempDir dir("tandrel-bt-driver");
  BtDownloadArgs args;
  args.info_hash = HASH;
  args.output_path = dir / "out.bin";
  args.trackers = {silent.url("/announce"), first.url("/announce"), garbage.url("/announce"),
                   second.url("/announce"), first.url("/announce")};
  args.tracker_timeout = 300ms;
  // A short connect limit, so the refused dials end quickly and the test finishes in well under a
  // second per peer.
  args.peer_times.connect.connect = 200ms;
  args.stop = new_task_stop_flag();
  std::vector<std::uint32_t> counts;
  args.on_peers = [&](std::uint32_t n) { counts.push_back(n); };
  Result<BtDownloadResult> r = bt_download(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "could not download metadata from any peer");
  // on_peers is called only once, with the merged count after every tracker has been tried.
  // Duplicates across trackers are not counted twice.
  EXPECT_EQ(counts, std::vector<std::uint32_t>{3});
  // The same tracker asked twice, with the same peer id.
  const auto a = first.requests();
  // "first" appears twice in the list, so it is asked twice. Identical targets mean the same peer
  // id and the same query were used both times, and each request carries event=started.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].target, a[1].target);
  EXPECT_NE(a[0].target.find("&event=started"), std::string::npos);
}

// opentracker and a libtorrent seeder: the whole download from the link's parts.
class BtSwarmTest : public ::testing::Test {
 protected:
  // The seeder is started twice. The first run only writes torrent_ and learns the hash, because
  // the tracker's list needs the hash before any announce. The second run announces to the
  // tracker, and setup waits until the tracker has recorded it.
  void SetUp() override {
    testing::write_random_file(data_, DATA_BYTES, 11);
    // The torrent's hash is needed for the tracker's list before the seeder announces.
    SeederInfo probe;
    { auto p = testing::start_libtorrent_seeder(data_, PIECE, "", torrent_, probe); }
    ASSERT_FALSE(probe.info_hash.empty());
    tracker_ = testing::Opentracker::start({probe.info_hash});
    seeder_ = testing::start_libtorrent_seeder(data_, PIECE, tracker_->http_url(), {}, info_);
    // The same data and piece size must give the same hash, or the tracker's list would not match
    // the seeder's torrent.
    ASSERT_EQ(info_.info_hash, probe.info_hash);
    ASSERT_TRUE(tracker_->wait_for_peer(info_.info_hash, info_.port)) << "seeder never announced";
  }

  // With 200000 bytes in pieces of 16384, there are 12 full pieces and a short 13th piece of 3392
  // bytes.
  static constexpr std::uint32_t PIECE = 16384;
  static constexpr std::size_t DATA_BYTES = 200000;
  TempDir dir_{"tandrel-bt-swarm"};
  std::filesystem::path data_ = dir_ / "data.bin";
  std::filesystem::path torrent_ = dir_ / "data.torrent";
  std::unique_ptr<testing::Opentracker> tracker_;
  std::unique_ptr<testing::ToolProcess> seeder_;
  SeederInfo info_;
};

TEST_F(BtSwarmTest, DownloadsThroughHttpAndUdpAnnounces) {
  // The same swarm is used for each transport, each writing to its own output file, so the second
  // pass cannot reuse the first pass's file.
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "http");
    BtDownloadArgs args;
    args.info_hash = info_.info_hash;
    args.output_path = dir_ / (udp ? "udp.bin" : "http.bin");
    args.trackers = {udp ? tracker_->udp_url() : tracker_->http_url()};
    args.stop = new_task_stop_flag();
    args.peer_times.warmup_message = 300ms;
    const BandwidthLimiter limiter = bandwidth_limiter_new(0);
    args.limiter = &limiter;
    std::uint32_t peers = 0;
    args.on_peers = [&](std::uint32_t n) { peers = n; };
    std::uint64_t last = 0;
    args.on_progress = [&](std::uint64_t n) { last = n; };
    Result<BtDownloadResult> r = bt_download(args);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->total_bytes, DATA_BYTES);
    // The result's peer_count equals the last value reported through on_peers.
    EXPECT_EQ(r->peer_count, peers);
    EXPECT_GE(peers, 1u);
    // The last progress report equals the total, so progress ends at the full file size.
    EXPECT_EQ(last, DATA_BYTES);
    EXPECT_EQ(testing::read_file(args.output_path), testing::read_file(data_));
  }
}

}  // namespace
}  // namespace tandrel
