// The reading child as a sandbox: each call a taken-over reader could use to reach past its
// work (starting a process or a program, a socket, a trace, opening a file outside its work
// or writing outside its target) fails that work with the call's text, and the next request
// is served; writes that land nowhere below the target earn no processor time; every route
// reads in its sandbox what it reads in this process, names in legacy code pages and UTF-16
// included. This kernel offers Landlock, so the tests of its refusals fail where it is
// missing. The calls come from the worker's test seam.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/archive_worker_client.h"
#include "archive/document_build.h"
#include "readers/archive_work_run.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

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

int landlock_version() {
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

class ArchiveSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src" / "01.jpg", "first image");
    run_tool(dir_ / "src", "zip", {"-q", "../book.cbz", "01.jpg"});
  }
  void TearDown() override {
    ::unsetenv(FAULT_VARIABLE);
    ::unsetenv(MARK_VARIABLE);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string extract_body(const std::string& archive, const std::string& target) const {
    return R"({"path":")" + path(archive) + R"(","targetDir":")" + path(target) + R"("})";
  }
  // The work in a worker started now, which sees the faults set at this moment.
  static Result<std::string> run(ArchiveWork work, std::vector<std::string> args,
                                 ArchiveWorkBounds bounds = {}) {
    return run_archive_work(archive_worker_path(), ArchiveWorkRequest{work, std::move(args)},
                            bounds);
  }
  void expect_next_request_served() const {
    const auto read = run(ArchiveWork::Read, {path("book.cbz"), "01.jpg"});
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(
        read.value(),
        R"({"base64":"Zmlyc3QgaW1hZ2U=","mime":"image/jpeg","name":"01.jpg","ok":true,"size":11})");
  }
  TempDir dir_{"tandrel-sandbox"};
};

TEST_F(ArchiveSandboxTest, EachCallPastTheWorkFailsItsWorkAndTheNextRequestIsServed) {
  ASSERT_GE(landlock_version(), 1) << "this kernel offers no Landlock";
  for (const char* name : {"fork.cbz", "exec.cbz", "socket.cb7", "ptrace.epub", "read.docx",
                           "write.zip", "write-beside.zip", "thread.cbz"}) {
    fs::copy_file(dir_ / "book.cbz", dir_ / name);
  }
  write_file(dir_ / "secret.txt", "the user's own file");
  ::setenv(FAULT_VARIABLE,
           "fork@fork.cbz,exec@exec.cbz,socket@socket.cb7,ptrace@ptrace.epub,"
           "read-outside@read.docx,write-outside@write.zip,write-outside@write-beside.zip,"
           "thread@thread.cbz",
           1);
  const std::string refused = "Operation not permitted (os error 1)";
  const std::string outside = "Permission denied (os error 13)";
  struct Case {
    ArchiveWorkRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{ArchiveWork::Read, {path("fork.cbz"), "01.jpg"}}, "zip open: fork: " + refused},
      {{ArchiveWork::Images, {path("exec.cbz")}}, "zip open: exec /bin/true: " + refused},
      {{ArchiveWork::Images, {path("socket.cb7")}}, "7z open: socket: " + refused},
      {{ArchiveWork::EpubSpine, {path("ptrace.epub")}}, "zip open: ptrace: " + refused},
      {{ArchiveWork::DocxText, {path("read.docx")}}, "zip open: open secret.txt: " + outside},
      {{ArchiveWork::List, {path("write.zip")}}, "zip open: create planted.txt: " + outside},
      // An extraction writes below its target only, not beside its archive.
      {{ArchiveWork::Extract, {extract_body("write-beside.zip", "out")}},
       "zip: create planted.txt: " + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Result<std::string> result = run(c.request.work, c.request.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.expected);
    expect_next_request_served();
  }
  EXPECT_FALSE(fs::exists(dir_ / "planted.txt"));
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{});
  // A thread stays in the child and under its bounds: the work that starts one is done.
  const Result<std::string> threaded = run(ArchiveWork::Read, {path("thread.cbz"), "01.jpg"});
  EXPECT_TRUE(threaded.ok()) << threaded.error().display();
}

