#include "archive/archive_worker_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "archive/extraction_target.h"
#include "platform/extraction_files.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/pipe_ends.h"

namespace tandrel {

namespace {

using Clock = std::chrono::steady_clock;

// What the child or its sanitizer prints on standard error when an allocation fails where
// it cannot be caught: libarchive ends the process with exit(1) after the first.
constexpr std::array<std::string_view, 4> OUT_OF_MEMORY_TEXTS = {
    "Fatal Internal Error in libarchive: No memory",
    "hard rss limit exhausted",
    "AddressSanitizer: out of memory",
    "AddressSanitizer: requested allocation size",
};
// How often the child's I/O count and processor time are looked at.
constexpr std::chrono::milliseconds IO_LOOK_INTERVAL{250};
// How long a killed child may take to be reaped and reported before the request gives up
// waiting for its end (its server is then stuck or gone).
constexpr std::chrono::seconds KILLED_CHILD_WAIT{10};
// What one read of the child's output takes at the most; its pipe holds as much, so that a
// page's reply needs few turns of the two processes.
constexpr std::size_t READ_PIECE_BYTES = 1024 * 1024;
// After reading an extraction's reports the service lets the next ones gather for this long
// (the pipe holds far more), so that it wakes about once a time slice, not once for every
// few files a busy extraction reports.
constexpr std::chrono::milliseconds REPORT_GATHER_WAIT{2};

bool says_out_of_memory(std::string_view err) {
  return std::any_of(
      OUT_OF_MEMORY_TEXTS.begin(), OUT_OF_MEMORY_TEXTS.end(),
      [&](std::string_view text) { return err.find(text) != std::string_view::npos; });
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// How one child's work went, as far as the service saw it.
struct Watched {
  std::optional<ChildEnd> end;
  // Whether anything came on its standard output during this work.
  bool output_seen = false;
  bool idle_cut = false;
  // The budget it had used up when it was cut off for its processor time.
  std::optional<std::chrono::milliseconds> cpu_cut;
  std::string errors;
  std::optional<std::string> poll_failure;
};

// What the service watches a child's work by: its bounds, and what its budget counts.
struct Watch {
  const ArchiveWorkRequest& request;
  const ArchiveWorkBounds& bounds;
  std::uint64_t file_bytes = 0;
  // The processor time and I/O a child kept for a reading session had used when this work
  // started: each work's budget counts from its own start. A fresh child's count from its
  // fork on.
  std::chrono::microseconds cpu_base{0};
  std::optional<ChildIo> io_base;
};

// Where a work's request goes: a fresh child's standard input, closed once written so that
// the child reads it to its end, or the socket a kept child's next works come on, which stays
// open.
struct WorkInput {
  int fd = -1;
  std::size_t written = 0;
  bool standard_input = true;
};

int poll_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, IO_LOOK_INTERVAL.count()));
}

std::optional<std::uint64_t> io_sum(const std::optional<ChildIo>& io) {
  if (!io) return std::nullopt;
  return io->read + io->written;
}

// True when the child has used more processor time than its work has earned so far. piped:
// the bytes read so far from the child's output and error pipes.
bool past_budget(const ForkedChild& child, const Watch& watch, const WorkerReportReader& reader,
                 const std::optional<ChildIo>& io, std::uint64_t piped, Watched& watched) {
  const std::optional<std::chrono::microseconds> used = child.cpu_time();
  if (!used) return false;
  const auto since = [](std::uint64_t now, std::uint64_t base) {
    return now > base ? now - base : 0;
  };
  WorkCounts counts;
  counts.file_bytes = watch.file_bytes;
  if (io) {
    const ChildIo base = watch.io_base.value_or(ChildIo{});
    counts.read_bytes = since(io->read, base.read);
    // What it wrote to its pipes (read, or waiting there, looked at after the kernel's count)
    // lands nowhere below its target (WorkCounts).
    piped += pipe_bytes_waiting(child.output()) + pipe_bytes_waiting(child.errors());
    counts.written_bytes = since(since(io->written, base.written), piped);
  }
  counts.entries = reader.entries_made();
  const std::chrono::milliseconds budget = work_cpu_budget(watch.request, counts, watch.bounds.cpu);
  if (*used - watch.cpu_base <= budget) return false;
  watched.cpu_cut = budget;
  return true;
}

