#include "platform/extraction_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/os_error.h"

namespace tandrel {

namespace {

// Opens one directory below parent without following a link, creating it when missing.
int open_child_directory(int parent, const std::string& name, bool create) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// The directory holding the last component, made on the way when create is set; -1 with
// errno on failure.
int open_parent(int root, const std::vector<std::string>& components, bool create) {
  int current = ::dup(root);
  for (std::size_t i = 0; current >= 0 && i + 1 < components.size(); ++i) {
    const int next = open_child_directory(current, components[i], create);
    const int saved = errno;
    ::close(current);
    errno = saved;
    current = next;
  }
  return current;
}

ExtractionWatch* extraction_watch = nullptr;
std::function<int()> link_seam;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// linkat of one name below from to one below to, never following a link; the seam stands in
// for the call when set.
int link_at(int from, const char* from_name, int to, const char* to_name) {
  if (link_seam) {
    if (const int refusal = link_seam(); refusal != 0) {
      errno = refusal;
      return -1;
    }
  }
  return ::linkat(from, from_name, to, to_name, 0);
}

// Whether the file system makes no hard link here, so the caller copies instead.
bool link_refused(int error) {
  return error == EPERM || error == EMLINK || error == EXDEV || error == EOPNOTSUPP;
}

}  // namespace

void set_extraction_watch(ExtractionWatch* watch) { extraction_watch = watch; }

void set_link_seam(std::function<int()> seam) { link_seam = std::move(seam); }

void extraction_file_finished() {
  if (extraction_watch) extraction_watch->file_finished();
}

Status create_directory_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return CoreError::io(os_error_text(ec.value()));
  return {};
}

Status check_own_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return CoreError::io(last_os_error_text());
  if (S_ISLNK(st.st_mode)) return CoreError::io(path.string() + " is a symbolic link");
  if (st.st_uid != ::geteuid()) return CoreError::io(path.string() + " belongs to another user");
  if (!S_ISDIR(st.st_mode)) return CoreError::io(os_error_text(ENOTDIR));
  return {};
}

ExtractionTarget::~ExtractionTarget() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

int ExtractionTarget::open_parent_of(const std::vector<std::string>& components) const {
  const bool same = parent_fd_ >= 0 && parent_.size() + 1 == components.size() &&
                    std::equal(parent_.begin(), parent_.end(), components.begin());
  if (!same) {
    if (parent_fd_ >= 0) ::close(parent_fd_);
    parent_fd_ = open_parent(fd_, components, true);
    parent_.assign(components.begin(), components.end() - 1);
    if (parent_fd_ < 0) return -1;
  }
  return ::dup(parent_fd_);
}

Result<ExtractionTarget> ExtractionTarget::open(const std::filesystem::path& path, bool no_follow) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return CoreError::io(last_os_error_text());
  return ExtractionTarget(fd);
}

void ExtractionTarget::make_directories(const std::vector<std::string>& components) const {
  int current = ::dup(fd_);
  for (std::size_t i = 0; current >= 0 && i < components.size(); ++i) {
    const int next = open_child_directory(current, components[i], true);
    ::close(current);
    current = next;
  }
  if (current >= 0) ::close(current);
  if (extraction_watch) extraction_watch->directory_made();
}

Result<File> ExtractionTarget::create_file(const std::vector<std::string>& components) const {
  if (components.empty()) return CoreError::io(os_error_text(EISDIR));
  const int parent = open_parent_of(components);
  if (parent < 0) return CoreError::io(last_os_error_text());
  if (extraction_watch) extraction_watch->file_started(components);
  // A new file every time, never one the target already holds: a hard link there may share
  // its data with a file outside, and a link or FIFO must not be opened at all. A new name
  // costs the one open; a name in the way is removed (a directory stays and fails) and
  // made afresh.
  const char* name = components.back().c_str();
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, FLAGS, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
      fd = ::openat(parent, name, FLAGS, 0666);
  }
  const int saved = errno;
  ::close(parent);
  if (fd < 0) return CoreError::io(os_error_text(saved));
  return File(fd);
}

