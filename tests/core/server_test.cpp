/*
 * Tests the local HTTP core's entry points: argument parsing, the Host and Origin checks, the
 * accept loop's pause on failure, the per-connection worker and the pool of connection threads. A
 * connection runs through handle_connection_with, which reads one request under a time bound and
 * checks the sender before routing. It then takes the shared request lock, calls the router with
 * the core state and writes the reply. After that it gives the lock and its place in
 * active_connections back. Failures are printed to stderr and answered with a 500, and the tests
 * compare both texts exactly, so their wording is part of the behaviour.
 */
#include "core/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/raw_client.h"

namespace tandrel {
namespace {

using testing::read_to_end;
using testing::ReadToEnd;

TEST(ParsePort, AcceptsPlusAndDigitsAndNamesEachFault) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    std::string_view error{};
  };
  // Leading zeros and one leading plus are accepted, and so is 0. A sign alone, any minus, spaces
  // anywhere and a second plus are digit faults, and only the empty string gets the empty message.
  // 65536 and longer runs overflow the 16-bit range.
  const Case cases[] = {
      {"47829", 47829},
      {"+80", 80},
      {"0080", 80},
      {"0", 0},
      {"65535", 65535},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"8o", std::nullopt, "invalid digit found in string"},
      {" 80", std::nullopt, "invalid digit found in string"},
      {"8 0", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<std::uint16_t> port = parse_port(c.text);
    if (c.port) {
      ASSERT_TRUE(port.ok());
      EXPECT_EQ(port.value(), *c.port);
    } else {
      ASSERT_FALSE(port.ok());
      EXPECT_EQ(port.error().display(), c.error);
    }
  }
}

TEST(ParseCoreOptions, ReadsExactTokensLaterWinsFirstErrorStops) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> data_dir;
    // The defaults let success rows omit the port; an empty error marks a row expected to succeed.
    std::uint16_t port = DEFAULT_PORT;
    std::string error{};
  };
  // Only the exact tokens --port and --data-dir are read, and each takes the next argument
  // whatever it looks like, so "--data-dir --port" sets the directory to "--port". "--port=9000",
  // "-p" and stray words are skipped, and a repeated option keeps its last value. An invalid later
  // value still fails the whole parse, and the first error met is the one reported.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--port", "8080", "--port", "9090"}, std::nullopt, 9090},
      {{"--data-dir", "a", "--data-dir", "b"}, "b"},
      {{"--data-dir", "--port"}, "--port"},
      {{"--port=9000", "--data-dir=x", "-p", "1"}, std::nullopt},
      {{"--port", "+80", "extra"}, std::nullopt, 80},
      {{"--port"}, std::nullopt, DEFAULT_PORT, "missing value for --port"},
      {{"--port", "1", "--data-dir"}, std::nullopt, DEFAULT_PORT, "missing value for --data-dir"},
      {{"--port", "80", "--port", "x"},
       std::nullopt,
       DEFAULT_PORT,
       "invalid --port: invalid digit found in string"},
      {{"--port", "x", "--data-dir"},
       std::nullopt,
       DEFAULT_PORT,
       "invalid --port: invalid digit found in string"},
      {{"--port", ""},
       std::nullopt,
       DEFAULT_PORT,
       "invalid --port: cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Result<CoreOptions> options = parse_core_options(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options->port, c.port);
    // Checked with ASSERT so the dereference below only runs when both sides agree.
    ASSERT_EQ(options->data_dir.has_value(), c.data_dir.has_value());
    if (c.data_dir) {
      EXPECT_EQ(options->data_dir->string(), *c.data_dir);
    }
  }
}

