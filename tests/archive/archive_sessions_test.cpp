// Reading sessions as the service runs them: one child serves the reading works of one file
// one after another, each work under its own budget; a file changed on disk, a work that
// fails, the idle time and a fifth file waiting each end a child (the least recently used
// first), and none outlives its parent; the reads of a solid archive in order decode it once.
// The child itself serves one file only and ends itself when no work comes. Which child
// served a work comes from the worker's test seam (its pid, and its readers' starts).
#include "archive/archive_sessions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_worker_client.h"
#include "archive/base64.h"
#include "platform/pipe_ends.h"
#include "support/archive_tools.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

constexpr const char* FAULT_VARIABLE = "TANDREL_ARCHIVE_WORKER_FAULT";
constexpr const char* MARK_VARIABLE = "TANDREL_ARCHIVE_WORKER_MARK";

bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Text that compresses, different for each page, so that a solid block decodes page by page.
std::string page_text(int page) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) {
    text += "page " + std::to_string(page) + " line " + std::to_string(i * 7919 % 1000) + "\n";
  }
  return text;
}

class ArchiveSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"01.jpg", "02.jpg", "03.jpg"}) {
      write_file(dir_ / "src" / name, std::string("image ") + name);
    }
    run_tool(dir_ / "src", "zip", {"-q", "../book.cbz", "01.jpg", "02.jpg", "03.jpg"});
    ::setenv(MARK_VARIABLE, (dir_ / "child.pid").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(FAULT_VARIABLE);
    ::unsetenv(MARK_VARIABLE);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The pid the seam wrote for the last work (and what follows it, for report-starts): the
  // last line of the file, where each work of a session adds one.
  std::string mark() const {
    std::string text = read_file(dir_ / "child.pid");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
  }
  pid_t marked_pid() const { return static_cast<pid_t>(std::stol(mark())); }
  // Reads a page and gives the pid of the child that served it.
  pid_t page(ArchiveWorkerParent& parent, const std::string& file, const std::string& entry) {
    const Result<std::string> read = parent.run({ArchiveWork::Read, {path(file), entry}});
    EXPECT_TRUE(read.ok()) << read.error().display();
    return marked_pid();
  }
  TempDir dir_{"tandrel-sessions"};
};

TEST_F(ArchiveSessionsTest, OneChildServesTheReadingWorksOfOneFile) {
  ::setenv(FAULT_VARIABLE, "report-pid@book.cbz", 1);
  ArchiveWorkerParent parent(archive_worker_path());
  const Result<std::string> images = parent.run({ArchiveWork::Images, {path("book.cbz")}});
  ASSERT_TRUE(images.ok()) << images.error().display();
  const pid_t child = marked_pid();
  for (const char* entry : {"01.jpg", "02.jpg", "03.jpg", "01.jpg"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(page(parent, "book.cbz", entry), child);
  }
  ASSERT_TRUE(parent.run({ArchiveWork::List, {path("book.cbz")}}).ok());
  EXPECT_EQ(marked_pid(), child);
  EXPECT_EQ(parent.waiting_children(), std::vector<pid_t>{child});
}

TEST_F(ArchiveSessionsTest, AFileChangedOnDiskGetsANewChild) {
  ::setenv(FAULT_VARIABLE, "report-pid@book.cbz", 1);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a new modification time",
       [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path("book.cbz").c_str(), times, 0), 0);
       }},
      {"a new size",
       [&] {
         write_file(dir_ / "src" / "04.jpg", "image 04.jpg");
         run_tool(dir_ / "src", "zip", {"-q", "../book.cbz", "04.jpg"});
       }},
      {"another file put in its place",
       [&] {
         fs::copy_file(path("book.cbz"), path("copy.cbz"));
         const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path("book.cbz").c_str(), times, 0), 0);
         ASSERT_EQ(::utimensat(AT_FDCWD, path("copy.cbz").c_str(), times, 0), 0);
         fs::rename(path("copy.cbz"), path("book.cbz"));
       }},
  };
  ArchiveWorkerParent parent(archive_worker_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t before = page(parent, "book.cbz", "01.jpg");
    EXPECT_EQ(page(parent, "book.cbz", "02.jpg"), before);
    c.change();
    EXPECT_NE(page(parent, "book.cbz", "01.jpg"), before);
  }
}

