/*
 * Searches the PATH entries in order for the first regular file with the given name that this
 * process may execute, using the confstr default path when PATH is unset. Empty names and names
 * holding a slash are refused.
 */
#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tandrel {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  // confstr's count includes the terminating NUL: "/bin:/usr/bin" gives 14 and keeps 13
  // characters.
  path.resize(n - 1);
  return path;
}

}  // namespace

std::optional<std::filesystem::path> find_program_in_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  const std::string search = env ? std::string(env) : default_search_path();
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    std::string dir =
        search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty entry, as from a leading, trailing or doubled colon, stands for the working
    // directory.
    std::string candidate = dir.empty() ? "./" : dir + (dir.back() == '/' ? "" : "/");
    candidate.append(name);
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (end == std::string::npos) return std::nullopt;
    begin = end + 1;
  }
}

}  // namespace tandrel
