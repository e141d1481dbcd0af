// Task events, the engine's event channel, and the event stream served over a local socket pair.
#include "ude/task_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/raw_client.h"
#include "support/service.h"
#include "ude/engine.h"
#include "ude/task_event_stream.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Response head that a stream writes before any frame.
constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
// Keep-alive frame: a bare comment line followed by the blank line that ends a frame.
constexpr std::string_view COMMENT = ":\n\n";

// Fixed counters, so frames of different events differ only by id.
UdeTaskEvent event_named(std::string id) {
  return {std::move(id), "running", 5, 100, 0, 3, 1700000000123};
}

// Expected frame for an event: a data line with its JSON, then a blank line.
std::string frame_of(const UdeTaskEvent& event) {
  return "data: " + write_task_event_json(event) + "\n\n";
}

// Keys come in struct order, a missing total is written as null, and integers appear at full
// width. Only the quote, the backslash and C0 controls are escaped; DEL, the slash and non-ASCII
// text stay raw.
TEST(TaskEventJson, WritesOneCompactObjectInFixedKeyOrder) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    UdeTaskEvent event;
    std::string_view json;
  };
  const Case cases[] = {
      {{"ude-1", "running", 5, 100, 0, 3, 1700000000123},
       R"({"id":"ude-1","state":"running","received_bytes":5,"total_bytes":100,)"
       R"("uploaded_bytes":0,"peer_count":3,"updated_at":1700000000123})"},
      {{"ude-2", "queued", 0, std::nullopt, 0, 0, 0},
       R"({"id":"ude-2","state":"queued","received_bytes":0,"total_bytes":null,)"
       R"("uploaded_bytes":0,"peer_count":0,"updated_at":0})"},
      {{"a\"b\\c/é", "\b\t\n\f\r\x01\x1f\x7f", u64_max, u64_max, u64_max, u32_max, u64_max},
       "{\"id\":\"a\\\"b\\\\c/é\",\"state\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\","
       "\"received_bytes\":18446744073709551615,\"total_bytes\":18446744073709551615,"
       "\"uploaded_bytes\":18446744073709551615,\"peer_count\":4294967295,"
       "\"updated_at\":18446744073709551615}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(write_task_event_json(c.event), c.json);
  }
}

// Sending capacity+1 events to a reader that has not read overwrites event 0. The next receive
// reports Lagged with one skipped, and reading then resumes at event 1, the oldest event still
// held.
TEST(TaskEvents, EngineChannelKeepsTheLastThousandTwentyFourForALaggingSubscriber) {
  DownloadEngine engine;
  TaskEventReceiver late = engine.task_events.subscribe();
  for (std::size_t i = 0; i <= TASK_EVENT_CAPACITY; ++i) {
    send_task_event(engine.task_events, event_named(std::to_string(i)));
  }
  BroadcastRecv<UdeTaskEvent> lagged = late.recv_for(0ms);
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.skipped, 1u);
  BroadcastRecv<UdeTaskEvent> oldest = late.recv_for(0ms);
  ASSERT_EQ(oldest.status, RecvStatus::Event);
  EXPECT_EQ(oldest.event->id, "1");
}

// Each receiver starts with the events sent after its subscribe, and an empty receive with zero
// wait reports TimedOut.
TEST(TaskEvents, SubscribersSeeOnlyEventsSentAfterTheySubscribed) {
  DownloadEngine engine;
  // No subscriber: dropped, not an error.
  send_task_event(engine.task_events, event_named("before anyone"));
  TaskEventReceiver first = engine.task_events.subscribe();
  send_task_event(engine.task_events, event_named("a"));
  TaskEventReceiver second = engine.task_events.subscribe();
  send_task_event(engine.task_events, event_named("b"));

  for (const char* id : {"a", "b"}) {
    BroadcastRecv<UdeTaskEvent> got = first.recv_for(0ms);
    ASSERT_EQ(got.status, RecvStatus::Event);
    EXPECT_EQ(got.event->id, id);
  }
  BroadcastRecv<UdeTaskEvent> got = second.recv_for(0ms);
  ASSERT_EQ(got.status, RecvStatus::Event);
  EXPECT_EQ(got.event->id, "b");
  EXPECT_EQ(first.recv_for(0ms).status, RecvStatus::TimedOut);
  EXPECT_EQ(second.recv_for(0ms).status, RecvStatus::TimedOut);
}

