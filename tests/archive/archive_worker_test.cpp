// The archive worker as the service runs it: one child per work forked from one parent,
// whose every way of ending fails that request alone in its route's form; an extraction cut
// off in an entry leaves no file of it, removed through the target opened before the work
// even when the target's path has been swapped; the bounds count processor time and I/O,
// so a child held stopped most of the time still completes; a child that sends more than
// its work's largest reply is ended; a dead parent is replaced for the request that finds
// it; the memory bound ends a work that allocates past it and lets a real 7z with a 256 MiB
// dictionary through. The faults come from the worker's test seam; the memory bound is
// tested on the worker built without sanitizers (they reserve huge address space).
#include "archive/archive_worker_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/base64.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "readers/document_text.h"
#include "support/archive_tools.h"
#include "support/service.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::tree;
using testing::write_file;

constexpr const char* FAULT_VARIABLE = "TANDREL_ARCHIVE_WORKER_FAULT";
constexpr const char* MARK_VARIABLE = "TANDREL_ARCHIVE_WORKER_MARK";
constexpr const char* PARENT_FAULT_VARIABLE = "TANDREL_ARCHIVE_WORKER_PARENT_FAULT";

// Bytes that do not compress, the same in every run.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class ArchiveWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src" / "01.jpg", "first image");
    run_tool(dir_ / "src", "zip", {"-q", "../book.cbz", "01.jpg"});
  }
  void TearDown() override {
    ::unsetenv(FAULT_VARIABLE);
    ::unsetenv(MARK_VARIABLE);
    ::unsetenv(PARENT_FAULT_VARIABLE);
  }
  // The child the parent has forked ahead, waiting for its work, once there is one.
  static pid_t spare_of(pid_t server) {
    pid_t pid = 0;
    testing::wait_until([&] {
      std::istringstream listed(read_file("/proc/" + std::to_string(server) + "/task/" +
                                          std::to_string(server) + "/children"));
      pid = 0;
      listed >> pid;
      return pid > 0;
    });
    return pid;
  }
  // The pid a child held by the seam wrote to the mark file, once its line is whole there.
  pid_t marked_pid() const {
    const fs::path mark = dir_ / "child.pid";
    const auto line = [&] { return fs::exists(mark) ? read_file(mark) : std::string(); };
    for (int look = 0; look < 6000 && line().find('\n') == std::string::npos; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<pid_t>(std::stol(line()));
  }
  void mark_children() const { ::setenv(MARK_VARIABLE, (dir_ / "child.pid").c_str(), 1); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string extract_body(const std::string& archive, const std::string& target) const {
    return R"({"path":")" + path(archive) + R"(","targetDir":")" + path(target) + R"("})";
  }
  // The work in a worker started now, which sees the faults set at this moment (the routes
  // take a worker started a request ahead, whose environment is older).
  static Result<std::string> run(ArchiveWork work, std::vector<std::string> args) {
    return run_archive_work(archive_worker_path(), ArchiveWorkRequest{work, std::move(args)});
  }
  // A real request after a failed one is answered as always.
  void expect_next_request_served() const {
    const auto read = run(ArchiveWork::Read, {path("book.cbz"), "01.jpg"});
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(
        read.value(),
        R"({"base64":"Zmlyc3QgaW1hZ2U=","mime":"image/jpeg","name":"01.jpg","ok":true,"size":11})");
  }
  TempDir dir_;
};

TEST_F(ArchiveWorkerTest, EveryWayAWorkerEndsFailsThatRequestInItsRoutesForm) {
  ::setenv(FAULT_VARIABLE,
           "segv@crash.cbz,abort@abort.cbr,exit@exit.7z,nomem@nomem.epub,hang@hang.cb7,"
           "hang@hang.tar,segv@crash.docx,abort@abort.xlsx,exit@exit.zip",
           1);
  struct Case {
    std::string name;
    std::function<Result<std::string>()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"crash in a read",
       [&] {
         return run(ArchiveWork::Read, {path("crash.cbz"), "a.jpg"});
       },
       "zip open: the archive reader ended by signal 11"},
      {"abort in a listing of images",
       [&] { return run(ArchiveWork::Images, {path("abort.cbr")}); },
       "rar open: the archive reader ended by signal 6"},
      {"exit in an extraction",
       [&] { return run(ArchiveWork::Extract, {extract_body("exit.7z", "out")}); },
       "7z extract: the archive reader exited with status 1"},
      {"libarchive out of memory",
       [&] { return run(ArchiveWork::EpubSpine, {path("nomem.epub")}); },
       "zip open: the archive reader ran out of memory"},
      {"hang in a listing of images", [&] { return run(ArchiveWork::Images, {path("hang.cb7")}); },
       "7z open: the archive reader stopped after 10 s without progress"},
      {"hang in an extraction",
       [&] { return run(ArchiveWork::Extract, {extract_body("hang.tar", "out")}); },
       "tar entry: the archive reader stopped after 10 s without progress"},
      {"crash in a document", [&] { return run(ArchiveWork::DocxText, {path("crash.docx")}); },
       "zip open: the archive reader ended by signal 11"},
      {"abort in a workbook", [&] { return run(ArchiveWork::XlsxText, {path("abort.xlsx")}); },
       "zip open: the archive reader ended by signal 6"},
      {"exit in a preview", [&] { return run(ArchiveWork::List, {path("exit.zip")}); },
       "zip open: the archive reader exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> result = c.call();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.expected);
    expect_next_request_served();
  }
}

TEST_F(ArchiveWorkerTest, AWorkerThatCannotStartFailsTheRequestSayingSo) {
  const Result<std::string> result = run_archive_work(
      dir_ / "no-such-worker", ArchiveWorkRequest{ArchiveWork::Read, {path("book.cbr"), "a.jpg"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "rar open: the archive reader could not start: No such file or directory (os error 2)");
}

TEST_F(ArchiveWorkerTest, AnExtractionCutOffInAnEntryLeavesNoFileOfItAndKeepsTheOnesBefore) {
  write_file(dir_ / "two" / "first.txt", "the first entry");
  write_file(dir_ / "two" / "second.bin", std::string(300'000, 's'));
  run_tool(dir_ / "two", "zip", {"-q", "../two.zip", "first.txt", "second.bin"});
  ::setenv(FAULT_VARIABLE, "segv-writing@two.zip", 1);
  const Result<std::string> result = run(ArchiveWork::Extract, {extract_body("two.zip", "out")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "zip: the archive reader ended by signal 11");
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{"first.txt"});
  EXPECT_EQ(read_file(dir_ / "out" / "first.txt"), "the first entry");
}

TEST_F(ArchiveWorkerTest, AWorkThatAllocatesPastTheMemoryBoundFailsAsOutOfMemory) {
  ::setenv(FAULT_VARIABLE, "memory@greedy.cbz", 1);
  const Result<std::string> result = run_archive_work(
      TANDREL_PLAIN_WORKER, ArchiveWorkRequest{ArchiveWork::Read, {path("greedy.cbz"), "a.jpg"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "zip open: the archive reader ran out of memory");
}

TEST_F(ArchiveWorkerTest, A7zHeaderDeclaringHugeCountsFailsWithinTheMemoryBound) {
  testing::SevenZipLayout layout;
  layout.declared_streams_per_folder = 99'999'999;
  const std::string bomb = testing::make_7z(
      {{u"1.jpg", "1"}, {u"2.jpg", "2"}, {u"3.jpg", "3"}, {u"4.jpg", "4"}}, layout);
  ASSERT_LT(bomb.size(), 300u);
  write_file(dir_ / "bomb.cb7", bomb);
  const Result<std::string> result = run_archive_work(
      TANDREL_PLAIN_WORKER, ArchiveWorkRequest{ArchiveWork::Images, {path("bomb.cb7")}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display().rfind("7z open: ", 0), 0u) << result.error().display();
}

TEST_F(ArchiveWorkerTest, A7zWithA256MiBDictionaryExtractsUnderTheMemoryBound) {
  const std::string page = noise(200'000);
  write_file(dir_ / "page.bin", page);
  // Through a pipe the 7z program cannot shrink the dictionary to the size of the data.
  run_tool(dir_.path(), "sh",
           {"-c", "cat page.bin | 7z a -bd -sipage.bin -m0=lzma2 -md=256m dict.7z >/dev/null"});
  EXPECT_NE(run_tool(dir_.path(), "7z", {"l", "-slt", "dict.7z"}).find("LZMA2:28"),
            std::string::npos);
  const Result<std::string> result =
      run_archive_work(TANDREL_PLAIN_WORKER,
                       ArchiveWorkRequest{ArchiveWork::Extract, {extract_body("dict.7z", "out")}});
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(read_file(dir_ / "out" / "page.bin"), page);
}

TEST_F(ArchiveWorkerTest, ChildrenComeFromOneParentAndADeadParentIsReplacedForTheNextRequest) {
  ArchiveWorkerParent parent(archive_worker_path());
  const auto page = [&] { return parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}}); };
  ASSERT_TRUE(page().ok());
  const std::optional<pid_t> first = parent.server_pid();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(page().ok());
  EXPECT_EQ(parent.server_pid(), first);
  // It forks with no other thread that could hold a lock the child would inherit.
  EXPECT_NE(read_file("/proc/" + std::to_string(*first) + "/status").find("\nThreads:\t1\n"),
            std::string::npos);
  // The child forked ahead and waiting for its work dies: the next request is served.
  const pid_t spare = spare_of(*first);
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGKILL), 0);
  ASSERT_TRUE(page().ok());
  // The parent waiting for work dies: the request that finds it so is served all the same.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  for (int look = 0; look < 1000 && ::kill(*first, 0) == 0; ++look) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(*first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == *first) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Result<std::string> after = page();
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_NE(parent.server_pid(), first);
}

TEST_F(ArchiveWorkerTest, ChecksThatNeedNoFileAreAnsweredWithoutAChild) {
  // No worker program at all: only a request that needs its file could meet that.
  ArchiveWorkerParent parent(dir_ / "no-such-worker");
  struct Case {
    ArchiveWorkRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{ArchiveWork::Read, {"", "a.jpg"}}, "path and entry required"},
      {{ArchiveWork::Read, {path("a.cbz"), "a.txt"}}, "entry is not a supported image"},
      {{ArchiveWork::Read, {path("a.pdf"), "a.jpg"}}, "unsupported archive format"},
      {{ArchiveWork::Images, {""}}, "path required"},
      {{ArchiveWork::List, {""}}, "path required"},
      {{ArchiveWork::EpubSpine, {""}}, "path required"},
      {{ArchiveWork::EpubChapter, {path("b.epub"), "x"}}, "index must be a non-negative integer"},
      {{ArchiveWork::EpubAsset, {path("b.epub"), ""}}, "path and entry required"},
      {{ArchiveWork::DocxText, {""}}, "path required"},
      {{ArchiveWork::XlsxText, {""}}, "path required"},
      {{ArchiveWork::Extract, {R"({"targetDir":"/tmp/x"})"}},
       "archive_path and target_dir required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Result<std::string> result = parent.run(c.request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.expected);
  }
  EXPECT_FALSE(parent.server_pid().has_value());
}

TEST_F(ArchiveWorkerTest, AFileThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo.cbz").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("fifo.epub").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("fifo.tar").c_str(), 0600), 0);
  struct Case {
    ArchiveWorkRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{ArchiveWork::Read, {path("fifo.cbz"), "a.jpg"}}, "zip open: not a regular file"},
      {{ArchiveWork::EpubSpine, {path("fifo.epub")}}, "zip open: not a regular file"},
      {{ArchiveWork::Extract, {extract_body("fifo.tar", "out")}}, "tar entry: not a regular file"},
  };
  ArchiveWorkerParent parent(archive_worker_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Result<std::string> result = parent.run(c.request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.expected);
  }
  const Result<std::string> device = parent.run({ArchiveWork::List, {"/dev/null"}});
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().display(), "zip open: not a regular file");
}

// The seam holds the child after it has written part of its second file; meanwhile the
// target's path is moved and a link to another directory put in its place, and then the
// child is killed. The half-written file goes, in the moved target; nothing in the other
// directory is touched.
TEST_F(ArchiveWorkerTest, ACutOffEntryIsRemovedFromTheTargetOpenedBeforeTheWorkWhateverItsPath) {
  write_file(dir_ / "two" / "first.txt", "the first entry");
  write_file(dir_ / "two" / "second.bin", noise(300'000));
  run_tool(dir_ / "two", "zip", {"-q", "-0", "../two.zip", "first.txt", "second.bin"});
  write_file(dir_ / "other" / "second.bin", "not the archive's");
  ::setenv(FAULT_VARIABLE, "hold-writing@two.zip", 1);
  mark_children();
  ArchiveWorkerParent parent(archive_worker_path());
  auto extraction = std::async(std::launch::async, [&] {
    return parent.run({ArchiveWork::Extract, {extract_body("two.zip", "out")}});
  });
  const pid_t child = marked_pid();
  fs::rename(dir_ / "out", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "other", dir_ / "out");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const Result<std::string> result = extraction.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "zip: the archive reader ended by signal 9");
  EXPECT_EQ(tree(dir_ / "moved"), std::vector<std::string>{"first.txt"});
  EXPECT_EQ(tree(dir_ / "other"), std::vector<std::string>{"second.bin"});
  EXPECT_EQ(read_file(dir_ / "other" / "second.bin"), "not the archive's");
}

TEST_F(ArchiveWorkerTest, ATarEntryNamedFromDotIsRemovedWhenCutOff) {
  write_file(dir_ / "two" / "first.txt", "the first entry");
  write_file(dir_ / "two" / "second.bin", std::string(300'000, 's'));
  run_tool(dir_.path(), "tar", {"-C", "two", "-cf", "dot.tar", "."});
  ASSERT_NE(run_tool(dir_.path(), "tar", {"-tf", "dot.tar"}).find("./second.bin"),
            std::string::npos);
  ::setenv(FAULT_VARIABLE, "segv-writing@dot.tar", 1);
  const Result<std::string> result = run(ArchiveWork::Extract, {extract_body("dot.tar", "out")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "tar entry: the archive reader ended by signal 11");
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{"first.txt"});
}

TEST_F(ArchiveWorkerTest, AWorkSpinningPastItsProcessorTimeIsCutOff) {
  ::setenv(FAULT_VARIABLE, "spin@spin.cbz", 1);
  ArchiveWorkBounds bounds;
  bounds.cpu = std::chrono::seconds(1);
  const Result<std::string> result = run_archive_work(
      archive_worker_path(), {ArchiveWork::Read, {path("spin.cbz"), "a.jpg"}}, bounds);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "zip open: the archive reader stopped after 1 s of processor time");
}

// Stopped 90 ms of every 100, the child takes ten times its processor time in wall time,
// far past the processor bound's length; it is never cut off, as it never stops reading.
TEST_F(ArchiveWorkerTest, AWorkGivenATenthOfAProcessorStillCompletes) {
  // 400 MB of zeros: a small archive whose extraction takes a second or more of processor.
  run_tool(dir_.path(), "sh",
           {"-c", "head -c 400000000 /dev/zero | zip -q -1 zeros.zip - >/dev/null"});
  ::setenv(FAULT_VARIABLE, "report-pid@zeros.zip", 1);
  mark_children();
  ArchiveWorkerParent parent(archive_worker_path());
  auto extraction = std::async(std::launch::async, [&] {
    return parent.run({ArchiveWork::Extract, {extract_body("zeros.zip", "out")}});
  });
  const pid_t child = marked_pid();
  while (extraction.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (::kill(child, SIGSTOP) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
    ::kill(child, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Result<std::string> result = extraction.get();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(fs::file_size(dir_ / "out" / "-"), 400'000'000u);
}

// Writing steadily below the target earns processor time: a work that burns past the base
// budget while it writes there (the seam: 12 s of processor time, a mebibyte written every few
// milliseconds) is never cut off, and does its work.
TEST_F(ArchiveWorkerTest, AWorkWritingSteadilyPastTheBaseBudgetIsNotCutOff) {
  write_file(dir_ / "one" / "a.txt", "steady");
  run_tool(dir_ / "one", "zip", {"-q", "../steady.zip", "a.txt"});
  ::setenv(FAULT_VARIABLE, "steady@steady.zip", 1);
  const Result<std::string> result = run(ArchiveWork::Extract, {extract_body("steady.zip", "out")});
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(read_file(dir_ / "out" / "a.txt"), "steady");
}

// Making directories is progress: an extraction of directories alone, which neither reads
// nor writes for longer than the idle bound, is not cut off (the seam waits 50 ms after each).
TEST_F(ArchiveWorkerTest, ADirectoryOnlyExtractionPastTheIdleBoundIsNotCutOff) {
  for (int i = 0; i < 60; ++i) fs::create_directories(dir_ / "dirs" / ("d" + std::to_string(i)));
  run_tool(dir_ / "dirs", "zip", {"-q", "-r", "../dirs.zip", "."});
  ::setenv(FAULT_VARIABLE, "slow-directories@dirs.zip", 1);
  ArchiveWorkBounds bounds;
  bounds.idle = std::chrono::seconds(1);
  ArchiveWorkerParent parent(archive_worker_path(), bounds);
  const Result<std::string> result =
      parent.run({ArchiveWork::Extract, {extract_body("dirs.zip", "out")}});
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "d59"));
}

// Where the kernel refuses pidfds (the seam: a seccomp filter in the worker parent), only the
// pidfd is missing: the I/O count still shows a child reading without a word as making
// progress, its processor time is still watched, and the kill that ends it still comes.
TEST_F(ArchiveWorkerTest, WithoutPidfdsTheProgressAndProcessorBoundsStillHold) {
  fs::copy_file(dir_ / "book.cbz", dir_ / "slow.cbz");
  ::setenv(PARENT_FAULT_VARIABLE, "no-pidfd", 1);
  ::setenv(FAULT_VARIABLE, "slow@slow.cbz,spin@spin.cbz", 1);
  ArchiveWorkBounds bounds;
  bounds.cpu = std::chrono::seconds(1);
  bounds.idle = std::chrono::seconds(1);
  ArchiveWorkerParent parent(archive_worker_path(), bounds);
  // Reads a byte every 50 ms for 3 s and writes nothing: past the idle bound but for its I/O.
  const Result<std::string> slow = parent.run({ArchiveWork::Read, {path("slow.cbz"), "01.jpg"}});
  ASSERT_TRUE(slow.ok()) << slow.error().display();
  const std::optional<pid_t> server = parent.server_pid();
  ASSERT_TRUE(server.has_value());
  EXPECT_NE(read_file("/proc/" + std::to_string(*server) + "/status").find("\nSeccomp:\t2\n"),
            std::string::npos);
  const Result<std::string> spin = parent.run({ArchiveWork::Read, {path("spin.cbz"), "a.jpg"}});
  ASSERT_FALSE(spin.ok());
  EXPECT_EQ(spin.error().display(),
            "zip open: the archive reader stopped after 1 s of processor time");
  const Result<std::string> page = parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}});
  EXPECT_TRUE(page.ok());
}

TEST_F(ArchiveWorkerTest, AParentThatNeverGetsReadyFailsTheRequestAndTheNextStartsAnother) {
  ::setenv(PARENT_FAULT_VARIABLE, "hang", 1);
  ArchiveWorkerParent parent(archive_worker_path());
  const Result<std::string> first = parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().display(), "zip open: the archive reader did not start within 10 s");
  ::unsetenv(PARENT_FAULT_VARIABLE);
  const Result<std::string> next = parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}});
  EXPECT_TRUE(next.ok()) << next.error().display();
}

