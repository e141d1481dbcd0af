#include "platform/drainer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Longer than any test here runs: a connection the drainer closes before it was closed by
// its client or by a test's short bound.
constexpr auto LONG_BOUND = std::chrono::milliseconds(60000);
// A bound on anything that could hang when the code under test is wrong.
constexpr auto HANG_GUARD = std::chrono::seconds(10);

bool wait_for(const std::function<bool()>& condition) {
  const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Loopback TCP connections, the server's side to hand over and the client's to watch.
class DrainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = TcpListener::bind_loopback(0, 128);
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(listener.value());
  }
  std::pair<Socket, Socket> connection() {
    auto client = connect_loopback(listener_.local_port());
    EXPECT_TRUE(client.ok());
    auto server = listener_.accept();
    EXPECT_TRUE(server.ok());
    client->set_receive_timeout(HANG_GUARD);
    return {std::move(server.value()), std::move(client.value())};
  }
  // What the client receives up to the drainer's half-close; empty after a reset or the guard.
  static std::string reply_of(Socket& client) {
    std::string received;
    char buf[4096];
    for (;;) {
      const ReadOutcome r = client.read_some(buf, sizeof buf);
      if (r.error != 0) return std::string();
      if (r.bytes == 0) return received;
      received.append(buf, r.bytes);
    }
  }
  TcpListener listener_;
};

TEST_F(DrainerTest, EndsManyIdleClientsAtOnceWithoutWaitingForAny) {
  SocketDrainer drainer(LONG_BOUND);
  // Clients that neither send nor close: each drain lasts its whole bound.
  std::vector<Socket> idle;
  for (int i = 0; i < 40; ++i) {
    auto [server, client] = connection();
    drainer.end_connection(std::move(server), "idle " + std::to_string(i));
    idle.push_back(std::move(client));
  }
  auto [server, client] = connection();
  drainer.end_connection(std::move(server), "last");
  EXPECT_EQ(reply_of(client), "last");
  EXPECT_EQ(drainer.held(), 41u);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reply_of(idle[i]), "idle " + std::to_string(i));
  }
  // Each client's end of stream ends its drain.
  for (Socket& c : idle) c.shutdown_write();
  client.shutdown_write();
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
}

TEST_F(DrainerTest, AClientThatSentMoreThanWasReadReadsTheReply) {
  SocketDrainer drainer(LONG_BOUND);
  auto [server, client] = connection();
  // Unread bytes at the close would reset the connection before the client reads.
  ASSERT_TRUE(client.write_all(std::string(256 * 1024, 'b')).ok());
  pollfd readable{server.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(HANG_GUARD.count() * 1000)), 1);
  drainer.end_connection(std::move(server), "refused");
  EXPECT_EQ(reply_of(client), "refused");
  client.shutdown_write();
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
}

TEST_F(DrainerTest, TheBoundEndsTheDrainOfAClientThatNeverCloses) {
  SocketDrainer drainer(50ms);
  auto [server, client] = connection();
  drainer.end_connection(std::move(server), "bye");
  EXPECT_EQ(reply_of(client), "bye");
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
}

TEST_F(DrainerTest, WithoutAThreadTheReplyIsWrittenAndTheConnectionClosed) {
  int starts = 0;
  SocketDrainer drainer(LONG_BOUND, MAX_DRAINED_CONNECTIONS, [&](std::function<void()>) {
    ++starts;
    throw std::system_error(EAGAIN, std::generic_category());
  });
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto [server, client] = connection();
    drainer.end_connection(std::move(server), "busy");
    EXPECT_EQ(reply_of(client), "busy");
    EXPECT_EQ(drainer.held(), 0u);
  }
  // Each hand-over tries again: the system may have threads to spare by then.
  EXPECT_EQ(starts, 2);
}

// Clients that neither send nor close would each hold a descriptor for the whole bound: past
// the capacity they read the reply and the end of the stream at once, a client whose request
// had arrived too (unread bytes would turn the close into a reset). Once the held ones end,
// the drainer holds again.
TEST_F(DrainerTest, PastItsCapacityAConnectionIsEndedAtOnce) {
  constexpr std::size_t CAPACITY = 4;
  SocketDrainer drainer(LONG_BOUND, CAPACITY);
  std::vector<Socket> held;
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    auto [server, client] = connection();
    drainer.end_connection(std::move(server), "held");
    held.push_back(std::move(client));
  }
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {{"silent client", ""}, {"client with a request", std::string(300, 'r')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, client] = connection();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.write_all(c.sent).ok());
      pollfd readable{server.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(HANG_GUARD.count() * 1000)), 1);
    }
    drainer.end_connection(std::move(server), "at once");
    EXPECT_EQ(reply_of(client), "at once");
    EXPECT_EQ(drainer.held(), CAPACITY);
  }
  for (Socket& c : held) {
    EXPECT_EQ(reply_of(c), "held");
    c.shutdown_write();
  }
  ASSERT_TRUE(wait_for([&] { return drainer.held() == 0; }));
  auto [server, client] = connection();
  drainer.end_connection(std::move(server), "held again");
  EXPECT_EQ(drainer.held(), 1u);
  EXPECT_EQ(reply_of(client), "held again");
  client.shutdown_write();
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
}

// Memory running out on the drainer's thread must not end the process: the thread ends what
// it holds without waiting, with a line on standard error, and the next hand-over starts
// another thread.
TEST_F(DrainerTest, AnAllocationFailureOnItsThreadEndsWhatItHeldAndItGoesOn) {
  // The hook owns its flag: the detached thread may take one more turn after the drainer
  // and this test's frame are gone.
  SocketDrainer drainer(LONG_BOUND, MAX_DRAINED_CONNECTIONS, start_system_thread,
                        [fail = std::make_shared<std::atomic<bool>>(true)] {
                          if (fail->exchange(false)) throw std::bad_alloc();
                        });
  ::testing::internal::CaptureStderr();
  auto [server, client] = connection();
  drainer.end_connection(std::move(server), "first");
  EXPECT_EQ(reply_of(client), "first");
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tandrel-core: refusal drainer failed: out of memory\n");

  auto [next_server, next_client] = connection();
  drainer.end_connection(std::move(next_server), "next");
  EXPECT_EQ(reply_of(next_client), "next");
  EXPECT_EQ(drainer.held(), 1u);
  next_client.shutdown_write();
  EXPECT_TRUE(wait_for([&] { return drainer.held() == 0; }));
}

}  // namespace
}  // namespace tandrel
