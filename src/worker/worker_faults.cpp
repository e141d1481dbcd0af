#include "worker/worker_faults.h"

#if defined(TANDREL_WORKER_FAULTS)
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#endif

namespace tandrel {

#if defined(TANDREL_WORKER_FAULTS)

namespace {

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
  SlowDirectories,
  ReportPid,
  ReportStarts,
  Burn
};

Fault fault_for(const ArchiveWorkRequest& request) {
  const char* env = std::getenv("TANDREL_ARCHIVE_WORKER_FAULT");
  if (!env || request.args.empty()) return Fault::None;
  const std::string path = archive_work_row(request).file(request).path;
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
      if (kind == "slow-directories") return Fault::SlowDirectories;
      if (kind == "report-pid") return Fault::ReportPid;
      if (kind == "report-starts") return Fault::ReportStarts;
      if (kind == "burn") return Fault::Burn;
    }
    start = end + 1;
  }
  return Fault::None;
}

// The processor time the steady seam burns: past the base budget of every work.
constexpr std::chrono::seconds STEADY_CPU{12};
// The processor time the burn seam takes from its work's start.
constexpr std::chrono::milliseconds BURN_CPU{600};

std::chrono::nanoseconds process_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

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

namespace {

[[noreturn]] void crash() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

// Tells the test this child's pid, and what follows it: TANDREL_ARCHIVE_WORKER_MARK names
// the file it is written to (whole, by a rename).
void mark_pid(const std::string& more = "") {
  const char* mark = std::getenv("TANDREL_ARCHIVE_WORKER_MARK");
  if (!mark) return;
  const std::string path = mark;
  const std::string text = std::to_string(::getpid()) + more;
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
    case Fault::Burn: {
      char byte;
      const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      const std::chrono::nanoseconds until = process_cpu() + BURN_CPU;
      volatile std::uint64_t x = 1;
      while (process_cpu() < until) {
        for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005ull + 1;
        (void)!::pread(fd, &byte, 1, 0);
      }
      ::close(fd);
      break;
    }
    case Fault::ReportStarts:
    case Fault::None:
    case Fault::SegvWriting:
    case Fault::HoldWriting:
    case Fault::SlowDirectories:
      break;
  }
}
}  // namespace

WorkFault meet_work_fault(const ArchiveWorkRequest& request) {
  const Fault fault = fault_for(request);
  meet_fault(fault);
  if (fault == Fault::SegvWriting) return WorkFault::CrashWritingSecond;
  if (fault == Fault::HoldWriting) return WorkFault::HoldWritingSecond;
  if (fault == Fault::SlowDirectories) return WorkFault::SlowDirectories;
  return WorkFault::None;
}

void meet_writing_fault(WorkFault fault, int files_started) {
  if (files_started != 2) return;
  if (fault == WorkFault::CrashWritingSecond) crash();
  if (fault == WorkFault::HoldWritingSecond) {
    mark_pid();
    hold();
  }
}

void meet_directory_fault(WorkFault fault) {
  if (fault == WorkFault::SlowDirectories) ::usleep(50'000);
}

void meet_work_done_fault(const ArchiveWorkRequest& request, std::uint64_t archive_starts) {
  if (fault_for(request) == Fault::ReportStarts) mark_pid(" " + std::to_string(archive_starts));
}

#else

WorkFault meet_work_fault(const ArchiveWorkRequest&) { return WorkFault::None; }
void meet_writing_fault(WorkFault, int) {}
void meet_directory_fault(WorkFault) {}
void meet_work_done_fault(const ArchiveWorkRequest&, std::uint64_t) {}
void meet_parent_fault() {}

#endif

}  // namespace tandrel
