// The download's second half through the public entry: the transfer loop with stops and
// failing workers, the part manifest as pieces finish, the final verification, the
// promotion onto the destination, the final manifest and the progress reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/service.h"
#include "ude/download.h"
#include "ude/download_fixture.h"

namespace tandrel {
namespace {

using testing::DownloadArgs;
using testing::HttpFault;
using testing::LoggedRequest;
using testing::pattern_bytes;
using testing::piece_texts;
using testing::range_of;
using testing::read_file;
using testing::reference_sha256;
using testing::requested_ranges;
using testing::TestHttpServer;
using testing::write_file;

using TransferTest = testing::DownloadFixture;

// A rule giving the pieces named by their Range text ("0-9999") their own fault.
std::function<HttpFault(const LoggedRequest&)> piece_faults(std::map<std::string, HttpFault> faults,
                                                            HttpFault others = HttpFault::None) {
  // Requests other than ranged GETs always get no fault; a ranged GET missing from the map gets
  // others.
  return [faults = std::move(faults), others](const LoggedRequest& r) {
    const auto range = range_of(r);
    if (r.method != "GET" || !range) return HttpFault::None;
    const auto it = faults.find(*range);
    return it == faults.end() ? others : it->second;
  };
}

// A fresh stop flag for each call, which a test can set while a download runs on its own thread.
DownloadArgs with_stop() {
  DownloadArgs args;
  args.stop = new_task_stop_flag();
  return args;
}

TEST_F(TransferTest, StopWhileWorkersRunKeepsExactlyTheFinishedPieces) {
  const std::string content = pattern_bytes(80000);
  TestHttpServer server(content);
  // Pieces 0 and 2 are served and the other six stall.
  server.set_fault_rule(piece_faults(
      {{"0-9999", HttpFault::None}, {"20000-29999", HttpFault::None}}, HttpFault::Stall));
  DownloadArgs args = with_stop();
  auto running = download_async(server.url(), args);
  ASSERT_TRUE(wait_for_listed({0, 2}));
  // Waiting for both the listing and all six stalls fixes the state the stop meets.
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 6; }));
  args.stop->store(true);
  EXPECT_EQ(finish(running).text(), "cancelled");
  auto stored = stored_part_manifest();
  ASSERT_TRUE(stored.has_value());
  const std::vector<HttpPartManifestPiece> finished{
      {0, reference_sha256(content.substr(0, 10000))},
      {2, reference_sha256(content.substr(20000, 10000))}};
  // Exactly the two served pieces, in index order, with SHA-256 digests.
  EXPECT_EQ(stored->completed_pieces, finished);

  server.set_fault(HttpFault::None);
  const std::size_t before = requested_ranges(server).size();
  auto resumed = download(server.url());
  ASSERT_TRUE(resumed.result.ok()) << resumed.text();
  auto ranges = requested_ranges(server);
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(ranges.begin(), ranges.end());
  auto expected = piece_texts(80000);
  // Piece 2 is erased before piece 0 so the first erase does not shift the index of the second.
  expected.erase(expected.begin() + 2);
  expected.erase(expected.begin());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(TransferTest, StopEndsTheDownloadWhileEveryConnectionIsStalled) {
  TestHttpServer server(pattern_bytes(80000));
  // An empty map with Stall as the default stalls all eight pieces.
  server.set_fault_rule(piece_faults({}, HttpFault::Stall));
  DownloadArgs args = with_stop();
  auto running = download_async(server.url(), args);
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 8; }));
  args.stop->store(true);
  EXPECT_EQ(finish(running).text(), "cancelled");
  // No piece finished, so no part manifest remains.
  EXPECT_FALSE(std::filesystem::exists(part_manifest));
}

