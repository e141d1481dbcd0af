// The service as a process: its options and fatal lines, and raw HTTP on its connections,
// compared byte for byte.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/socket.h"
#include "support/raw_client.h"
#include "support/service.h"

namespace tandrel::testing {
namespace {

constexpr std::size_t MAX_REQUEST = 8388608;

std::string reply(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string NOT_FOUND = reply("404 Not Found", R"({"error":"not found"})");
const std::string FORBIDDEN = reply("403 Forbidden", R"({"error":"forbidden"})");
std::string failure(std::string_view text) {
  return reply("500 Internal Server Error", "core request failed: " + std::string(text));
}

using Client = RawClient;

std::string exchange(std::uint16_t port, std::string_view request, bool half_close = false) {
  Client client(port);
  client.send(request);
  if (half_close) client.half_close();
  return client.read_to_end();
}

std::string listening_line(std::uint16_t port) {
  return "tandrel-core listening on 127.0.0.1:" + std::to_string(port) + "\n";
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(ServiceStartup, ListensWithOneLineInAPrivateDataDirectory) {
  auto service = Service::start();
  EXPECT_EQ(service->stdout_text(), listening_line(service->port()));
  EXPECT_EQ(mode_of(service->data_dir()), 0700u);
  EXPECT_EQ(exchange(service->port(), "GET /no-such-route HTTP/1.1\r\n\r\n"), NOT_FOUND);
  EXPECT_EQ(service->stderr_text(), "");
}

// A soft limit of 256 descriptors would leave most of the hard one unused.
TEST(ServiceStartup, RaisesItsSoftDescriptorLimitToTheHardOne) {
  ServiceOptions options;
  options.descriptors = DescriptorLimits{256, 512};
  auto service = Service::start(options);
  const std::string limits =
      read_file(std::filesystem::path("/proc") / std::to_string(service->pid()) / "limits");
  const std::size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string_view("Max open files").size()));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "512 512");
}

// These all listen on the default port, so they run one after another in one test.
TEST(ServiceStartup, DefaultsApplyWithoutRecognisedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string created_dir;
  };
  const Case cases[] = {
      {{}, ".tandrel-core"},
      {{"--port=9000", "--data-dir=x"}, ".tandrel-core"},
      {{"--data-dir", "--port"}, "--port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_dir + " " + std::to_string(c.args.size()));
    TempDir cwd;
    auto process = Service::start_with_args(c.args, cwd.path());
    ASSERT_TRUE(process->wait_stdout_contains(listening_line(47829))) << process->stderr_text();
    EXPECT_EQ(mode_of(cwd / c.created_dir), 0700u);
    EXPECT_EQ(exchange(47829, "GET /x HTTP/1.1\r\n\r\n"), NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(cwd / "x"));
    process->kill();
  }
}

TEST(ServiceStartup, LaterOptionsWinAndTheLineShowsTheParsedPort) {
  TempDir cwd;
  const std::uint16_t first = free_loopback_port();
  const std::uint16_t second = free_loopback_port();
  auto process =
      Service::start_with_args({"--port", std::to_string(first), "--data-dir", "one", "--port",
                                "+0" + std::to_string(second), "--data-dir", "two/nested"},
                               cwd.path());
  ASSERT_TRUE(process->wait_stdout_contains(listening_line(second))) << process->stderr_text();
  EXPECT_EQ(process->stdout_text(), listening_line(second));
  EXPECT_EQ(exchange(second, "GET / HTTP/1.1\r\n\r\n"), NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(cwd / "one"));
  EXPECT_EQ(mode_of(cwd / "two/nested"), 0700u);
}

TEST(ServiceStartup, PortZeroIsShownAsAsked) {
  TempDir cwd;
  auto process = Service::start_with_args({"--data-dir", "d", "--port", "0"}, cwd.path());
  EXPECT_TRUE(process->wait_stdout_contains(listening_line(0))) << process->stderr_text();
}

TEST(ServiceStartup, StartUpFailuresPrintOneFatalLineAndExitWithOne) {
  TempDir cwd;
  write_file(cwd / "plain-file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"--port"}, "missing value for --port"},
      {{"--port", "80", "--data-dir"}, "missing value for --data-dir"},
      {{"--port", "-1"}, "invalid --port: invalid digit found in string"},
      {{"--port", "8o"}, "invalid --port: invalid digit found in string"},
      {{"--port", "+"}, "invalid --port: invalid digit found in string"},
      {{"--port", "8 0"}, "invalid --port: invalid digit found in string"},
      {{"--port", "65536"}, "invalid --port: number too large to fit in target type"},
      {{"--port", ""}, "invalid --port: cannot parse integer from empty string"},
      {{"--port", "1", "--port", "x", "--port", "2"},
       "invalid --port: invalid digit found in string"},
      {{"--data-dir", "plain-file", "--port", "0"},
       "create data dir failed: File exists (os error 17)"},
      {{"--data-dir", "plain-file/d", "--port", "0"},
       "create data dir failed: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExitResult result = run_service_until_exit(c.args, cwd.path());
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "tandrel-core fatal: " + c.text + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(cwd / ".tandrel-core"));
}

TEST(ServiceStartup, SecondLiveInstanceOnThePortFailsToBind) {
  auto service = Service::start();
  TempDir cwd;
  ExitResult second = run_service_until_exit(
      {"--data-dir", "d", "--port", std::to_string(service->port())}, cwd.path());
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "tandrel-core fatal: bind failed: Address already in use (os error 98)\n");
  EXPECT_TRUE(std::filesystem::exists(cwd / "d"));  // the directory comes before the bind
  EXPECT_EQ(exchange(service->port(), "GET / HTTP/1.1\r\n\r\n"), NOT_FOUND);
}

TEST(ServiceRequests, MalformedRequestsGetBareTextFailures) {
  auto service = Service::start();
  struct Case {
    std::string request;
    bool half_close;
    std::string text;
  };
  const Case cases[] = {
      {"GET\r\n\r\n", false, "bad request"},
      {"\r\n\r\n", false, "bad request"},
      {"GET / HTTP/1.1\r\n", true, "bad request"},
      {"GET /\xFF HTTP/1.1\r\n\r\n", false, "request headers are not valid utf-8"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n12345", false, "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n123456", true, "request body truncated"},
  };
  std::string expected_stderr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exchange(service->port(), c.request, c.half_close), failure(c.text));
    expected_stderr += "connection failed: " + c.text + "\n";
  }
  EXPECT_EQ(service->stderr_text(), expected_stderr);
}

