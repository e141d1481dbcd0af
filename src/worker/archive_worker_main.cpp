// tandrel-archive-worker: the archive worker parent and its children (archive/archive_work.h).
// The only program that links the readers (archive/archive_work_run.h). Started with
// --fork-server, it loads and warms up on a zip of its own making, says it is ready, then
// forks one child per work the service orders (platform/fork_server.h); it never opens an
// outside file itself. Each child has its bounds set before it reads its request, does that
// one work and ends. Started without arguments it runs one work from its standard input in
// the same way.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(TANDREL_WORKER_FAULTS)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "platform/extraction_files.h"
#include "platform/fork_server.h"
#include "readers/archive_extract.h"
#include "readers/archive_reader.h"
#include "readers/archive_routes.h"
#include "readers/archive_work_run.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves far more address space than any limit would allow, so under it a
// child is bounded by its resident memory instead (ResidentWatch), and huge requests fail
// as allocations. The sanitizer's own resident limit would start a thread in the parent,
// which must stay single-threaded to fork.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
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

#if defined(TANDREL_WORKER_FAULTS)
// The test seam, built only with the tests: TANDREL_ARCHIVE_WORKER_FAULT holds
// "fault@file name" items separated by ','; a work on a file of that name meets the fault.
enum class Fault {
  None,
  Segv,
  Abort,
  Exit,
  NoMemory,
  Memory,
  Hang,
  SegvWriting,
  Spin,
  Steady,
  Slow,
  HoldWriting,
  ReportPid
};

Fault fault_for(const ArchiveWorkRequest& request) {
  const char* env = std::getenv("TANDREL_ARCHIVE_WORKER_FAULT");
  if (!env || request.args.empty()) return Fault::None;
  std::string path = request.args.front();
  if (request.work == ArchiveWork::Extract) path = read_extract_body(path).path;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string faults = env;
  std::size_t start = 0;
  while (start <= faults.size()) {
    std::size_t end = faults.find(',', start);
    if (end == std::string::npos) end = faults.size();
    const std::string item = faults.substr(start, end - start);
    const std::size_t at = item.find('@');
    if (at != std::string::npos && item.substr(at + 1) == name) {
      const std::string kind = item.substr(0, at);
      if (kind == "segv") return Fault::Segv;
      if (kind == "abort") return Fault::Abort;
      if (kind == "exit") return Fault::Exit;
      if (kind == "nomem") return Fault::NoMemory;
      if (kind == "memory") return Fault::Memory;
      if (kind == "hang") return Fault::Hang;
      if (kind == "segv-writing") return Fault::SegvWriting;
      if (kind == "spin") return Fault::Spin;
      if (kind == "steady") return Fault::Steady;
      if (kind == "slow") return Fault::Slow;
      if (kind == "hold-writing") return Fault::HoldWriting;
      if (kind == "report-pid") return Fault::ReportPid;
    }
    start = end + 1;
  }
  return Fault::None;
}

// The processor time the steady seam burns: past the base budget of every work.
constexpr std::chrono::seconds STEADY_CPU{12};

std::chrono::nanoseconds process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The seams of the parent itself, from TANDREL_ARCHIVE_WORKER_PARENT_FAULT: "hang" never
// gets ready; "no-pidfd" makes the kernel refuse pidfd_open, as older kernels and some
// container profiles do.
void meet_parent_fault() {
  const char* env = std::getenv("TANDREL_ARCHIVE_WORKER_PARENT_FAULT");
  if (!env) return;
  const std::string_view fault = env;
  if (fault == "hang") {
    for (;;) ::pause();
  }
  if (fault == "no-pidfd") {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      std::_Exit(3);
    }
  }
}

[[noreturn]] void crash() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

// Tells the test this child's pid: TANDREL_ARCHIVE_WORKER_MARK names the file it is
// written to (whole, by a rename).
void mark_pid() {
  const char* mark = std::getenv("TANDREL_ARCHIVE_WORKER_MARK");
  if (!mark) return;
  const std::string path = mark;
  const std::string text = std::to_string(::getpid());
  const int fd = ::open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  ::rename((path + ".new").c_str(), path.c_str());
}