TEST(SenderCheck, HostMustNameLoopback) {
  struct Case {
    std::string_view value;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.0.0.1:47829", true},
      {"localhost", true},      {"LocalHost:80", true},
      {"[::1]", true},          {"[::1]:47829", true},
      {"127.0.0.1:", true},     {"", false},
      {"evil.example", false},  {"127.0.0.2", false},
      {"localhost.", false},    {"a.localhost", false},
      {"127.0.0.1:80x", false}, {"[::2]:80", false},
      {"[::1", false},          {"127.0.0.1.evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(host_header_allowed(c.value), c.allowed);
  }
}

TEST(SenderCheck, OriginMustBeThisMachineOrAnApplicationScheme) {
  struct Case {
    std::string_view value;
    bool allowed;
  };
  // For http and https in any letter case, the host may be localhost or a subdomain of it, any 127
  // address with four parts each at most 255, or [::1]. An optional port may follow, but nothing
  // else. The app and chrome-extension schemes pass with any host. The literal null origin,
  // userinfo tricks, paths and names that merely begin with an allowed host are refused.
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"HTTPS://LOCALHOST", true},
      {"http://app.localhost:8080", true},
      {"http://127.0.0.1:47829", true},
      {"http://127.255.3.4", true},
      {"http://[::1]:3000", true},
      {"app://localhost", true},
      {"app://-", true},
      {"chrome-extension://abcdef", true},
      {"null", false},
      {"", false},
      {"https://evil.example", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example@localhost.x", false},
      {"http://localhost/path", false},
      {"http://[::2]", false},
      {"http://", false},
      {"1http://localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(origin_header_allowed(c.value), c.allowed);
  }
}

TEST(SenderCheck, EveryHostAndOriginLineCountsInAnyCase) {
  HttpRequest request;
  // A request with neither header passes.
  EXPECT_TRUE(sender_allowed(request));
  request.headers = {{"HOST", "127.0.0.1"}, {"origin", "http://localhost"}};
  EXPECT_TRUE(sender_allowed(request));
  // One bad Host among good ones is enough to refuse the request.
  request.headers.push_back({"Host", "evil.example"});
  EXPECT_FALSE(sender_allowed(request));
  // Header names match in any case, and the null origin alone refuses the request.
  request.headers = {{"oRiGiN", "null"}};
  EXPECT_FALSE(sender_allowed(request));
}

TEST(AcceptLoop, AFailedAcceptIsReportedAndPausesBeforeTheNextTry) {
  TcpListener unusable;  // no socket: every accept fails at once
  constexpr auto PAUSE = std::chrono::milliseconds(40);
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  // Three failures with a 40 ms pause each must take at least 120 ms and print one line each,
  // carrying the OS error text and number.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(accept_or_pause(unusable, PAUSE).ok());
  const auto spent = std::chrono::steady_clock::now() - started;
  const std::string line = "accept failed: Bad file descriptor (os error 9)\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line + line);
  EXPECT_GE(spent, 3 * PAUSE);
}

// One connection worker run on a local socket pair, with the client's side kept here.
class ConnectionWorker : public ::testing::Test {
 protected:
  // Each test adds one to active_connections before running the worker. Returning to the same
  // count shows the worker gave its place back exactly once.
  void SetUp() override { before_ = shared_->active_connections.load(); }
  void TearDown() override { EXPECT_EQ(shared_->active_connections.load(), before_); }

  // Sends request, runs the worker to its end and returns what the client received.
  std::string exchange(const std::string& request, const RequestRouter& router) {
    auto pair = socket_pair();
    EXPECT_TRUE(pair.ok());
    auto& [server, client] = pair.value();
    // Writing the whole request and then shutting the write side gives the worker end of input
    // after it, so the run finishes on its own.
    EXPECT_TRUE(client.write_all(request).ok());
    client.shutdown_write();
    shared_->active_connections.fetch_add(1);
    // Runs on this thread and returns only when the connection is done, so read_to_end then sees
    // the complete reply.
    handle_connection_with(std::move(server), shared_, router);
    return read_to_end(client).bytes;
  }

  // Waits until the socket has something to read (or its end), at most wait.
  static bool readable(Socket& socket, std::chrono::milliseconds wait) {
    // A positive result means the one descriptor is ready. Zero means the wait ran out and a
    // negative result is an error; both count as not readable.
    pollfd fd{socket.fd(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(wait.count())) > 0;
  }

  // gtest builds a fresh fixture per test, so lock and poison state never carry over between
  // tests.
  std::shared_ptr<SharedCore> shared_ =
      std::make_shared<SharedCore>(CoreState{"/nowhere/tandrel-core.sqlite3"});
  std::uint64_t before_ = 0;
};

// The real bound is 30 s; the tests below hand the worker a short one.
constexpr auto SHORT_BOUND = std::chrono::milliseconds(300);
// A bound on anything that could hang when the code under test is wrong.
constexpr auto HANG_GUARD = std::chrono::seconds(10);

// Echoes method, path and the state's version, showing the request reached the router together
// with the state.
const RequestRouter ECHO_ROUTER = [](const HttpRequest& request, const CoreState& state) {
  return build_http_reply(200, request.method + " " + request.path + " " + state.version);
};

const RequestRouter THROWING_ROUTER = [](const HttpRequest&, const CoreState&) -> std::string {
  throw std::runtime_error("handler fault");
};

TEST_F(ConnectionWorker, RoutesTheRequestAndWritesItsReply) {
  EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n", ECHO_ROUTER),
            build_http_reply(200, "GET /health 0.1.0"));
}

TEST_F(ConnectionWorker, ThrowingRouterIsAnsweredAndLeavesTheLockUsable) {
  ::testing::internal::CaptureStderr();
  // The query is left out of the logged path, and the client still gets a 500. The throw does not
  // poison the shared lock, so a second request on the same core is routed normally.
  const std::string reply = exchange("POST /boom?x HTTP/1.1\r\n\r\n", THROWING_ROUTER);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "request panicked: POST /boom\n");
  EXPECT_EQ(reply, build_http_reply(500, "core request panicked"));
  EXPECT_FALSE(shared_->poisoned);
  EXPECT_EQ(exchange("GET /next HTTP/1.1\r\n\r\n", ECHO_ROUTER),
            build_http_reply(200, "GET /next 0.1.0"));
}