std::string request_totalling(std::size_t total) {
  const std::string head_start = "POST /big HTTP/1.1\r\nContent-Length: ";
  const std::size_t head = head_start.size() + 7 + 4;  // seven length digits either way
  std::string request = head_start + std::to_string(total - head) + "\r\n\r\n";
  request.resize(total, 'x');
  return request;
}

TEST(ServiceRequests, RequestsMayBringExactlyEightMebibytes) {
  auto service = Service::start();
  EXPECT_EQ(exchange(service->port(), request_totalling(MAX_REQUEST)), NOT_FOUND);
  EXPECT_EQ(exchange(service->port(), request_totalling(MAX_REQUEST + 1)),
            failure("request too large"));
  EXPECT_EQ(service->stderr_text(), "connection failed: request too large\n");
}

// The client writes all of its body before it reads, as most clients do, through a small
// send buffer, so that it is still sending when the service stops reading at the cap: the
// service must take in the rest, or the client meets a reset instead of the reply.
TEST(ServiceRequests, AClientSendingTenMegabytesReadsTheTooLargeReply) {
  auto service = Service::start();
  const std::string body(10 * 1000 * 1000, 'x');
  const std::string request =
      "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string expected_stderr;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Result<Socket> client = connect_loopback(service->port());
    ASSERT_TRUE(client.ok());
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer),
              0);
    client->set_receive_timeout(std::chrono::seconds(90));
    Status sent = client->write_all(request);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    std::string received;
    char buf[65536];
    ReadOutcome r;
    while ((r = client->read_some(buf, sizeof buf)).error == 0 && r.bytes > 0) {
      received.append(buf, r.bytes);
    }
    EXPECT_EQ(r.error, 0) << "the connection was reset";
    EXPECT_EQ(received, failure("request too large"));
    expected_stderr += "connection failed: request too large\n";
  }
  EXPECT_EQ(service->stderr_text(), expected_stderr);
}