// The kernel's own record of a child at work: filtered, and unable to gain privileges.
TEST_F(ArchiveSandboxTest, AChildAtWorkRunsUnderTheFilter) {
  write_file(dir_ / "two" / "first.txt", "the first entry");
  write_file(dir_ / "two" / "second.bin", std::string(300'000, 's'));
  run_tool(dir_ / "two", "zip", {"-q", "-0", "../two.zip", "first.txt", "second.bin"});
  ::setenv(FAULT_VARIABLE, "hold-writing@two.zip", 1);
  const fs::path mark = dir_ / "child.pid";
  ::setenv(MARK_VARIABLE, mark.c_str(), 1);
  ArchiveWorkerParent parent(archive_worker_path());
  auto extraction = std::async(std::launch::async, [&] {
    return parent.run({ArchiveWork::Extract, {extract_body("two.zip", "out")}});
  });
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::exists(mark) && read_file(mark).find('\n') != std::string::npos; },
      std::chrono::seconds(60)));
  const pid_t child = static_cast<pid_t>(std::stol(read_file(mark)));
  const std::string status = read_file("/proc/" + std::to_string(child) + "/status");
  ::kill(child, SIGKILL);
  EXPECT_FALSE(extraction.get().ok());
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
}

// The seam burns 12 s of processor time while it writes a mebibyte after every step: to
// /dev/null where it may open it, and to its standard error, which the service reads. Neither
// lands below the target, so the work keeps its base budget and is cut off there.
TEST_F(ArchiveSandboxTest, WritesThatLandNowhereBelowTheTargetEarnNoProcessorTime) {
  write_file(dir_ / "one" / "a.txt", "nothing");
  run_tool(dir_ / "one", "zip", {"-q", "../null.zip", "a.txt"});
  ::setenv(FAULT_VARIABLE, "null-writing@null.zip", 1);
  ArchiveWorkBounds bounds;
  bounds.cpu = std::chrono::seconds(1);
  const Result<std::string> result =
      run(ArchiveWork::Extract, {extract_body("null.zip", "out")}, bounds);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "zip: the archive reader stopped after 1 s of processor time");
  expect_next_request_served();
}

TEST_F(ArchiveSandboxTest, TheWorkerSaysWhatTheSandboxHoldsOnThisKernel) {
  const std::string said = run_tool(dir_.path(), archive_worker_path().string(), {"--sandbox"});
  EXPECT_EQ(said,
            "seccomp filter: on (a socket: Operation not permitted (os error 1))\n"
            "Landlock: version " +
                std::to_string(landlock_version()) +
                " (reading /: Permission denied (os error 13))\n");
}

// What a directory holds, with each file's bytes.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> items = tree(root);
  for (std::string& item : items) {
    if (!item.empty() && item.back() != '/') item += " = " + read_file(root / item);
  }
  return items;
}