// Every child waiting for its work is stopped; the request is served all the same.
TEST_F(ArchiveWorkerTest, StoppedWaitingChildrenAreReplacedAndTheRequestServed) {
  ArchiveWorkerParent parent(archive_worker_path());
  ASSERT_TRUE(parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}}).ok());
  const std::optional<pid_t> server = parent.server_pid();
  ASSERT_TRUE(server.has_value());
  ASSERT_GT(spare_of(*server), 0);
  std::istringstream listed(read_file("/proc/" + std::to_string(*server) + "/task/" +
                                      std::to_string(*server) + "/children"));
  std::vector<pid_t> waiting;
  for (pid_t pid = 0; listed >> pid;) waiting.push_back(pid);
  for (pid_t pid : waiting) ::kill(pid, SIGSTOP);
  // Stopped for the kernel, and so told to their parent, before the request comes; the
  // parent may have replaced them already.
  for (pid_t pid : waiting) {
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size()) return true;
      return std::string_view("TtZX").find(text[close + 2]) != std::string_view::npos;
    }));
  }
  const Result<std::string> page = parent.run({ArchiveWork::Read, {path("book.cbz"), "01.jpg"}});
  ASSERT_TRUE(page.ok()) << page.error().display();
  EXPECT_EQ(parent.server_pid(), server);
}

