// platform/dir_lock.h: one process per directory. A DirectoryLock holds an exclusive
// advisory lock (flock) on a file for as long as it lives. The kernel drops the lock when the
// process ends, however it ends, so a lock is never stale and the file is never removed.
// The descriptor is close-on-exec: a child process must not keep the lock of a process that
// has ended.
#pragma once
#include <filesystem>
#include <optional>
#include "base/result.h"

namespace tandrel {

class DirectoryLock {
 public:
  // Opens the lock file (creating it, owner only, when missing; never through a symbolic
  // link) and takes the lock without waiting. Returns the held lock, nullopt when another
  // open of the file holds it (another process, or another lock in this one), or
  // CoreError::io with the os error text when the file cannot be opened or locked.
  static Result<std::optional<DirectoryLock>> try_acquire(const std::filesystem::path& lock_file);

  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tandrel