// Every route reads in its child, in the sandbox, what it reads in this process: the
// libraries load nothing there that the sandbox refuses. Names in code page 437 (unflagged
// zip names, through libzip and through libarchive's zip reader), in UTF-16 (7z, RAR 4) with
// an unpaired surrogate, in UTF-8 flagged or not, every volume of a RAR set, tar names that
// are no UTF-8, and the documents.
TEST_F(ArchiveSandboxTest, EveryRouteReadsInItsSandboxWhatItReadsInProcess) {
  ASSERT_GE(landlock_version(), 1) << "this kernel offers no Landlock";
  const fs::path src = dir_ / "names";
  const std::string cjk = "\xE6\xBC\xAB\xE7\x95\xAB/\xE7\xAC\xAC\xE4\xB8\x80.png";  // 漫畫/第一.png
  write_file(src / cjk, "cjk page");
  write_file(src / "caf\x82.png", "cafe page");
  run_tool(src, "zip", {"-q", "-r", "../names.cbz", "."});
  testing::RawZipEntry control = testing::stored_entry("ctl\x01.png", "control page");
  control.flags = 0x800;
  testing::RawZipEntry cut = testing::stored_entry("half\xE3\x81.png", "cut page");
  cut.flags = 0x800;
  testing::write_raw_zip(dir_ / "raw.zip",
                         {control, testing::stored_entry("caf\x82.png", "cafe"), cut});
  // LZMA entries are read through libarchive; Python writes a name code page 437 holds in it.
  testing::run_python(dir_.path(),
                      "import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_LZMA) as z:\n"
                      "    z.writestr('caf\\u00e9.png', b'lzma cafe')\n"
                      "    z.writestr('\\u6f2b/\\u9801.png', b'lzma page')\n",
                      {"lzma.zip"});
  run_tool(src, "env", {"LC_ALL=C.UTF-8", "7z", "a", "-bd", "-y", "../names.cb7", "."});
  testing::write_7z(
      dir_ / "surrogate.cb7",
      {{u"ok.png", "fine"}, {std::u16string(u"bad") + char16_t(0xD800) + u".png", "lone half"}},
      testing::SevenZipHeader::Lzma);
  const std::vector<testing::RarEntry> rar_entries = {
      testing::rar_directory("\xE6\xBC\xAB\xE7\x95\xAB"), testing::rar_file(cjk, "cjk page"),
      testing::rar_file("caf\xC3\xA9.png", "cafe page")};
  testing::write_rar(dir_ / "names4.cbr", testing::RarVersion::Rar4, rar_entries);
  testing::write_rar(dir_ / "names5.cbr", testing::RarVersion::Rar5, rar_entries);
  const std::vector<std::string> volumes = testing::make_rar_volumes(
      testing::RarVersion::Rar5, {testing::rar_file("long.png", std::string(3000, 'v'))}, 1000);
  ASSERT_GE(volumes.size(), 3u);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    write_file(dir_ / ("set.part" + std::to_string(i + 1) + ".rar"), volumes[i]);
  }
  write_file(dir_ / "tarred" / "latin\xE9.png", "latin page");
  write_file(dir_ / "tarred" / cjk, "cjk page");
  run_tool(dir_ / "tarred", "tar", {"-czf", "../names.tar.gz", "."});

  auto book = build_epub("Sandboxed", {{"Chapter \xE2\x85\xA0", "A line\nAnother"}});
  ASSERT_TRUE(book.ok());
  write_file(dir_ / "book.epub", *book);
  auto document = build_docx("Title", {"caf\xC3\xA9", "second"});
  ASSERT_TRUE(document.ok());
  write_file(dir_ / "doc.docx", *document);
  testing::run_python(dir_.path(),
                      "import sys, openpyxl\n"
                      "wb = openpyxl.Workbook()\n"
                      "wb.active.append(['caf\\u00e9', 1])\n"
                      "wb.save(sys.argv[1])\n",
                      {"sheet.xlsx"});

  ArchiveWorkerParent parent(archive_worker_path());
  // The same answer from the sandboxed child as from this process; the answer.
  const auto same = [&](const ArchiveWorkRequest& request) {
    const Result<std::string> here = run_work_here(request, -1);
    const Result<std::string> sandboxed = parent.run(request);
    EXPECT_EQ(sandboxed.ok(), here.ok());
    if (here.ok() && sandboxed.ok()) {
      EXPECT_EQ(*sandboxed, *here);
    }
    if (!here.ok() && !sandboxed.ok()) {
      EXPECT_EQ(sandboxed.error().display(), here.error().display());
    }
    return here;
  };
  struct Archive {
    std::string name;
    bool read = true;  // by the reading routes; a tar only extracts
  };
  const std::vector<Archive> archives = {
      {"names.cbz"},  {"raw.zip"},    {"lzma.zip"},      {"names.cb7"},           {"surrogate.cb7"},
      {"names4.cbr"}, {"names5.cbr"}, {"set.part1.rar"}, {"names.tar.gz", false},
  };
  for (const Archive& a : archives) {
    const std::string& archive = a.name;
    SCOPED_TRACE(archive);
    const Result<std::string> images = same({ArchiveWork::Images, {path(archive)}});
    ASSERT_EQ(images.ok(), a.read) << (images.ok() ? *images : images.error().display());
    if (a.read) {
      const auto listed = nlohmann::json::parse(*images)["images"];
      EXPECT_FALSE(listed.empty());
      for (const std::string name : listed) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same({ArchiveWork::Read, {path(archive), name}}).ok());
      }
    }
    // The listing reads zips alone; the others fail alike.
    (void)same({ArchiveWork::List, {path(archive)}});
    // The same files in the same target, written here and then in the sandbox.
    const ArchiveWorkRequest extract{ArchiveWork::Extract, {extract_body(archive, "out")}};
    const Result<std::string> here = run_work_here(extract, -1);
    ASSERT_TRUE(here.ok()) << here.error().display();
    const std::vector<std::string> written = snapshot(dir_ / "out");
    fs::remove_all(dir_ / "out");
    const Result<std::string> sandboxed = parent.run(extract);
    ASSERT_TRUE(sandboxed.ok()) << sandboxed.error().display();
    EXPECT_EQ(*sandboxed, *here);
    EXPECT_EQ(snapshot(dir_ / "out"), written);
    fs::remove_all(dir_ / "out");
  }
  EXPECT_TRUE(same({ArchiveWork::EpubSpine, {path("book.epub")}}).ok());
  EXPECT_TRUE(same({ArchiveWork::EpubChapter, {path("book.epub"), "0"}}).ok());
  EXPECT_TRUE(same({ArchiveWork::DocxText, {path("doc.docx")}}).ok());
  EXPECT_TRUE(same({ArchiveWork::XlsxText, {path("sheet.xlsx")}}).ok());
}

}  // namespace
}  // namespace tandrel
