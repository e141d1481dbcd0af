// The task-event stream of the running service: its head, its keep-alive comments, its
// runtime and its connection places. Events themselves are covered in-process, where a
// test can send them (tests/ude/task_events_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/processors.h"
#include "platform/socket.h"
#include "support/raw_client.h"
#include "support/service.h"

namespace tandrel::testing {
namespace {

// A stream client; its reads give up after a minute.
class StreamClient : public RawClient {
 public:
  explicit StreamClient(std::uint16_t port) : RawClient(port, std::chrono::seconds(60)) {}
  void open() { open_stream(); }
};

std::size_t runtime_threads(pid_t pid) {
  std::size_t count = 0;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    if (read_file(task.path() / "comm") == "tandrel-core-as\n") ++count;
  }
  return count;
}

TEST(TaskEventStream, FirstStreamBuildsTheRuntimeAndLaterStreamsShareIt) {
  auto service = Service::start();
  EXPECT_EQ(runtime_threads(service->pid()), 0u);

  StreamClient first(service->port());
  first.open();
  EXPECT_EQ(first.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  // The runtime starts its core threads (one per processor it may run on, at least two; the
  // service inherits this process's affinity); each takes its name once it runs, so wait for
  // all of them.
  const std::size_t threads = std::max<std::size_t>(2, usable_processor_count());
  ASSERT_TRUE(wait_until([&] { return runtime_threads(service->pid()) == threads; }));

  StreamClient second(service->port());
  second.open();
  EXPECT_EQ(second.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  // A routed request on a third connection shows the second stream is past its start.
  EXPECT_EQ(service->get("/ude/tasks/events/").status, 404);
  EXPECT_EQ(runtime_threads(service->pid()), threads);
  EXPECT_EQ(service->stderr_text(), "");
}

// Slow (about 50 seconds): keep-alive comments come 25 seconds apart.
TEST(TaskEventStream, QuietStreamsGetKeepAlivesAndAClosedOneGivesItsPlaceBack) {
  auto service = Service::start();
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    streams.push_back(std::make_unique<StreamClient>(service->port()));
    streams.back()->open();
    ASSERT_EQ(streams.back()->read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  }
  StreamClient refused(service->port());
  EXPECT_EQ(refused.read_to_end(), BUSY_REPLY);

  streams[1]->close();
  // No task runs, so nothing but comments comes: one per quiet wait.
  EXPECT_EQ(streams[0]->read_exactly(3), ":\n\n");
  EXPECT_EQ(streams[0]->read_exactly(3), ":\n\n");
  EXPECT_TRUE(wait_until([&] { return service->get("/ude/tasks/events/").status == 404; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(service->stderr_text(), "");
}

// A front end that reconnects its stream again and again: every stream whose client closed
// gives its place back while it waits, so requests are served again long before the next
// keep-alive write would have found the client gone.
TEST(TaskEventStream, ClosedStreamsGiveTheirPlacesBackWithoutWaitingForAWrite) {
  auto service = Service::start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      // Places of the last round's streams come back a moment after their clients closed.
      bool opened = false;
      for (int attempt = 0; attempt < 250 && !opened; ++attempt) {
        auto stream = std::make_unique<StreamClient>(service->port());
        stream->open();
        const std::string head = stream->read_exactly(STREAM_HEAD.size());
        opened = head == STREAM_HEAD;
        if (opened) {
          streams.push_back(std::move(stream));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      ASSERT_TRUE(opened);
    }
    for (auto& stream : streams) stream->close();
    EXPECT_TRUE(
        wait_until([&] { return service->get("/health").status == 200; }, std::chrono::seconds(5)));
  }
  EXPECT_EQ(service->stderr_text(), "");
}

}  // namespace
}  // namespace tandrel::testing
