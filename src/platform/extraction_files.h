// platform/extraction_files.h: the file operations of archive extraction. Every file and
// directory is made below one opened target directory, component by component, and no
// symbolic link is ever followed below it, so nothing an archive names (or a link planted
// in the target earlier) can lead a write outside. Only directories, regular files and hard
// links between two regular files below the target are ever created: never symbolic links,
// devices or FIFOs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace tandrel {

// Creates path with every missing parent (default modes). Fails with the os error text.
Status create_directory_tree(const std::filesystem::path& path);

// Fails with "{path} is a symbolic link" or "{path} belongs to another user" when path is
// not a real directory of this process's user.
Status check_own_directory(const std::filesystem::path& path);

class ExtractionTarget {
 public:
  ExtractionTarget(const ExtractionTarget&) = delete;
  ExtractionTarget& operator=(const ExtractionTarget&) = delete;
  ExtractionTarget(ExtractionTarget&& other) noexcept
      : fd_(other.fd_), parent_(std::move(other.parent_)), parent_fd_(other.parent_fd_) {
    other.fd_ = -1;
    other.parent_fd_ = -1;
  }
  ExtractionTarget& operator=(ExtractionTarget&&) = delete;
  ~ExtractionTarget();

  // Opens the directory; with no_follow, a symbolic link at path itself is refused too.
  static Result<ExtractionTarget> open(const std::filesystem::path& path, bool no_follow);
  // Takes over an open directory descriptor (one handed in by the process that opened it).
  static ExtractionTarget adopt(int fd) { return ExtractionTarget(fd); }
  // The directory's descriptor, to hand to a process that extracts into it.
  int fd() const { return fd_; }
  // The number of items directly inside the directory; 0 when it cannot be listed.
  std::uint64_t count_items() const;

  // Creates the directories named by the components below the target; failures are
  // dropped (a file creation below then reports them).
  void make_directories(const std::vector<std::string>& components) const;
  // Creates the regular file the components name, parents made as by make_directories. A
  // name already there (a file, a hard link, a symbolic link, a FIFO) is removed first and
  // the file made afresh, so nothing the target held is written through. Fails with the os
  // error text: a directory in the way stays ("Is a directory (os error 21)"), a link on
  // the way to the parent is not followed.
  Result<File> create_file(const std::vector<std::string>& components) const;
  // Opens the regular file the components name for reading, never following a link.
  Result<File> open_file(const std::vector<std::string>& components) const;
  // Makes the name the components give a hard link to the regular file source was opened
  // from by open_file(linked): linkat relative to directories opened below the target, both
  // names below it, never following a link, a name in the way replaced as by create_file.
  // Refused where the file system makes no such link (EPERM, EMLINK, EXDEV, EOPNOTSUPP: FAT,
  // exFAT, some network shares), or linked no longer names the file source holds; the caller
  // then copies. Fails with the os error text (a directory in the way stays).
  enum class Link { Made, Refused };
  Result<Link> link_file(const std::vector<std::string>& components,
                         const std::vector<std::string>& linked, const File& source) const;
  // Removes the file the components name (a directory stays; no link is followed on the
  // way). Failures are dropped: the caller reports its own.
  void remove_file(const std::vector<std::string>& components) const;

 private:
  explicit ExtractionTarget(int fd) : fd_(fd) {}
  // The directory below the target that the last file was created in, kept open: an archive
  // writes file after file into one directory, and opening every component again for each
  // would cost more than the files.
  int open_parent_of(const std::vector<std::string>& components) const;
  int fd_ = -1;
  mutable std::vector<std::string> parent_;
  mutable int parent_fd_ = -1;
};

// Told of each file an extraction starts and finishes writing, and of each directory entry
// it makes. A process that extracts for another sets one, so that the other can remove the
// file of an entry left half-written when the extracting process is killed, and sees its
// progress.
class ExtractionWatch {
 public:
  virtual ~ExtractionWatch() = default;
  // Before the file the components name (below the target) is created or truncated.
  virtual void file_started(const std::vector<std::string>& components) = 0;
  // After bytes were written to it.
  virtual void file_written(std::size_t bytes) = 0;
  // After all of that file's data has been written.
  virtual void file_finished() = 0;
  // After the directories of a directory entry were made (make_directories).
  virtual void directory_made() {}
};
// The process's watch, or none (the default). Set before any extraction starts.
void set_extraction_watch(ExtractionWatch* watch);
// Tells the watch, if any, that the file last started is complete.
void extraction_file_finished();

// Test seam, never set in the service: while set, every link_file fails as linkat would
// with the errno it returns (0: linkat is called), as on a file system that refuses links.
void set_link_seam(std::function<int()> seam);

// Copies the whole content of from into to, which is empty, at the same offsets: the data
// regions only (found by SEEK_DATA and SEEK_HOLE), so a hole stays a hole, and to takes
// from's length.
Status copy_file_keeping_holes(File& from, File& to);
// Writes all of data at the file's current position.
Status write_all(const File& file, std::string_view data);
// Writes all of data at offset; the bytes before it that nothing wrote stay a hole.
Status write_all_at(const File& file, std::uint64_t offset, std::string_view data);
// Sets the file's access and modification times to seconds since 1970.
void set_file_time(const File& file, std::int64_t seconds);

}  // namespace tandrel
