// The running service reads outside archives in children of its archive worker parent: each
// way a child can end fails that request in its route's form while the service, its other
// routes and its downloads go on; a 7z header declaring huge counts, or an extraction that
// reports a flood of long names, costs the service no memory; no descriptor or child is left
// behind, and none outlives a service killed in the middle of an extraction.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/task_helpers.h"
#include "support/seven_zip_maker.h"
#include "support/service.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string BOOK_PAGE_REPLY =
    R"({"base64":"Zmlyc3QgaW1hZ2U=","mime":"image/jpeg","name":"01.jpg","ok":true,"size":11})";

// The service's peak resident memory, in KiB (VmHWM).
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// The number of the service's children, over all its threads.
std::size_t children(pid_t pid) {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream listed(read_file(task.path() / "children"));
    n += static_cast<std::size_t>(std::distance(std::istream_iterator<std::string>(listed),
                                                std::istream_iterator<std::string>()));
  }
  return n;
}

class ArchiveWorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.env["TANDREL_ARCHIVE_WORKER_FAULT"] =
        "segv@crash.cbz,abort@abort.cbr,exit@exit.7z,nomem@nomem.epub,hang@hang.cb7";
    service_ = Service::start(options);
    write_file(temp("src") / "01.jpg", "first image");
    run_shell_in(temp("src"), "zip -q ../book.cbz 01.jpg");
  }
  fs::path temp(const std::string& name) const { return service_->temp() / name; }
  std::string path(const std::string& name) const { return temp(name).string(); }
  void expect_other_routes_served() const {
    EXPECT_EQ(service_->get("/settings/get").status, 200);
    const HttpReply page =
        service_->get("/ude/archive/read?path=" + path("book.cbz") + "&entry=01.jpg");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, BOOK_PAGE_REPLY);
  }
  std::unique_ptr<Service> service_;
};

