// support/temp_dir.h: a fresh directory under /tmp, removed with its content at the end.
#pragma once
#include <filesystem>
#include <string>

namespace tandrel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tandrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The whole file, read to its end; "" when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

}  // namespace tandrel::testing
