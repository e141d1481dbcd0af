// platform/file.h: the few file operations whose exact open flags matter (a part file that
// must exist and must not be truncated, positional writes shared between workers) and
// removals that only ever unlink files, never directories. Errors are CoreError::io with
// the os error text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "base/result.h"

namespace tandrel {

// The failure of open_for_read_no_wait on a file that is no regular file or directory.
inline constexpr std::string_view NOT_A_REGULAR_FILE_TEXT = "not a regular file";

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The two opens for writing never follow a symbolic link in the last component: a link
  // there fails with the os error text ("Too many levels of symbolic links (os error 40)").
  // Opens an existing file for writing: never creates, truncates or appends.
  static Result<File> open_existing_for_write(const std::filesystem::path& path);
  // Opens for writing, creating the file when missing and truncating it when asked.
  static Result<File> open_for_write(const std::filesystem::path& path, bool truncate);
  static Result<File> open_for_read(const std::filesystem::path& path);
  // Opens for reading without ever waiting in the open: a FIFO, device or socket at path
  // fails with NOT_A_REGULAR_FILE_TEXT (a directory opens, as with open_for_read).
  static Result<File> open_for_read_no_wait(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // A second descriptor of the same open file (close-on-exec); an empty File when none can
  // be made.
  File duplicate() const;
  // Hands the descriptor over to a new owner (a library that closes it itself) and leaves
  // this File empty; -1 when it held none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Writes every byte at offset; a write that accepts nothing fails with "failed to write
  // whole buffer".
  Status pwrite_all(std::string_view data, std::uint64_t offset) const;
  // Reads up to n bytes at offset; returns the count (0 at end of file).
  Result<std::size_t> pread_some(char* buf, std::size_t n, std::uint64_t offset);
  // Up to n bytes at offset: fewer at the end of the file or where a read fails.
  std::string pread_up_to(std::uint64_t offset, std::size_t n);
  Status set_length(std::uint64_t length);
  void close();

 private:
  int fd_ = -1;
};

// Length of a file (any kind of entry that stat can read), or an error.
Result<std::uint64_t> file_length(const std::filesystem::path& path);
bool path_exists(const std::filesystem::path& path);
// Removes a non-directory entry; a directory is refused, never removed.
Status unlink_file(const std::filesystem::path& path);
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// The whole content of a file; a symbolic link in the last component fails (side files are
// never read through one).
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Creates or truncates the file (never through a symbolic link) and writes data into it.
Status write_file_bytes(const std::filesystem::path& path, std::string_view data);
// Copies from over to, replacing to's content.
Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The path of the running executable, when it can be found.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tandrel
