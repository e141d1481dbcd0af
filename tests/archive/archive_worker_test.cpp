// The archive worker as the service runs it: one child per work, whose every way of ending
// fails that request alone in its route's form; an extraction cut off in an entry leaves no
// file of it; the memory bound ends a work that allocates past it and lets a real 7z with a
// 256 MiB dictionary through. The faults come from the worker's test seam; the memory bound
// is tested on the worker built without sanitizers (they reserve huge address space).
#include "archive/archive_worker_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_tools.h"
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
  void TearDown() override { ::unsetenv(FAULT_VARIABLE); }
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
       "7z open: the archive reader stopped after 10 s"},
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
    const WorkerReports reports =
        read_worker_reports(file_started_report({c.path}) + progress_report());
    EXPECT_EQ(reports.unfinished_file, c.unfinished);
    EXPECT_FALSE(reports.result.has_value());
  }
}

}  // namespace
}  // namespace tandrel