// One child's work as the service follows it: the request fed to it, its reports and errors
// read as they come, and its progress and processor time weighed against its bounds.
class ChildFollower {
 public:
  ChildFollower(ForkedChild& child, const std::string& input, const WorkInput& to,
                WorkerReportReader& reader, const Watch& watch)
      : child_(child),
        input_(input),
        input_fd_(to.fd),
        standard_input_(to.standard_input),
        reader_(reader),
        watch_(watch),
        gathers_reports_(archive_work_row(watch.request).target(watch.request).has_value()),
        written_(to.written),
        io_seen_(io_sum(watch.io_base ? watch.io_base : child.io())),
        idle_end_(Clock::now() + watch.bounds.idle),
        next_io_look_(Clock::now() + IO_LOOK_INTERVAL) {}

  // Follows the child until its result is whole, it has ended, it passes a bound or the
  // reader stops taking its output.
  Watched run() {
    while (!reader_.done() && !reader_.over_cap() && !reader_.broken()) {
      if (watched_.end && child_.output() < 0) break;
      if (!wait_and_take()) break;
      if (!look_at_counts()) break;
    }
    return std::move(watched_);
  }

 private:
  // One poll of the child's descriptors and what it found ready; false when there is nothing
  // left to follow or the poll failed.
  bool wait_and_take() {
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    const bool gathering = Clock::now() < gather_end_;
    add(input_fd_, POLLOUT);
    if (!gathering) add(child_.output(), POLLIN);
    add(child_.errors(), POLLIN);
    if (!watched_.end) add(child_.end_socket(), POLLIN);
    if (n == 0 && !gathering) return false;
    const int ready = ::poll(fds, n, poll_ms(gathering ? gather_end_ : idle_end_));
    if (ready < 0 && errno != EINTR) {
      watched_.poll_failure = last_os_error_text();
      return false;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == input_fd_) {
        feed_input();
      } else if (fd == child_.output() || fd == child_.errors()) {
        read_from(fd);
      } else if (fd == child_.end_socket()) {
        watched_.end = child_.take_end();
      }
    }
    return true;
  }

  void feed_input() {
    const char* const rest = input_.data() + written_;
    const std::size_t left = input_.size() - written_;
    const ssize_t w = standard_input_ ? ::write(input_fd_, rest, left)
                                      : ::send(input_fd_, rest, left, MSG_NOSIGNAL);
    if (w > 0) written_ += static_cast<std::size_t>(w);
    // A child that stopped reading (EPIPE) simply gets no more input.
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) {
      if (standard_input_) child_.close_input();
      input_fd_ = -1;
    }
  }

  void read_from(int fd) {
    // One buffer per thread for all its requests: a fresh mebibyte would cost each request
    // its page faults.
    thread_local const std::unique_ptr<char[]> buffer(new char[READ_PIECE_BYTES]);
    char* const piece = buffer.get();
    const ssize_t got = ::read(fd, piece, READ_PIECE_BYTES);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      fd == child_.output() ? child_.close_output() : child_.close_errors();
      return;
    }
    piped_ += static_cast<std::uint64_t>(got);
    if (fd == child_.output()) {
      watched_.output_seen = true;
      // Writing is progress too.
      idle_end_ = Clock::now() + watch_.bounds.idle;
      reader_.feed(std::string_view(piece, static_cast<std::size_t>(got)));
      if (gathers_reports_ && !reader_.done()) gather_end_ = Clock::now() + REPORT_GATHER_WAIT;
    } else if (watched_.errors.size() < ARCHIVE_WORKER_ERRORS_KEPT) {
      watched_.errors.append(piece, std::min(static_cast<std::size_t>(got),
                                             ARCHIVE_WORKER_ERRORS_KEPT - watched_.errors.size()));
    }
  }

  // Progress is what the kernel counts the child reading and writing, whatever it says; it
  // is looked at now and then, and always before a child is found idle. The processor time
  // is weighed against what those counts have earned. False once a bound is passed.
  bool look_at_counts() {
    if (Clock::now() >= next_io_look_ || Clock::now() >= idle_end_) {
      next_io_look_ = Clock::now() + IO_LOOK_INTERVAL;
      const std::optional<ChildIo> io = child_.io();
      const std::optional<std::uint64_t> io_now = io_sum(io);
      if (io_now && io_now != io_seen_) {
        io_seen_ = io_now;
        idle_end_ = Clock::now() + watch_.bounds.idle;
      }
      if (!watched_.end && past_budget(child_, watch_, reader_, io, piped_, watched_)) return false;
    }
    if (!watched_.end && Clock::now() >= idle_end_) {
      watched_.idle_cut = true;
      return false;
    }
    return true;
  }

  ForkedChild& child_;
  const std::string& input_;
  int input_fd_;
  const bool standard_input_;
  WorkerReportReader& reader_;
  const Watch& watch_;
  // Whether the work reports files as it goes (an extraction), whose reports may gather.
  const bool gathers_reports_;
  Clock::time_point gather_end_{};
  Watched watched_;
  std::size_t written_;
  std::optional<std::uint64_t> io_seen_;
  std::uint64_t piped_ = 0;  // read from its output and error pipes
  Clock::time_point idle_end_;
  Clock::time_point next_io_look_;
};

