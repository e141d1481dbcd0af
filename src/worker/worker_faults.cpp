#include "worker/worker_faults.h"

#if defined(TANDREL_WORKER_FAULTS)
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "platform/os_error.h"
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
  NullWriting,
  Thread,
  Fork,
  Exec,
  Socket,
  Ptrace,
  ReadOutside,
  WriteOutside,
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
      if (kind == "null-writing") return Fault::NullWriting;
      if (kind == "thread") return Fault::Thread;
      if (kind == "fork") return Fault::Fork;
      if (kind == "exec") return Fault::Exec;
      if (kind == "socket") return Fault::Socket;
      if (kind == "ptrace") return Fault::Ptrace;
      if (kind == "read-outside") return Fault::ReadOutside;
      if (kind == "write-outside") return Fault::WriteOutside;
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

// Opened before the sandbox, which lets a child open neither: the file a seam reads a byte
// of now and then, so that it is never idle, and the mark file.
int progress = -1;
int mark = -1;

// Tells the test this child's pid, and what follows it, as a line in the file
// TANDREL_ARCHIVE_WORKER_MARK names; each work of a reading session adds its own.
void mark_pid(const std::string& more = "") {
  if (mark < 0) return;
  const std::string text = std::to_string(::getpid()) + more + "\n";
  (void)!::write(mark, text.data(), text.size());
}

// Reads a little now and then until killed, or until a file named as the mark
// (TANDREL_ARCHIVE_WORKER_MARK) with ".go" after it exists, when the work goes on: held at a
// point, yet never idle.
void hold() {
  const char* mark_path = std::getenv("TANDREL_ARCHIVE_WORKER_MARK");
  const std::string go = mark_path ? std::string(mark_path) + ".go" : std::string();
  char byte;
  while (go.empty() || ::access(go.c_str(), F_OK) != 0) {
    (void)!::pread(progress, &byte, 1, 0);
    ::usleep(50'000);
  }
}

// Burns processor time past the base budget of every work, writing a mebibyte after each
// step to sink (and to its standard error when told so).
void burn_while_writing(int sink, bool to_errors) {
  const std::string block(1u << 20, 's');
  volatile std::uint64_t x = 1;
  while (process_cpu() < STEADY_CPU) {
    for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005ull + 1;
    if (sink >= 0) (void)!::pwrite(sink, block.data(), block.size(), 0);
    if (to_errors) (void)!::write(2, block.data(), block.size());
  }
}

// The directory of the work's file, where the seams that reach outside the work look.
std::string beside_work_file(const ArchiveWorkRequest& request, const std::string& name) {
  const std::string path = archive_work_row(request).file(request).path;
  const std::size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// The work's failure when the call failed (as the sandbox makes it), or when it did not.
CoreError refused_call(const ArchiveWorkRequest& request, const std::string& call, bool failed) {
  return CoreError::other(work_failure_prefix(request) + call + ": " +
                          (failed ? last_os_error_text() : std::string("allowed")));
}

// The calls a sandboxed child is refused; the failure the work ends with.
std::optional<CoreError> try_refused_call(Fault fault, const ArchiveWorkRequest& request) {
  switch (fault) {
    case Fault::Fork: {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      return refused_call(request, "fork", pid < 0);
    }
    case Fault::Exec: {
      ::execl("/bin/true", "true", static_cast<char*>(nullptr));
      return refused_call(request, "exec /bin/true", true);
    }
    case Fault::Socket: {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) ::close(fd);
      return refused_call(request, "socket", fd < 0);
    }
    case Fault::Ptrace:
      return refused_call(request, "ptrace", ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0);
    case Fault::ReadOutside: {
      const int fd = ::open(beside_work_file(request, "secret.txt").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return refused_call(request, "open secret.txt", fd < 0);
    }
    case Fault::WriteOutside: {
      const int fd = ::open(beside_work_file(request, "planted.txt").c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      return refused_call(request, "create planted.txt", fd < 0);
    }
    default:
      return std::nullopt;
  }
}

void meet_fault(Fault fault, int held_target) {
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
      const int fd = progress;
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
      const int fd = progress;
      volatile std::uint64_t x = 1;
      for (;;) {
        for (int i = 0; i < 10'000'000; ++i) x = x * 6364136223846793005ull + 1;
        (void)!::pread(fd, &byte, 1, 0);
      }
    }
    case Fault::Steady: {
      // Burns processor time past the base budget while writing steadily below its target,
      // as a long real extraction does, and then does its work: the writes earn the time it
      // takes. It writes one mebibyte over again, so that the disk holds one.
      const int sink = ::openat(held_target, ".steady", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      burn_while_writing(sink, false);
      if (sink >= 0) ::close(sink);
      ::unlinkat(held_target, ".steady", 0);
      break;
    }
    case Fault::NullWriting: {
      // The same, writing where nothing lands below the target: it earns nothing.
      const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      burn_while_writing(sink, true);
      break;
    }
    case Fault::Thread: {
      std::thread([] {}).join();
      break;
    }
    case Fault::Slow: {
      // Reads a byte every 50 ms for 3 s and says nothing, as a slow read of a large entry
      // does, then does its work.
      char byte;
      for (int i = 0; i < 60; ++i) {
        (void)!::pread(progress, &byte, 1, 0);
        ::usleep(50'000);
      }
      break;
    }
    case Fault::ReportPid:
      mark_pid();
      break;
    case Fault::Burn: {
      // Burns processor time from the work's start and reads a byte now and then, so that
      // only the processor bound could end it, then does its work.
      char byte;
      const std::chrono::nanoseconds until = process_cpu() + BURN_CPU;
      volatile std::uint64_t x = 1;
      while (process_cpu() < until) {
        for (int i = 0; i < 1'000'000; ++i) x = x * 6364136223846793005ull + 1;
        (void)!::pread(progress, &byte, 1, 0);
      }
      break;
    }
    default:
      break;
  }
}
}  // namespace

void prepare_work_fault(const ArchiveWorkRequest& request) {
  const Fault fault = fault_for(request);
  if (fault == Fault::None) return;
  progress = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  const char* path = std::getenv("TANDREL_ARCHIVE_WORKER_MARK");
  if (path &&
      (fault == Fault::ReportPid || fault == Fault::ReportStarts || fault == Fault::HoldWriting)) {
    mark = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
}

MetFault meet_work_fault(const ArchiveWorkRequest& request, int held_target) {
  const Fault fault = fault_for(request);
  MetFault met;
  met.failure = try_refused_call(fault, request);
  if (met.failure) return met;
  meet_fault(fault, held_target);
  if (fault == Fault::SegvWriting) met.while_writing = WorkFault::CrashWritingSecond;
  if (fault == Fault::HoldWriting) met.while_writing = WorkFault::HoldWritingSecond;
  if (fault == Fault::SlowDirectories) met.while_writing = WorkFault::SlowDirectories;
  return met;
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

void prepare_work_fault(const ArchiveWorkRequest&) {}
MetFault meet_work_fault(const ArchiveWorkRequest&, int) { return {}; }
void meet_writing_fault(WorkFault, int) {}
void meet_directory_fault(WorkFault) {}
void meet_work_done_fault(const ArchiveWorkRequest&, std::uint64_t) {}
void meet_parent_fault() {}

#endif

}  // namespace tandrel
