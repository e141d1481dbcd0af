#include "platform/fork_server_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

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

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// In a child handed its work: its streams, its bounds and default signal handling, then
// the work. fds are the order's, without its end socket.
[[noreturn]] void run_child(const ServerState& server, const ForkOrder& order,
                            const std::vector<int>& fds) {
  ::dup2(fds[ORDER_FD_INPUT], 0);
  ::dup2(fds[ORDER_FD_OUTPUT], 1);
  ::dup2(fds[ORDER_FD_ERRORS], 2);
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
  ForkOrder order;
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

void report_to(int socket, const ForkReport& report, const int* fds, std::size_t n) {
  (void)send_message(socket, &report, sizeof report, fds, n);
}

// Hands the order to the oldest spare (one forked now when there is none, or when they have
// died); returns the errno of the last try, 0 once a spare has it.
int hand_to_spare(ServerState& server, const ForkOrder& order, const std::vector<int>& fds) {
  std::vector<int> handed = {fds[ORDER_FD_INPUT], fds[ORDER_FD_OUTPUT], fds[ORDER_FD_ERRORS]};
  if (order.has_extra != 0) handed.push_back(fds[ORDER_FD_EXTRA]);
  int sent = EPIPE;
  for (std::size_t attempt = 0; attempt <= SPARES_AHEAD && sent != 0; ++attempt) {
    if (server.spares.empty() && !make_spare(server)) break;
    sent = send_message(server.spares.front().socket, &order, sizeof order, handed.data(),
                        handed.size());
    if (sent != 0) drop_spare(server, server.spares.begin());
  }
  return sent;
}

// Tells the service of the child pid it has started: what can be opened of it now, before
// it can be reaped, names this child and no other; what cannot be opened is left out and the
// others keep their names.
void report_started(int end_socket, pid_t pid) {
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
  report_to(end_socket, ForkReport{REPORT_STARTED, pid, named}, passed.data(), n);
  for (auto& handle : handles) close_fd(handle.second);
}

// Hands the order to a spare, tells the service, and forks the spares ahead again.
void hand_out(ServerState& server, const ForkOrder& order, std::vector<int>& fds) {
  const int end_socket = fds[ORDER_FD_END];
  const int sent = hand_to_spare(server, order, fds);
  if (sent != 0) {
    report_to(end_socket, ForkReport{REPORT_FORK_FAILED, sent == EPIPE ? EAGAIN : sent, 0}, nullptr,
              0);
    close_all(fds);
    return;
  }
  const pid_t pid = server.spares.front().pid;
  close_fd(server.spares.front().socket);
  server.spares.pop_front();
  report_started(end_socket, pid);
  fds[ORDER_FD_END] = -1;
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
    report_to(found->second, ForkReport{REPORT_ENDED, status, 0}, nullptr, 0);
    ::close(found->second);
    server.children.erase(found);
  }
  // A stopped spare is replaced now; one that died is replaced when the next work is handed
  // out, so that one dying at once cannot make the server fork without end.
  if (replace_spare) fill_spares(server);
}

// Carries out one order from the service; false once the service has ended.
bool take_order(ServerState& server, int control_fd) {
  ForkOrder order;
  std::vector<int> fds;
  const ssize_t n = receive_message(control_fd, &order, sizeof order, fds, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
  const bool whole = n == static_cast<ssize_t>(sizeof order) && order.magic == FORK_ORDER_MAGIC;
  if (whole && order.kind == ORDER_KILL) {
    // Its pid is its own until it is reaped, which only this loop does.
    close_all(fds);
    if (server.children.count(static_cast<pid_t>(order.pid)) != 0) {
      ::kill(static_cast<pid_t>(order.pid), SIGKILL);
    }
    return true;
  }
  if (!whole || order.kind != ORDER_FORK || fds.size() < ORDER_FDS ||
      (order.has_extra != 0 && fds.size() < ORDER_FDS + 1)) {
    close_all(fds);
    return true;
  }
  hand_out(server, order, fds);
  return true;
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
  report_to(control_fd, ForkReport{REPORT_READY, 0, 0}, nullptr, 0);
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
    if (!take_order(server, control_fd)) break;  // the service has ended
  }
  for (const auto& [pid, socket] : server.children) ::kill(pid, SIGKILL);
  while (!server.spares.empty()) drop_spare(server, server.spares.begin());
  ::_exit(0);
}

}  // namespace tandrel
