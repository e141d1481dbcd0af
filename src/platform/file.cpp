/*
 * Wraps raw POSIX calls behind File and a few path helpers, each failure becoming CoreError::io
 * with the os error text. Every open goes through open_with, which adds O_CLOEXEC and retries when
 * interrupted. File owns one descriptor and closes it on destruction or move-assignment, while a
 * moved-from File holds -1. The opens for writing add O_NOFOLLOW, and the positional read and
 * write helpers loop until every byte is handled, end of file is reached or a call fails.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tandrel {

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  // Guards self-move: close() would otherwise drop the descriptor this File is meant to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {
// The mode only matters when flags include O_CREAT, and the process umask still narrows it.
Result<File> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0644) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno == EINTR) continue;
    return CoreError::io(last_os_error_text());
  }
}
}  // namespace

// Writes never go through a symbolic link: a link planted where a file is expected fails
// the open (ELOOP) instead of redirecting the bytes.
Result<File> File::open_existing_for_write(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_NOFOLLOW);
}

Result<File> File::open_for_write(const std::filesystem::path& path, bool truncate) {
  return open_with(path, O_WRONLY | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0));
}

Result<File> File::open_for_read(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

Result<File> File::open_for_read_no_wait(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  auto file = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return file;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return CoreError::io(last_os_error_text());
  // The entry is checked only after it opens, so a FIFO, device or socket is refused here and its
  // descriptor closed as file goes out of scope.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return CoreError::io(std::string(NOT_A_REGULAR_FILE_TEXT));
  }
  const int flags = ::fcntl(file->fd(), F_GETFL);
  // Clears O_NONBLOCK again so later reads wait as usual. If F_GETFL fails, the flag stays set.
  if (flags >= 0) (void)::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Status File::pwrite_all(std::string_view data, std::uint64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(last_os_error_text());
    }
    // A write that accepts zero bytes would otherwise repeat forever.
    if (n == 0) return CoreError::io("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::pread_some(char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return CoreError::io(last_os_error_text());
  }
}

std::string File::pread_up_to(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    auto got = pread_some(out.data() + have, n - have, offset + have);
    // Errors and end of file both just stop the loop. For a 10-byte file, offset 4 and n 100 give
    // 6 bytes.
    if (!got.ok() || *got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

Status File::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return CoreError::io(last_os_error_text());
  return {};
}

File File::duplicate() const {
  if (fd_ < 0) return File();
  // If fcntl fails it returns -1, which yields an empty File.
  return File(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows a symbolic link, so this is the length of the link's target.
  if (::stat(path.c_str(), &st) != 0) return CoreError::io(last_os_error_text());
  return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status unlink_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return CoreError::io(last_os_error_text());
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return CoreError::io(last_os_error_text());
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto file = open_with(path, O_RDONLY | O_NOFOLLOW);
  if (!file.ok()) return file.error();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(last_os_error_text());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status write_file_bytes(const std::filesystem::path& path, std::string_view data) {
  auto file = File::open_for_write(path, true);
  if (!file.ok()) return file.error();
  return file->pwrite_all(data, 0);
}

Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // overwrite_existing replaces to when it exists, instead of failing.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return CoreError::io(os_error_text(ec.value()));
  return {};
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  // Linux only: the proc entry is a link to the running binary.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace tandrel
