/*
 * Checks how find_program_in_path walks PATH: the first entry holding an executable regular file
 * wins, a name holding a separator or an empty name is never searched, and an empty entry stands
 * for the working directory. PathOverride sets PATH for one case and on destruction puts the old
 * value back, or unsets PATH when there was none, so each case sees only its own PATH.
 */
#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Sets PATH for one test and puts the old value back.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    // With PATH unset, old_ stays empty, so the destructor unsets PATH instead of setting it to an
    // empty string.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Not copyable: two copies would each restore PATH when destroyed.
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

void make_file(const fs::path& path, fs::perms perms) {
  // The stream is a temporary, so the file is written and closed before its permissions change.
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(FindProgramInPath, TakesTheFirstEntryHoldingAnExecutableFile) {
  testing::TempDir dir{"tandrel-search"};
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directory(dir / sub);
  make_file(dir / "a" / "tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  fs::create_directory(dir / "b" / "tool");                                       // a directory
  make_file(dir / "c" / "tool", fs::perms::owner_all);
  make_file(dir / "d" / "tool", fs::perms::owner_all);
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  const std::string c = (dir / "c").string(), d = (dir / "d").string();

  struct Case {
    std::string path;
    std::string name;
    std::optional<fs::path> expected;
  };
  // The cases pass over a file without execute permission in a and a directory in b; the second
  // case lists d first, so the order of PATH decides which of two executables wins.
  const Case cases[] = {
      {a + ":" + b + ":" + c + ":" + d, "tool", fs::path(c) / "tool"},
      {d + "/:" + c, "tool", fs::path(d) / "tool"},
      {a + ":" + b, "tool", std::nullopt},
      {a + ":" + c, "missing", std::nullopt},
      {c, "c/tool", std::nullopt},  // a name with a separator is never searched
      {c, "", std::nullopt},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.path + " " + t.name);
    PathOverride path(t.path);
    EXPECT_EQ(find_program_in_path(t.name), t.expected);
  }
}

TEST(FindProgramInPath, AnEmptyEntryIsTheWorkingDirectory) {
  testing::TempDir dir{"tandrel-search"};
  make_file(dir / "tool", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    PathOverride path("/nonexistent-dir::/also-missing");
    // The empty entry between the two missing directories yields a path relative to the working
    // directory, written as ./tool.
    EXPECT_EQ(find_program_in_path("tool"), fs::path("./tool"));
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace tandrel