TEST_F(ArchiveSessionsTest, AWorkThatFailsEndsItsChild) {
  ::setenv(FAULT_VARIABLE, "report-pid@book.cbz", 1);
  ArchiveWorkerParent parent(archive_worker_path());
  const pid_t child = page(parent, "book.cbz", "01.jpg");
  const Result<std::string> missing =
      parent.run({ArchiveWork::Read, {path("book.cbz"), "missing.jpg"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "zip entry: specified file not found in archive");
  EXPECT_EQ(marked_pid(), child);
  EXPECT_TRUE(parent.waiting_children().empty());
  EXPECT_TRUE(wait_until([&] { return gone(child); }));
  EXPECT_NE(page(parent, "book.cbz", "01.jpg"), child);
}

// A waiting child ends after the idle time (here 1 s), with nothing of it left in the service
// or the worker parent: no descriptor, no zombie.
TEST_F(ArchiveSessionsTest, AWaitingChildEndsAfterTheIdleTimeLeavingNothingBehind) {
  ::setenv(FAULT_VARIABLE, "report-pid@book.cbz", 1);
  ArchiveWorkBounds bounds;
  bounds.session_idle = std::chrono::seconds(1);
  ArchiveWorkerParent parent(archive_worker_path(), bounds);
  std::optional<std::size_t> descriptors;
  pid_t last = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = page(parent, "book.cbz", "01.jpg");
    EXPECT_NE(child, last);
    EXPECT_EQ(parent.waiting_children(), std::vector<pid_t>{child});
    // Killed or reaped, the pid no longer names a process: not even a zombie.
    ASSERT_TRUE(wait_until([&] { return parent.waiting_children().empty() && gone(child); }));
    if (!descriptors) descriptors = open_descriptors();
    EXPECT_EQ(open_descriptors(), *descriptors);
    last = child;
  }
}

TEST_F(ArchiveSessionsTest, AtMostFourWaitAndTheLeastRecentlyUsedEndsFirst) {
  std::string faults;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "b" + std::to_string(i) + ".cbz";
    fs::copy_file(path("book.cbz"), path(name));
    faults += (faults.empty() ? "" : ",") + ("report-pid@" + name);
  }
  ::setenv(FAULT_VARIABLE, faults.c_str(), 1);
  ArchiveWorkerParent parent(archive_worker_path());
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i)
    pids.push_back(page(parent, "b" + std::to_string(i) + ".cbz", "01.jpg"));
  EXPECT_EQ(parent.waiting_children(), pids);
  const pid_t fifth = page(parent, "b4.cbz", "01.jpg");
  EXPECT_EQ(parent.waiting_children(), (std::vector<pid_t>{pids[1], pids[2], pids[3], fifth}));
  EXPECT_TRUE(wait_until([&] { return gone(pids[0]); }));
  // b1's child still waits and serves it; b0 gets a new one, which ends b2's.
  EXPECT_EQ(page(parent, "b1.cbz", "02.jpg"), pids[1]);
  const pid_t again = page(parent, "b0.cbz", "01.jpg");
  EXPECT_NE(again, pids[0]);
  EXPECT_EQ(parent.waiting_children(), (std::vector<pid_t>{pids[3], fifth, pids[1], again}));
}

