#include "platform/fork_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/pipe_ends.h"

extern char** environ;

namespace tandrel {

namespace {

// How long the service waits for the server to say that it has forked: far more than a fork
// takes on a loaded machine; a server that says nothing for this long is replaced.
constexpr int FORK_ANSWER_WAIT_MS = 10'000;
// The size asked for the pipe of a child's standard output (the system's largest by default).
constexpr int CHILD_OUTPUT_PIPE_BYTES = 1024 * 1024;
// The most descriptors one message carries.
constexpr std::size_t MAX_PASSED_FDS = 5;
constexpr std::int64_t ORDER_MAGIC = 0x746e6472666f726bLL;

enum : std::int64_t { ORDER_FORK = 1, ORDER_KILL = 2 };

// The service's orders: fork, with the child's ends of its pipes and its end socket (and
// perhaps the extra descriptor) passed beside it; or kill the child pid unless it is reaped.
struct Order {
  std::int64_t magic = ORDER_MAGIC;
  std::int64_t kind = ORDER_FORK;
  std::int64_t memory_bytes = 0;
  std::int64_t has_extra = 0;
  std::int64_t pid = 0;
};

enum : std::int64_t {
  REPORT_STARTED = 1,
  REPORT_ENDED = 2,
  REPORT_FORK_FAILED = 3,
  REPORT_READY = 4,
};

// What the server hands back beside a start report, each named by its bit in b, passed in
// this order.
enum : std::int64_t { HANDED_PIDFD = 1, HANDED_IO = 2, HANDED_STAT = 4 };

// What the server tells of one child on its end socket: started (a = pid, b = the handles
// passed beside it), ended (a = wait status), or not forked (a = errno); and on the
// control socket, once, that it is ready.
struct Report {
  std::int64_t kind = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_socket_pair(Fd& one, Fd& other) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  one.fd = fds[0];
  other.fd = fds[1];
  return true;
}

// Sends one message with the descriptors beside it; returns 0 or the errno.
int send_message(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t n) {
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
  if (n > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * n);
  }
  for (;;) {
    if (::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Receives one message into bytes and the descriptors beside it (close-on-exec). Returns the
// message's size, 0 at the end of the stream, or -1 with errno set.
ssize_t receive_message(int socket, void* bytes, std::size_t size, std::vector<int>& fds,
                        int flags) {
  iovec part{bytes, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  return n;
}

void close_all(std::vector<int>& fds) {
  for (int& fd : fds) close_fd(fd);
  fds.clear();
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ChildEnd end_of(int status) {
  ChildEnd end;
  if (WIFSIGNALED(status)) {
    end.exited = false;
    end.signal = WTERMSIG(status);
  } else {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace

// --- ForkedChild ------------------------------------------------------------------------

ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)),
      pid_(std::exchange(other.pid_, -1)),
      in_w_(std::exchange(other.in_w_, -1)),
      out_r_(std::exchange(other.out_r_, -1)),
      err_r_(std::exchange(other.err_r_, -1)),
      end_(std::exchange(other.end_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      io_(std::exchange(other.io_, -1)),
      stat_(std::exchange(other.stat_, -1)),
      input_written_(other.input_written_),
      end_unknown_(other.end_unknown_) {}

ForkedChild::~ForkedChild() {
  for (int* fd : {&in_w_, &out_r_, &err_r_, &end_, &pidfd_, &io_, &stat_}) close_fd(*fd);
}

void ForkedChild::close_input() { close_fd(in_w_); }
void ForkedChild::close_output() { close_fd(out_r_); }
void ForkedChild::close_errors() { close_fd(err_r_); }

void ForkedChild::kill() const {
  if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else if (pid_ > 0 && end_ >= 0 && server_ != nullptr) {
    // Without a pidfd the child is known only by its pid, which its server alone knows to be
    // its own until it reaps it.
    server_->kill_child(pid_);
  }
}

std::optional<ChildIo> ForkedChild::io() const {
  if (io_ < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::pread(io_, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view all(text, static_cast<std::size_t>(n));
  std::uint64_t values[2] = {0, 0};
  const std::string_view keys[2] = {"rchar: ", "wchar: "};
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = all.find(keys[i]);
    if (at == std::string_view::npos) return std::nullopt;
    const char* start = all.data() + at + keys[i].size();
    std::from_chars(start, all.data() + all.size(), values[i]);
  }
  return ChildIo{values[0], values[1]};
}

std::optional<std::chrono::microseconds> ForkedChild::cpu_time() const {
  if (stat_ < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::pread(stat_, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  // The command name may hold anything, ')' too: the fields start after its last ')'. Then
  // come the state (field 3) and on; utime and stime are fields 14 and 15.
  std::string_view rest(text, static_cast<std::size_t>(n));
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      std::uint64_t value = 0;
      const auto [at, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc() || at != rest.data() + end) return std::nullopt;
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(ticks) * 1'000'000 / per_second);
}

std::optional<ChildEnd> ForkedChild::take_end() {
  if (end_ < 0) return std::nullopt;
  Report report;
  std::vector<int> fds;
  const ssize_t n = receive_message(end_, &report, sizeof report, fds, MSG_DONTWAIT);
  close_all(fds);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (n == static_cast<ssize_t>(sizeof report) && report.kind == REPORT_ENDED) {
    close_fd(end_);
    return end_of(static_cast<int>(report.a));
  }
  if (n > 0) return std::nullopt;  // not an end: read on
  close_fd(end_);
  end_unknown_ = true;
  return ChildEnd{};
}

// --- ForkServer -------------------------------------------------------------------------

ForkServer::ForkServer(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

ForkServer::~ForkServer() {
  const std::lock_guard<std::mutex> hold(lock_);
  stop_locked();
}

Status ForkServer::start() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (control_ >= 0) return {};
  return start_locked();
}

void ForkServer::kill_child(pid_t pid) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (control_ < 0) return;
  Order order;
  order.kind = ORDER_KILL;
  order.pid = pid;
  (void)send_message(control_, &order, sizeof order, nullptr, 0);
}

std::optional<pid_t> ForkServer::server_pid() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

Status ForkServer::start_locked() {
  Fd mine, theirs;
  if (!make_socket_pair(mine, theirs)) return CoreError::io(last_os_error_text());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, FORK_SERVER_CONTROL_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, FORK_SERVER_CONTROL_FD + 1);
  std::vector<char*> argv;
  argv.push_back(program_.data());
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return CoreError::io(os_error_text(rc));
  pid_ = pid;
  control_ = mine.release();
  // It warms up before it says it is ready; one that hangs there is ended, so that each
  // request it would hold waits once, not for ever.
  pollfd wait{control_, POLLIN, 0};
  int ready = 0;
  const auto give_up = std::chrono::steady_clock::now() + FORK_SERVER_READY_WAIT;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  Report report;
  std::vector<int> passed;
  const ssize_t n =
      ready > 0 ? receive_message(control_, &report, sizeof report, passed, MSG_DONTWAIT) : -1;
  close_all(passed);
  if (n == static_cast<ssize_t>(sizeof report) && report.kind == REPORT_READY) return {};
  stop_locked();
  if (ready == 0) return CoreError::io(std::string(FORK_SERVER_NOT_READY_TEXT));
  return CoreError::io("the fork server ended before it was ready");
}

void ForkServer::stop_locked() {
  close_fd(control_);
  if (pid_ <= 0) return;
  // Told by the end of its control socket, the server kills its children and ends; one that
  // does not is killed.
  int status = 0;
  for (int look = 0; look < 100; ++look) {
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_ || (reaped < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    ::usleep(1000);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<Result<ForkedChild>> ForkServer::try_fork_locked(const ChildBounds& bounds,
                                                               int extra_fd,
                                                               std::string_view input) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w, end_mine, end_theirs;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      !make_socket_pair(end_mine, end_theirs)) {
    return Result<ForkedChild>(CoreError::io(last_os_error_text()));
  }
  // A pipe that holds a whole page's reply lets the child write it in one go.
  (void)::fcntl(out_r.fd, F_SETPIPE_SZ, CHILD_OUTPUT_PIPE_BYTES);
  ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in_w.fd, input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // A whole request is closed at once, so that the child reads it to its end without waiting
  // for the server's report to reach us.
  if (written == input.size()) in_w.reset();
  Order order;
  order.memory_bytes = static_cast<std::int64_t>(bounds.memory_bytes);
  order.has_extra = extra_fd >= 0 ? 1 : 0;
  std::array<int, 5> fds = {in_r.fd, out_w.fd, err_w.fd, end_theirs.fd, extra_fd};
  const int sent = send_message(control_, &order, sizeof order, fds.data(), extra_fd >= 0 ? 5 : 4);
  if (sent == EPIPE || sent == ECONNRESET || sent == ENOTCONN) return std::nullopt;
  if (sent != 0) return Result<ForkedChild>(CoreError::io(os_error_text(sent)));
  close_fd(in_r.fd);
  close_fd(out_w.fd);
  close_fd(err_w.fd);
  close_fd(end_theirs.fd);

  pollfd wait{end_mine.fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, FORK_ANSWER_WAIT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  Report report;
  std::vector<int> passed;
  const ssize_t n = receive_message(end_mine.fd, &report, sizeof report, passed, 0);
  if (n != static_cast<ssize_t>(sizeof report)) {
    close_all(passed);
    return std::nullopt;
  }
  if (report.kind == REPORT_FORK_FAILED) {
    close_all(passed);
    return Result<ForkedChild>(CoreError::io(os_error_text(static_cast<int>(report.a))));
  }
  if (report.kind != REPORT_STARTED) {
    close_all(passed);
    return std::nullopt;
  }
  ForkedChild child;
  child.server_ = this;
  child.pid_ = static_cast<pid_t>(report.a);
  // Each handle is taken by the bit that names it, never by its place alone.
  std::size_t next = 0;
  for (const auto& [bit, slot] :
       {std::pair{HANDED_PIDFD, &child.pidfd_}, std::pair{HANDED_IO, &child.io_},
        std::pair{HANDED_STAT, &child.stat_}}) {
    if ((report.b & bit) != 0 && next < passed.size()) *slot = std::exchange(passed[next++], -1);
  }
  close_all(passed);
  child.input_written_ = written;
  if (written < input.size()) child.in_w_ = in_w.release();
  child.out_r_ = out_r.release();
  child.err_r_ = err_r.release();
  child.end_ = end_mine.release();
  for (int fd : {child.out_r_, child.err_r_}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return Result<ForkedChild>(std::move(child));
}

Result<ForkedChild> ForkServer::fork_child(const ChildBounds& bounds, int extra_fd,
                                           std::string_view input) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (control_ < 0) {
      // A server that cannot start, or does not get ready, fails this call alone.
      Status started = start_locked();
      if (!started.ok()) return started.error();
    }
    std::optional<Result<ForkedChild>> forked = try_fork_locked(bounds, extra_fd, input);
    if (forked) return std::move(*forked);
    stop_locked();
  }
  return CoreError::io("the fork server ended before it could fork");
}

// --- The server -------------------------------------------------------------------------

namespace {

// Where a spare keeps the socket it is handed its work on, clear of the descriptors its work
// is given.
constexpr int SPARE_SOCKET_FD = 64;
// Children forked ahead: a spare takes longer to fork and warm up than a page read takes, so
// requests that come one after another would otherwise wait for the next one.
constexpr std::size_t SPARES_AHEAD = 2;

struct Spare {
  pid_t pid = -1;
  int socket = -1;  // the work and its descriptors are handed over it
};

struct ServerState {
  pid_t self = -1;
  sigset_t old_mask;
  int (*child_main)() = nullptr;
  void (*child_warm_up)() = nullptr;
  std::map<pid_t, int> children;  // each child handed a work, and its end socket
  std::deque<Spare> spares;       // forked ahead, oldest first, waiting for their work
};

// In a child handed its work: its streams, its bounds and default signal handling, then
// the work.
[[noreturn]] void run_child(const ServerState& server, const Order& order,
                            const std::vector<int>& fds) {
  ::dup2(fds[0], 0);
  ::dup2(fds[1], 1);
  ::dup2(fds[2], 2);
  if (order.has_extra != 0 && fds.size() > 3) {
    ::dup2(fds[3], 3);
    ::close_range(4, ~0u, 0);
  } else {
    ::close_range(3, ~0u, 0);
  }
  // The service ignores SIGPIPE, and ignored signals stay ignored through exec: a child
  // whose reader is gone must end at its next write, not go on unheard.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &server.old_mask, nullptr);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (order.memory_bytes > 0) {
    const auto bytes = static_cast<rlim_t>(order.memory_bytes);
    const rlimit memory{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &memory);
  }
#endif
  ::_exit(server.child_main());
}

// The spare, forked before its work is asked for: it ends with the server, pays its fork
// and its first page faults while no request waits, then waits for its work and its
// descriptors on its socket. It never sees another work.
[[noreturn]] void be_spare(const ServerState& server, int socket) {
  // Ends with the server; the server ends with the service.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != server.self) ::_exit(127);
  ::dup2(socket, SPARE_SOCKET_FD);
  ::close_range(3, SPARE_SOCKET_FD - 1, 0);
  ::close_range(SPARE_SOCKET_FD + 1, ~0u, 0);
  if (server.child_warm_up != nullptr) server.child_warm_up();
  Order order;
  std::vector<int> fds;
  const ssize_t n = receive_message(SPARE_SOCKET_FD, &order, sizeof order, fds, 0);
  if (n != static_cast<ssize_t>(sizeof order) || fds.size() < 3) ::_exit(0);
  run_child(server, order, fds);
}

// False when no spare could be forked.
bool make_spare(ServerState& server) {
  Fd mine, theirs;
  if (!make_socket_pair(mine, theirs)) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (Spare& other : server.spares) ::close(other.socket);
    ::close(mine.fd);
    be_spare(server, theirs.fd);
  }
  if (pid < 0) return false;
  server.spares.push_back(Spare{pid, mine.release()});
  return true;
}

void fill_spares(ServerState& server) {
  while (server.spares.size() < SPARES_AHEAD && make_spare(server)) {
  }
}

// Kills the spare and forgets it; its end is reaped as a stranger's.
void drop_spare(ServerState& server, std::deque<Spare>::iterator spare) {
  ::kill(spare->pid, SIGKILL);
  close_fd(spare->socket);
  server.spares.erase(spare);
}

void report_to(int socket, const Report& report, const int* fds, std::size_t n) {
  (void)send_message(socket, &report, sizeof report, fds, n);
}

// Hands the order to the oldest spare (one forked now when there is none, or when they have
// died), tells the service, and forks the spares ahead again.
void hand_out(ServerState& server, const Order& order, std::vector<int>& fds) {
  const int end_socket = fds[3];
  std::vector<int> handed = {fds[0], fds[1], fds[2]};
  if (order.has_extra != 0) handed.push_back(fds[4]);
  int sent = EPIPE;
  for (std::size_t attempt = 0; attempt <= SPARES_AHEAD && sent != 0; ++attempt) {
    if (server.spares.empty() && !make_spare(server)) break;
    sent = send_message(server.spares.front().socket, &order, sizeof order, handed.data(),
                        handed.size());
    if (sent != 0) drop_spare(server, server.spares.begin());
  }
  if (sent != 0) {
    report_to(end_socket, Report{REPORT_FORK_FAILED, sent == EPIPE ? EAGAIN : sent, 0}, nullptr, 0);
    close_all(fds);
    return;
  }
  const pid_t pid = server.spares.front().pid;
  close_fd(server.spares.front().socket);
  server.spares.pop_front();
  // Opened before the child can be reaped, so each names this child and no other; what
  // cannot be opened is left out and the others keep their names.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::array<std::pair<std::int64_t, int>, 3> handles = {{
      {HANDED_PIDFD, pidfd_open(pid)},
      {HANDED_IO, ::open((proc + "/io").c_str(), O_RDONLY | O_CLOEXEC)},
      {HANDED_STAT, ::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC)},
  }};
  std::array<int, 3> passed{};
  std::size_t n = 0;
  std::int64_t named = 0;
  for (const auto& [bit, fd] : handles) {
    if (fd < 0) continue;
    passed[n++] = fd;
    named |= bit;
  }
  report_to(end_socket, Report{REPORT_STARTED, pid, named}, passed.data(), n);
  for (auto& handle : handles) close_fd(handle.second);
  fds[3] = -1;
  close_all(fds);
  server.children[pid] = end_socket;
  fill_spares(server);
}

void reap(ServerState& server) {
  bool replace_spare = false;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (pid <= 0) {
      if (pid < 0 && errno == EINTR) continue;
      break;
    }
    const auto spare = std::find_if(server.spares.begin(), server.spares.end(),
                                    [&](const Spare& s) { return s.pid == pid; });
    if (WIFSTOPPED(status)) {
      // A stopped spare could not take its work: it is replaced now. A stopped child at work
      // is the service's to bound.
      if (spare != server.spares.end()) {
        drop_spare(server, spare);
        replace_spare = true;
      }
      continue;
    }
    if (spare != server.spares.end()) {
      close_fd(spare->socket);
      server.spares.erase(spare);
      continue;
    }
    const auto found = server.children.find(pid);
    if (found == server.children.end()) continue;
    report_to(found->second, Report{REPORT_ENDED, status, 0}, nullptr, 0);
    ::close(found->second);
    server.children.erase(found);
  }
  // A stopped spare is replaced now; one that died is replaced when the next work is handed
  // out, so that one dying at once cannot make the server fork without end.
  if (replace_spare) fill_spares(server);
}

}  // namespace

void serve_forks(int control_fd, int (*child_main)(), void (*child_warm_up)()) {
  ServerState server;
  server.self = ::getpid();
  server.child_main = child_main;
  server.child_warm_up = child_warm_up;
  sigset_t child_set;
  sigemptyset(&child_set);
  sigaddset(&child_set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_set, &server.old_mask);
  const int child_ends = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  fill_spares(server);
  const Report ready{REPORT_READY, 0, 0};
  report_to(control_fd, ready, nullptr, 0);
  for (;;) {
    pollfd watched[2] = {{control_fd, POLLIN, 0}, {child_ends, POLLIN, 0}};
    const int ready = ::poll(watched, child_ends >= 0 ? 2 : 1, child_ends >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (child_ends >= 0 && (watched[1].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(child_ends, &info, sizeof info) > 0) {
      }
    }
    reap(server);
    if (ready <= 0 || watched[0].revents == 0) continue;
    Order order;
    std::vector<int> fds;
    const ssize_t n = receive_message(control_fd, &order, sizeof order, fds, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the service has ended
    if (n == static_cast<ssize_t>(sizeof order) && order.magic == ORDER_MAGIC &&
        order.kind == ORDER_KILL) {
      // Its pid is its own until it is reaped, which only this loop does.
      close_all(fds);
      if (server.children.count(static_cast<pid_t>(order.pid)) != 0) {
        ::kill(static_cast<pid_t>(order.pid), SIGKILL);
      }
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof order) || order.magic != ORDER_MAGIC ||
        order.kind != ORDER_FORK || fds.size() < 4 || (order.has_extra != 0 && fds.size() < 5)) {
      close_all(fds);
      continue;
    }
    hand_out(server, order, fds);
  }
  for (const auto& [pid, socket] : server.children) ::kill(pid, SIGKILL);
  while (!server.spares.empty()) drop_spare(server, server.spares.begin());
  ::_exit(0);
}

}  // namespace tandrel