// Kills the child unless it has ended, and waits until it is gone, so that nothing it does
// can come after the request's end (a file removed half-written is not written on).
void end_child(ForkedChild& child, WorkerReportReader& reader, Watched& watched) {
  if (!watched.end) child.kill();
  // The end is what the server reports once it has reaped the child: a dead child's pidfd
  // is readable long before that, and waiting on it would spin.
  const Clock::time_point give_up = Clock::now() + KILLED_CHILD_WAIT;
  while (!watched.end && child.end_socket() >= 0 && Clock::now() < give_up) {
    pollfd end{child.end_socket(), POLLIN, 0};
    const int ready = ::poll(&end, 1, poll_ms(give_up));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) watched.end = child.take_end();
  }
  // The reports and errors the child wrote before it ended may still wait in the pipes (an
  // extraction's reports gather there a moment): the file it was writing must be known.
  char piece[4096];
  while (child.output() >= 0 && !reader.done() && !reader.over_cap() && !reader.broken()) {
    const ssize_t got = ::read(child.output(), piece, sizeof piece);
    if (got <= 0) break;
    reader.feed(std::string_view(piece, static_cast<std::size_t>(got)));
  }
  while (child.errors() >= 0 && watched.errors.size() < ARCHIVE_WORKER_ERRORS_KEPT) {
    const ssize_t got = ::read(child.errors(), piece, sizeof piece);
    if (got <= 0) break;
    watched.errors.append(piece, static_cast<std::size_t>(got));
  }
}

std::string failure_text(const Watched& watched, const ForkedChild& child,
                         const WorkerReportReader& reader, const ArchiveWorkBounds& bounds) {
  if (reader.over_cap()) return "sent more than " + std::to_string(reader.cap()) + " bytes";
  if (reader.out_of_memory() || says_out_of_memory(watched.errors)) {
    return "ran out of memory";
  }
  if (watched.idle_cut) return "stopped after " + seconds_text(bounds.idle) + " without progress";
  if (watched.cpu_cut)
    return "stopped after " + seconds_text(*watched.cpu_cut) + " of processor time";
  // A child whose server ended before it could tell how the child ended has no status.
  if (watched.end && !child.end_unknown()) {
    const ChildEnd& end = *watched.end;
    if (!end.exited) return "ended by signal " + std::to_string(end.signal);
    if (end.exit_code != 0) return "exited with status " + std::to_string(end.exit_code);
  }
  return "ended without a reply";
}

// One work followed in one child to its end.
struct FollowedWork {
  // What the child answered, when it answered.
  std::optional<Result<std::string>> result;
  // Otherwise how it failed, the text after the route's prefix.
  std::string failure;
  // It ended by itself (its idle end) or by an outside kill before it said anything of this
  // work: a kept child that had left before its work came.
  bool left_first = false;
};

FollowedWork follow_work(ForkedChild& child, const std::string& input, const WorkInput& to,
                         const Watch& watch, ExtractionTarget* target) {
  FollowedWork work;
  WorkerReportReader reader(work_largest_reply(watch.request));
  Watched watched = ChildFollower(child, input, to, reader, watch).run();
  if (reader.result()) {
    work.result = reader.take_result();
    return work;
  }
  end_child(child, reader, watched);
  if (watched.poll_failure) {
    work.failure = "could not be followed: " + *watched.poll_failure;
    return work;
  }
  if (target && reader.unfinished_file()) target->remove_file(*reader.unfinished_file());
  work.failure = failure_text(watched, child, reader, watch.bounds);
  const bool quiet_end =
      watched.end && (child.end_unknown() || (watched.end->exited && watched.end->exit_code == 0) ||
                      (!watched.end->exited && watched.end->signal == SIGKILL));
  work.left_first = quiet_end && !watched.output_seen && watched.errors.empty() &&
                    !watched.idle_cut && !watched.cpu_cut;
  return work;
}

// The two ends of a kept child's request socket: the child's end, and the service's,
// which never blocks.
bool make_request_socket(Fd& child_end, Fd& service_end) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  child_end.reset();
  child_end.fd = ends[0];
  service_end.reset();
  service_end.fd = ends[1];
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return true;
}