// Each work burns 600 ms of processor time (the seam), under a budget of about 1 s: together
// they are far past it, yet each is within its own.
TEST_F(ArchiveSessionsTest, EachWorkOfASessionHasABudgetOfItsOwn) {
  fs::copy_file(path("book.cbz"), path("burn.cbz"));
  ::setenv(FAULT_VARIABLE, "burn@burn.cbz", 1);
  ArchiveWorkBounds bounds;
  bounds.cpu = std::chrono::seconds(1);
  ArchiveWorkerParent parent(archive_worker_path(), bounds);
  std::optional<pid_t> child;
  for (const char* entry : {"01.jpg", "02.jpg", "03.jpg", "01.jpg"}) {
    SCOPED_TRACE(entry);
    const Result<std::string> read = parent.run({ArchiveWork::Read, {path("burn.cbz"), entry}});
    ASSERT_TRUE(read.ok()) << read.error().display();
    const std::vector<pid_t> waiting = parent.waiting_children();
    ASSERT_EQ(waiting.size(), 1u);
    if (!child) child = waiting.front();
    EXPECT_EQ(waiting.front(), *child);
  }
}

// The seam tells, after each work, how often the child's readers have started at the first
// entry: the listing once, the pages in order once more, whatever their number.
TEST_F(ArchiveSessionsTest, TheReadsOfASolidArchiveInOrderDecodeItOnce) {
  std::vector<std::string> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back("p" + std::to_string(i) + ".jpg");
    write_file(dir_ / "solid" / pages.back(), page_text(i));
  }
  std::vector<std::string> args = {"a", "-bd", "-ms=on", "../solid.cb7"};
  args.insert(args.end(), pages.begin(), pages.end());
  run_tool(dir_ / "solid", "7z", args);
  EXPECT_NE(run_tool(dir_.path(), "7z", {"l", "-slt", "solid.cb7"}).find("Solid = +"),
            std::string::npos);
  ::setenv(FAULT_VARIABLE, "report-starts@solid.cb7", 1);
  ArchiveWorkerParent parent(archive_worker_path());
  ASSERT_TRUE(parent.run({ArchiveWork::Images, {path("solid.cb7")}}).ok());
  const pid_t child = marked_pid();
  EXPECT_EQ(mark(), std::to_string(child) + " 1");
  for (const std::string& entry : pages) {
    SCOPED_TRACE(entry);
    const Result<std::string> read = parent.run({ArchiveWork::Read, {path("solid.cb7"), entry}});
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(mark(), std::to_string(child) + " 2");
  }
  // A page behind starts again from the first.
  ASSERT_TRUE(parent.run({ArchiveWork::Read, {path("solid.cb7"), pages.front()}}).ok());
  EXPECT_EQ(mark(), std::to_string(child) + " 3");
}

// Threads reading the pages of three books at once, more often than children may wait: every
// page is the book's own, and no more than ARCHIVE_SESSIONS children are left waiting.
TEST_F(ArchiveSessionsTest, ThreadsReadingBooksAtOnceShareTheWaitingChildren) {
  for (int b = 0; b < 3; ++b) {
    const std::string book = "t" + std::to_string(b);
    write_file(dir_ / book / "01.jpg", book + " page");
    run_tool(dir_ / book, "zip", {"-q", "../" + book + ".cbz", "01.jpg"});
  }
  ArchiveWorkerParent parent(archive_worker_path());
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string book = "t" + std::to_string((t + i) % 3);
        const Result<std::string> read =
            parent.run({ArchiveWork::Read, {path(book + ".cbz"), "01.jpg"}});
        if (!read.ok() || read->find(base64_encode(book + " page")) == std::string::npos) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(parent.waiting_children().size(), ARCHIVE_SESSIONS);
}

TEST_F(ArchiveSessionsTest, NoWaitingChildOutlivesItsParent) {
  ::setenv(FAULT_VARIABLE, "report-pid@book.cbz", 1);
  pid_t child = 0;
  {
    ArchiveWorkerParent parent(archive_worker_path());
    child = page(parent, "book.cbz", "01.jpg");
    EXPECT_EQ(parent.waiting_children(), std::vector<pid_t>{child});
  }
  EXPECT_TRUE(wait_until([&] { return gone(child); }));
}

