// archive/archive_sessions.h: reading sessions. A child that has served a work that reads a
// file and writes nothing (its row keeps_child: images, read, list, the EPUB, DOCX and XLSX
// works) may stay, its file open, waiting up to ARCHIVE_SESSION_IDLE for the next such work
// on the same file, which it then serves from the readers it holds (readers/
// reading_session.h): no fork, no second reading of the archive's directory, and a solid
// archive's decoder going on from where it stopped. The same file is the same device, inode,
// size and modification time of every file the work reads (every RAR volume), as the service
// finds them at each request: a file changed between two works gets a new child.
//
// Each work is still a work of its own: its bounds are counted from its own start, its reply
// and texts are its own. The child keeps its memory bound and its sandbox, and never serves
// another file (the child itself refuses a request for other files). A work that fails, is
// cut off or is killed ends its child. At most ARCHIVE_SESSIONS children wait at once, the
// least recently used ending first; a waiting child ends itself after ARCHIVE_SESSION_IDLE
// without a work, and the service ends it then too, whatever it does. None outlives the
// service: a waiting child is a child of the fork server like any other.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_work.h"
#include "platform/fork_server.h"

namespace tandrel {

// How long a child that has served a reading work waits for the next one on its file.
inline constexpr std::chrono::seconds ARCHIVE_SESSION_IDLE{10};
// How many such children wait at once.
inline constexpr std::size_t ARCHIVE_SESSIONS = 4;

// One file a work reads, as the service's own stat found it at the request.
struct SessionFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SessionFile&) const = default;
};
using SessionFiles = std::vector<SessionFile>;

// The files of a work whose row keeps its child (work_files), each stat'ed once; nothing for
// another work, or when a file cannot be stat'ed as a regular file (such a work fails in a
// child of its own).
std::optional<SessionFiles> session_files(const ArchiveWorkRequest& request);
// Their bytes, for the work's budget.
std::uint64_t session_file_bytes(const SessionFiles& files);

// A child of a reading session: the forked child, the service's end of the socket its next works
// go down (its descriptor 3), and the files it serves.
class SessionChild {
 public:
  SessionChild(ForkedChild child, int requests, SessionFiles files);
  SessionChild(SessionChild&& other) noexcept;
  SessionChild& operator=(SessionChild&&) = delete;
  ~SessionChild();

  ForkedChild& child() { return child_; }
  int requests() const { return requests_; }
  const SessionFiles& files() const { return files_; }
  // The processor time it had used when it was taken for a work.
  std::chrono::microseconds cpu_when_taken() const { return cpu_when_taken_; }

 private:
  friend class ArchiveSessions;
  ForkedChild child_;
  int requests_ = -1;
  SessionFiles files_;
  std::chrono::microseconds cpu_when_taken_{0};
};

// The children waiting for their next work. Safe to use from many threads; a child taken
// out is its taker's alone until it is kept again or dropped.
class ArchiveSessions {
 public:
  explicit ArchiveSessions(std::chrono::milliseconds idle = ARCHIVE_SESSION_IDLE);
  ArchiveSessions(const ArchiveSessions&) = delete;
  ArchiveSessions& operator=(const ArchiveSessions&) = delete;
  // Ends every waiting child.
  ~ArchiveSessions();

  // The waiting child of these files that can take a work now, the most recently used first.
  // One that has ended, is stopped, has written anything since its last work or is near its
  // idle end is ended instead.
  std::optional<SessionChild> take(const SessionFiles& files);
  // Puts a child that has just served a work of its files back to wait. When ARCHIVE_SESSIONS
  // children wait already, the least recently used ends.
  void keep(SessionChild child);

  // The pids of the waiting children, least recently used first, for tests.
  std::vector<pid_t> waiting();

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    SessionChild child;
    Clock::time_point until;
  };
  void end_overdue();

  const std::chrono::milliseconds idle_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::list<Waiting> waiting_;  // least recently used first
  bool stopping_ = false;
  // Ends the children past their idle time even while no work comes: a child a hostile file
  // has taken over might not end itself.
  std::thread ender_;
};

}  // namespace tandrel