// After the channel is destroyed, the receiver still gets the queued event. A further wait returns
// nothing, but only after its full timeout.
TEST(TaskEventWait, ClosedChannelStillTakesTheWholeWait) {
  auto channel = std::make_unique<TaskEventChannel>(TASK_EVENT_CAPACITY);
  TaskEventReceiver receiver = channel->subscribe();
  channel->send(event_named("held"));
  channel.reset();
  // What was sent before the end is still delivered.
  std::optional<UdeTaskEvent> held = wait_for_task_event(receiver, 10s);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->id, "held");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_task_event(receiver, 50ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

// A stream served on one end of a socket pair by its own thread; the test is the client.
class PairedStream {
 public:
  // If the pair cannot be made, both sockets stay default and the test has already failed. The
  // receive timeout makes a stalled stream fail the read rather than hang the test.
  PairedStream() {
    Result<std::pair<Socket, Socket>> pair = socket_pair();
    EXPECT_TRUE(pair.ok());
    if (!pair.ok()) return;
    client_ = std::move(pair->first);
    server_ = std::move(pair->second);
    client_.set_receive_timeout(30s);
  }
  // Closing the client lets the serving thread see the hang-up on its next write or wait, so that
  // join can return.
  ~PairedStream() {
    client_.close();
    if (thread_.joinable()) thread_.join();
  }

  // Serves on its own thread against the server end, then closes that end and sets ended_, which
  // ended and end_with poll.
  void serve(std::function<void(Socket&)> stream) {
    thread_ = std::thread([this, stream = std::move(stream)] {
      stream(server_);
      server_.close();
      ended_ = true;
    });
  }
  void serve(const TaskEventSource& source) {
    serve([source](Socket& server) { stream_task_events(server, source); });
  }

  bool ended() const { return ended_; }
  void close_client() { client_.close(); }
  bool send_from_client(std::string_view bytes) { return client_.write_all(bytes).ok(); }

  // Closes the client and keeps nudging (each nudge should make the stream write) until
  // the stream has ended; answers whether it did.
  bool end_with(const std::function<void()>& nudge) {
    client_.close();
    return wait_until([&] {
      if (!ended_) nudge();
      return ended_.load();
    });
  }

  // Reads until n bytes are buffered or a read fails or hits the end; in that case it returns
  // fewer than n.
  std::string read_exactly(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    const std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }
  // One frame of the stream: everything up to and including the next empty line.
  std::string read_frame() {
    std::size_t end;
    while ((end = buffer_.find("\n\n")) == std::string::npos && fill()) {
    }
    // If the end comes with no blank line, whatever was buffered is returned.
    if (end == std::string::npos) return std::exchange(buffer_, {});
    return read_exactly(end + 2);
  }
  std::string read_to_end() {
    std::string rest = std::exchange(buffer_, {});
    return rest + testing::read_to_end(client_).bytes;
  }

 private:
  // Adds the bytes of one read. It returns false on an error or at the end of the stream, which
  // stops the read loops.
  bool fill() {
    char chunk[65536];
    ReadOutcome r = client_.read_some(chunk, sizeof chunk);
    if (r.error != 0 || r.bytes == 0) return false;
    buffer_.append(chunk, r.bytes);
    return true;
  }

  Socket client_;
  Socket server_;
  std::thread thread_;
  // Atomic, because the serving thread sets it while the test thread polls it.
  std::atomic<bool> ended_{false};
  std::string buffer_;
};

// A channel of its own for one test; its runtime hook tells when a stream has subscribed.
struct TestEvents {
  TaskEventChannel channel{TASK_EVENT_CAPACITY};
  std::atomic<int> subscribed{0};

  // The runtime hook counts a subscription before returning the shared runtime. wait is how long a
  // stream stays idle before writing a keep-alive comment.
  TaskEventSource source(std::chrono::milliseconds wait = TASK_EVENT_WAIT_SECS) {
    return {channel,
            [this]() -> Result<AsyncRuntime*> {
              ++subscribed;
              return shared_async_runtime();
            },
            wait};
  }
  bool wait_subscribed(int streams) {
    return wait_until([&] { return subscribed.load() >= streams; });
  }
  void nudge() { channel.send(event_named("nudge")); }
};

TEST(TaskEventStream, SendsTheHeadThenEachTaskEventAsOneDataFrame) {
  DownloadEngine engine;
  PairedStream stream;
  stream.serve([&engine](Socket& server) { handle_task_events(engine.task_events, server); });
  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);

  // Sends are dropped until the stream has subscribed; the first one it sees comes through.
  const UdeTaskEvent first = event_named("ude-1");
  // send returns how many receivers took the event, so retrying until it is positive proves that
  // the handler has subscribed.
  ASSERT_TRUE(wait_until([&] { return engine.task_events.send(first) > 0; }));
  EXPECT_EQ(stream.read_frame(),
            "data: {\"id\":\"ude-1\",\"state\":\"running\",\"received_bytes\":5,"
            "\"total_bytes\":100,\"uploaded_bytes\":0,\"peer_count\":3,"
            "\"updated_at\":1700000000123}\n\n");
  UdeTaskEvent second{"ude-2", "failed", 7, std::nullopt, 0, 0, 9};
  send_task_event(engine.task_events, second);
  EXPECT_EQ(stream.read_frame(), frame_of(second));

  EXPECT_TRUE(
      stream.end_with([&engine] { send_task_event(engine.task_events, event_named("nudge")); }));
}