TEST_F(ConnectionWorker, ReaderErrorsBecomeBareTextFailures) {
  ::testing::internal::CaptureStderr();
  // A request line without path and version fails the reader; the reply carries the reader's
  // message behind a fixed prefix.
  const std::string reply = exchange("GET\r\n\r\n", ECHO_ROUTER);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "connection failed: bad request\n");
  EXPECT_EQ(reply, build_http_reply(500, "core request failed: bad request"));
}

TEST_F(ConnectionWorker, PoisonedLockRefusesEveryRequest) {
  // With poisoned set the worker refuses before routing, and the log and the reply carry the same
  // text.
  shared_->poisoned = true;
  ::testing::internal::CaptureStderr();
  const std::string reply = exchange("GET / HTTP/1.1\r\n\r\n", ECHO_ROUTER);
  const std::string text = "request lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "connection failed: " + text + "\n");
  EXPECT_EQ(reply, build_http_reply(500, "core request failed: " + text));
}

TEST_F(ConnectionWorker, ForeignSenderIsForbiddenBeforeRouting) {
  bool routed = false;
  const RequestRouter router = [&](const HttpRequest&, const CoreState&) {
    routed = true;
    return std::string();
  };
  ::testing::internal::CaptureStderr();
  const std::string reply =
      exchange("GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", router);
  // A refused sender is answered but not logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reply, build_http_reply(403, R"({"error":"forbidden"})"));
  EXPECT_FALSE(routed);
}

