#include "platform/dir_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tandrel {
namespace {

namespace fs = std::filesystem;

std::optional<DirectoryLock> acquire(const fs::path& file) {
  Result<std::optional<DirectoryLock>> lock = DirectoryLock::try_acquire(file);
  EXPECT_TRUE(lock.ok()) << lock.error().display();
  return lock.ok() ? std::move(lock.value()) : std::nullopt;
}

// Whether another process (util-linux flock, asking without waiting) can take the lock.
bool another_process_can_lock(const fs::path& file) {
  ProcessSpec child;
  child.program = "flock";
  child.args = {"--nonblock", "--conflict-exit-code", "7", file.string(), "true"};
  const auto run = run_process(child);
  EXPECT_TRUE(run.ok()) << run.error().display();
  if (!run.ok()) return false;
  EXPECT_TRUE(run->exited && (run->exit_code == 0 || run->exit_code == 7))
      << run->status_text() << " " << run->err;
  return run->success();
}

TEST(DirectoryLock, HeldLockRefusesEveryOtherHolderUntilItIsReleased) {
  testing::TempDir dir("tandrel-dir-lock");
  const fs::path file = dir / "service.lock";
  std::optional<DirectoryLock> first = acquire(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::exists(file));
  // flock belongs to the open file, so a second open in this process conflicts too.
  EXPECT_FALSE(acquire(file).has_value());
  EXPECT_FALSE(another_process_can_lock(file));

  first.reset();
  EXPECT_TRUE(another_process_can_lock(file));
  // The file left behind by the first holder serves the next one.
  EXPECT_TRUE(acquire(file).has_value());
}

TEST(DirectoryLock, AChildProcessDoesNotKeepTheLockOfItsParent) {
  testing::TempDir dir("tandrel-dir-lock");
  const fs::path file = dir / "service.lock";
  std::optional<DirectoryLock> held = acquire(file);
  ASSERT_TRUE(held.has_value());
  // A plain spawn passes on every descriptor that is not close-on-exec; posix_spawn returns
  // once the child has run its exec.
  char program[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

  held.reset();
  EXPECT_TRUE(acquire(file).has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

TEST(DirectoryLock, AFileThatCannotBeOpenedFailsWithTheOsErrorText) {
  testing::TempDir dir("tandrel-dir-lock");
  fs::create_symlink(dir / "elsewhere", dir / "linked.lock");
  struct Case {
    fs::path file;
    std::string text;
  };
  const Case cases[] = {
      {dir / "missing" / "service.lock", "I/O error: No such file or directory (os error 2)"},
      {dir / "linked.lock", "I/O error: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<DirectoryLock>> lock = DirectoryLock::try_acquire(c.file);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().display(), c.text);
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tandrel
