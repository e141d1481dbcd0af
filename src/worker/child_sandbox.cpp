#include "worker/child_sandbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tandrel {

namespace {

// Landlock rights newer than this system's headers.
constexpr std::uint64_t LANDLOCK_TRUNCATE = 1ull << 14;      // version 3
constexpr std::uint64_t LANDLOCK_IOCTL_DEV = 1ull << 15;     // version 5
constexpr std::uint64_t LANDLOCK_SCOPE_SIGNALS = 1ull << 1;  // version 6

// The ruleset's attributes as the kernel reads them, each field known from a version on;
// only as many bytes as the kernel's version knows are passed.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // version 4
  std::uint64_t scoped = 0;              // version 6
};

// What a child is refused, and with what: starting processes and programs, sockets,
// tracing and reading other processes. clone3 answers "no such call", so that glibc falls
// back to clone, whose flags the filter can see: a thread (CLONE_THREAD) stays in this
// process and under its bounds, anything else would be a new process. io_uring could open
// and connect sockets beside the filter, pidfd_getfd take another process's descriptors as
// ptrace would, and truncate(2) shortens a file by its path where Landlock before version 3
// does not look.
constexpr int REFUSED_CALLS[] = {
    SCMP_SYS(fork),
    SCMP_SYS(vfork),
    SCMP_SYS(execve),
    SCMP_SYS(execveat),
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(listen),
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(ptrace),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(pidfd_getfd),
    SCMP_SYS(truncate),
};

static_assert(sizeof(sock_filter) == sizeof(std::uint64_t));

std::vector<std::uint64_t> compile_filter() {
  const scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return {};
  std::vector<std::uint64_t> program;
  // Another architecture's calls (int 0x80, x32) are refused as a whole.
  bool made = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
  for (const int call : REFUSED_CALLS) {
    // A call this library does not know on this architecture has nothing to refuse.
    if (call < 0) continue;
    made = made && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  }
  made = made && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                    SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  made = made && ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // libseccomp writes the program to a descriptor; a memory file gives it back.
  const int out = made ? ::memfd_create("tandrel-filter", MFD_CLOEXEC) : -1;
  if (out >= 0 && ::seccomp_export_bpf(filter, out) == 0) {
    const off_t size = ::lseek(out, 0, SEEK_END);
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
      program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
      if (::pread(out, program.data(), static_cast<std::size_t>(size), 0) != size) program.clear();
    }
  }
  if (out >= 0) ::close(out);
  ::seccomp_release(filter);
  return program;
}

int landlock_version() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // every right of version 1
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_IOCTL_DEV;
  return rights;
}

// Below an extraction's target: everything an extraction does, and no link, device or FIFO.
std::uint64_t target_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                         LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG;
  // A hard link between two directories of the target.
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_TRUNCATE;
  return rights;
}

// The directories of the data the C library loads when first asked: locales, and iconv's
// modules beside the C library itself (or where GCONV_PATH says).
std::vector<std::string> library_data_dirs() {
  std::vector<std::string> dirs = {"/usr/lib/locale", "/usr/share/locale"};
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::iconv_open), &info) != 0 && info.dli_fname != nullptr) {
    const std::string_view lib = info.dli_fname;
    const std::size_t slash = lib.rfind('/');
    if (slash != std::string_view::npos)
      dirs.push_back(std::string(lib.substr(0, slash)) + "/gconv");
  }
  if (const char* gconv = std::getenv("GCONV_PATH")) {
    const std::string_view all = gconv;
    for (std::size_t start = 0; start <= all.size();) {
      const std::size_t end = std::min(all.find(':', start), all.size());
      if (end > start) dirs.emplace_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}

// Allows rights below the object fd names; false when the kernel refused the rule.
bool allow(int ruleset, int fd, std::uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

// Allows rights below path, as far as what path names takes them: a file takes file rights
// only, and a directory named as a work's file may be listed but nothing in it read.
void allow_path(int ruleset, const std::string& path, std::uint64_t file_rights,
                std::uint64_t directory_rights) {
  if (path.empty() || path.find('\0') != std::string::npos) return;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      (void)allow(ruleset, fd, directory_rights);
    } else if (S_ISREG(st.st_mode)) {
      (void)allow(ruleset, fd, file_rights);
    }
  }
  ::close(fd);
}

}  // namespace

ChildSandbox ChildSandbox::prepare() {
  ChildSandbox sandbox;
  sandbox.program_ = compile_filter();
  sandbox.landlock_abi_ = landlock_version();
  if (sandbox.landlock_abi_ > 0) sandbox.library_dirs_ = library_data_dirs();
  return sandbox;
}

SandboxState ChildSandbox::offered() const {
  return SandboxState{!program_.empty(), landlock_abi_};
}

bool ChildSandbox::load_filter() {
  if (filter_loaded_ || program_.empty()) return filter_loaded_;
  // Without it a process without privileges may take on neither a filter nor a ruleset; it
  // also keeps any program it could run from gaining any.
  if (!no_new_privileges_) no_new_privileges_ = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!no_new_privileges_) return false;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(program_.size());
  program.filter = reinterpret_cast<sock_filter*>(const_cast<std::uint64_t*>(program_.data()));
  filter_loaded_ =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
  return filter_loaded_;
}

SandboxState ChildSandbox::enter(const std::vector<std::string>& read_files, int write_below) {
  SandboxState state;
  state.filter = load_filter();
  if (landlock_abi_ == 0) return state;
  if (!no_new_privileges_) no_new_privileges_ = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!no_new_privileges_) return state;
  RulesetAttr attr;
  attr.handled_access_fs = handled_rights(landlock_abi_);
  // A child can signal no process outside its own domain: not the service, not the user's
  // others.
  if (landlock_abi_ >= 6) attr.scoped = LANDLOCK_SCOPE_SIGNALS;
  const std::size_t size = landlock_abi_ >= 6   ? sizeof attr
                           : landlock_abi_ >= 4 ? 2 * sizeof(std::uint64_t)
                                                : sizeof(std::uint64_t);
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return state;
  for (const std::string& file : read_files) {
    allow_path(ruleset, file, LANDLOCK_ACCESS_FS_READ_FILE, LANDLOCK_ACCESS_FS_READ_DIR);
  }
  for (const std::string& dir : library_dirs_) {
    allow_path(ruleset, dir, LANDLOCK_ACCESS_FS_READ_FILE,
               LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
  }
  // A target the kernel would not take would leave the extraction nowhere to write.
  const bool ruled = write_below < 0 || allow(ruleset, write_below, target_rights(landlock_abi_));
  if (ruled && ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0) {
    state.landlock_abi = landlock_abi_;
  }
  ::close(ruleset);
  return state;
}

}  // namespace tandrel