TEST_F(ConnectionWorker, PeerThatSendsNothingGetsNothing) {
  ::testing::internal::CaptureStderr();
  // The client shut its side at once, so the worker sees end of input before any request and
  // writes and logs nothing.
  EXPECT_EQ(exchange("", ECHO_ROUTER), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConnectionWorker, FailedReplyWriteIsReportedAndThePlaceGivenBack) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  ASSERT_TRUE(client.write_all("GET / HTTP/1.1\r\n\r\n").ok());
  // The router hangs up the client before the reply is written.
  const RequestRouter router = [&](const HttpRequest&, const CoreState&) {
    // Closing the client here makes the reply write fail with a broken pipe. That is reported as a
    // failed write, and TearDown still sees the place returned.
    client.close();
    return build_http_reply(200, "x");
  };
  ::testing::internal::CaptureStderr();
  shared_->active_connections.fetch_add(1);
  handle_connection_with(std::move(server), shared_, router);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "connection failed: write response failed: Broken pipe (os error 32)\n");
}

TEST_F(ConnectionWorker, HoldsTheRequestLockUntilTheReplyIsWrittenInFull) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  ASSERT_TRUE(client.write_all("GET / HTTP/1.1\r\n\r\n").ok());
  // Far more than a socket buffer holds, so the write waits for the client to read.
  const std::string big = build_http_reply(200, std::string(4 << 20, 'x'));
  const RequestRouter router = [&](const HttpRequest&, const CoreState&) { return big; };
  shared_->active_connections.fetch_add(1);
  std::thread worker([&, server = std::move(server)]() mutable {
    handle_connection_with(std::move(server), shared_, router);
  });
  char first = 0;
  // With one byte read, the write has started but cannot finish, so a failed try_lock shows the
  // lock is held for the whole write.
  ASSERT_EQ(client.read_some(&first, 1).bytes, 1u);  // the write has begun
  EXPECT_FALSE(shared_->request_lock.try_lock());
  std::string received(1, first);
  received += read_to_end(client).bytes;
  worker.join();
  EXPECT_EQ(received, big);
  // After join the lock is free again; it is unlocked here so the mutex is not destroyed while
  // held.
  ASSERT_TRUE(shared_->request_lock.try_lock());
  shared_->request_lock.unlock();
}

TEST_F(ConnectionWorker, AClientThatReadsSlowlyLosesTheConnectionWhenTheReplyBoundPasses) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  ASSERT_TRUE(client.write_all("GET / HTTP/1.1\r\n\r\n").ok());
  // Reading 4096 bytes every 10 ms is about 400 KB a second, so 16 MiB would take roughly 41 s
  // against the 300 ms bound.
  const std::string big = build_http_reply(200, std::string(16 << 20, 'x'));
  const RequestRouter router = [&](const HttpRequest&, const CoreState&) { return big; };
  ::testing::internal::CaptureStderr();
  shared_->active_connections.fetch_add(1);
  std::thread worker([&, server = std::move(server)]() mutable {
    handle_connection_with(std::move(server), shared_, router, SHORT_BOUND);
  });
  // Every send makes progress, but the whole reply would take far longer than the bound.
  std::size_t received = 0;
  bool ended = false;
  const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
  char buf[4096];
  while (!ended && std::chrono::steady_clock::now() < guard) {
    // The loop ends on a read error or end of stream once the worker gives up, or when the guard
    // passes.
    const ReadOutcome r = client.read_some(buf, sizeof buf);
    ended = r.error != 0 || r.bytes == 0;
    received += r.bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client.close();  // ends a worker that is still writing
  worker.join();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  // Receiving less than the whole reply shows the bound cut the write short.
  EXPECT_LT(received, big.size());
  EXPECT_EQ(errors,
            "connection failed: write response failed: Resource temporarily unavailable (os "
            "error 11)\n");
  // The cut-off write still leaves the request lock free.
  ASSERT_TRUE(shared_->request_lock.try_lock());
  shared_->request_lock.unlock();
}