TEST_F(ArchiveWorkerE2E, EachWayAWorkerEndsFailsOneRequestAndTheServiceGoesOn) {
  struct Case {
    std::string name;
    std::function<HttpReply()> send;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"crash",
       [&] {
         return service_->get("/ude/archive/read?path=" + path("crash.cbz") + "&entry=a.jpg");
       },
       "zip open: the archive reader ended by signal 11"},
      {"abort", [&] { return service_->get("/ude/archive/images?path=" + path("abort.cbr")); },
       "rar open: the archive reader ended by signal 6"},
      {"exit(1)",
       [&] {
         return service_->post(
             "/ude/archive/extract",
             R"({"path":")" + path("exit.7z") + R"(","targetDir":")" + path("out") + R"("})");
       },
       "7z extract: the archive reader exited with status 1"},
      {"memory", [&] { return service_->get("/ude/epub/spine?path=" + path("nomem.epub")); },
       "zip open: the archive reader ran out of memory"},
      {"time", [&] { return service_->get("/ude/archive/images?path=" + path("hang.cb7")); },
       "7z open: the archive reader stopped after 10 s without progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = c.send();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})");
    expect_other_routes_served();
  }
  TestHttpServer server(task_test_bytes(100'000));
  const std::string id = create_task(*service_, server.url("/f"), temp("f.bin"), "f.bin");
  ASSERT_TRUE(wait_for_state(*service_, id, "completed"));
  EXPECT_EQ(read_file(temp("f.bin")), task_test_bytes(100'000));
}

TEST_F(ArchiveWorkerE2E, A7zHeaderBombCostsTheServiceNoMemoryWhileALibraryRouteIsAnswered) {
  SevenZipLayout layout;
  layout.declared_streams_per_folder = 99'999'999;
  write_file(temp("bomb.cb7"),
             make_7z({{u"1.jpg", "1"}, {u"2.jpg", "2"}, {u"3.jpg", "3"}, {u"4.jpg", "4"}}, layout));
  const std::uint64_t before = peak_resident_kib(service_->pid());
  auto bomb = std::async(std::launch::async, [&] {
    return service_->get("/ude/archive/images?path=" + path("bomb.cb7"));
  });
  EXPECT_EQ(service_->get("/settings/get").status, 200);
  const HttpReply reply = bomb.get();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind(R"({"error":"7z open: )", 0), 0u) << reply.body;
  EXPECT_LT(peak_resident_kib(service_->pid()), before + 256 * 1024);
}

TEST_F(ArchiveWorkerE2E, NoDescriptorOrChildIsLeftAfterTwoHundredRequestsOfEachKind) {
  const std::string extract =
      R"({"path":")" + path("book.cbz") + R"(","targetDir":")" + path("out") + R"("})";
  // Each kind answers as it should: a page, a crashed worker, a listing, an extraction and
  // a document that is not there.
  const std::vector<std::function<bool()>> kinds = {
      [&] {
        return service_->get("/ude/archive/read?path=" + path("book.cbz") + "&entry=01.jpg").body ==
               BOOK_PAGE_REPLY;
      },
      [&] {
        return service_->get("/ude/archive/read?path=" + path("crash.cbz") + "&entry=a.jpg").body ==
               R"({"error":"zip open: the archive reader ended by signal 11"})";
      },
      [&] { return service_->get("/ude/archive/list?path=" + path("book.cbz")).status == 200; },
      [&] { return service_->post("/ude/archive/extract", extract).status == 200; },
      [&] {
        return service_->get("/ude/docx/text?path=" + path("missing.docx")).body.find("open") !=
               std::string::npos;
      },
  };
  for (const auto& kind : kinds) EXPECT_TRUE(kind());
  // Between requests the service holds one child: the worker parent (a request's child may
  // still be on its way out).
  const pid_t pid = service_->pid();
  ASSERT_TRUE(wait_until([&] { return children(pid) == 1; }));
  const std::size_t descriptors = open_descriptors(pid);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(k);
    int wrong = 0;
    for (int i = 0; i < 200; ++i) wrong += kinds[k]() ? 0 : 1;
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_TRUE(wait_until([&] {
    return children(pid) == 1 && open_descriptors(pid) <= descriptors;
  })) << children(pid)
      << " children, " << open_descriptors(pid) << " descriptors, " << descriptors << " before";
}

// A process that has ended (gone, or a zombie no one has reaped yet).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(ArchiveWorkerKilledService, AServiceKilledInTheMiddleOfAnExtractionLeavesNoChildRunning) {
  TempDir dir;
  write_file(dir.path() / "two" / "first.txt", "the first entry");
  write_file(dir.path() / "two" / "second.bin", std::string(300'000, 's'));
  run_shell_in(dir.path() / "two", "zip -q -0 ../held.zip first.txt second.bin");
  ServiceOptions options;
  options.env["TANDREL_ARCHIVE_WORKER_FAULT"] = "hold-writing@held.zip";
  options.env["TANDREL_ARCHIVE_WORKER_MARK"] = (dir.path() / "child.pid").string();
  auto service = Service::start(options);
  const std::vector<pid_t> servers = [&] {
    std::vector<pid_t> pids;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(service->pid()) + "/task")) {
      std::istringstream listed(read_file(task.path() / "children"));
      for (pid_t pid; listed >> pid;) pids.push_back(pid);
    }
    return pids;
  }();
  ASSERT_EQ(servers.size(), 1u);
  const std::string body = R"({"path":")" + (dir.path() / "held.zip").string() +
                           R"(","targetDir":")" + (dir.path() / "out").string() + R"("})";
  auto extraction =
      std::async(std::launch::async, [&] { return service->post("/ude/archive/extract", body); });
  // The child writes its pid as a line once it holds.
  const fs::path mark = dir.path() / "child.pid";
  ASSERT_TRUE(wait_until(
      [&] { return fs::exists(mark) && read_file(mark).find('\n') != std::string::npos; },
      std::chrono::seconds(60)));
  const pid_t child = static_cast<pid_t>(std::stol(read_file(mark)));
  ASSERT_FALSE(process_gone(child));
  service->kill();
  (void)extraction.get();
  EXPECT_TRUE(wait_until([&] { return process_gone(child) && process_gone(servers[0]); },
                         std::chrono::seconds(30)));
}

// Each file an extraction starts is reported with its whole path; the service keeps only the
// last one, so a small archive of many long names costs it nothing.
TEST_F(ArchiveWorkerE2E, AFloodOfLongNamesCostsTheServiceNoMemory) {
  const std::string script = R"(
import io, sys, tarfile
name = "/".join(["d" * 250] * 15) + "/file"
with tarfile.open(sys.argv[1], "w:gz", compresslevel=1, format=tarfile.GNU_FORMAT) as tar:
    for _ in range(4000):
        tar.addfile(tarfile.TarInfo(name), io.BytesIO(b""))
)";
  write_file(temp("flood.py"), script);
  run_shell_in(service_->temp(), "/usr/bin/python3 flood.py flood.tar.gz");
  const std::uint64_t before = peak_resident_kib(service_->pid());
  const HttpReply reply =
      service_->post("/ude/archive/extract", R"({"path":")" + path("flood.tar.gz") +
                                                 R"(","targetDir":")" + path("flood") + R"("})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Held whole, the reports alone would be 4,000 paths of 3,769 bytes: 15 MB.
  EXPECT_LT(peak_resident_kib(service_->pid()), before + 10 * 1024)
      << peak_resident_kib(service_->pid()) - before << " KiB more";
}

}  // namespace
}  // namespace tandrel::testing
