// The fork server under threads that fork at once: each child gets its own streams and its
// own extra descriptor, its end is reported with its status, and a server killed under the
// forking threads is replaced with no fork failing and no child's bytes meeting another's.
// No fork waits behind another's wait: forks that find a server starting wait side by side
// for its one word, a stalled server is replaced while the children it forked go on, and a
// kill where pidfds are refused goes to the child's own server at once.
// The server is this very test program, started with TANDREL_TEST_FORK_SERVER set: its
// children echo their input, and write it to descriptor 3 as well when they have one.
#include "platform/fork_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fork_server_loop.h"
#include "platform/pipe_ends.h"
#include "support/service.h"
#include "support/temp_dir.h"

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

// The kernel's answer to pidfd_open, in this process and its children: ENOSYS, as on a
// kernel before 5.3.
void refuse_pidfds() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(3);
  }
}

// In the server's process this runs before main and never returns. The variable says how
// the server behaves: "1" serves; "no-pidfd" serves where pidfd_open is refused;
// "never-ready" never says it is ready; "held:PATH" says it only once PATH exists.
[[maybe_unused]] const bool serving = [] {
  const char* mode = std::getenv(SERVE_VARIABLE);
  if (mode == nullptr) return false;
  const std::string_view how = mode;
  if (how == "never-ready") {
    for (;;) ::pause();
  }
  if (how.rfind("held:", 0) == 0) {
    const std::string release(how.substr(5));
    while (::access(release.c_str(), F_OK) != 0) ::usleep(10'000);
  }
  if (how == "no-pidfd") refuse_pidfds();
  serve_forks(FORK_SERVER_CONTROL_FD, echo_main, nullptr);
}();

std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Writes all of bytes to a descriptor that may not block, waiting for room.
void feed_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, -1);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' a zombie), or 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Stops the process and waits (bounded) until the kernel has it stopped.
void stop_process(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(testing::wait_until([&] { return process_state(pid) == 'T'; }));
}

// The child's end, once its server reports it (bounded).
std::optional<ChildEnd> end_of_child(ForkedChild& child) {
  std::optional<ChildEnd> end;
  testing::wait_until(
      [&] {
        pollfd wait{child.end_socket(), POLLIN, 0};
        if (::poll(&wait, 1, 0) > 0) end = child.take_end();
        return end.has_value();
      },
      std::chrono::seconds(30));
  return end;
}

// An input longer than its pipe holds: the child reads it until the caller has written the
// rest and closed it, so it runs for as long as the test wants.
const std::string LONG_INPUT(200'000, 'i');

// The first n bytes the child writes (a server stopped right after a fork may still hold its
// copy of the output's write end, so the end of the stream may be far off).
std::string read_bytes(int fd, std::size_t n) {
  std::string out;
  char piece[4096];
  while (out.size() < n) {
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, -1);
    const ssize_t got = ::read(fd, piece, std::min(sizeof piece, n - out.size()));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    out.append(piece, static_cast<std::size_t>(got));
  }
  return out;
}

class ForkServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(SERVE_VARIABLE, "1", 1); }
  void TearDown() override { ::unsetenv(SERVE_VARIABLE); }
  ForkServer server_{this_program(), {}};
};

struct Echo {
  bool forked = false;
  std::string output;
  std::string extra;
  std::optional<ChildEnd> end;
};

// A fork with an extra descriptor (with_extra), its output and its end. An order a stalled
// server never took keeps its extra descriptor until that server ends, so a test that
// stalls one forks without it.
Echo echo(ForkServer& server, const std::string& input, bool with_extra = true) {
  Echo result;
  Fd extra_read, extra_write;
  if (with_extra && !make_pipe(extra_read, extra_write)) return result;
  auto child = server.fork_child(ChildBounds{}, extra_write.fd, input);
  extra_write.reset();
  if (!child.ok()) return result;
  result.forked = true;
  EXPECT_EQ(child->input_written(), input.size());
  child->close_input();
  result.output = read_all(child->output());
  if (with_extra) result.extra = read_all(extra_read.fd);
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
  // Longer than its pipe holds, so the child runs until the rest is written.
  const std::string input = "exit 7" + LONG_INPUT;
  auto child = server_.fork_child(ChildBounds{}, -1, input);
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_GE(child->input(), 0);
  // While it runs, its I/O count and processor time can be read.
  EXPECT_TRUE(child->io().has_value());
  EXPECT_TRUE(child->cpu_time().has_value());
  feed_all(child->input(), std::string_view(input).substr(child->input_written()));
  child->close_input();
  EXPECT_EQ(read_all(child->output()), input);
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

// Four forks find the server starting: they wait for its one word together (none starts a
// server of its own or waits behind another), and all fork from it once it is ready.
TEST_F(ForkServerTest, ForksThatFindTheServerStartingWaitSideBySideForItsWord) {
  const testing::TempDir dir;
  const std::filesystem::path release = dir.path() / "ready";
  ::setenv(SERVE_VARIABLE, ("held:" + release.string()).c_str(), 1);
  ForkServer server(this_program(), {}, ForkServerWaits{std::chrono::seconds(120)});
  ASSERT_TRUE(server.start().ok());
  const std::optional<pid_t> started = server.server_pid();
  ASSERT_TRUE(started.has_value());
  std::vector<Echo> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { seen[t] = echo(server, "fork " + std::to_string(t)); });
  }
  ASSERT_TRUE(testing::wait_until([&] { return server.forks_waiting_for_ready() == 4; },
                                  std::chrono::seconds(60)));
  std::ofstream(release.string()).put('\n');
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(seen[t].forked);
    EXPECT_EQ(seen[t].output, "fork " + std::to_string(t));
  }
  EXPECT_EQ(server.server_pid(), started);
  EXPECT_EQ(server.forks_waiting_for_ready(), 0);
}