// The client sends only the head and waits for the reply: the service must not wait for a
// body it would refuse.
TEST(ServiceRequests, ABodyDeclaredPastTheCapIsRefusedBeforeItIsSent) {
  auto service = Service::start();
  Client client(service->port(), std::chrono::seconds(20));
  client.send("POST /big HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), failure("request too large"));
  EXPECT_EQ(service->stderr_text(), "connection failed: request too large\n");
}

TEST(ServiceRequests, ClientThatSendsNothingGetsNothingAndTheServiceStaysUp) {
  auto service = Service::start();
  auto gone = std::make_unique<Client>(service->port());
  gone.reset();                                        // closes without a byte
  EXPECT_EQ(exchange(service->port(), "", true), "");  // ends its sending side at once
  EXPECT_EQ(exchange(service->port(), "GET / HTTP/1.1\r\n\r\n"), NOT_FOUND);
  EXPECT_EQ(service->stderr_text(), "");
}

TEST(ServiceRequests, OnlySendersOnThisMachineAreServed) {
  auto service = Service::start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service->port()) + "\r\n";
  struct Case {
    std::string headers;
    std::string reply;
  };
  const Case cases[] = {
      {"", NOT_FOUND},
      {host, NOT_FOUND},
      {"host: localhost\r\norigin: http://localhost:5173\r\n", NOT_FOUND},
      {host + "Origin: app://localhost\r\n", NOT_FOUND},
      {"Host: attacker.example:" + std::to_string(service->port()) + "\r\n", FORBIDDEN},
      {host + "Origin: null\r\n", FORBIDDEN},
      {host + "Origin: https://evil.example\r\n", FORBIDDEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(exchange(service->port(), "GET /no-such-route HTTP/1.1\r\n" + c.headers + "\r\n"),
              c.reply);
  }
  // The stream is refused like any route.
  EXPECT_EQ(exchange(service->port(),
                     "GET /ude/tasks/events HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n"),
            FORBIDDEN);
  EXPECT_EQ(service->stderr_text(), "");
}

TEST(ServiceEventStream, AnyMethodAndQueryOpenTheStreamOnANamedThread) {
  auto service = Service::start();
  Client stream(service->port());
  stream.send("POST /ude/tasks/events?since=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(stream.read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  // A routed request is served beside the open stream.
  EXPECT_EQ(exchange(service->port(), "GET /ude/tasks/events/ HTTP/1.1\r\n\r\n"), NOT_FOUND);

  bool named = false;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(service->pid()) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (read_file(task.path() / "comm") == "tandrel-core-co\n") named = true;
  }
  EXPECT_TRUE(named);
}

// Slow: a closed stream is noticed at its next keep-alive write, 25 seconds after its head.
TEST(ServiceConnections, ThirtyThirdConnectionIsRefusedUntilOneEnds) {
  auto service = Service::start();
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<Client>(service->port()));
    streams.back()->send("GET /ude/tasks/events HTTP/1.1\r\n\r\n");
    ASSERT_EQ(streams.back()->read_exactly(STREAM_HEAD.size()), STREAM_HEAD);
  }
  Client refused(service->port());
  EXPECT_EQ(refused.read_to_end(), BUSY_REPLY);

  streams.front()->close_with_reset();
  EXPECT_TRUE(
      wait_until([&] { return exchange(service->port(), "GET / HTTP/1.1\r\n\r\n") == NOT_FOUND; },
                 std::chrono::seconds(90)));
  EXPECT_EQ(service->stderr_text(), "");
}