// The child's own side, through the fork server alone: it reads its next works one at a time
// from the socket at its descriptor 3, refuses a work on another file and ends, and ends by
// itself when no work comes for its idle time.
class SessionChildTest : public ArchiveSessionsTest {
 protected:
  // The result the child reports next, read as the service reads it.
  static Result<std::string> next_result(ForkedChild& child, const ArchiveWorkRequest& request) {
    WorkerReportReader reader(work_largest_reply(request));
    char piece[4096];
    while (!reader.done() && !reader.broken()) {
      pollfd ready{child.output(), POLLIN, 0};
      if (::poll(&ready, 1, 10'000) <= 0) break;
      const ssize_t got = ::read(child.output(), piece, sizeof piece);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) break;
      reader.feed(std::string_view(piece, static_cast<std::size_t>(got)));
    }
    if (!reader.result()) return core_error_other("no result");
    return reader.take_result();
  }
  static std::optional<ChildEnd> end_of(ForkedChild& child) {
    std::optional<ChildEnd> end;
    wait_until([&] {
      pollfd ready{child.end_socket(), POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) end = child.take_end();
      return end.has_value();
    });
    return end;
  }
  struct Session {
    Fd requests;
    std::optional<ForkedChild> child;
  };
  static void start(ForkServer& server, const ArchiveWorkRequest& first, Session& session) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Fd next_read(ends[0]);
    session.requests.fd = ends[1];
    auto child = server.fork_child({}, next_read.fd, encode_work_request(first));
    ASSERT_TRUE(child.ok()) << child.error().display();
    session.child.emplace(std::move(child.value()));
  }
  static void send(Session& session, const ArchiveWorkRequest& request) {
    const std::string bytes = encode_work_request(request);
    // Written in two pieces: a request is read whole, however it comes.
    const std::size_t half = bytes.size() / 2;
    ASSERT_EQ(::write(session.requests.fd, bytes.data(), half), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(session.requests.fd, bytes.data() + half, bytes.size() - half),
              static_cast<ssize_t>(bytes.size() - half));
  }
};

TEST_F(SessionChildTest, ServesOneFileAndRefusesAnother) {
  fs::copy_file(path("book.cbz"), path("other.cbz"));
  ForkServer server(
      archive_worker_path().string(),
      {std::string(ARCHIVE_WORKER_SERVER_ARG), std::string(ARCHIVE_SESSION_IDLE_ARG) + "60000"});
  const ArchiveWorkRequest first{ArchiveWork::Read, {path("book.cbz"), "01.jpg"}};
  Session session;
  start(server, first, session);
  ASSERT_TRUE(session.child.has_value());
  ForkedChild& child = *session.child;
  ASSERT_TRUE(next_result(child, first).ok());
  const ArchiveWorkRequest again{ArchiveWork::Images, {path("book.cbz")}};
  send(session, again);
  const Result<std::string> images = next_result(child, again);
  ASSERT_TRUE(images.ok()) << images.error().display();
  EXPECT_NE(images->find("\"total\":3"), std::string::npos);
  const ArchiveWorkRequest other{ArchiveWork::Read, {path("other.cbz"), "01.jpg"}};
  send(session, other);
  const Result<std::string> refused = next_result(child, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "archive worker: a reading session serves one file");
  const std::optional<ChildEnd> end = end_of(child);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exit_code, 2);
}

TEST_F(SessionChildTest, EndsByItselfWhenNoWorkComesForItsIdleTime) {
  ForkServer server(
      archive_worker_path().string(),
      {std::string(ARCHIVE_WORKER_SERVER_ARG), std::string(ARCHIVE_SESSION_IDLE_ARG) + "300"});
  const ArchiveWorkRequest first{ArchiveWork::Read, {path("book.cbz"), "01.jpg"}};
  Session session;
  start(server, first, session);
  ASSERT_TRUE(session.child.has_value());
  ASSERT_TRUE(next_result(*session.child, first).ok());
  const std::optional<ChildEnd> end = end_of(*session.child);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->exit_code, 0);
}

}  // namespace
}  // namespace tandrel
