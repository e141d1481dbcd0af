#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/os_error.h"
#include "platform/pipe_ends.h"

extern char** environ;

namespace tandrel {

std::string ProcessOutput::status_text() const {
  if (!exited) return "signal: " + std::to_string(signal);
  const auto code = static_cast<unsigned>(exit_code);
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(exit_code);
}

namespace {

void read_into(Fd& fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();  // end of stream or error
    return;
  }
}

// Blocks SIGPIPE for this thread while it feeds a child: a child that exits before reading
// all its input then ends the write with EPIPE instead of ending the whole service, whatever
// the process-wide disposition of the signal. A SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_) == 0 &&
               sigismember(&old_mask_, SIGPIPE) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// Starts the child with the given ends as its standard streams; returns its pid or the
// errno of the failed start.
Result<pid_t> spawn_child(const ProcessSpec& child, const Fd& in_r, const Fd& out_w,
                          const Fd& err_w, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  if (child.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Libraries (libcurl's wake-up socket pair) open descriptors without close-on-exec;
  // the child gets its three standard streams and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(child.program.c_str()));
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A child that may have to be killed leads a process group of its own, so that the
  // processes it started (which may hold the output pipes open) go with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }

  pid_t pid = 0;
  const bool search = child.program.find('/') == std::string::npos;
  int rc =
      search
          ? posix_spawnp(&pid, child.program.c_str(), &actions, &attributes, argv.data(), environ)
          : posix_spawn(&pid, child.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return CoreError::io(os_error_text(rc));
  return pid;
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Milliseconds to wait in poll: -1 without a deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// The longest pause between two looks at a child whose output has ended.
constexpr std::chrono::milliseconds MAX_REAP_PAUSE(10);

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Kills the child and its process group.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// When the child is killed: at the time limit, or once it has written nothing to its
// standard output for the idle limit.
struct Limits {
  Deadline time;
  std::optional<Clock::duration> idle;
  Deadline idle_end;
  void output_seen() {
    if (idle) idle_end = Clock::now() + *idle;
  }
  Deadline deadline() const {
    if (!time) return idle_end;
    if (!idle_end) return time;
    return std::min(*time, *idle_end);
  }
};

// Feeds input and collects both outputs at once until every pipe is closed or the deadline
// passes. Returns 0, or the errno of a failed poll. Every end is closed on return, so that
// a child still writing sees EPIPE instead of blocking the wait that follows.
int exchange_io(const std::string& input, Fd& in_w, Fd& out_r, Fd& err_r, ProcessOutput& result,
                Limits& limits) {
  for (Fd* fd : {&in_w, &out_r, &err_r}) {
    if (fd->fd >= 0) ::fcntl(fd->fd, F_SETFL, ::fcntl(fd->fd, F_GETFL) | O_NONBLOCK);
  }
  std::size_t written = 0;
  std::optional<SigpipeBlock> sigpipe_block;
  if (input.empty()) {
    in_w.reset();
  } else {
    sigpipe_block.emplace();
  }
  int poll_error = 0;
  while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    auto add = [&](Fd& fd, short events) {
      if (fd.fd >= 0) fds[n++] = pollfd{fd.fd, events, 0};
    };
    add(in_w, POLLOUT);
    add(out_r, POLLIN);
    add(err_r, POLLIN);
    const Deadline deadline = limits.deadline();
    if (passed(deadline)) break;
    const int ready = ::poll(fds, n, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;
      break;
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that stopped reading (EPIPE) simply gets no more input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          in_w.reset();
        }
      } else if (fds[i].fd == out_r.fd) {
        read_into(out_r, result.out);
        limits.output_seen();
      } else if (fds[i].fd == err_r.fd) {
        read_into(err_r, result.err);
      }
    }
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();
  return poll_error;
}

// Reaps the child into result. Without its status there is no outcome to report, least of
// all success.
// With a deadline, a child still running when it passes is killed first.
Status wait_child(pid_t pid, ProcessOutput& result, const Deadline& deadline) {
  int status = 0;
  // Killed before it is reaped, while its group id cannot name anyone else's group: a
  // process it started may hold the pipes after the child itself has ended.
  if (passed(deadline)) {
    kill_child(pid);
    result.timed_out = true;
  }
  // The pipes close a moment before the child can be reaped, so the first look often comes
  // too early: the pauses start short and grow, and a child that has just ended costs
  // microseconds, not a whole pause.
  std::chrono::microseconds pause(50);
  for (;;) {
    const int options = deadline ? WNOHANG : 0;
    const pid_t reaped = ::waitpid(pid, &status, options);
    if (reaped == pid) break;
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(last_os_error_text());
    }
    if (passed(deadline)) {
      kill_child(pid);
      result.timed_out = true;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return CoreError::io(last_os_error_text());
      }
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
    ::usleep(
        static_cast<useconds_t>(std::clamp(left, std::chrono::microseconds(0), pause).count()));
    pause = std::min(pause * 2, std::chrono::microseconds(MAX_REAP_PAUSE));
  }

  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exited = false;
    result.signal = WTERMSIG(status);
  }
  return {};
}

// Starts the child with fresh pipes as its standard streams and hands back the parent's ends.
Status launch(const ProcessSpec& child, bool own_group, pid_t& pid, Fd& in_w, Fd& out_r,
              Fd& err_r) {
  Fd in_r, out_w, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(err_r, err_w)) {
    return CoreError::io(last_os_error_text());
  }
  if (child.capture_stdout && !make_pipe(out_r, out_w)) return CoreError::io(last_os_error_text());
  const auto spawned = spawn_child(child, in_r, out_w, err_w, own_group);
  if (!spawned.ok()) return spawned.error();
  pid = *spawned;
  return {};
}

// Feeds input and collects output under the limits, counted from now, then reaps the child.
Result<ProcessOutput> finish_child(pid_t pid, const std::string& input, Fd& in_w, Fd& out_r,
                                   Fd& err_r, std::optional<std::chrono::milliseconds> time_limit,
                                   std::optional<std::chrono::milliseconds> idle_limit) {
  Limits limits;
  if (time_limit) limits.time = Clock::now() + *time_limit;
  if (idle_limit) limits.idle = *idle_limit;
  limits.output_seen();
  ProcessOutput result;
  const int poll_error = exchange_io(input, in_w, out_r, err_r, result, limits);
  const Status waited = wait_child(pid, result, limits.deadline());
  if (!waited.ok()) return waited.error();
  if (poll_error != 0) return CoreError::io(os_error_text(poll_error));
  return result;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& child,
                                  std::optional<std::chrono::milliseconds> time_limit,
                                  std::optional<std::chrono::milliseconds> idle_limit) {
  pid_t pid = 0;
  Fd in_w, out_r, err_r;
  Status launched = launch(child, time_limit || idle_limit, pid, in_w, out_r, err_r);
  if (!launched.ok()) return launched.error();
  return finish_child(pid, child.stdin_data, in_w, out_r, err_r, time_limit, idle_limit);
}

}  // namespace tandrel
