// tandrel-archive-worker: runs one work of the service's on an outside archive or document
// and ends (archive/archive_work.h). The service starts it with nothing but its three
// standard streams; it bounds its own address space before it opens anything, so that a
// header declaring huge counts fails here as an allocation, not in the service.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_extract.h"
#include "archive/archive_work.h"
#include "platform/extraction_files.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves far more address space than any limit would allow, so under it
// the worker is bounded by its resident memory instead, and huge requests fail as
// allocations.
extern "C" const char* __asan_default_options() {
  return "hard_rss_limit_mb=2048:allocator_may_return_null=1";
}
#endif

namespace tandrel {
namespace {

// How often an extraction's worker looks whether it has read or written since its last
// look, and reports progress when it has.
constexpr std::chrono::seconds PROGRESS_LOOK_INTERVAL{1};

std::mutex report_lock;

void report(const std::string& bytes) {
  const std::lock_guard<std::mutex> hold(report_lock);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void limit_memory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit{ARCHIVE_WORKER_MEMORY_BYTES, ARCHIVE_WORKER_MEMORY_BYTES};
  (void)::setrlimit(RLIMIT_AS, &limit);
#endif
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
enum class Fault { None, Segv, Abort, Exit, NoMemory, Memory, Hang, SegvWriting };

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
    }
    start = end + 1;
  }
  return Fault::None;
}

[[noreturn]] void crash() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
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
      std::vector<std::unique_ptr<char[]>> held;
      for (;;) {
        constexpr std::size_t block = 64u << 20;
        held.emplace_back(new char[block]);
        for (std::size_t i = 0; i < block; i += 4096) held.back()[i] = 1;
      }
    }
    case Fault::Hang:
      for (;;) ::pause();
    case Fault::None:
    case Fault::SegvWriting:
      break;
  }
}
#endif

// Reports each file of the extraction, so that the service can remove the one left
// half-written when this process is cut off.
class ReportingWatch : public ExtractionWatch {
 public:
  explicit ReportingWatch(bool crash_writing_second)
      : crash_writing_second_(crash_writing_second) {}
  void file_started(const std::vector<std::string>& components) override {
    ++files_;
    report(file_started_report(components));
  }
  void file_written(std::size_t) override {
#if defined(TANDREL_WORKER_FAULTS)
    if (crash_writing_second_ && files_ == 2) crash();
#endif
  }
  void file_finished() override { report(file_finished_report()); }

 private:
  [[maybe_unused]] bool crash_writing_second_ = false;
  int files_ = 0;
};

// The bytes this thread has read and written, by the kernel's count.
std::optional<std::uint64_t> io_bytes(const std::string& io_path) {
  std::ifstream io(io_path);
  std::string key;
  std::uint64_t value = 0;
  std::uint64_t sum = 0;
  int seen = 0;
  while (io >> key >> value) {
    if (key == "rchar:" || key == "wchar:") {
      sum += value;
      ++seen;
    }
  }
  if (seen == 0) return std::nullopt;
  return sum;
}

// Reports progress while the main thread reads or writes: a long real extraction goes on,
// a worker stuck in a loop or an allocation falls silent and is ended by the service.
class ProgressReporter {
 public:
  ProgressReporter()
      : io_path_("/proc/self/task/" + std::to_string(::getpid()) + "/io"),
        thread_([this] { run(); }) {}
  ~ProgressReporter() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  void run() {
    std::optional<std::uint64_t> last = io_bytes(io_path_);
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, PROGRESS_LOOK_INTERVAL, [this] { return stop_; })) {
      const std::optional<std::uint64_t> now = io_bytes(io_path_);
      if (now != last) report(progress_report());
      last = now;
    }
  }

  std::string io_path_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The worker waits for its work, started a request ahead: what can be done before the
// work arrives is done now, so that the request does not wait for it. Blocks up to
// WARM_HEAP_BYTES come from a heap whose pages are already in memory, and the code of the
// readers' common paths is paged in.
constexpr std::size_t WARM_HEAP_BYTES = 2u << 20;

void warm_up() {
  // While TZ is unset, glibc looks at /etc/localtime again at every local-time conversion,
  // and libzip converts the time of every entry it opens: a listing of 20,000 entries would
  // look 20,000 times. The same zone, read once.
  if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(WARM_HEAP_BYTES));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * WARM_HEAP_BYTES));
  {
    const std::unique_ptr<char[]> heap(new char[WARM_HEAP_BYTES]);
    for (std::size_t i = 0; i < WARM_HEAP_BYTES; i += 4096) heap[i] = 1;
  }
  (void)run_work_here({ArchiveWork::Read, {"/nonexistent/warm.cbz", "warm.jpg"}});
  (void)result_report(std::string(4096, 'w'));
}

// Ends the process once the result is out. Without sanitizers nothing is left to do, and
// the libraries' exit handlers would keep the service waiting for the end of the output;
// under them, the leak check at exit still runs.
[[noreturn]] void end(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

int run_worker() {
  limit_memory();
  warm_up();
  const std::optional<ArchiveWorkRequest> request = decode_work_request(read_request());
  if (!request) {
    report(result_report(core_error_other("archive worker: unreadable request")));
    return 2;
  }
  std::optional<Result<std::string>> result;
  try {
    bool crash_writing = false;
#if defined(TANDREL_WORKER_FAULTS)
    const Fault fault = fault_for(*request);
    meet_fault(fault);
    crash_writing = fault == Fault::SegvWriting;
#endif
    if (request->work == ArchiveWork::Extract) {
      ReportingWatch watch(crash_writing);
      set_extraction_watch(&watch);
      const ProgressReporter progress;
      result = run_work_here(*request);
      set_extraction_watch(nullptr);
    } else {
      result = run_work_here(*request);
    }
  } catch (const std::bad_alloc&) {
    report(out_of_memory_report());
    std::_Exit(1);
  }
  report(result_report(*result));
  end(0);
}

}  // namespace
}  // namespace tandrel

int main() { return tandrel::run_worker(); }
