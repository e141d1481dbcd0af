#include "platform/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace tandrel {
namespace {

bool names_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates path, creating missing parents first when the system says one is missing.
int make_directory(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int error = errno;
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    const int parent_error = make_directory(path.parent_path(), 0777);
    if (parent_error != 0) return parent_error;
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    error = errno;
  }
  // Another creator, or an existing directory: both are fine.
  if (names_directory(path)) return 0;
  return error;
}

}  // namespace

Status create_private_directories(const std::filesystem::path& path) {
  // "data/" names the directory "data": the mode must land on it, not on a parent.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return {};
  const int error = make_directory(text, 0700);
  if (error != 0) return CoreError::io(os_error_text(error));
  return {};
}

}  // namespace tandrel