TEST_F(TransferTest, PiecesFinishingOutOfOrderAreListedInAscendingOrder) {
  const std::string content = pattern_bytes(30000);
  TestHttpServer server(content);
  // Piece 0 stalls and piece 1 is held until release_held, so piece 2 finishes first and piece 1
  // second.
  server.set_fault_rule(
      piece_faults({{"0-9999", HttpFault::Stall}, {"10000-19999", HttpFault::HoldBody}}));
  DownloadArgs args = with_stop();
  args.connections = 3;
  auto running = download_async(server.url(), args);
  ASSERT_TRUE(wait_for_listed({2}));
  ASSERT_TRUE(testing::wait_until([&] { return server.held_count() == 1; }));
  server.release_held();
  // Once piece 1 finishes the list must read 1 then 2, though 2 finished first.
  ASSERT_TRUE(wait_for_listed({1, 2}));
  args.stop->store(true);
  EXPECT_EQ(finish(running).text(), "cancelled");

  // Holding the resume's requests lets the listing be read while the remaining piece is in flight.
  server.set_fault(HttpFault::HoldBody);
  DownloadArgs last;
  last.connections = 3;
  auto resumed = download_async(server.url(), last);
  ASSERT_TRUE(testing::wait_until([&] { return server.held_count() == 1; }));
  // The manifest still lists 1 and 2 from the pause while piece 0 is fetched.
  EXPECT_EQ(listed_pieces(), (std::vector<std::uint64_t>{1, 2}));
  server.release_held();
  auto outcome = finish(resumed);
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(TransferTest, FailingWorkerFailsTheDownloadWithItsText) {
  TestHttpServer server(pattern_bytes(80000));
  // Piece 3's Content-Range names a total of 80001 instead of 80000; with the others stalled, only
  // this worker's failure can end the call, and its text must become the result.
  server.set_fault_rule(piece_faults({{"30000-39999", HttpFault::OtherTotal}}, HttpFault::Stall));
  auto outcome = download(server.url());
  EXPECT_EQ(outcome.text(),
            "server returned invalid Content-Range for bytes 30000-39999: bytes "
            "30000-39999/80001");
}

TEST_F(TransferTest, PartFileChangedAfterAPieceFinishedIsNotPromoted) {
  const std::string content = pattern_bytes(20000);
  TestHttpServer server(content);
  server.set_fault_rule(piece_faults({{"10000-19999", HttpFault::HoldBody}}));
  DownloadArgs args;
  args.connections = 2;
  auto running = download_async(server.url(), args);
  ASSERT_TRUE(wait_for_listed({0}));
  ASSERT_TRUE(testing::wait_until([&] { return server.held_count() == 1; }));
  // While piece 1 is held, byte 123, inside the already listed piece 0, is flipped in the part
  // file.
  std::string altered = read_file(part);
  altered[123] = static_cast<char>(altered[123] ^ 0x40);
  write_file(part, altered);
  server.release_held();
  // Before the rename every listed piece is checked again against its stored digest, and the
  // mismatching piece is named.
  EXPECT_EQ(finish(running).text(), "part file digest mismatch before final rename for piece 0");
  EXPECT_TRUE(std::filesystem::exists(part));
  // The failed promotion leaves the part file and its manifest with both pieces listed, and no
  // destination.
  EXPECT_EQ(listed_pieces(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(TransferTest, ExistingDestinationIsReplaced) {
  const std::string content = pattern_bytes(5000);
  TestHttpServer server(content);
  // With no final manifest the existing file cannot take the short cut and is simply replaced,
  // though it is a different length.
  write_file(dest, "an older file that is longer than nothing");
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(TransferTest, FinalManifestFailureLeavesSuccessWithoutAShortCut) {
  const std::string content = pattern_bytes(5000);
  TestHttpServer server(content);
  // A directory at the temporary path makes writing the final manifest fail.
  std::filesystem::create_directories(dir / "book.cbz.tandrel-ude.json.tmp" / "x");
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(read_file(dest), content);
  // The download still succeeds and the part manifest is cleaned up, but without a final manifest
  // the next call must contact the server again.
  EXPECT_FALSE(std::filesystem::exists(final_manifest));
  EXPECT_FALSE(std::filesystem::exists(part_manifest));
  const std::size_t requests = server.request_count();
  ASSERT_TRUE(download(server.url()).result.ok());
  EXPECT_GT(server.request_count(), requests);
}

TEST_F(TransferTest, ProgressComesAtMostOncePerStepAndOnceMoreAtTheEnd) {
  const std::uint64_t total = 3 * 1024 * 1024 + 11;
  TestHttpServer server(pattern_bytes(total));
  // One connection and eight connections must follow the same reporting rule.
  for (const std::size_t connections : {1u, 8u}) {
    SCOPED_TRACE(connections);
    // Removing the final manifest makes the second round download again instead of taking the
    // short cut.
    std::filesystem::remove(final_manifest);
    DownloadArgs args;
    args.connections = connections;
    auto outcome = download(server.url(), args);
    ASSERT_TRUE(outcome.result.ok()) << outcome.text();
    EXPECT_EQ(outcome.calls.front(), "total " + std::to_string(total));
    const auto& p = outcome.progress;
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.back(), total);
    // At most one report per full step of the total, plus the final one.
    EXPECT_LE(p.size(), total / PROGRESS_REPORT_STEP + 1);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      // Each report but the last is at least one step past the previous one, counted from zero, so
      // only the final report may come sooner.
      EXPECT_GE(p[i] - last, PROGRESS_REPORT_STEP) << "report " << i;
      last = p[i];
    }
  }
}

}  // namespace
}  // namespace tandrel
