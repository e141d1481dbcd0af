// The fork server under threads that fork at once: each child gets its own streams and its
// own extra descriptor, its end is reported with its status, and a server killed under the
// forking threads is replaced with no fork failing and no child's bytes meeting another's.
// The server is this very test program, started with TANDREL_TEST_FORK_SERVER set: its
// children echo their input, and write it to descriptor 3 as well when they have one.
#include "platform/fork_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_ends.h"

namespace tandrel {
namespace {

constexpr const char* SERVE_VARIABLE = "TANDREL_TEST_FORK_SERVER";

std::string read_all(int fd) {
  std::string out;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd wait{fd, POLLIN, 0};
      ::poll(&wait, 1, -1);
      continue;
    }
    if (n <= 0) return out;
    out.append(piece, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A child: echoes its input, to descriptor 3 too when it has one; "exit N" ends with N.
int echo_main() {
  const std::string input = read_all(0);
  write_all(1, input);
  if (::fcntl(3, F_GETFD) >= 0) write_all(3, input);
  if (input.rfind("exit ", 0) == 0) return std::atoi(input.c_str() + 5);
  return 0;
}

// In the server's process this runs before main and never returns.
[[maybe_unused]] const bool serving = [] {
  if (std::getenv(SERVE_VARIABLE) != nullptr) {
    serve_forks(FORK_SERVER_CONTROL_FD, echo_main, nullptr);
  }
  return false;
}();

class ForkServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(SERVE_VARIABLE, "1", 1); }
  void TearDown() override { ::unsetenv(SERVE_VARIABLE); }
  ForkServer server_{std::filesystem::read_symlink("/proc/self/exe").string(), {}};
};

struct Echo {
  bool forked = false;
  std::string output;
  std::string extra;
  std::optional<ChildEnd> end;
};

Echo echo(ForkServer& server, const std::string& input) {
  Echo result;
  Fd extra_read, extra_write;
  if (!make_pipe(extra_read, extra_write)) return result;
  auto child = server.fork_child(ChildBounds{}, extra_write.fd, input);
  extra_write.reset();
  if (!child.ok()) return result;
  result.forked = true;
  EXPECT_EQ(child->input_written(), input.size());
  child->close_input();
  result.output = read_all(child->output());
  result.extra = read_all(extra_read.fd);
  while (!result.end) {
    pollfd wait{child->end_socket(), POLLIN, 0};
    ::poll(&wait, 1, -1);
    result.end = child->take_end();
  }
  return result;
}

TEST_F(ForkServerTest, ThreadsForkingAtOnceEachGetTheirOwnStreamsAndDescriptor) {
  constexpr int THREADS = 8;
  constexpr int FORKS = 10;
  std::vector<std::vector<Echo>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < FORKS; ++i) {
        seen[t].push_back(echo(server_, "thread " + std::to_string(t) + " fork " +
                                            std::to_string(i) + std::string(t * 100 + i, '.')));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < FORKS; ++i) {
      SCOPED_TRACE("thread " + std::to_string(t) + " fork " + std::to_string(i));
      const std::string input = "thread " + std::to_string(t) + " fork " + std::to_string(i) +
                                std::string(t * 100 + i, '.');
      const Echo& e = seen[t][i];
      ASSERT_TRUE(e.forked);
      EXPECT_EQ(e.output, input);
      EXPECT_EQ(e.extra, input);
      ASSERT_TRUE(e.end.has_value());
      EXPECT_TRUE(e.end->exited);
      EXPECT_EQ(e.end->exit_code, 0);
    }
  }
}

TEST_F(ForkServerTest, AChildsEndIsReportedWithItsStatusAndItsCountsAreNamed) {
  Fd extra_read, extra_write;
  ASSERT_TRUE(make_pipe(extra_read, extra_write));
  // More input than its pipe holds: the child waits for the rest, so it surely runs while
  // its counts are read, and ends once its input is closed.
  const std::string input = "exit 7" + std::string(4 << 20, ' ');
  auto child = server_.fork_child(ChildBounds{}, -1, input);
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_GE(child->input(), 0);
  // While it runs, its I/O count and processor time can be read.
  EXPECT_TRUE(child->io().has_value());
  EXPECT_TRUE(child->cpu_time().has_value());
  child->close_input();
  EXPECT_EQ(read_all(child->output()).substr(0, 6), "exit 7");
  std::optional<ChildEnd> end;
  while (!end) {
    pollfd wait{child->end_socket(), POLLIN, 0};
    ::poll(&wait, 1, -1);
    end = child->take_end();
  }
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exit_code, 7);
  EXPECT_FALSE(child->end_unknown());
}

// The main thread kills the server once every thread has forked twice; each thread forks
// three times more. No fork fails: the one that finds the server dead starts another. A
// child in flight when its server dies ends with it, its output cut short but never another
// child's bytes.
TEST_F(ForkServerTest, AServerKilledUnderForkingThreadsIsReplacedAndNoForkFails) {
  constexpr int THREADS = 6;
  std::atomic<int> forked_twice{0};
  std::atomic<bool> killed{false};
  std::vector<std::vector<std::pair<std::string, Echo>>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        const std::string input = "t" + std::to_string(t) + " before " + std::to_string(i);
        seen[t].emplace_back(input, echo(server_, input));
      }
      ++forked_twice;
      while (!killed) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) {
        const std::string input = "t" + std::to_string(t) + " after " + std::to_string(i);
        seen[t].emplace_back(input, echo(server_, input));
      }
    });
  }
  while (forked_twice < THREADS) std::this_thread::yield();
  const std::optional<pid_t> first = server_.server_pid();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  killed = true;
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    for (const auto& [input, e] : seen[t]) {
      SCOPED_TRACE(input);
      ASSERT_TRUE(e.forked);
      EXPECT_EQ(input.rfind(e.output, 0), 0u) << e.output;
    }
    // Forked after the kill, by a server started for them: whole.
    EXPECT_EQ(seen[t].back().second.output, seen[t].back().first);
  }
  EXPECT_NE(server_.server_pid(), first);
}

}  // namespace
}  // namespace tandrel
