// platform/fork_server.h: the service's side of a fork server, a waiting, pre-loaded parent
// process that forks one child per work. The service starts a program as its fork server;
// the program loads its libraries, warms up and runs serve_forks (platform/fork_server_loop.h).
// Each child gets pipes to the service as its standard streams (and perhaps one descriptor
// more at 3), sets its own bounds, does its work (what that is, the program's child main
// says: the archive worker's does one work, or the works of one file) and ends, so the cost
// of an exec and of loading libraries is paid once, not per child, while nothing of one
// child's work meets the next child's.
//
// Forks come from many threads at once (the request thread, the download engine's), and no
// one waits behind another's wait. One lock chooses the server a fork goes to and starts a
// server when none runs; it is never held while anything is awaited. The two waits, a new
// server's readiness (FORK_SERVER_READY_WAIT) and a fork's answer (ForkServerWaits::answer),
// are made by each fork under no lock: every fork that finds one server starting waits for
// that one's word, each fork waits for its own answer alone.
//
// A server that does not say it is ready in time fails the forks waiting for it, and the
// next fork starts another. One that gives no answer in time is stalled: it is replaced, and
// the fork asked of the new one. A replaced server is kept, with its children, until each
// ForkedChild it forked is dropped, since its children die with it (the loop's header says
// why); then it is killed and reaped. So replacing a stalled server never ends another
// work's child.
//
// Over a socket of each child's own the server tells the child's start, handing over what it
// could open of the child before it could be reaped, each named: a pidfd (so a kill never
// reaches a recycled pid), its I/O count and its processor time. A kernel that refuses
// pidfds costs only the pidfd: the child is then killed by the very server that forked it,
// which alone knows whether it has reaped it. The end report gives the wait status.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

// What a readiness wait that ran out says (fork_child).
inline constexpr std::string_view FORK_SERVER_NOT_READY_TEXT = "did not say it was ready";
// How long a started server may take to warm up and say it is ready.
inline constexpr std::chrono::seconds FORK_SERVER_READY_WAIT{10};
// How long a fork waits for the server's answer: far more than a fork takes on a loaded
// machine; a server that says nothing for this long is stalled.
inline constexpr std::chrono::seconds FORK_SERVER_ANSWER_WAIT{10};

struct ForkServerWaits {
  std::chrono::milliseconds ready = FORK_SERVER_READY_WAIT;
  std::chrono::milliseconds answer = FORK_SERVER_ANSWER_WAIT;
};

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

// One started server process, shared by the forks that use it and the children it forked.
class ForkServerProcess;

// The service's side of one forked child. Dropping it closes every end; the child, if it
// still runs, then meets the end of its input and a broken output pipe.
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
  // pidfd, or else through the server that forked it, which kills it only while it has not
  // reaped it. Never waits for another fork.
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
  friend class ForkServerProcess;
  ForkedChild() = default;
  // Its server, kept while the child may run: the child dies with it.
  std::shared_ptr<ForkServerProcess> server_;
  pid_t pid_ = -1;
  int in_w_ = -1, out_r_ = -1, err_r_ = -1, end_ = -1, pidfd_ = -1, io_ = -1, stat_ = -1;
  std::size_t input_written_ = 0;
  bool end_unknown_ = false;
};

class ForkServer {
 public:
  // program (a path) is run with args to become the server; it must call serve_forks with
  // FORK_SERVER_CONTROL_FD. It is started by start() or the first fork_child, and again
  // whenever the one in use has died, stalled or not got ready.
  ForkServer(std::string program, std::vector<std::string> args, ForkServerWaits waits = {});
  // Ends the server in use (and so its children); a replaced one ends with its last child.
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // Forks a child with fresh pipes as its standard streams and extra_fd (unless -1) at
  // descriptor 3 (a copy of it goes with the order: a stalled server that never takes the
  // order holds that copy until it ends). As much of input as its pipe holds is written
  // before the fork is asked, so the child finds its work waiting; the rest is the caller's
  // to write. A server that has
  // died or stalled is replaced, and the fork asked of the new one. Fails with the os error
  // text when no server can be started or it cannot fork, or with FORK_SERVER_NOT_READY_TEXT
  // when the server did not say it was ready within its wait (the next call starts another).
  // Safe to call from many threads at once.
  Result<ForkedChild> fork_child(const ChildBounds& bounds, int extra_fd, std::string_view input);

  // Starts the server unless one runs, without waiting for it to get ready: the first fork
  // waits. Fails when the program cannot be started.
  Status start();

  // For tests: the pid of the server in use, and how many forks wait for it to get ready.
  std::optional<pid_t> server_pid();
  int forks_waiting_for_ready();

 private:
  // The server in use, started now when there is none.
  Result<std::shared_ptr<ForkServerProcess>> server_in_use();
  // No later fork goes to server.
  void replace(const std::shared_ptr<ForkServerProcess>& server);

  const std::string program_;
  const std::vector<std::string> args_;
  const ForkServerWaits waits_;
  // Orders the choice of the server, and only that: nothing is awaited under it.
  std::mutex lock_;
  std::shared_ptr<ForkServerProcess> in_use_;
};

}  // namespace tandrel