Result<File> ExtractionTarget::open_file(const std::vector<std::string>& components) const {
  if (components.empty()) return CoreError::io(os_error_text(EISDIR));
  const int parent = open_parent(fd_, components, false);
  if (parent < 0) return CoreError::io(last_os_error_text());
  // O_NONBLOCK: nothing this extraction wrote is a FIFO, but a name may have been replaced.
  const int fd =
      ::openat(parent, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int saved = errno;
  ::close(parent);
  if (fd < 0) return CoreError::io(os_error_text(saved));
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CoreError::io(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return CoreError::io(os_error_text(EINVAL));
  return file;
}

Result<ExtractionTarget::Link> ExtractionTarget::link_file(
    const std::vector<std::string>& components, const std::vector<std::string>& linked,
    const File& source) const {
  if (components.empty() || linked.empty()) return CoreError::io(os_error_text(EISDIR));
  struct stat held {};
  if (::fstat(source.fd(), &held) != 0) return CoreError::io(last_os_error_text());
  if (components == linked) return Link::Made;  // a name linked to itself is the file already
  const int from = open_parent(fd_, linked, false);
  if (from < 0) return Link::Refused;
  const int to = open_parent_of(components);
  if (to < 0) {
    const int saved = errno;
    ::close(from);
    return CoreError::io(os_error_text(saved));
  }
  if (extraction_watch) extraction_watch->file_started(components);
  const char* from_name = linked.back().c_str();
  const char* name = components.back().c_str();
  int made = link_at(from, from_name, to, name);
  if (made != 0 && errno == EEXIST) {
    // A name in the way is replaced, unless it is this very file (a case-folding directory).
    struct stat there {};
    if (::fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, held)) {
      made = 0;
    } else if (::unlinkat(to, name, 0) == 0 || errno == ENOENT) {
      made = link_at(from, from_name, to, name);
    }
  }
  const int saved = errno;
  ::close(from);
  if (made != 0) {
    ::close(to);
    // A name linked that has gone since it was opened is copied from what was opened.
    if (link_refused(saved) || saved == ENOENT) return Link::Refused;
    return CoreError::io(os_error_text(saved));
  }
  // The name made must be the file held: one put in place of linked between the open and the
  // link (a symbolic link) is taken back and the file copied.
  struct stat made_file {};
  const bool held_file = ::fstatat(to, name, &made_file, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(made_file.st_mode) && same_file(made_file, held);
  if (!held_file) (void)::unlinkat(to, name, 0);
  ::close(to);
  return held_file ? Link::Made : Link::Refused;
}

std::uint64_t ExtractionTarget::count_items() const {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::uint64_t count = 0;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

void ExtractionTarget::remove_file(const std::vector<std::string>& components) const {
  if (components.empty()) return;
  const int parent = open_parent(fd_, components, false);
  if (parent < 0) return;
  (void)::unlinkat(parent, components.back().c_str(), 0);
  ::close(parent);
}

Status write_all(const File& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(last_os_error_text());
    }
    if (n == 0) return CoreError::io("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
    if (extraction_watch) extraction_watch->file_written(static_cast<std::size_t>(n));
  }
  return {};
}

Status copy_file_keeping_holes(File& from, File& to) {
  constexpr std::size_t COPY_BLOCK_BYTES = 128 * 1024;
  struct stat st {};
  if (::fstat(from.fd(), &st) != 0) return CoreError::io(last_os_error_text());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::string block(COPY_BLOCK_BYTES, '\0');
  std::uint64_t offset = 0;
  while (offset < length) {
    off_t data = ::lseek(from.fd(), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;            // only a hole is left
    if (data < 0) data = static_cast<off_t>(offset);  // no holes known here: all data
    off_t hole = ::lseek(from.fd(), data, SEEK_HOLE);
    if (hole < 0 || static_cast<std::uint64_t>(hole) > length) hole = static_cast<off_t>(length);
    for (auto at = static_cast<std::uint64_t>(data); at < static_cast<std::uint64_t>(hole);) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(block.size(), static_cast<std::uint64_t>(hole) - at));
      auto n = from.pread_some(block.data(), want, at);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      Status written = write_all_at(to, at, std::string_view(block.data(), *n));
      if (!written.ok()) return written;
      at += *n;
    }
    offset = static_cast<std::uint64_t>(hole);
  }
  return to.set_length(length);
}

Status write_all_at(const File& file, std::uint64_t offset, std::string_view data) {
  Status written = file.pwrite_all(data, offset);
  if (written.ok() && extraction_watch) extraction_watch->file_written(data.size());
  return written;
}

void set_file_time(const File& file, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  (void)::futimens(file.fd(), times);
}

}  // namespace tandrel