TEST_F(ConnectionWorker, AClientThatTricklesItsRequestIsCutOffWhenTheRequestBoundPasses) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  ::testing::internal::CaptureStderr();
  shared_->active_connections.fetch_add(1);
  std::thread worker([&, server = std::move(server)]() mutable {
    handle_connection_with(std::move(server), shared_, ECHO_ROUTER, SHORT_BOUND);
  });
  // One byte well within each read's wait, for ever, until the worker answers.
  ASSERT_TRUE(client.write_all("GET / HTTP/1.1\r\n").ok());
  const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
  bool answered = false;
  // One byte every 50 ms keeps the read going, so only the 300 ms overall bound can end it. A
  // failed write means the worker has already closed, which also ends the loop.
  while (!answered && std::chrono::steady_clock::now() < guard) {
    answered = readable(client, std::chrono::milliseconds(50));
    if (!answered && !client.write_all("X").ok()) break;
  }
  EXPECT_TRUE(answered);
  const std::string reply = read_to_end(client).bytes;
  client.close();
  worker.join();
  // Unlike an idle client, a client that sent part of a request is answered with a 500 carrying
  // the read error.
  const std::string text = "read request failed: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "connection failed: " + text + "\n");
  EXPECT_EQ(reply, build_http_reply(500, "core request failed: " + text));
}