// Both streams subscribe before any send, so each gets all three frames in order after its head.
TEST(TaskEventStream, TwoStreamsEachReceiveEveryLaterEventInSendOrder) {
  TestEvents events;
  PairedStream a, b;
  a.serve(events.source());
  b.serve(events.source());
  ASSERT_TRUE(events.wait_subscribed(2));
  const std::vector<UdeTaskEvent> sent = {event_named("1"), event_named("2"), event_named("3")};
  for (const UdeTaskEvent& e : sent) events.channel.send(e);

  for (PairedStream* stream : {&a, &b}) {
    EXPECT_EQ(stream->read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
    for (const UdeTaskEvent& e : sent) EXPECT_EQ(stream->read_frame(), frame_of(e));
  }
  EXPECT_TRUE(a.end_with([&] { events.nudge(); }));
  EXPECT_TRUE(b.end_with([&] { events.nudge(); }));
}

TEST(TaskEventStream, EventsSentBeforeTheStreamSubscribedNeverReachIt) {
  TestEvents events;
  // The earlier receiver keeps the channel from dropping "before". Even so, the new stream's first
  // frame must be "after".
  TaskEventReceiver earlier = events.channel.subscribe();  // so the first event is kept
  events.channel.send(event_named("before"));
  PairedStream stream;
  stream.serve(events.source());
  ASSERT_TRUE(events.wait_subscribed(1));
  events.channel.send(event_named("after"));

  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  EXPECT_EQ(stream.read_frame(), frame_of(event_named("after")));
  EXPECT_TRUE(stream.end_with([&] { events.nudge(); }));
}

// With a 20 ms wait and nothing sent, comments repeat. An event then lands between two comments,
// and the comments resume after it.
TEST(TaskEventStream, EachQuietWaitEndsInAKeepAliveComment) {
  TestEvents events;
  PairedStream stream;
  stream.serve(events.source(20ms));
  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  EXPECT_EQ(stream.read_frame(), COMMENT);
  EXPECT_EQ(stream.read_frame(), COMMENT);

  const UdeTaskEvent e = event_named("between comments");
  events.channel.send(e);
  std::string frame;
  while ((frame = stream.read_frame()) == COMMENT) {
  }
  EXPECT_EQ(frame, frame_of(e));
  EXPECT_EQ(stream.read_frame(), COMMENT);
  EXPECT_TRUE(stream.end_with([] {}));  // the next comment fails
}

TEST(TaskEventStream, FallingBehindGivesOneCommentThenTheOldestEventStillHeld) {
  TestEvents events;
  PairedStream stream;
  stream.serve(events.source());
  ASSERT_TRUE(events.wait_subscribed(1));
  // An event far larger than the socket buffers holds the stream in its write while the
  // channel runs past it.
  const UdeTaskEvent large = event_named(std::string(std::size_t{4} << 20, 'x'));
  events.channel.send(large);
  const std::string large_frame = frame_of(large);
  // The 14 bytes are 6 of "data: " plus 8 of {"id":"x, so the stream is part-way through writing
  // the large frame when the next sends arrive.
  ASSERT_EQ(stream.read_exactly(STREAM_HEAD.size() + 14),
            std::string(STREAM_HEAD) + "data: {\"id\":\"x");
  // Capacity + 2 sends leave only the last capacity of them, events 3 through capacity+2, in the
  // ring.
  const std::size_t sent = TASK_EVENT_CAPACITY + 2;
  for (std::size_t i = 1; i <= sent; ++i) events.channel.send(event_named(std::to_string(i)));

  EXPECT_EQ(stream.read_exactly(large_frame.size() - 14), large_frame.substr(14));
  EXPECT_EQ(stream.read_frame(), COMMENT);
  // Events 1 and 2 were overwritten; the rest arrive in order, with no further comment.
  for (std::size_t i = 3; i <= sent; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(stream.read_frame(), frame_of(event_named(std::to_string(i))));
  }
  EXPECT_TRUE(stream.end_with([&] { events.nudge(); }));
}

// After the client closes, a nudge's write fails and ends the stream. Nothing is printed to
// stderr, and the subscription is gone, so a later send reaches no receiver.
TEST(TaskEventStream, FailedWriteEndsTheStreamSilentlyAndDropsItsSubscription) {
  TestEvents events;
  PairedStream stream;
  ::testing::internal::CaptureStderr();
  stream.serve(events.source());
  ASSERT_TRUE(events.wait_subscribed(1));
  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  EXPECT_TRUE(stream.end_with([&] { events.nudge(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(events.channel.send(event_named("after the end")), 0u);
}

// A client that goes away while its stream waits gives its place back at once, not at the
// next keep-alive 25 seconds later; bytes it sends while still open are no hang-up.
TEST(TaskEventStream, ClientClosingWhileTheStreamWaitsEndsItWithoutAWrite) {
  TestEvents events;
  PairedStream stream;
  stream.serve(events.source(TASK_EVENT_WAIT_SECS));
  ASSERT_TRUE(events.wait_subscribed(1));
  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);

  // The client's bytes arrive at the server end, yet the stream must keep serving and must not
  // treat them as a hang-up.
  ASSERT_TRUE(stream.send_from_client("GET / HTTP/1.1\r\n\r\n"));
  const UdeTaskEvent e = event_named("still open");
  events.channel.send(e);
  EXPECT_EQ(stream.read_frame(), frame_of(e));
  EXPECT_FALSE(stream.ended());

  // Within 5 s, well under the keep-alive wait, closing alone ends the stream, with no event sent
  // to cause a write.
  stream.close_client();
  EXPECT_TRUE(wait_until([&] { return stream.ended(); }, 5s));
  EXPECT_EQ(events.channel.send(event_named("after the end")), 0u);
}

// The runtime hook fails, so the head is still written, one line goes to stderr, and the stream
// closes without ever subscribing.
TEST(TaskEventStream, MissingRuntimeIsReportedAfterTheHeadAndEndsTheStream) {
  TaskEventChannel channel(TASK_EVENT_CAPACITY);
  PairedStream stream;
  ::testing::internal::CaptureStderr();
  stream.serve(TaskEventSource{channel,
                               []() -> Result<AsyncRuntime*> {
                                 return CoreError::async_runtime(
                                     "Resource temporarily unavailable (os error 11)");
                               },
                               TASK_EVENT_WAIT_SECS});
  EXPECT_EQ(stream.read_to_end(), STREAM_HEAD);
  EXPECT_TRUE(wait_until([&] { return stream.ended(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tandrel-core: SSE stream unavailable: async runtime error: Resource temporarily "
            "unavailable (os error 11)\n");
  EXPECT_EQ(channel.send(event_named("after the end")), 0u);
}

// The client is closed before serving starts, so the head write fails, the hook never runs, and no
// receiver exists.
TEST(TaskEventStream, HeadThatCannotBeWrittenEndsTheStreamBeforeItSubscribes) {
  TestEvents events;
  PairedStream stream;
  stream.close_client();
  stream.serve(events.source());
  EXPECT_TRUE(wait_until([&] { return stream.ended(); }));
  EXPECT_EQ(events.subscribed.load(), 0);
  EXPECT_EQ(events.channel.send(event_named("nobody")), 0u);
}

}  // namespace
}  // namespace tandrel