// Sends as much of the request as the socket takes now; the rest goes as the child reads.
std::size_t write_now(int fd, const std::string& input) {
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

std::filesystem::path archive_worker_path() {
  const auto self = current_executable_path();
  const std::filesystem::path dir = self ? self->parent_path() : std::filesystem::path(".");
  return dir / std::string(ARCHIVE_WORKER_NAME);
}

ArchiveWorkerParent::ArchiveWorkerParent(std::filesystem::path worker, ArchiveWorkBounds bounds)
    : bounds_(bounds),
      server_(worker.string(), {std::string(ARCHIVE_WORKER_SERVER_ARG),
                                std::string(ARCHIVE_SESSION_IDLE_ARG) +
                                    std::to_string(bounds.session_idle.count())}),
      sessions_(bounds.session_idle) {}

void ArchiveWorkerParent::start() { (void)server_.start(); }

Result<std::string> ArchiveWorkerParent::run(const ArchiveWorkRequest& request) {
  if (std::optional<CoreError> refused = work_refused_without_file(request)) return *refused;
  const ArchiveWorkRow& row = archive_work_row(request);
  std::optional<ExtractionTarget> target;
  if (const std::optional<std::string> target_dir = row.target(request)) {
    auto opened = open_extraction_target(row.file(request).path, *target_dir);
    if (!opened.ok()) return opened.error();
    target.emplace(std::move(opened.value()));
  }
  const std::string prefix = work_failure_prefix(request) + "the archive reader ";
  const std::string input = encode_work_request(request);
  // A reading work goes to the child its files' last work left waiting, when one can take it.
  std::optional<SessionFiles> files = session_files(request);
  const std::uint64_t file_bytes = files ? session_file_bytes(*files) : work_file_bytes(request);
  if (files) {
    if (std::optional<SessionChild> kept = sessions_.take(*files)) {
      if (std::optional<Result<std::string>> served = run_kept(*kept, request, input, file_bytes)) {
        if (served->ok()) sessions_.keep(std::move(*kept));
        return std::move(*served);
      }
      // It had left before the work came: a new child serves it.
    }
  }

  // A child that may stay gets the socket its next works will come on at descriptor 3: a
  // socket, so that a request sent to a child that has just ended fails (EPIPE) rather than
  // raise SIGPIPE in the service, whatever the process does with that signal.
  Fd next_read, next_write;
  if (files && !make_request_socket(next_read, next_write)) files.reset();
  const int extra_fd = target ? target->fd() : next_read.fd;
  auto child = server_.fork_child(ChildBounds{bounds_.memory}, extra_fd, input);
  next_read.reset();
  if (!child.ok()) {
    if (child.error().message() == FORK_SERVER_NOT_READY_TEXT) {
      return core_error_other(prefix + "did not start within " +
                              std::to_string(FORK_SERVER_READY_WAIT.count()) + " s");
    }
    return core_error_other(prefix + "could not start: " + child.error().message());
  }
  const Watch watch{request, bounds_, file_bytes, {}, {}};
  FollowedWork work =
      follow_work(*child, input, WorkInput{child->input(), child->input_written(), true}, watch,
                  target ? &*target : nullptr);
  if (!work.result) return core_error_other(prefix + work.failure);
  if (files && work.result->ok()) {
    sessions_.keep(SessionChild(std::move(*child), next_write.release(), std::move(*files)));
  } else {
    // The reply goes out now; the child, done, is ended without waiting for its exit.
    child->kill();
  }
  return std::move(*work.result);
}

std::optional<Result<std::string>> ArchiveWorkerParent::run_kept(SessionChild& kept,
                                                                 const ArchiveWorkRequest& request,
                                                                 const std::string& input,
                                                                 std::uint64_t file_bytes) {
  ForkedChild& child = kept.child();
  Watch watch{request, bounds_, file_bytes, {}, {}};
  watch.cpu_base = kept.cpu_when_taken();
  watch.io_base = child.io();
  const WorkInput to{kept.requests(), write_now(kept.requests(), input), false};
  FollowedWork work = follow_work(child, input, to, watch, nullptr);
  if (work.result) {
    if (!work.result->ok()) child.kill();
    return std::move(work.result);
  }
  if (work.left_first) return std::nullopt;
  return core_error_other(work_failure_prefix(request) + "the archive reader " + work.failure);
}

Result<std::string> run_archive_work(const std::filesystem::path& worker,
                                     const ArchiveWorkRequest& request, ArchiveWorkBounds bounds) {
  ArchiveWorkerParent parent(worker, bounds);
  return parent.run(request);
}

}  // namespace tandrel
