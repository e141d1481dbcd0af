// BitTorrent tasks through the running service: a magnet link created as a task, fetched
// from a libtorrent seeder found through opentracker, and its failure, pause and cancel
// while a tracker stays silent; swarms and metadata the piece download cannot finish end
// failed and give their slot back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "e2e/task_helpers.h"
#include "support/bt_swarm.h"
#include "support/byte_text.h"
#include "support/database.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string SOME_HASH = "0123456789abcdef0123456789abcdef01234567";

std::string magnet(const std::string& hash, const std::vector<std::string>& trackers) {
  std::string link = "magnet:?xt=urn:btih:" + hash + "&dn=data.bin";
  for (const std::string& t : trackers) link += "&tr=" + percent_encoded(t);
  return link;
}

// A figure of /proc/<pid>/status in KiB ("VmHWM" for the peak resident size); 0 when absent.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

class BtTasksE2E : public ::testing::Test {
 protected:
  std::unique_ptr<Service> service_ = Service::start();
  TempDir files_{"tandrel-bt-tasks"};
  void TearDown() override { EXPECT_EQ(service_->stderr_text(), ""); }
};

TEST_F(BtTasksE2E, MagnetTaskCompletesFromASeederFoundThroughTheTracker) {
  const fs::path data = files_ / "data.bin";
  write_random_file(data, 300000, 5);
  SeederInfo probe;
  { auto p = start_libtorrent_seeder(data, 16384, "", files_ / "data.torrent", probe); }
  ASSERT_FALSE(probe.info_hash.empty());
  std::unique_ptr<Opentracker> tracker = Opentracker::start({probe.info_hash});
  SeederInfo seeder;
  auto process = start_libtorrent_seeder(data, 16384, tracker->http_url(), {}, seeder);
  ASSERT_TRUE(tracker->wait_for_peer(seeder.info_hash, seeder.port));

  TaskEventStream stream(*service_);
  const fs::path save = files_ / "out.bin";
  const std::string id = create_task(
      *service_, magnet(seeder.info_hash, {tracker->udp_url(), tracker->http_url()}), save, "x");
  const std::optional<StreamEvent> done = stream.wait_for(id, "completed");
  ASSERT_TRUE(done.has_value()) << listed_task(*service_, id).dump();
  EXPECT_EQ(done->json["received_bytes"], 300000);
  EXPECT_EQ(done->json["total_bytes"], 300000);
  // The seeder, and this client itself once its first announce registered it.
  EXPECT_GE(done->json["peer_count"], 1);
  EXPECT_EQ(read_file(save), read_file(data));
  const nlohmann::json task = listed_task(*service_, id);
  EXPECT_EQ(task["state"], "completed");
  EXPECT_EQ(task["receivedBytes"], 300000);
  EXPECT_EQ(task["peerCount"], done->json["peer_count"]);
  // Every verified piece reported its running total before the end.
  const std::vector<nlohmann::json> events = stream.events_of(id);
  EXPECT_GE(events.size(), 2u);
}

