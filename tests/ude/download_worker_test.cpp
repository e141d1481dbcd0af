// The range worker on its own: the answers it refuses and their texts, what it writes and
// reports, and how a stop or an abort ends it.
#include "ude/download_worker.h"

#include <gtest/gtest.h>

#include <future>

#include "support/service.h"
#include "ude/download_fixture.h"

namespace tandrel {
namespace {

using testing::HANG_GUARD;
using testing::HttpFault;
using testing::LoggedRequest;
using testing::pattern_bytes;
using testing::read_file;
using testing::reference_sha256;
using testing::TestHttpServer;
using testing::write_file;

// One piece of a file served by the test server, fetched into a part file of full size.
class WorkerTest : public ::testing::Test {
 protected:
  const std::string content = pattern_bytes(200000, 3);
  TestHttpServer server{content};
  testing::TempDir dir{"tandrel-worker"};
  const std::filesystem::path part = dir / "file.part";
  HttpClient client = HttpClient::build({}).value();
  // The worker queues its progress and end messages here, with room for 64. drain_progress reads
  // them back without waiting.
  std::shared_ptr<PieceChannel> channel = std::make_shared<PieceChannel>(64);

  // The part file starts as zeros of full size. The worker writes into an existing file, and any
  // byte it did not write stays zero, so tests can see exactly what it wrote.
  void SetUp() override { write_file(part, std::string(content.size(), '\0')); }

