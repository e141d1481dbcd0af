// platform/fork_server.h: a waiting, pre-loaded parent process that forks one child per
// work. The service starts a program as its fork server once; the program loads its
// libraries and warms up, then does nothing but fork. Each child gets pipes to the service
// as its standard streams (and perhaps one descriptor more at 3), sets its own bounds, does
// its one work and ends, so the cost of an exec and of loading libraries is paid once, not
// per work, while nothing of one child's work meets the next.
//
// The server never sees what its children are asked or read. It stays single-threaded, so a
// fork copies no lock held by another thread. It says it is ready once it has warmed up; one
// that does not within FORK_SERVER_READY_WAIT is ended and the start fails. Over a socket of
// each child's own it tells the service the child's start, handing over what it could open
// of the child before it could be reaped, each named: a pidfd (so a kill never reaches a
// recycled pid), its I/O count and its processor time. A kernel that refuses pidfds costs
// only the pidfd: the child is then killed by the server, which alone knows whether it has
// reaped it. The end report gives the wait status. When the service's end of the control
// socket closes (the service ended, kill -9 included) the server kills its children and
// ends; a child whose server ends is killed by the kernel.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

// The bounds a child sets on itself before its work starts. Its processor time is watched
// by the service (ForkedChild::cpu_time), since its budget grows with the work.
struct ChildBounds {
  std::uint64_t memory_bytes = 0;  // address space; 0 (and under the sanitizers) unbounded
};

// What a start wait that ran out says (ForkServer::start, fork_child).
inline constexpr std::string_view FORK_SERVER_NOT_READY_TEXT = "did not say it was ready";
// How long a started server may take to warm up and say it is ready.
inline constexpr std::chrono::seconds FORK_SERVER_READY_WAIT{10};

// The bytes a child has read and written, by the kernel's count.
struct ChildIo {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// How a child ended, as its server reaped it.
struct ChildEnd {
  bool exited = true;  // false: ended by a signal
  int exit_code = 0;
  int signal = 0;
};

// The service's side of one forked child. Dropping it closes every end; the child, if it
// still runs, then meets the end of its input and a broken output pipe.
class ForkServer;

class ForkedChild {
 public:
  ForkedChild(ForkedChild&& other) noexcept;
  ForkedChild& operator=(ForkedChild&&) = delete;
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild();

  pid_t pid() const { return pid_; }
  int input() const { return in_w_; }  // the child's standard input, or -1 once closed
  // The bytes of the input given to fork_child already written; all of them once input()
  // is closed.
  std::size_t input_written() const { return input_written_; }
  int output() const { return out_r_; }    // its standard output
  int errors() const { return err_r_; }    // its standard error
  int end_socket() const { return end_; }  // readable when the child's end is reported
  int pidfd() const { return pidfd_; }     // -1 where the kernel refuses pidfds
  void close_input();
  void close_output();
  void close_errors();

  // Sends SIGKILL to this very child (never to a process that reused its pid): through its
  // pidfd, or else through its server, which kills it only while it has not reaped it.
  void kill() const;
  // What the child has read and written, by the kernel's count; nothing once it has been
  // reaped or when the count could not be opened.
  std::optional<ChildIo> io() const;
  // The child's user and system processor time so far; nothing once it has been reaped or
  // when it could not be opened.
  std::optional<std::chrono::microseconds> cpu_time() const;
  // The end the server reported, when its report is there to read; a closed socket (the
  // server ended first) reads as an end with nothing known of it: exited, status 0, and
  // ended_unknown set.
  std::optional<ChildEnd> take_end();
  bool end_unknown() const { return end_unknown_; }

 private:
  friend class ForkServer;
  ForkedChild() = default;
  ForkServer* server_ = nullptr;
  pid_t pid_ = -1;
  int in_w_ = -1, out_r_ = -1, err_r_ = -1, end_ = -1, pidfd_ = -1, io_ = -1, stat_ = -1;
  std::size_t input_written_ = 0;
  bool end_unknown_ = false;
};

class ForkServer {
 public:
  // program (a path) is run with args to become the server; it must call serve_forks with
  // FORK_SERVER_CONTROL_FD. It is started at the first fork_child and again whenever it has
  // died.
  ForkServer(std::string program, std::vector<std::string> args);
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // Forks a child with fresh pipes as its standard streams and extra_fd (unless -1) at
  // descriptor 3. As much of input as its pipe holds is written before the fork is asked, so
  // the child finds its work waiting; the rest is the caller's to write. A server that has
  // died is started again, and the fork asked of it once more. Fails with the os error text
  // when no server can be started or it cannot fork, or with FORK_SERVER_NOT_READY_TEXT when
  // a server started for it did not say it was ready (the next call starts another).
  // The ForkedChild must not outlive this server.
  Result<ForkedChild> fork_child(const ChildBounds& bounds, int extra_fd, std::string_view input);

  // Starts the server unless it runs, and waits until it is ready. Fails as fork_child does.
  Status start();

  // The running server's pid, for tests.
  std::optional<pid_t> server_pid();

 private:
  Status start_locked();
  void stop_locked();
  // nullopt: the server is gone, try a new one.
  std::optional<Result<ForkedChild>> try_fork_locked(const ChildBounds& bounds, int extra_fd,
                                                     std::string_view input);
  friend class ForkedChild;
  // Asks the server to kill its child pid unless it has reaped it.
  void kill_child(pid_t pid);

  std::string program_;
  std::vector<std::string> args_;
  std::mutex lock_;
  int control_ = -1;
  pid_t pid_ = -1;
};

// The descriptor a fork server's program finds its control socket at.
inline constexpr int FORK_SERVER_CONTROL_FD = 3;

// The server's loop, in the program started by ForkServer, until the service's end closes.
// It first says it is ready. Children are forked ahead of the works (two kept waiting) and
// run child_warm_up (if any) while they wait, so neither a fork nor its first page faults
// come on a request's path; a waiting child that dies or is stopped is replaced. Handed its work, it runs
// child_main with its streams in place and its bounds set, and ends with the status it
// returns. Never returns.
[[noreturn]] void serve_forks(int control_fd, int (*child_main)(), void (*child_warm_up)());

}  // namespace tandrel
