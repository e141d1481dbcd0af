#include "platform/fork_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <utility>

#include "platform/fork_server_wire.h"
#include "platform/os_error.h"
#include "platform/pipe_ends.h"

extern char** environ;

namespace tandrel {

namespace {

using Clock = std::chrono::steady_clock;

// The size asked for the pipe of a child's standard output (the system's largest by default).
constexpr int CHILD_OUTPUT_PIPE_BYTES = 1024 * 1024;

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

// True once fd has one of events (or has hung up) before until; false when the time ran out.
bool wait_for(int fd, short events, Clock::time_point until) {
  pollfd wait{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int ready =
        ::poll(&wait, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Sends one message, waiting no later than until for room in the socket: 0 or the errno,
// ETIMEDOUT when a server that reads nothing has let its socket fill.
int send_until(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t n,
               Clock::time_point until) {
  for (;;) {
    const int sent = send_message(socket, bytes, size, fds, n, MSG_DONTWAIT);
    if (sent != EAGAIN && sent != EWOULDBLOCK) return sent;
    if (!wait_for(socket, POLLOUT, until)) return ETIMEDOUT;
  }
}

// One report on socket before until; nothing when none came (the time ran out, or the
// server is gone).
std::optional<ForkReport> read_report(int socket, Clock::time_point until,
                                      std::vector<int>& passed) {
  if (!wait_for(socket, POLLIN, until)) return std::nullopt;
  ForkReport report;
  const ssize_t n = receive_message(socket, &report, sizeof report, passed, MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(sizeof report)) return report;
  close_all(passed);
  return std::nullopt;
}

// Both ends of one child's streams and end socket, until its fork is answered.
struct ChildStreams {
  Fd in_r, in_w, out_r, out_w, err_r, err_w, end_mine, end_theirs;
  std::size_t written = 0;  // of the input, into its pipe

  bool make() {
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
        !make_socket_pair(end_mine, end_theirs)) {
      return false;
    }
    // A pipe that holds a whole page's reply lets the child write it in one go.
    (void)::fcntl(out_r.fd, F_SETPIPE_SZ, CHILD_OUTPUT_PIPE_BYTES);
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Writes as much of input as the pipe holds. A whole request is closed at once, so that
  // the child reads it to its end without waiting for the server's report to reach us.
  void prefill(std::string_view input) {
    while (written < input.size()) {
      const ssize_t n = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    if (written == input.size()) in_w.reset();
  }

  // The ends that went with the order are the server's now. The input's read end stays
  // until the answer, so that an unanswered fork can take its input back.
  void close_sent_ends() {
    out_w.reset();
    err_w.reset();
    end_theirs.reset();
  }

  // Called when no answer came: takes back what no child has read. True when no child can
  // ever hold the whole input; false when one has read it all (a server at work after all).
  bool take_back_input(std::size_t input_size) {
    // Nothing more is written, so the pipe reads to its end without blocking.
    in_w.reset();
    if (written < input_size || written == 0) return true;
    std::size_t back = 0;
    char piece[4096];
    for (;;) {
      const ssize_t n = ::read(in_r.fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      back += static_cast<std::size_t>(n);
    }
    return back > 0;
  }
};

}  // namespace

// --- One server process ------------------------------------------------------------------

class ForkServerProcess : public std::enable_shared_from_this<ForkServerProcess> {
 public:
  ForkServerProcess(pid_t pid, int control, Clock::time_point ready_by)
      : pid_(pid), control_(control), ready_by_(ready_by) {}
  ForkServerProcess(const ForkServerProcess&) = delete;
  ForkServerProcess& operator=(const ForkServerProcess&) = delete;

  // Dropped once no fork uses it and no ForkedChild of its own is left: its children die with
  // it, and none is left to die.
  ~ForkServerProcess() {
    ::close(control_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Runs program with args, its control socket at FORK_SERVER_CONTROL_FD, and returns
  // without waiting for it: it has ready_wait to say it is ready.
  static Result<std::shared_ptr<ForkServerProcess>> start(std::string program,
                                                          std::vector<std::string> args,
                                                          std::chrono::milliseconds ready_wait) {
    Fd mine, theirs;
    if (!make_socket_pair(mine, theirs)) return CoreError::io(last_os_error_text());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.fd, FORK_SERVER_CONTROL_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, FORK_SERVER_CONTROL_FD + 1);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return CoreError::io(os_error_text(rc));
    return std::make_shared<ForkServerProcess>(pid, mine.release(), Clock::now() + ready_wait);
  }

  pid_t pid() const { return pid_; }

  // Waits until the server has said it is ready, or its wait has run out. Every fork that
  // asks meanwhile waits for the same word: one of them reads it, under no lock, and tells
  // the others.
  Status wait_until_ready() {
    std::unique_lock<std::mutex> held(lock_);
    ++waiting_;
    while (readiness_ == Readiness::Starting) {
      if (reading_) {
        changed_.wait(held);
        continue;
      }
      reading_ = true;
      held.unlock();
      const Readiness read = read_ready_report();
      held.lock();
      reading_ = false;
      readiness_ = read;
      changed_.notify_all();
    }
    --waiting_;
    switch (readiness_) {
      case Readiness::Ready:
        return {};
      case Readiness::NotReady:
        return CoreError::io(std::string(FORK_SERVER_NOT_READY_TEXT));
      default:
        return CoreError::io("the fork server ended before it was ready");
    }
  }

  int forks_waiting_for_ready() {
    const std::lock_guard<std::mutex> hold(lock_);
    return waiting_;
  }

  // Asks one fork of this server and waits for its answer alone. nullopt: the server is
  // gone, or gave no answer within answer_wait (stalled). An unanswered fork takes back the
  // input no child has read, so a stalled server that wakes later forks a child that finds
  // no work; only when a child has read it all is the answer waited for once more.
  std::optional<Result<ForkedChild>> fork(const ChildBounds& bounds, int extra_fd,
                                          std::string_view input,
                                          std::chrono::milliseconds answer_wait) {
    ChildStreams streams;
    if (!streams.make()) return Result<ForkedChild>(CoreError::io(last_os_error_text()));
    streams.prefill(input);
    const int sent = send_fork_order(bounds, extra_fd, streams, Clock::now() + answer_wait);
    if (sent == EPIPE || sent == ECONNRESET || sent == ENOTCONN || sent == ETIMEDOUT) {
      return std::nullopt;
    }
    if (sent != 0) return Result<ForkedChild>(CoreError::io(os_error_text(sent)));
    std::vector<int> passed;
    std::optional<ForkReport> answer =
        read_report(streams.end_mine.fd, Clock::now() + answer_wait, passed);
    if (!answer && !streams.take_back_input(input.size())) {
      // A child has read its whole work: the server is at work, and its answer on the way.
      answer = read_report(streams.end_mine.fd, Clock::now() + answer_wait, passed);
    }
    if (!answer) return std::nullopt;
    if (answer->kind != REPORT_STARTED) {
      close_all(passed);
      if (answer->kind != REPORT_FORK_FAILED) return std::nullopt;
      return Result<ForkedChild>(CoreError::io(os_error_text(static_cast<int>(answer->a))));
    }
    return Result<ForkedChild>(adopt(*answer, passed, streams));
  }

  // Asks the server to kill its child pid unless it has reaped it. Sent beside any fork in
  // flight, and only when the socket has room: a server that has let it fill reads nothing,
  // and would not carry out the order either.
  void kill_child(pid_t pid) {
    ForkOrder order;
    order.kind = ORDER_KILL;
    order.pid = pid;
    (void)send_message(control_, &order, sizeof order, nullptr, 0, MSG_DONTWAIT);
  }

 private:
  enum class Readiness { Starting, Ready, NotReady, Ended };

  Readiness read_ready_report() const {
    std::vector<int> passed;
    const std::optional<ForkReport> report = read_report(control_, ready_by_, passed);
    close_all(passed);
    if (report && report->kind == REPORT_READY) return Readiness::Ready;
    // Hung up or said something else: it has ended or is no server.
    if (report || Clock::now() < ready_by_) return Readiness::Ended;
    return Readiness::NotReady;
  }

  // The order goes with the child's ends of its streams, its end socket and extra_fd.
  int send_fork_order(const ChildBounds& bounds, int extra_fd, ChildStreams& streams,
                      Clock::time_point until) const {
    ForkOrder order;
    order.memory_bytes = static_cast<std::int64_t>(bounds.memory_bytes);
    order.has_extra = extra_fd >= 0 ? 1 : 0;
    std::array<int, ORDER_FDS + 1> fds{};
    fds[ORDER_FD_INPUT] = streams.in_r.fd;
    fds[ORDER_FD_OUTPUT] = streams.out_w.fd;
    fds[ORDER_FD_ERRORS] = streams.err_w.fd;
    fds[ORDER_FD_END] = streams.end_theirs.fd;
    fds[ORDER_FD_EXTRA] = extra_fd;
    const int sent = send_until(control_, &order, sizeof order, fds.data(),
                                extra_fd >= 0 ? ORDER_FDS + 1 : ORDER_FDS, until);
    if (sent == 0) streams.close_sent_ends();
    return sent;
  }

  // The started child, its handles each taken by the bit that names it, never by its place
  // alone.
  ForkedChild adopt(const ForkReport& report, std::vector<int>& passed, ChildStreams& streams) {
    ForkedChild child;
    child.server_ = shared_from_this();
    child.pid_ = static_cast<pid_t>(report.a);
    std::size_t next = 0;
    for (const auto& [bit, slot] :
         {std::pair{HANDED_PIDFD, &child.pidfd_}, std::pair{HANDED_IO, &child.io_},
          std::pair{HANDED_STAT, &child.stat_}}) {
      if ((report.b & bit) != 0 && next < passed.size()) *slot = std::exchange(passed[next++], -1);
    }
    close_all(passed);
    child.input_written_ = streams.written;
    child.in_w_ = streams.in_w.release();  // -1 when the whole input is written
    child.out_r_ = streams.out_r.release();
    child.err_r_ = streams.err_r.release();
    child.end_ = streams.end_mine.release();
    for (int fd : {child.out_r_, child.err_r_}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return child;
  }

  const pid_t pid_;
  const int control_;
  const Clock::time_point ready_by_;
  std::mutex lock_;  // guards the three below
  std::condition_variable changed_;
  Readiness readiness_ = Readiness::Starting;
  bool reading_ = false;  // a fork is reading the server's word
  int waiting_ = 0;       // forks in wait_until_ready
};

// --- ForkedChild ------------------------------------------------------------------------

ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : server_(std::move(other.server_)),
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
  ForkReport report;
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

ForkServer::ForkServer(std::string program, std::vector<std::string> args, ForkServerWaits waits)
    : program_(std::move(program)), args_(std::move(args)), waits_(waits) {}

// The server in use goes with in_use_, unless a ForkedChild still holds it.
ForkServer::~ForkServer() = default;

Result<std::shared_ptr<ForkServerProcess>> ForkServer::server_in_use() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!in_use_) {
    auto started = ForkServerProcess::start(program_, args_, waits_.ready);
    if (!started.ok()) return started.error();
    in_use_ = std::move(started.value());
  }
  return in_use_;
}

void ForkServer::replace(const std::shared_ptr<ForkServerProcess>& server) {
  // The caller holds server, so it is never ended here, under the lock.
  const std::lock_guard<std::mutex> hold(lock_);
  if (in_use_ == server) in_use_.reset();
}

Status ForkServer::start() {
  auto server = server_in_use();
  if (!server.ok()) return server.error();
  return {};
}

std::optional<pid_t> ForkServer::server_pid() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (!in_use_) return std::nullopt;
  return in_use_->pid();
}

int ForkServer::forks_waiting_for_ready() {
  std::shared_ptr<ForkServerProcess> server;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    server = in_use_;
  }
  return server ? server->forks_waiting_for_ready() : 0;
}

Result<ForkedChild> ForkServer::fork_child(const ChildBounds& bounds, int extra_fd,
                                           std::string_view input) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::shared_ptr<ForkServerProcess>> server = server_in_use();
    if (!server.ok()) return server.error();
    // Both waits are made here, under no lock of this object.
    if (Status ready = (*server)->wait_until_ready(); !ready.ok()) {
      // A server that cannot get ready fails this call alone; the next starts another.
      replace(*server);
      return ready.error();
    }
    std::optional<Result<ForkedChild>> forked =
        (*server)->fork(bounds, extra_fd, input, waits_.answer);
    if (forked) return std::move(*forked);
    // Gone or stalled: the next fork goes to a new one.
    replace(*server);
  }
  return CoreError::io("the fork server ended before it could fork");
}

}  // namespace tandrel
