// tandrel-archive-worker: the archive worker parent and its children (archive/archive_work.h).
// The only program that links the readers (readers/archive_work_run.h); the misbehaviours
// the tests ask of it are in worker/worker_faults.h. Started with
// --fork-server, it loads and warms up on a zip of its own making, says it is ready, then
// forks one child per work the service orders (platform/fork_server.h); it never opens an
// outside file itself. Each child has its bounds set before it reads its request, and enters
// its sandbox (worker/child_sandbox.h) once it knows its work and before it opens any of it;
// it does that one work and ends, or, after a reading work, waits a while for the next work
// on the same file (a reading session, archive/archive_sessions.h). Started without
// arguments it runs one work from its standard input in the same way; with --sandbox it says
// what a child's sandbox holds on this kernel.
#include <fcntl.h>
#include <poll.h>
#include <malloc.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_entries.h"
#include "archive/archive_work.h"
#include "archive/document_zip_writer.h"
#include "archive/extraction_target.h"
#include "platform/extraction_files.h"
#include "platform/fork_server.h"
#include "platform/fork_server_loop.h"
#include "platform/os_error.h"
#include "platform/thread_locale.h"
#include "readers/archive_extract.h"
#include "readers/archive_reader.h"
#include "readers/archive_routes.h"
#include "readers/archive_work_run.h"
#include "readers/reading_session.h"
#include "worker/child_sandbox.h"
#include "worker/worker_faults.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tandrel {
namespace {
// Set once a child is in its sandbox.
bool sandboxed = false;
}  // namespace
}  // namespace tandrel

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves far more address space than any limit would allow, so under it a
// child is bounded by its resident memory instead (ResidentWatch), and huge requests fail
// as allocations. The sanitizer's own resident limit would start a thread in the parent,
// which must stay single-threaded to fork.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer's count of the heap in use (its allocator interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// The leak check at exit (after libarchive's exit(1)) traces the process from a process of
// its own, which the sandbox refuses.
extern "C" int __lsan_is_turned_off() { return tandrel::sandboxed ? 1 : 0; }
#endif