// A server that never says it is ready fails every fork waiting for it, with one text; the
// next fork starts another.
TEST_F(ForkServerTest, AServerThatNeverGetsReadyFailsTheForksWaitingForIt) {
  ::setenv(SERVE_VARIABLE, "never-ready", 1);
  ForkServer server(this_program(), {}, ForkServerWaits{std::chrono::seconds(1)});
  std::vector<std::optional<CoreError>> failed(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto child = server.fork_child(ChildBounds{}, -1, "x");
      if (!child.ok()) failed[t] = child.error();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::optional<CoreError>& error : failed) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), FORK_SERVER_NOT_READY_TEXT);
  }
  EXPECT_FALSE(server.server_pid().has_value());
  ::setenv(SERVE_VARIABLE, "1", 1);
  EXPECT_TRUE(echo(server, "next").forked);
}

// The server is stopped while a child it forked is at work: the next fork gets no answer, so
// a new server is started for it, and the child of the stalled one goes on to its end. The
// stalled server is kept until that child is dropped, and is then ended.
TEST_F(ForkServerTest, AStalledServerIsReplacedWhileTheChildItForkedGoesOn) {
  ForkServer server(this_program(), {},
                    ForkServerWaits{FORK_SERVER_READY_WAIT, std::chrono::seconds(1)});
  const std::optional<pid_t> stalled = [&]() -> std::optional<pid_t> {
    auto held = server.fork_child(ChildBounds{}, -1, LONG_INPUT);
    EXPECT_TRUE(held.ok());
    if (!held.ok()) return std::nullopt;
    const std::optional<pid_t> first = server.server_pid();
    EXPECT_TRUE(first.has_value());
    stop_process(*first);
    const Echo next = echo(server, "after the stall", false);
    EXPECT_TRUE(next.forked);
    EXPECT_EQ(next.output, "after the stall");
    EXPECT_NE(server.server_pid(), first);
    // The held child was never touched: it takes the rest of its input and echoes it whole.
    feed_all(held->input(), std::string_view(LONG_INPUT).substr(held->input_written()));
    held->close_input();
    EXPECT_EQ(read_bytes(held->output(), LONG_INPUT.size()), LONG_INPUT);
    EXPECT_EQ(process_state(*first), 'T');
    ::kill(*first, SIGCONT);
    const std::optional<ChildEnd> end = end_of_child(*held);
    EXPECT_TRUE(end.has_value() && end->exited && end->exit_code == 0);
    return first;
  }();
  ASSERT_TRUE(stalled.has_value());
  // Its last child dropped, the replaced server has been ended and reaped.
  EXPECT_EQ(process_state(*stalled), 0);
}

// Where pidfds are refused a kill is an order to the child's own server. The child's server
// is replaced (it stalled), and a fork waits for the new one, which is held before it says
// it is ready: the kill goes to the child's server at once, not behind that wait, and not to
// the new server.
TEST_F(ForkServerTest, AKillWithoutPidfdsGoesToTheChildsServerWithoutWaitingForAnyFork) {
  const testing::TempDir dir;
  const std::filesystem::path release = dir.path() / "ready";
  ::setenv(SERVE_VARIABLE, "no-pidfd", 1);
  ForkServer server(this_program(), {},
                    ForkServerWaits{std::chrono::seconds(120), std::chrono::seconds(1)});
  auto held = server.fork_child(ChildBounds{}, -1, LONG_INPUT);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_LT(held->pidfd(), 0);
  const std::optional<pid_t> first = server.server_pid();
  ASSERT_TRUE(first.has_value());
  stop_process(*first);
  ::setenv(SERVE_VARIABLE, ("held:" + release.string()).c_str(), 1);
  Echo waiting;
  std::thread fork([&] { waiting = echo(server, "behind the new server"); });
  ASSERT_TRUE(testing::wait_until(
      [&] { return server.server_pid() != first && server.forks_waiting_for_ready() == 1; },
      std::chrono::seconds(60)));
  ::kill(*first, SIGCONT);
  held->kill();
  const std::optional<ChildEnd> end = end_of_child(*held);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGKILL);
  // The fork still waits: only the test lets the new server get ready.
  EXPECT_EQ(server.forks_waiting_for_ready(), 1);
  std::ofstream(release.string()).put('\n');
  fork.join();
  EXPECT_TRUE(waiting.forked);
  EXPECT_EQ(waiting.output, "behind the new server");
}

}  // namespace
}  // namespace tandrel