  Result<FinishedPiece> fetch(PieceRange range, const TaskStopFlag& stop = nullptr,
                              const std::optional<BandwidthLimiter>& limiter = {}) {
    // Index 5 is what every progress message and the FinishedPiece must carry. The total size is
    // what a Content-Range total is checked against: 200001 fails in the refused-answers cases.
    const PieceJob job{5, range, content.size()};
    return download_piece_range({client, stop, limiter, {}, {}}, server.url(), part, *channel, job);
  }
  std::future<Result<FinishedPiece>> fetch_async(PieceRange range, TaskStopFlag stop) {
    // Runs fetch on its own thread, so a test can stop the worker or abort the channel while it is
    // blocked on a stalled server. range and stop are captured by value.
    return std::async(std::launch::async, [this, range, stop] { return fetch(range, stop); });
  }
  // The progress messages queued so far, each of piece 5.
  std::vector<std::uint64_t> drain_progress() {
    std::vector<std::uint64_t> received;
    // A zero timeout makes next return nothing once the queue is empty, so the loop drains without
    // blocking.
    while (auto event = channel->next(std::chrono::milliseconds(0))) {
      const auto* p = std::get_if<PieceProgress>(&*event);
      EXPECT_NE(p, nullptr);
      // Skips an event that is not progress after recording the failure, so p is never
      // dereferenced when null.
      if (p == nullptr) continue;
      EXPECT_EQ(p->index, 5u);
      received.push_back(p->received);
    }
    return received;
  }
  static std::string text(const Result<FinishedPiece>& r) {
    return r.ok() ? "ok" : r.error().display();
  }
};

TEST_F(WorkerTest, WritesThePieceAtItsPlaceAndReportsItsDigest) {
  // Ranges are inclusive: 50000..149999 is 100000 bytes. That matches substr(50000, 100000) and
  // the Range header checked at the end.
  const PieceRange range{50000, 149999};
  auto piece = fetch(range);
  ASSERT_TRUE(piece.ok()) << text(piece);
  EXPECT_EQ(piece->index, 5u);
  EXPECT_EQ(piece->digest, reference_sha256(content.substr(50000, 100000)));
  const std::string stored = read_file(part);
  EXPECT_EQ(stored.substr(50000, 100000), content.substr(50000, 100000));
  // Bytes outside the range stay zero on both sides, so the worker wrote only at its own offset.
  EXPECT_EQ(stored.substr(0, 50000), std::string(50000, '\0'));
  EXPECT_EQ(stored.substr(150000), std::string(50000, '\0'));
  const auto received = drain_progress();
  ASSERT_FALSE(received.empty());
  // Progress counts are cumulative bytes of this piece. They never decrease, and the last one
  // equals the piece length, 100000.
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_EQ(received.back(), 100000u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Range"), "bytes=50000-149999");
}

TEST_F(WorkerTest, RefusedAnswersFailWithTheirTexts) {
  struct Case {
    HttpFault fault;
    std::string raw;
    std::string error;
  };
  // Gives each raw reply a 10-byte body, matching the range 100-109, so only the status line or
  // the Content-Range decides the failure.
  const std::string tail = "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789";
  // A status other than 206 counts as not honoring the range, whether it is 200 or the
  // unregistered 299. Content-Range must use lowercase "bytes", the exact start-end and a total
  // equal to the file size. A missing header shows as nothing after the colon, and the "*" form is
  // refused. The body must be exactly 10 bytes, neither fewer nor more.
  const Case cases[] = {
      {HttpFault::IgnoreRange, "",
       "server did not honor range request for bytes 100-109 (status 200 OK)"},
      {HttpFault::WrongContentRange, "",
       "server returned invalid Content-Range for bytes 100-109: bytes 101-110/200000"},
      {HttpFault::OtherTotal, "",
       "server returned invalid Content-Range for bytes 100-109: bytes 100-109/200001"},
      {HttpFault::NoContentRange, "", "server returned invalid Content-Range for bytes 100-109: "},
      {HttpFault::RawReply,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: Bytes 100-109/200000\r\n" + tail,
       "server returned invalid Content-Range for bytes 100-109: Bytes 100-109/200000"},
      {HttpFault::RawReply,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */200000\r\n" + tail,
       "server returned invalid Content-Range for bytes 100-109: bytes */200000"},
      {HttpFault::RawReply, "HTTP/1.1 299 Whatever\r\n" + tail,
       "server did not honor range request for bytes 100-109 (status 299 <unknown status "
       "code>)"},
      {HttpFault::ShortBody, "", "range bytes 100-109 returned 9 bytes, expected 10"},
      {HttpFault::LongBody, "", "range bytes 100-109 returned more than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The fault and raw reply are set on every pass, so one case never leaks into the next. raw is
    // empty wherever the fault is not RawReply.
    server.set_fault(c.fault);
    server.set_raw_reply(c.raw);
    EXPECT_EQ(text(fetch({100, 109})), c.error);
  }
}

// 0-0 is a one-byte range. An empty body reports 0 of 1 bytes and does not pass as a complete
// piece.
TEST_F(WorkerTest, OneBytePieceWithAnEmptyBodyFailsAsShort) {
  server.set_fault(HttpFault::RawReply);
  server.set_raw_reply(
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/200000\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(text(fetch({0, 0})), "range bytes 0-0 returned 0 bytes, expected 1");
}

TEST_F(WorkerTest, ShortBodyLeavesTheReceivedBytesInPlace) {
  server.set_fault(HttpFault::ShortBody);
  EXPECT_EQ(text(fetch({1000, 100999})),
            "range bytes 1000-100999 returned 99999 bytes, expected 100000");
  // Bytes received before the body ended early stay written; the worker does not undo them.
  EXPECT_EQ(read_file(part).substr(1000, 99999), content.substr(1000, 99999));
}

TEST_F(WorkerTest, LongBodyWritesNothingOfTheCrossingChunk) {
  server.set_fault(HttpFault::LongBody);
  EXPECT_EQ(text(fetch({0, 99999})), "range bytes 0-99999 returned more than 100000 bytes");
  const auto received = drain_progress();
  // The last progress count is how many bytes reached the file. Everything before it is content
  // and everything after it is still zero. So the chunk that would pass 100000 bytes is dropped
  // whole, not written in part.
  const std::uint64_t written = received.empty() ? 0 : received.back();
  EXPECT_LT(written, 100000u);
  const std::string stored = read_file(part);
  EXPECT_EQ(stored.substr(0, written), content.substr(0, written));
  EXPECT_EQ(stored.substr(written), std::string(content.size() - written, '\0'));
}

TEST_F(WorkerTest, DroppedConnectionFailsWithTheClientsText) {
  server.set_fault(HttpFault::DropMidBody);
  auto piece = fetch({0, 99999});
  ASSERT_FALSE(piece.ok());
  // A transport failure comes back as ErrorKind::Other with the client's own message, not wrapped
  // in the worker's "range bytes" text.
  EXPECT_EQ(piece.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(piece.error().message().empty());
  EXPECT_EQ(piece.error().message().find("range bytes"), std::string::npos);
}

TEST_F(WorkerTest, MissingPartFileFailsAndIsNeverCreated) {
  std::filesystem::remove(part);
  // The worker opens the part file without creating it, so a missing file fails with the operating
  // system's text.
  EXPECT_EQ(text(fetch({0, 99})), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(WorkerTest, StopEndsAWorkerWaitingForAStalledBody) {
  server.set_fault(HttpFault::Stall);
  const TaskStopFlag stop = new_task_stop_flag();
  auto running = fetch_async({0, 99}, stop);
  // Waiting until the server holds the request stalled makes the stop arrive while the worker is
  // blocked on the body, not before it sends.
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 1; }));
  stop->store(true);
  // HANG_GUARD bounds the wait. The stop must end the blocked worker within it, and the result is
  // "cancelled".
  ASSERT_EQ(running.wait_for(HANG_GUARD), std::future_status::ready);
  EXPECT_EQ(text(running.get()), "cancelled");
}

TEST_F(WorkerTest, StopSetBeforeTheFirstChunkWritesNothing) {
  const TaskStopFlag stop = new_task_stop_flag();
  stop->store(true);
  EXPECT_EQ(text(fetch({0, 99}, stop)), "cancelled");
  // A stop set before the first chunk leaves the whole part file zero.
  EXPECT_EQ(read_file(part), std::string(content.size(), '\0'));
}

TEST_F(WorkerTest, RequestThatFailsWhileAStopIsPendingIsAFailure) {
  // The stop ends a worker only through its own check (before a chunk, or cutting the
  // request); a request that failed without that check cutting it keeps its own text. A url
  // that cannot be sent fails before the check is ever asked.
  const TaskStopFlag stop = new_task_stop_flag();
  stop->store(true);
  const PieceJob job{5, {0, 99}, content.size()};
  const std::string url = server.url("/a file");
  auto piece = download_piece_range({client, stop, {}, {}, {}}, url, part, *channel, job);
  EXPECT_EQ(text(piece), "request url cannot be sent as stored: " + url);
  // The client rejects the url before anything is sent, so the server logs no request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(WorkerTest, AbortedChannelEndsAStalledWorkerAndLetsNoWriteThrough) {
  server.set_fault(HttpFault::Stall);
  auto running = fetch_async({0, 99}, nullptr);
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 1; }));
  // Aborting the channel ends the stalled worker with a failure. The next fetch, against a server
  // that answers normally, fails too and the file stays zero, so an aborted channel lets no later
  // write through.
  channel->abort();
  ASSERT_EQ(running.wait_for(HANG_GUARD), std::future_status::ready);
  EXPECT_FALSE(running.get().ok());

  server.set_fault(HttpFault::None);
  EXPECT_FALSE(fetch({0, 99}).ok());
  EXPECT_EQ(read_file(part), std::string(content.size(), '\0'));
}

TEST_F(WorkerTest, LimiterIsPaidBeforeChunksAreWritten) {
  // A bucket of 150000 bytes cannot admit a 200000-byte piece without refilling.
  const BandwidthLimiter limiter = bandwidth_limiter_new(150000);
  // The refill time is recorded before the fetch. A later value afterwards shows the limiter had
  // to refill while the 200000-byte piece was written.
  const std::uint64_t filled_at = limiter.bucket().last_refill_us;
  auto piece = fetch({0, 199999}, nullptr, limiter);
  ASSERT_TRUE(piece.ok()) << text(piece);
  EXPECT_EQ(read_file(part), content);
  EXPECT_GT(limiter.bucket().last_refill_us, filled_at);
}

TEST(PieceChannel, NewerProgressOfAPieceReplacesItsQueuedMessage) {
  // Capacity 2. Progress {0,10} and {1,5} fill it, and {0,20} replaces piece 0's queued message in
  // its place. The end is queued even though the queue is full. Taking "0:20" removes piece 0's
  // message, so {0,30} becomes a new message behind the end, giving 0:20, 1:5, end, 0:30.
  PieceChannel channel(2);
  ASSERT_TRUE(channel.send_progress({0, 10}));
  ASSERT_TRUE(channel.send_progress({1, 5}));
  ASSERT_TRUE(channel.send_progress({0, 20}));  // updates piece 0's message: no room needed
  channel.send_end(PieceEnd{FinishedPiece{1, std::nullopt}});
  std::vector<std::string> seen;
  const auto take = [&] {
    auto event = channel.next(std::chrono::milliseconds(0));
    if (!event) return false;
    const auto* p = std::get_if<PieceProgress>(&*event);
    seen.push_back(p ? std::to_string(p->index) + ":" + std::to_string(p->received) : "end");
    return true;
  };
  ASSERT_TRUE(take());
  ASSERT_TRUE(channel.send_progress({0, 30}));  // piece 0's message was taken: a new one
  while (take()) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0:20", "1:5", "end", "0:30"}));
}

TEST(PieceChannel, ProgressWaitsForRoomWhileEndsNeverDo) {
  // Capacity 1, holding {0,1}. The second progress blocks, but the end is queued at once. After
  // next frees room, the blocked send succeeds and its message lands behind the end.
  auto channel = std::make_shared<PieceChannel>(1);
  ASSERT_TRUE(channel->send_progress({0, 1}));
  auto blocked = std::async(std::launch::async, [channel] {
    return channel->send_progress({1, 2});
  });
  channel->send_end(PieceEnd{FinishedPiece{1, std::nullopt}});  // queued at once behind
  // 50 ms is only long enough to see that the sender is still blocked.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto first = channel->next(HANG_GUARD);
  ASSERT_TRUE(first && std::holds_alternative<PieceProgress>(*first));
  ASSERT_EQ(blocked.wait_for(HANG_GUARD), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  auto second = channel->next(HANG_GUARD);
  ASSERT_TRUE(second && std::holds_alternative<PieceEnd>(*second));
  auto third = channel->next(HANG_GUARD);
  ASSERT_TRUE(third && std::holds_alternative<PieceProgress>(*third));
  EXPECT_EQ(std::get<PieceProgress>(*third), (PieceProgress{1, 2}));
  EXPECT_FALSE(channel->next(std::chrono::milliseconds(0)).has_value());
}

TEST(PieceChannel, AbortReleasesAWaitingSender) {
  auto channel = std::make_shared<PieceChannel>(1);
  ASSERT_TRUE(channel->send_progress({0, 1}));
  auto blocked = std::async(std::launch::async, [channel] {
    return channel->send_progress({1, 2});
  });
  // Abort wakes the blocked sender, whose send_progress returns false. next then yields nothing,
  // although {0,1} had been queued.
  channel->abort();
  ASSERT_EQ(blocked.wait_for(HANG_GUARD), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(channel->next(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace tandrel