// Reads a little now and then until killed: held at a point, yet never idle.
[[noreturn]] void hold() {
  char byte;
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  for (;;) {
    (void)!::pread(fd, &byte, 1, 0);
    ::usleep(50'000);
  }
}

void meet_fault(Fault fault) {
  switch (fault) {
    case Fault::Segv:
      crash();
    case Fault::Abort:
      std::abort();
    case Fault::Exit:
      std::exit(1);
    case Fault::NoMemory:
      std::fputs("Fatal Internal Error in libarchive: No memory\n", stderr);
      std::exit(1);
    case Fault::Memory: {
      // Takes memory until the bound ends it, reading a byte after each block as a reader
      // building a huge entry does, so a loaded machine slowing it never makes it idle.
      char byte;
      const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      std::vector<std::unique_ptr<char[]>> held;
      for (;;) {
        constexpr std::size_t block = 64u << 20;
        held.emplace_back(new char[block]);
        for (std::size_t i = 0; i < block; i += 4096) held.back()[i] = 1;
        (void)!::pread(fd, &byte, 1, 0);
      }
    }
    case Fault::Hang:
      for (;;) ::pause();
    case Fault::Spin: {
      // Burns processor time and reads a byte now and then, so only the processor bound
      // ends it.
      char byte;
      const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      volatile std::uint64_t x = 1;
      for (;;) {
        for (int i = 0; i < 10'000'000; ++i) x = x * 6364136223846793005ull + 1;
        (void)!::pread(fd, &byte, 1, 0);
      }
    }
    case Fault::Steady: {
      // Burns processor time past the base budget while writing steadily, as a long real
      // extraction does, and then does its work: the writes earn the time it takes.
      const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const std::string block(1u << 20, 's');
      volatile std::uint64_t x = 1;
      while (process_cpu() < STEADY_CPU) {
        for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005ull + 1;
        (void)!::write(sink, block.data(), block.size());
      }
      break;
    }
    case Fault::Slow: {
      // Reads a byte every 50 ms for 3 s and says nothing, as a slow read of a large entry
      // does, then does its work.
      char byte;
      const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      for (int i = 0; i < 60; ++i) {
        (void)!::pread(fd, &byte, 1, 0);
        ::usleep(50'000);
      }
      ::close(fd);
      break;
    }
    case Fault::ReportPid:
      mark_pid();
      break;
    case Fault::None:
    case Fault::SegvWriting:
    case Fault::HoldWriting:
      break;
  }
}
#endif

// Reports each file of the extraction, so that the service can remove the one left
// half-written when this process is cut off.
class ReportingWatch : public ExtractionWatch {
 public:
  ReportingWatch(bool crash_writing_second, bool hold_writing_second)
      : crash_writing_second_(crash_writing_second), hold_writing_second_(hold_writing_second) {}
  void file_started(const std::vector<std::string>& components) override {
    ++files_;
    report(file_started_report(components));
  }
  void file_written(std::size_t) override {
#if defined(TANDREL_WORKER_FAULTS)
    if (crash_writing_second_ && files_ == 2) crash();
    if (hold_writing_second_ && files_ == 2) {
      mark_pid();
      hold();
    }
#endif
  }
  void file_finished() override { report(file_finished_report()); }

 private:
  [[maybe_unused]] bool crash_writing_second_ = false;
  [[maybe_unused]] bool hold_writing_second_ = false;
  int files_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// Ends the child as out of memory once its resident memory passes the bound the address
// space limit stands for under the sanitizer.
constexpr std::uint64_t SANITIZED_RESIDENT_LIMIT_BYTES = 2ull << 30;

class ResidentWatch {
 public:
  // Asks the kernel for the peak resident size, which reads no file: the service counts
  // every byte a child reads as progress.
  ResidentWatch()
      : thread_([] {
          for (;;) {
            rusage usage{};
            if (::getrusage(RUSAGE_SELF, &usage) == 0 &&
                static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 >
                    SANITIZED_RESIDENT_LIMIT_BYTES) {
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
// child forked ahead makes that heap its own in one call, since a fault costs more than a
// page's copy (and far more where page tables are the hypervisor's), and reads a page.
constexpr std::size_t WARM_HEAP_BYTES = 4u << 20;

// The heap block the parent touched, left free for its children.
char* warm_heap = nullptr;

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

void warm_spare() {
  if (warm_heap != nullptr) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(warm_heap) + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(start), WARM_HEAP_BYTES - page, MADV_POPULATE_WRITE);
  }
  warm_reading();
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

// One work, read from standard input; an extraction writes below held_target when one is
// given. Returns the exit status.
int run_one_work(int held_target) {
#if defined(__SANITIZE_ADDRESS__)
  const ResidentWatch resident_watch;
#endif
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
  std::optional<Result<std::string>> result;
  try {
    bool crash_writing = false;
    bool hold_writing = false;
#if defined(TANDREL_WORKER_FAULTS)
    const Fault fault = fault_for(*request);
    meet_fault(fault);
    crash_writing = fault == Fault::SegvWriting;
    hold_writing = fault == Fault::HoldWriting;
#endif
    if (request->work == ArchiveWork::Extract) {
      ReportingWatch watch(crash_writing, hold_writing);
      set_extraction_watch(&watch);
      result = run_work_here(*request, held_target);
      set_extraction_watch(nullptr);
    } else {
      result = run_work_here(*request);
    }
  } catch (const std::bad_alloc&) {
    report(out_of_memory_report());
    return 1;
  }
  report_result(*result);
  return 0;
}

// A forked child: its extraction target, if any, is at descriptor 3. Nothing is left to do
// once the result is out, and the libraries' exit handlers would only cost time.
int forked_child_main() {
  const bool held = ::fcntl(3, F_GETFD) >= 0;
  std::_Exit(run_one_work(held ? 3 : -1));
}

int run_worker(int argc, char** argv) {
  warm_up();
  if (argc > 1 && std::string_view(argv[1]) == "--fork-server") {
#if defined(TANDREL_WORKER_FAULTS)
    meet_parent_fault();
#endif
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