TEST_F(BtTasksE2E, ATaskWithoutPeersFailsWithTheClientsText) {
  TaskEventStream stream(*service_);
  const std::string id = create_task(*service_, magnet(SOME_HASH, {}), files_ / "none.bin", "x");
  const std::optional<StreamEvent> failed = stream.wait_for(id, "failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->json["received_bytes"], 0);
  EXPECT_TRUE(failed->json["total_bytes"].is_null());
  EXPECT_EQ(listed_task(*service_, id)["errorMessage"],
            "bt download failed: no peers found from trackers");

  const std::string bad = create_task(*service_, "magnet:?xt=urn:btih:ABC", files_ / "b.bin", "x");
  ASSERT_TRUE(stream.wait_for(bad, "failed").has_value());
  EXPECT_EQ(listed_task(*service_, bad)["errorMessage"],
            "bt download failed: invalid info_hash length: expected 40 hex chars, got 3");
}

TEST_F(BtTasksE2E, PauseAndCancelStopATaskWhoseTrackerNeverAnswers) {
  TestHttpServer tracker("d5:peers0:e");
  tracker.set_fault(HttpFault::Stall);
  TaskEventStream stream(*service_);
  const std::string link = magnet(SOME_HASH, {tracker.url("/announce")});
  const std::string id = create_task(*service_, link, files_ / "p.bin", "x");
  ASSERT_TRUE(wait_until([&] { return tracker.stalled_count() == 1; }, TASK_WAIT));
  post_body(*service_, "/ude/tasks/pause", "{\"id\":\"" + id + "\"}");
  // The runner's own "paused" follows the route's, well before the tracker's 30 s.
  ASSERT_TRUE(stream.wait_for(id, "paused", std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(stream.wait_for(id, "paused", std::chrono::seconds(5)).has_value());

  post_body(*service_, "/ude/tasks/resume", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(wait_until([&] { return tracker.request_count() == 2; }, TASK_WAIT));
  post_body(*service_, "/ude/tasks/cancel", "{\"id\":\"" + id + "\"}");
  // The route's "cancelled" comes at once; the runner's follows once it has stopped and
  // written the row.
  ASSERT_TRUE(stream.wait_for(id, "cancelled", std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(stream.wait_for(id, "cancelled", std::chrono::seconds(5)).has_value());
  EXPECT_EQ(listed_task(*service_, id)["state"], "cancelled");
}

// With one slot held by a task whose tracker stays silent, magnet tasks queued behind it are
// paused and cancelled; while that task still holds the slot they end as those stops,
// without a running mark and without asking their tracker.
TEST_F(BtTasksE2E, MagnetTasksStoppedWhileQueuedEndAtOnceWithoutTheirTracker) {
  TestHttpServer silent("d5:peers0:e");
  silent.set_fault(HttpFault::Stall);
  TestHttpServer tracker("d5:peers0:e");
  EXPECT_EQ(post_body(*service_, "/ude/policy", R"({"maxConcurrentTasks":1})"),
            R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0})");
  run_sql(*service_, std::string(STATE_MARKS_SQL));
  TaskEventStream stream(*service_);
  const std::string first =
      create_task(*service_, magnet(SOME_HASH, {silent.url("/announce")}), files_ / "f.bin", "x");
  ASSERT_TRUE(wait_until([&] { return silent.stalled_count() == 1; }, TASK_WAIT));

  const std::string link = magnet(SOME_HASH, {tracker.url("/announce")});
  const std::string paused = create_task(*service_, link, files_ / "p.bin", "x");
  const std::string cancelled = create_task(*service_, link, files_ / "c.bin", "x");
  post_body(*service_, "/ude/tasks/pause", "{\"id\":\"" + paused + "\"}");
  post_body(*service_, "/ude/tasks/cancel", "{\"id\":\"" + cancelled + "\"}");

  // The route's event, then the worker's own.
  for (const std::string& id : {paused, paused}) {
    ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  }
  for (const std::string& id : {cancelled, cancelled}) {
    ASSERT_TRUE(stream.wait_for(id, "cancelled").has_value());
  }
  EXPECT_EQ(listed_task(*service_, first)["state"], "running");
  post_body(*service_, "/ude/tasks/cancel", "{\"id\":\"" + first + "\"}");
  EXPECT_EQ(tracker.request_count(), 0u);
  EXPECT_EQ(run_sql(*service_, state_marks_query(paused)), "paused,paused");
  EXPECT_EQ(run_sql(*service_, state_marks_query(cancelled)), "cancelled");
  EXPECT_EQ(stream.count(paused, "running") + stream.count(cancelled, "running"), 0u);
  EXPECT_FALSE(fs::exists(files_ / "p.bin"));
  EXPECT_FALSE(fs::exists(files_ / "c.bin"));
}

// Waits two minutes for a piece nobody has: the test runs long.
TEST_F(BtTasksE2E, ATaskWhosePeerAnnouncesNothingFailsAndGivesItsSlotBack) {
  const fs::path data = files_ / "data.bin";
  const fs::path torrent = files_ / "data.torrent";
  write_random_file(data, 100000, 9);
  SeederInfo probe;
  { auto p = start_libtorrent_seeder(data, 16384, "", torrent, probe); }
  SeederInfo empty;
  std::unique_ptr<ToolProcess> peer = start_scripted_peer("empty", torrent, data, empty);
  ASSERT_EQ(empty.info_hash, probe.info_hash);
  std::unique_ptr<Opentracker> tracker = Opentracker::start({empty.info_hash});
  ASSERT_TRUE(tracker->wait_for_peer(empty.info_hash, empty.port));
  EXPECT_EQ(post_body(*service_, "/ude/policy", R"({"maxConcurrentTasks":1})"),
            R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0})");

  TaskEventStream stream(*service_);
  const std::string id =
      create_task(*service_, magnet(empty.info_hash, {tracker->http_url()}), files_ / "a.bin", "x");
  ASSERT_TRUE(wait_for_state(*service_, id, "running"));
  const std::string behind = create_task(*service_, magnet(SOME_HASH, {}), files_ / "b.bin", "x");
  EXPECT_EQ(listed_task(*service_, behind)["state"], "queued");

  ASSERT_TRUE(stream.wait_for(id, "failed", std::chrono::seconds(200)).has_value());
  EXPECT_EQ(listed_task(*service_, id)["errorMessage"],
            "bt download failed: no connected peer has the remaining pieces");
  // The slot was given back: the task queued behind it ran.
  ASSERT_TRUE(stream.wait_for(behind, "failed").has_value());
  EXPECT_EQ(listed_task(*service_, behind)["errorMessage"],
            "bt download failed: no peers found from trackers");
}

TEST_F(BtTasksE2E, ACraftedPieceLengthFailsAtOnceWithoutGrowingTheService) {
  // Two pieces of 1 GiB, the first a whole one: a piece buffer would be 1 GiB.
  const fs::path data = files_ / "data.bin";
  const fs::path torrent = files_ / "huge.torrent";
  write_random_file(data, 100000, 9);
  write_file(torrent,
             "d4:infod6:lengthi1073742824e4:name8:data.bin12:piece lengthi1073741824e"
             "6:pieces40:" +
                 std::string(40, 'h') + "ee");
  SeederInfo crafted;
  std::unique_ptr<ToolProcess> peer = start_scripted_peer("good", torrent, data, crafted);
  std::unique_ptr<Opentracker> tracker = Opentracker::start({crafted.info_hash});
  ASSERT_TRUE(tracker->wait_for_peer(crafted.info_hash, crafted.port));

  TaskEventStream stream(*service_);
  const std::uint64_t peak_before = status_kib(service_->pid(), "VmHWM");
  ASSERT_GT(peak_before, 0u);
  const std::string id = create_task(*service_, magnet(crafted.info_hash, {tracker->http_url()}),
                                     files_ / "huge.bin", "x");
  ASSERT_TRUE(stream.wait_for(id, "failed").has_value());
  EXPECT_EQ(listed_task(*service_, id)["errorMessage"],
            "bt download failed: info piece length 1073741824 exceeds 67108864 bytes");
  EXPECT_LT(status_kib(service_->pid(), "VmHWM") - peak_before, 256u * 1024);
  EXPECT_FALSE(fs::exists(files_ / "huge.bin"));
}

// Every peer holds the same dictionary for an info hash, so verified metadata that the reader
// refuses fails the task with the reader's own text, whatever the reason.
TEST_F(BtTasksE2E, VerifiedMetadataTheReaderRefusesFailsTheTaskWithTheReadersText) {
  const fs::path data = files_ / "data.bin";
  write_random_file(data, 100000, 9);
  const std::string hashes(140, 'h');
  struct Case {
    std::string info;
    std::string error;
  };
  const Case cases[] = {
      {"d6:lengthi100000e4:name8:data.bin12:piece lengthi0e6:pieces140:" + hashes + "e",
       "info piece length is 0"},
      {"d6:lengthi100000e4:name8:data.bin12:piece lengthi1099511627776e6:pieces140:" + hashes + "e",
       "info piece length 1099511627776 exceeds 67108864 bytes"},
      {"d6:lengthi100000e4:name8:data.bin12:piece lengthi16384e6:pieces357:" +
           std::string(357, 'h') + "e",
       "invalid pieces length: 357 (not multiple of 20)"},
      {"d4:name8:data.bin12:piece lengthi16384e6:pieces140:" + hashes + "e",
       "info missing length or files"},
  };
  std::vector<std::unique_ptr<ToolProcess>> peers;
  std::vector<SeederInfo> crafted(std::size(cases));
  std::vector<std::string> info_hashes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path torrent = files_ / ("crafted" + std::to_string(i) + ".torrent");
    write_file(torrent, "d4:info" + cases[i].info + "e");
    peers.push_back(start_scripted_peer("good", torrent, data, crafted[i]));
    info_hashes.push_back(crafted[i].info_hash);
  }
  std::unique_ptr<Opentracker> tracker = Opentracker::start(info_hashes);
  for (const SeederInfo& peer : crafted) {
    ASSERT_TRUE(tracker->wait_for_peer(peer.info_hash, peer.port));
  }

  TaskEventStream stream(*service_);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(create_task(*service_, magnet(crafted[i].info_hash, {tracker->http_url()}),
                              files_ / ("crafted" + std::to_string(i) + ".bin"), "x"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].error);
    ASSERT_TRUE(stream.wait_for(ids[i], "failed").has_value());
    EXPECT_EQ(listed_task(*service_, ids[i])["errorMessage"],
              "bt download failed: " + cases[i].error);
  }
}

}  // namespace
}  // namespace tandrel::testing