namespace tandrel {
namespace {

std::mutex report_lock;

// Writes head and then payload whole, as they lie: a page's reply is not copied again.
void report_parts(std::string_view head, std::string_view payload) {
  const std::lock_guard<std::mutex> hold(report_lock);
  std::size_t done = 0;
  const std::size_t all = head.size() + payload.size();
  while (done < all) {
    iovec parts[2];
    int n = 0;
    if (done < head.size()) {
      parts[n++] = {const_cast<char*>(head.data() + done), head.size() - done};
    }
    const std::size_t from = done > head.size() ? done - head.size() : 0;
    parts[n++] = {const_cast<char*>(payload.data() + from), payload.size() - from};
    const ssize_t written = ::writev(1, parts, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

void report(std::string_view bytes) { report_parts(bytes, {}); }

void report_result(const Result<std::string>& result) {
  report_parts(result_report_head(result), result_report_payload(result));
}

std::string read_request() {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// Reports each file of an extraction, so that the service can remove the one left
// half-written when this process is cut off, and each directory it makes, as progress.
class ReportingWatch : public ExtractionWatch {
 public:
  explicit ReportingWatch(WorkFault fault) : fault_(fault) {}
  void file_started(const std::vector<std::string>& components) override {
    ++files_;
    report(file_started_report(components));
  }
  void file_written(std::size_t) override { meet_writing_fault(fault_, files_); }
  void file_finished() override { report(file_finished_report()); }
  void directory_made() override {
    report(directory_made_report());
    meet_directory_fault(fault_);
  }

 private:
  WorkFault fault_;
  int files_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// Ends the child as out of memory once its resident memory passes the bound the address
// space limit stands for under the sanitizer, or the heap it holds passes the address space
// limit itself (a child of a reading session holds its readers' heap between works, so the
// resident peak that freeing a huge heap brings under the sanitizer may come late).
constexpr std::uint64_t SANITIZED_RESIDENT_LIMIT_BYTES = 2ull << 30;

class ResidentWatch {
 public:
  // Asks the kernel for the peak resident size, which reads no file: the service counts
  // every byte a child reads as progress.
  ResidentWatch()
      : thread_([] {
          for (;;) {
            rusage usage{};
            if ((::getrusage(RUSAGE_SELF, &usage) == 0 &&
                 static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 >
                     SANITIZED_RESIDENT_LIMIT_BYTES) ||
                __sanitizer_get_current_allocated_bytes() > ARCHIVE_WORKER_MEMORY_BYTES) {
              report(out_of_memory_report());
              std::_Exit(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {
    thread_.detach();
  }

 private:
  std::thread thread_;
};
#endif

// The parent warms up once for all its children: what can be done before a work arrives is
// done now, so that no request waits for it. Blocks up to WARM_HEAP_BYTES come from a heap
// whose pages the parent has touched, and the code of a page read's path is paged in. Each
// child forked ahead reads a page. It copies the heap's pages as it writes them: copying
// the whole heap ahead in one call cost a new book's first page more than it saved, as the
// spare does it while the child forked before it works.
constexpr std::size_t WARM_HEAP_BYTES = 4u << 20;

// Where the block touched went, so that its touching is not left out as unseen.
char* volatile warm_heap = nullptr;

// A zip of our own making, never an outside file, holding one page-sized entry.
constexpr std::size_t WARM_ENTRY_BYTES = 256 * 1024;

const std::string& warm_zip() {
  static const std::string bytes = [] {
    auto writer = DocumentZipWriter::create();
    if (!writer.ok() ||
        !writer->add("warm.jpg", std::string(WARM_ENTRY_BYTES, 'w'), ZipMethod::Stored).ok()) {
      return std::string();
    }
    auto done = writer->finish();
    return done.ok() ? std::move(done.value()) : std::string();
  }();
  return bytes;
}

// Reads a page from warm_zip as a page read does, so that the code and the heap of that path
// are in place before a work arrives: in the parent once, and in each child forked ahead.
void warm_reading() {
  const std::string& zip = warm_zip();
  if (zip.empty()) return;
  const int fd = ::memfd_create("tandrel-warm", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size())) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto reader = open_archive_reader(format_of_kind(ArchiveKind::Zip), path,
                                      reading_texts(ArchiveKind::Zip));
    if (reader.ok()) {
      auto read = (*reader)->read_entry("warm.jpg", READER_ENTRY_MAX_BYTES);
      if (read.ok()) {
        const Result<std::string> reply(archive_image_reply(read->name, read->bytes));
        (void)result_report_head(reply);
      }
    }
  }
  ::close(fd);
}

// The children's sandbox, compiled by the parent before it forks.
ChildSandbox child_sandbox;

void warm_spare() {
  warm_reading();
  // The filter needs nothing of the work, and its loading costs more than a small page read's
  // share of a child: it is paid while no request waits.
  (void)child_sandbox.load_filter();
}

// Loads what the C library reads from disk the first time it is asked, so that no child
// needs to: the UTF-8 character type the readers name entries in, and its conversions.
void warm_libraries() {
  const Utf8CharsetScope utf8;
  std::mbstate_t state{};
  wchar_t wide = 0;
  (void)std::mbrtowc(&wide, "\xC3\xA9", 2, &state);
}

void warm_up() {
  // While TZ is unset, glibc looks at /etc/localtime again at every local-time conversion,
  // and libzip converts the time of every entry it opens: a listing of 20,000 entries would
  // look 20,000 times. The same zone, read once.
  if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
  // Read the zone now, so that no child reads it again.
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)::localtime_r(&now, &local);
  warm_libraries();
  // The block stays in the heap, and in it once freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * WARM_HEAP_BYTES));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * WARM_HEAP_BYTES));
  {
    const std::unique_ptr<char[]> heap(new char[WARM_HEAP_BYTES]);
    for (std::size_t i = 0; i < WARM_HEAP_BYTES; i += 4096) heap[i] = 1;
    warm_heap = heap.get();
  }
  warm_reading();
}

// How long a child that served a reading work waits for the next one on the same file, as
// the service's argument gave it; nothing (no session) where none was given.
std::optional<std::chrono::milliseconds> session_idle;

// How one work went: the child's exit status should it end now, and whether the work
// succeeded (only then may a session go on).
struct Served {
  int status = 0;
  bool ok = false;
};

// Runs one work in the sandbox and reports its result; an extraction writes below
// held_target.
Served serve_work(const ArchiveWorkRequest& request, int held_target, ReadingSession& session) {
  std::optional<Result<std::string>> result;
  try {
    MetFault fault = meet_work_fault(request, held_target);
    if (fault.failure) {
      report_result(*fault.failure);
      return {0, false};
    }
    // Only a work that writes files tells the watch anything.
    ReportingWatch watch(fault.while_writing);
    set_extraction_watch(&watch);
    result = run_work_here(request, held_target, &session);
    set_extraction_watch(nullptr);
  } catch (const std::bad_alloc&) {
    report(out_of_memory_report());
    return {1, false};
  }
  meet_work_done_fault(request, session.archive_starts());
  report_result(*result);
  return {0, result->ok()};
}

// The works that follow the first on its file, read one at a time from requests (the
// session's socket) while the readers stay open: it ends when no whole request comes within
// the session's idle time or the service closes its end, after a work that fails, and at a
// request for another file, which it never serves. Returns the exit status.
int serve_session(int requests, const ArchiveWorkRequest& first, ReadingSession& session) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> files = work_files(first);
  std::string pending;
  Clock::time_point idle_end = Clock::now() + *session_idle;
  char piece[4096];
  for (;;) {
    const FramedRequest framed = take_work_request(pending);
    if (framed.state == FramedRequest::State::Broken) {
      report_result(core_error_other("archive worker: unreadable request"));
      return 2;
    }
    if (framed.state == FramedRequest::State::Whole) {
      pending.erase(0, framed.size);
      if (!archive_work_row(framed.request).keeps_child || work_files(framed.request) != files) {
        report_result(core_error_other("archive worker: a reading session serves one file"));
        return 2;
      }
      // The path may name a FIFO or device by now, which would hold the work in its open.
      if (std::optional<CoreError> refused = work_file_not_regular(framed.request)) {
        report_result(*refused);
        return 0;
      }
      const Served served = serve_work(framed.request, -1, session);
      if (!served.ok) return served.status;
      idle_end = Clock::now() + *session_idle;
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_end - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd wait{requests, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    const ssize_t got = ::read(requests, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    pending.append(piece, static_cast<std::size_t>(got));
  }
}

// Once the child knows its work and before it opens any of it: the files it may read are its
// work's, the directory it may write below its target's.
void enter_sandbox(const ArchiveWorkRequest& request, int held_target) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer reads its own memory map when it reports; it keeps a copy now.
  __sanitizer_sandbox_on_notify(nullptr);
#endif
  (void)child_sandbox.enter(work_files(request), held_target);
  sandboxed = true;
}

// One work, read from standard input. Descriptor 3, when given, is an extraction's target
// for a work that writes (which opens its target itself when none is given), or for a
// reading work the socket its session's next works come on. Returns the exit status.
int run_one_work(int descriptor_3) {
  const std::optional<ArchiveWorkRequest> request = decode_work_request(read_request());
  if (!request) {
    report_result(core_error_other("archive worker: unreadable request"));
    return 2;
  }
  // A FIFO or device named as the file would hold the work in its open for ever.
  if (std::optional<CoreError> refused = work_file_not_regular(*request)) {
    report_result(*refused);
    return 0;
  }
  const ArchiveWorkRow& row = archive_work_row(*request);
  const std::optional<std::string> target_dir = row.target(*request);
  int held_target = target_dir ? descriptor_3 : -1;
  const int requests = target_dir ? -1 : descriptor_3;
  if (target_dir && held_target < 0) {
    auto target = open_extraction_target(row.file(*request).path, *target_dir);
    if (!target.ok()) {
      report_result(target.error());
      return 0;
    }
    held_target = ::dup(target->fd());
  }
  prepare_work_fault(*request);
  enter_sandbox(*request, held_target);
#if defined(__SANITIZE_ADDRESS__)
  const ResidentWatch resident_watch;
#endif
  ReadingSession session;
  const Served served = serve_work(*request, held_target, session);
  if (!served.ok || !row.keeps_child || requests < 0 || !session_idle) return served.status;
  return serve_session(requests, *request, session);
}

// A forked child: its extraction target or its session's socket, if any, is at descriptor 3.
// Nothing is left to do once the result is out, and the libraries' exit handlers would only
// cost time.
int forked_child_main() {
  const bool held = ::fcntl(3, F_GETFD) >= 0;
  std::_Exit(run_one_work(held ? 3 : -1));
}

// Says what a child's sandbox holds here, as this very process finds it once inside one.
int report_sandbox() {
  const SandboxState state = child_sandbox.enter({}, -1);
  std::string text = "seccomp filter: ";
  if (state.filter) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    text += sock < 0 ? "on (a socket: " + last_os_error_text() + ")" : "on, yet a socket was made";
  } else {
    text += "off (the kernel offers no seccomp)";
  }
  text += "\nLandlock: ";
  if (state.landlock_abi > 0) {
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    text += "version " + std::to_string(state.landlock_abi) +
            (root < 0 ? " (reading /: " + last_os_error_text() + ")" : ", yet / was opened");
  } else {
    text += "off (the kernel offers no Landlock: the filter alone holds)";
  }
  text += "\n";
  report(text);
  return 0;
}

int run_worker(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  child_sandbox = ChildSandbox::prepare();
  if (mode == "--sandbox") std::_Exit(report_sandbox());
  warm_up();
  if (mode == "--fork-server") {
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.rfind(ARCHIVE_SESSION_IDLE_ARG, 0) != 0) continue;
      const std::string_view digits = arg.substr(ARCHIVE_SESSION_IDLE_ARG.size());
      std::int64_t ms = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
      if (ec == std::errc() && end == digits.data() + digits.size() && ms > 0) {
        session_idle = std::chrono::milliseconds(ms);
      }
    }
    meet_parent_fault();
    serve_forks(FORK_SERVER_CONTROL_FD, forked_child_main, warm_spare);
  }
  const rlimit limit{ARCHIVE_WORKER_MEMORY_BYTES, ARCHIVE_WORKER_MEMORY_BYTES};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  (void)::setrlimit(RLIMIT_AS, &limit);
#else
  (void)limit;
#endif
  std::_Exit(run_one_work(-1));
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) { return tandrel::run_worker(argc, argv); }