TEST_F(ConnectionWorker, AnIdleClientIsClosedSilentlyWhenTheRequestBoundPasses) {
  auto pair = socket_pair();
  ASSERT_TRUE(pair.ok());
  auto& [server, client] = pair.value();
  ::testing::internal::CaptureStderr();
  shared_->active_connections.fetch_add(1);
  // std::async gives a future whose wait can time out, where a join on a hung worker would block
  // the test.
  auto worker = std::async(std::launch::async, [&, server = std::move(server)]() mutable {
    handle_connection_with(std::move(server), shared_, ECHO_ROUTER, SHORT_BOUND);
  });
  ASSERT_EQ(worker.wait_for(HANG_GUARD), std::future_status::ready);
  // No bytes and a reached end: the worker closed without writing or logging.
  EXPECT_EQ(read_to_end(client), (ReadToEnd{"", true}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Over TCP, where closing with unread bytes resets the connection.
class RefusalTest : public ConnectionWorker {
 protected:
  // Port 0 lets the OS pick a free loopback port. The listener accepts the client here, so each
  // test holds both ends of a real TCP connection.
  void SetUp() override {
    ConnectionWorker::SetUp();
    auto listener = TcpListener::bind_loopback(0, 8);
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(listener.value());
    auto client = connect_loopback(listener_.local_port());
    ASSERT_TRUE(client.ok());
    client_ = std::move(client.value());
    auto server = listener_.accept();
    ASSERT_TRUE(server.ok());
    server_ = std::move(server.value());
  }
  // The request, followed by far more than it announces (a body the refusal never reads);
  // waits until the server side holds it unread.
  void send_request_with_unread_bytes(const std::string& head) {
    // 256 KiB beyond the headers, far more than the five-byte body they announce.
    ASSERT_TRUE(client_.write_all(head + std::string(256 * 1024, 'b')).ok());
    // Returns once the first of these bytes is readable on the server side, or fails the test
    // after the guard.
    ASSERT_TRUE(readable(server_, HANG_GUARD));
  }
  TcpListener listener_;
  Socket client_;
  Socket server_;
};

TEST_F(RefusalTest, TheBusyRefusalIsReadByAClientThatSentABody) {
  send_request_with_unread_bytes("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  // The pause lets more of the sent bytes reach the server's receive buffer before the refusal
  // closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The worker is not run; refuse_connection answers directly. The client still reads the whole
  // 503 and reaches its end, so the unread bytes did not turn the close into a reset.
  refuse_connection(*shared_, std::move(server_), 503, "core is busy; retry shortly");
  EXPECT_EQ(read_to_end(client_),
            (ReadToEnd{build_http_reply(503, "core is busy; retry shortly"), true}));
}

TEST_F(RefusalTest, TheForbiddenRefusalIsReadByAClientThatSentMore) {
  send_request_with_unread_bytes(
      "POST /x HTTP/1.1\r\nOrigin: https://evil.example\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shared_->active_connections.fetch_add(1);
  // Here the full worker reads the headers, finds the foreign Origin and answers 403. The rest of
  // the sent bytes stay unread, yet the client reads the whole reply.
  handle_connection_with(std::move(server_), shared_, ECHO_ROUTER, SHORT_BOUND);
  EXPECT_EQ(read_to_end(client_),
            (ReadToEnd{build_http_reply(403, R"({"error":"forbidden"})"), true}));
}

// The connection threads, driven with jobs that report where they ran.
class ConnectionThreadsTest : public ::testing::Test {
 protected:
  // Runs job and waits until it has run; fails the test when it does not within the guard.
  void run_and_wait(ConnectionThreads& threads, std::function<void()> job) {
    // A promise signals completion back to the test thread, and the 10 s wait keeps a stuck pool
    // from hanging the test.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    ASSERT_TRUE(threads
                    .run([job = std::move(job), done] {
                      job();
                      done->set_value();
                    })
                    .ok());
    ASSERT_EQ(ran.wait_for(HANG_GUARD), std::future_status::ready);
  }
  static bool wait_for(const std::function<bool()>& condition) {
    const auto guard = std::chrono::steady_clock::now() + HANG_GUARD;
    // Polls every millisecond, so a condition that turns true is seen within about a millisecond.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  static std::string current_thread_name() {
    // Sixteen bytes fit a kernel thread name of at most 15 characters plus its terminator. The
    // buffer starts zeroed, so a failed call yields an empty name.
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }
};

TEST_F(ConnectionThreadsTest, OneConnectionAfterAnotherReusesOneNamedThread) {
  ConnectionThreads threads;
  std::set<std::thread::id> ran_on;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    run_and_wait(threads, [&] {
      ran_on.insert(std::this_thread::get_id());
      names.insert(current_thread_name());
    });
    // The thread is back waiting before the next connection comes.
    ASSERT_TRUE(wait_for([&] { return threads.idle_count() == 1; }));
  }
  // All twenty jobs ran on the one pool thread, which carries the 15-character name and is never
  // the test's own thread.
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(names, (std::set<std::string>{"tandrel-core-co"}));
  EXPECT_EQ(threads.thread_count(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
}

TEST_F(ConnectionThreadsTest, GrowsToTheMaximumServingThatManyAtOnceAndQueuesTheRest) {
  constexpr std::size_t MAX = 32;
  // Thirty-five jobs go in, three more than the maximum.
  ConnectionThreads threads(MAX);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  bool release = false;
  std::atomic<std::size_t> finished{0};
  // Each job counts itself as running and then blocks until release, so running can reach 32 only
  // if 32 threads hold jobs at once.
  const auto job = [&] {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    finished.fetch_add(1);
  };
  for (std::size_t i = 0; i < MAX + 3; ++i) ASSERT_TRUE(threads.run(job).ok());
  {
    // All 32 run at once: none of them ends before every one has started.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, HANG_GUARD, [&] { return running == MAX; }));
  }
  // The three extra jobs waited in the queue rather than getting threads of their own.
  EXPECT_EQ(threads.thread_count(), MAX);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  // The three beyond the maximum ran on threads that came free.
  ASSERT_TRUE(wait_for([&] { return finished.load() == MAX + 3; }));
  // Once everything has finished, every thread is back idle and none has ended.
  ASSERT_TRUE(wait_for([&] { return threads.idle_count() == MAX; }));
  EXPECT_EQ(threads.thread_count(), MAX);
}

}  // namespace
}  // namespace tandrel