// Replies as long as their works allow, as written: names of control bytes are six bytes
// each in JSON, a failure text carries a whole entry name, a report a whole path.
TEST(WorkLargestReply, EveryWorksLongestReplyFitsItsCap) {
  const std::string controls(4003, '\x01');
  const std::string longest_name(ARCHIVE_NAME_MAX_BYTES, '\x01');
  struct Case {
    std::string name;
    ArchiveWorkRequest request;
    std::string reply;
  };
  std::vector<Case> cases;
  cases.push_back({"a page under a long name",
                   {ArchiveWork::Read, {"/a.cbz", std::string(4096, '\x01') + ".jpg"}},
                   archive_image_reply(std::string(4096, '\x01') + ".jpg",
                                       std::string(READER_ENTRY_MAX_BYTES, 'p'))});
  ArchivePreview preview;
  for (std::size_t i = 0; i < ARCHIVE_LIST_LIMIT; ++i) {
    preview.files.push_back({"image", controls + std::to_string(i) + ".jpg", 1});
  }
  preview.first_image = preview.files.front().name;
  preview.first_image_base64 = base64_encode(std::string(PREVIEW_IMAGE_MAX_BYTES, 'i'));
  preview.total = 1'000'000;
  cases.push_back({"a listing of names of control bytes and its image",
                   {ArchiveWork::List, {"/a.zip"}},
                   archive_preview_json(preview)});
  std::vector<std::string> names(IMAGE_NAME_LIMIT, std::string(400, '\x01') + ".jpg");
  cases.push_back({"every image name the listing keeps",
                   {ArchiveWork::Images, {"/a.cbz"}},
                   archive_images_reply(IMAGE_NAME_LIMIT, names, true)});
  cases.push_back({"a text of control characters",
                   {ArchiveWork::DocxText, {"/a.docx"}},
                   document_text_json({std::string(DOCUMENT_TEXT_MAX_CHARS, '\x01'), true}, "")});
  const std::string extract{R"({"path":"/a.tar","targetDir":"/tmp/x"})"};
  cases.push_back({"an extraction failing on the longest name",
                   {ArchiveWork::Extract, {extract}},
                   "unsafe archive entry path: " + longest_name});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerReportReader reader(work_largest_reply(c.request));
    reader.feed(file_started_report({longest_name}));
    reader.feed(file_finished_report());
    reader.feed(result_report(Result<std::string>(c.reply)));
    EXPECT_FALSE(reader.over_cap()) << reader.cap() << " < " << c.reply.size();
    ASSERT_TRUE(reader.result().has_value());
    EXPECT_EQ(reader.result()->value().size(), c.reply.size());
  }
}

