/*
 * Acquires a non-blocking exclusive flock on an opened lock file and owns its descriptor, closing
 * it, and so releasing the lock, on destruction or move-assignment.
 */
#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tandrel {

Result<std::optional<DirectoryLock>> DirectoryLock::try_acquire(
    const std::filesystem::path& lock_file) {
  int fd = -1;
  // Retries the open when a signal interrupts it.
  do {
    fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return CoreError::io(last_os_error_text());
  DirectoryLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<DirectoryLock>(std::move(lock));
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another open of the file holds the lock, which is not an error, so the
    // result is an empty optional.
    if (errno == EWOULDBLOCK) return std::optional<DirectoryLock>();
    return CoreError::io(last_os_error_text());
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace tandrel