// Every place is held by a client that sends nothing, and a crowd beyond them neither sends
// nor closes, so that each refusal's drain lasts its whole bound. Drained one after another
// on the accept loop they would hold a new client's refusal for 100 x 250 ms; beside it,
// the reply comes at once. The new client waits at most a fifth of that.
TEST(ServiceConnections, ACrowdPastThePlacesDoesNotDelayANewClientsRefusal) {
  auto service = Service::start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 32 + 100; ++i) held.push_back(std::make_unique<Client>(service->port()));
  Client late(service->port(), std::chrono::seconds(5));
  EXPECT_EQ(late.read_to_end(), BUSY_REPLY);
  // The crowd beyond the places was refused too.
  EXPECT_EQ(held.back()->read_to_end(), BUSY_REPLY);
  EXPECT_EQ(service->stderr_text(), "");
}

// Connects clients that neither send nor close from a thread of its own, about two a
// millisecond, and keeps each open for a second, until it is destroyed. Refusals drained for
// their whole bound would hold some hundreds of the service's descriptors all along.
class IdleFlood {
 public:
  explicit IdleFlood(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  std::size_t opened() const { return opened_; }

 private:
  void run(std::uint16_t port) {
    using Clock = std::chrono::steady_clock;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<std::pair<Clock::time_point, Socket>> open;
    while (!stop_) {
      const auto now = Clock::now();
      for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // Completes in the background, or waits in the kernel while the backlog is full.
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        open.emplace_back(now, Socket(fd));
        ++opened_;
      }
      while (!open.empty() && now - open.front().first > std::chrono::seconds(1)) open.pop_front();
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// Under a hard limit of 256 descriptors, a flood of idle clients far past the places gets its
// refusals while requests accepted before it still find the descriptors their sqlite3
// children need, and the accept loop never runs out either.
TEST(ServiceConnections, AFloodOfIdleClientsLeavesDescriptorsForAcceptedRequests) {
  raise_descriptor_limit();  // the flood holds a few thousand of this test's own
  ServiceOptions options;
  options.descriptors = DescriptorLimits{256, 256};
  auto service = Service::start(options);
  const std::string request = "GET /bookmarks/list HTTP/1.1\r\n";
  const std::string answer = exchange(service->port(), request + "\r\n");
  ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  std::vector<std::unique_ptr<Client>> accepted;
  for (int i = 0; i < 8; ++i) {
    accepted.push_back(std::make_unique<Client>(service->port()));
    accepted.back()->send(request);
  }
  {
    IdleFlood flood(service->port());
    // Four times the limit: more than the service could hold for the drain's bound.
    ASSERT_TRUE(wait_until([&] { return flood.opened() >= 1024; }, std::chrono::seconds(30)));
    for (auto& client : accepted) client->send("\r\n");
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(accepted[i]->read_to_end(), answer);
    }
  }
  EXPECT_EQ(service->stderr_text().find("Too many open files"), std::string::npos)
      << service->stderr_text();
}

// Slow: the receive timeout is 30 seconds.
TEST(ServiceConnections, IdleClientsAreReleasedByTheReceiveTimeout) {
  auto service = Service::start();
  Client silent(service->port());
  Client partial(service->port());
  partial.send("GET / HT");
  EXPECT_EQ(silent.read_to_end(), "");
  const std::string text = "read request failed: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(partial.read_to_end(), failure(text));
  EXPECT_EQ(service->stderr_text(), "connection failed: " + text + "\n");
}

}  // namespace
}  // namespace tandrel::testing