// The same through the worker, on files real tools write: a listing of 199 names of 4,003
// control bytes and a 2 MiB image, a tar path 120,606 bytes deep, and a failure that names a
// 210 KB entry.
TEST_F(ArchiveWorkerTest, RepliesOfNamesRealToolsWriteAreNeverCutOff) {
  run_tool(dir_.path(), "python3",
           {"-c",
            "import zipfile, os\n"
            "with zipfile.ZipFile('controls.zip', 'w') as z:\n"
            "    z.writestr('page.jpg', os.urandom(2 * 1024 * 1024 - 1))\n"
            "    for i in range(199):\n"
            "        z.writestr(chr(1 + i % 30) * 4003 + str(i), b'x')\n"
            "import tarfile, io\n"
            "deep = '/'.join(['d' * 199] * 603)\n"
            "with tarfile.open('deep.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
            "    info = tarfile.TarInfo(deep + '/f' + 'x' * 5)\n"
            "    info.size = 4\n"
            "    t.addfile(info, io.BytesIO(b'deep'))\n"
            "with tarfile.open('up.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
            "    info = tarfile.TarInfo('/'.join(['..'] * 70000))\n"
            "    info.size = 2\n"
            "    t.addfile(info, io.BytesIO(b'up'))\n"});
  ASSERT_EQ(run_tool(dir_.path(), "bsdtar", {"-tf", "deep.tar"}).size(), 120'606u + 1);
  ArchiveWorkerParent parent(archive_worker_path());
  const Result<std::string> listed = parent.run({ArchiveWork::List, {path("controls.zip")}});
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(listed->find("\"total\":200"), listed->rfind("\"total\":200"));
  EXPECT_NE(listed->find("\"total\":200"), std::string::npos);
  const Result<std::string> deep =
      parent.run({ArchiveWork::Extract, {extract_body("deep.tar", "deep")}});
  ASSERT_TRUE(deep.ok()) << deep.error().display().substr(0, 200);
  EXPECT_EQ(deep.value(), R"({"extracted":1,"ok":true,"target":")" + path("deep") + R"("})");
  const Result<std::string> up = parent.run({ArchiveWork::Extract, {extract_body("up.tar", "up")}});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(
      up.error().display(), "unsafe archive entry path: " + [] {
        std::string name = "..";
        for (int i = 1; i < 70000; ++i) name += "/..";
        return name;
      }());
}

// The budget a work's counts earn: about the base for a small file that writes little,
// whatever it decompresses; at least three times bsdtar's processor time for the archives
// real tools write; nothing for reading a file twice, or for what a reading work writes.
TEST(WorkCpuBudget, FollowsWhatTheWorkReadsWritesAndMakes) {
  using std::chrono::seconds;
  constexpr std::uint64_t MB = 1'000'000;
  const ArchiveWorkRequest page{ArchiveWork::Read, {"/a.cb7", "p.jpg"}};
  const ArchiveWorkRequest extract{ArchiveWork::Extract, {R"({"path":"/a.7z"})"}};
  struct Case {
    std::string name;
    ArchiveWorkRequest request;
    WorkCounts counts;
    seconds at_least;
    seconds at_most;
  };
  const std::vector<Case> cases = {
      {"a 205 KB cb7 whose page lies behind 16 GiB of zeros",
       page,
       {205'000, 205'000, 16'000 * MB, 0},
       seconds(10),
       seconds(12)},
      {"the same file read again and again",
       page,
       {205'000, 100'000 * MB, 0, 0},
       seconds(10),
       seconds(12)},
      {"a 73 MB 7z of PPMd text at order 32 that decodes slower (bsdtar: 132 s)",
       extract,
       {73 * MB, 73 * MB, 302 * MB, 300},
       seconds(3 * 132),
       seconds(7200)},
      {"a page read that writes its reply (what it writes earns nothing)",
       page,
       {12 * MB, 12 * MB, 17 * MB, 40},
       seconds(10),
       seconds(10 + 12 * MB / ARCHIVE_WORK_READ_BYTES_PER_SECOND + 1)},
      {"the last page of a 65 MB solid 7z of PPMd text at order 32 (bsdtar: 94 s)",
       page,
       {65 * MB, 65 * MB, 0, 0},
       seconds(3 * 94),
       seconds(7200)},
      {"that 7z extracted, 302 MB in 300 files",
       extract,
       {65 * MB, 65 * MB, 302 * MB, 300},
       seconds(3 * 94),
       seconds(7200)},
      {"a zip of 300,000 empty directories (bsdtar: 15 s)",
       extract,
       {30 * MB, 30 * MB, 0, 300'000},
       seconds(3 * 15),
       seconds(7200)},
      {"a 428 MB 7z of 500 files of text (bsdtar: 25 s)",
       extract,
       {428 * MB, 428 * MB, 1'500 * MB, 500},
       seconds(3 * 25),
       seconds(7200)},
      {"a 1 GiB tar.gz of 20,000 files (bsdtar: 6 s)",
       extract,
       {1'073 * MB, 1'073 * MB, 1'073 * MB, 20'000},
       seconds(3 * 6),
       seconds(7200)},
      {"a tar of 200,000 one-byte files (bsdtar: 17 s)",
       extract,
       {205 * MB, 205 * MB, 200'000, 200'000},
       seconds(3 * 17),
       seconds(7200)},
      {"a zip of 300,000 empty entries (bsdtar: 17 s)",
       extract,
       {30 * MB, 30 * MB, 0, 300'000},
       seconds(3 * 17),
       seconds(7200)},
      {"16 GiB of zeros from a 205 KB bzip2 block, extracted (bsdtar: 51 s)",
       extract,
       {205'000, 205'000, 16'000 * MB, 1},
       seconds(3 * 51),
       seconds(7200)},
      {"an extraction that has done nothing yet",
       extract,
       {428 * MB, 0, 0, 0},
       seconds(10),
       seconds(10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget = work_cpu_budget(c.request, c.counts, ARCHIVE_WORK_CPU_LIMIT);
    EXPECT_GE(budget, c.at_least);
    EXPECT_LE(budget, c.at_most);
  }
  EXPECT_EQ(work_cpu_budget(page, {}, std::chrono::seconds(1)), std::chrono::seconds(1));
}

// Reports read as they come: each piece of the stream gives what the whole gives, a field
// past the cap is never taken in, and bytes that are no report stop the reading.
TEST(WorkerReportReader, ReadsReportsInAnyPiecesAndStopsAtItsCap) {
  const std::string stream = file_started_report({"a", ".", "b.jpg"}) + file_finished_report() +
                             directory_made_report() + file_started_report({"c", "d.bin"}) +
                             result_report(Result<std::string>(std::string("{\"ok\":true}")));
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    WorkerReportReader reader(1024);
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(random);
      reader.feed(std::string_view(stream).substr(at, n));
      at += n;
    }
    ASSERT_TRUE(reader.result().has_value());
    EXPECT_EQ(reader.result()->value(), R"({"ok":true})");
    ASSERT_NE(reader.unfinished_file(), nullptr);
    EXPECT_EQ(*reader.unfinished_file(), (std::vector<std::string>{"c", "d.bin"}));
    EXPECT_EQ(reader.entries_made(), 3u);
  }
  WorkerReportReader capped(16);
  capped.feed(file_started_report({std::string(100, 'x')}));
  EXPECT_TRUE(capped.over_cap());
  EXPECT_EQ(capped.unfinished_file(), nullptr);
  WorkerReportReader garbage(1024);
  garbage.feed("Zjunk" + result_report(Result<std::string>(std::string("x"))));
  EXPECT_TRUE(garbage.broken());
  EXPECT_FALSE(garbage.result().has_value());
}

TEST(WorkerReportReader, RandomBytesNeverHoldMoreThanTheCap) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, 64)(random), '\0');
    for (char& c : bytes) {
      const char alphabet[] = "FREMPk0123456789\n";
      c = std::uniform_int_distribution<int>(0, 3)(random) == 0
              ? static_cast<char>(random())
              : alphabet[std::uniform_int_distribution<std::size_t>(0,
                                                                    sizeof alphabet - 2)(random)];
    }
    WorkerReportReader reader(32);
    reader.feed(bytes);
    if (reader.result() && reader.result()->ok()) {
      EXPECT_LE(reader.result()->value().size(), 32u);
    }
  }
}

// The file a cut-off extraction leaves is removed only when the worker's report names a
// path below the target, whatever a damaged worker writes.
TEST(WorkerReports, AnUnfinishedFileIsOnlyEverAPathBelowTheTarget) {
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> unfinished;
  };
  const Case cases[] = {
      {"a/b.jpg", std::vector<std::string>{"a", "b.jpg"}},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a//b", std::nullopt},
      {"./x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WorkerReportReader reader(1024);
    reader.feed(file_started_report({c.path}));
    const std::vector<std::string>* unfinished = reader.unfinished_file();
    EXPECT_EQ(unfinished ? std::optional(*unfinished) : std::nullopt, c.unfinished);
    EXPECT_FALSE(reader.result().has_value());
  }
}

}  // namespace
}  // namespace tandrel
