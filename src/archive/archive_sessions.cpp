#include "archive/archive_sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace tandrel {

namespace {

// No work goes to a child in the last tenth of its idle time: it may be ending itself.
constexpr int IDLE_PARTS_KEPT = 10;

// What /proc/<pid>/stat tells of a process: its state letter (0 when it cannot be read) and
// its user and system processor time.
struct ProcessStat {
  char state = 0;
  std::chrono::microseconds cpu{0};
};

ProcessStat process_stat(pid_t pid) {
  ProcessStat stat;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return stat;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return stat;
  // The command name may hold anything, ')' too: the fields start after its last ')', the
  // state (field 3) first; utime and stime are fields 14 and 15.
  std::string_view rest(text, static_cast<std::size_t>(n));
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return stat;
  rest.remove_prefix(close + 1);
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 3 && end == 1) stat.state = rest.front();
    if (field >= 14) {
      std::uint64_t value = 0;
      std::from_chars(rest.data(), rest.data() + end, value);
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second > 0) {
    stat.cpu = std::chrono::microseconds(static_cast<std::int64_t>(ticks) * 1'000'000 / per_second);
  }
  return stat;
}

// A waiting child can take a work while it has neither ended nor said anything since its
// last result, and is not stopped; then its processor time so far.
std::optional<std::chrono::microseconds> can_take_work(ForkedChild& child) {
  pollfd fds[3];
  nfds_t n = 0;
  for (const int fd : {child.end_socket(), child.output(), child.errors()}) {
    if (fd < 0) return std::nullopt;
    fds[n++] = pollfd{fd, POLLIN, 0};
  }
  int ready = 0;
  do {
    ready = ::poll(fds, n, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 0) return std::nullopt;
  const ProcessStat stat = process_stat(child.pid());
  if (stat.state != 'S' && stat.state != 'R' && stat.state != 'D') return std::nullopt;
  return stat.cpu;
}

void end_children(std::list<SessionChild>& children) {
  for (SessionChild& ended : children) ended.child().kill();
  children.clear();
}

}  // namespace

std::optional<SessionFiles> session_files(const ArchiveWorkRequest& request) {
  if (!archive_work_row(request).keeps_child) return std::nullopt;
  SessionFiles files;
  for (std::string& path : work_files(request)) {
    struct stat found {};
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &found) != 0 ||
        !S_ISREG(found.st_mode)) {
      return std::nullopt;
    }
    files.push_back(SessionFile{
        std::move(path), found.st_dev, found.st_ino, static_cast<std::uint64_t>(found.st_size),
        static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1'000'000'000 + found.st_mtim.tv_nsec});
  }
  return files;
}

std::uint64_t session_file_bytes(const SessionFiles& files) {
  std::uint64_t bytes = 0;
  for (const SessionFile& file : files) bytes += file.size;
  return bytes;
}

SessionChild::SessionChild(ForkedChild child, int requests, SessionFiles files)
    : child_(std::move(child)), requests_(requests), files_(std::move(files)) {}

SessionChild::SessionChild(SessionChild&& other) noexcept
    : child_(std::move(other.child_)),
      requests_(std::exchange(other.requests_, -1)),
      files_(std::move(other.files_)),
      cpu_when_taken_(other.cpu_when_taken_) {}

SessionChild::~SessionChild() {
  if (requests_ >= 0) ::close(requests_);
}

ArchiveSessions::ArchiveSessions(std::chrono::milliseconds idle) : idle_(idle) {}

ArchiveSessions::~ArchiveSessions() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (ender_.joinable()) ender_.join();
  std::list<SessionChild> ended;
  for (Waiting& waiting : waiting_) ended.push_back(std::move(waiting.child));
  waiting_.clear();
  end_children(ended);
}

std::optional<SessionChild> ArchiveSessions::take(const SessionFiles& files) {
  for (;;) {
    std::list<Waiting> taken;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      auto found = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                [&](const Waiting& w) { return w.child.files() == files; });
      if (found == waiting_.rend()) return std::nullopt;
      taken.splice(taken.end(), waiting_, std::prev(found.base()));
    }
    Waiting& candidate = taken.front();
    if (Clock::now() < candidate.until) {
      if (const auto cpu = can_take_work(candidate.child.child())) {
        candidate.child.cpu_when_taken_ = *cpu;
        return std::move(candidate.child);
      }
    }
    candidate.child.child().kill();
  }
}

void ArchiveSessions::keep(SessionChild child) {
  std::list<SessionChild> ended;
  // The ender waits for the first idle end; a child kept now ends after every other, so it
  // is woken only when it waits for none.
  bool wake_ender = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    wake_ender = waiting_.empty();
    if (stopping_) {
      ended.push_back(std::move(child));
    } else {
      waiting_.push_back(Waiting{std::move(child), Clock::now() + idle_ - idle_ / IDLE_PARTS_KEPT});
      while (waiting_.size() > ARCHIVE_SESSIONS) {
        ended.push_back(std::move(waiting_.front().child));
        waiting_.pop_front();
      }
      if (!ender_.joinable()) ender_ = std::thread([this] { end_overdue(); });
    }
  }
  if (wake_ender) changed_.notify_all();
  end_children(ended);
}

std::vector<pid_t> ArchiveSessions::waiting() {
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<pid_t> pids;
  for (Waiting& waiting : waiting_) pids.push_back(waiting.child.child().pid());
  return pids;
}

void ArchiveSessions::end_overdue() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    if (waiting_.empty()) {
      changed_.wait(hold);
      continue;
    }
    // A copy: the child may be taken while this waits.
    const Clock::time_point first =
        std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
          return a.until < b.until;
        })->until;
    if (Clock::now() < first) {
      changed_.wait_until(hold, first);
      continue;
    }
    std::list<SessionChild> ended;
    const Clock::time_point now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->until <= now) {
        ended.push_back(std::move(it->child));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    hold.unlock();
    end_children(ended);
    hold.lock();
  }
}

}  // namespace tandrel
