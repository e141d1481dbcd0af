// ude/task_row_writer.h: the progress writes of one task runner, taken off the download's
// path. A sqlite3 child costs several milliseconds and progress comes every 256 KiB, so a
// download that waited for each UPDATE would be capped far below the network's speed.
// The writer runs one statement at a time on a task of its own, pausing ROW_WRITE_PAUSE
// after each, and keeps only the newest pending one: each progress UPDATE sets the whole
// row state it reports, so a skipped one loses nothing that the next does not write.
//
// The runner drains the writer before it writes the task's outcome, so that no progress
// write ever lands after it; a drain ends the pause, so the last values land at once. Statements are fire-and-forget: a failure is dropped.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tandrel {

// The pause after each statement: at most about four progress children a second per task.
inline constexpr std::chrono::milliseconds ROW_WRITE_PAUSE{250};

class TaskRowWriter {
 public:
  // may_write is asked right before each statement runs; false drops the statement (a
  // superseded runner writes nothing).
  TaskRowWriter(std::filesystem::path db, std::function<bool()> may_write);
  // Drains.
  ~TaskRowWriter();
  TaskRowWriter(const TaskRowWriter&) = delete;
  TaskRowWriter& operator=(const TaskRowWriter&) = delete;

  // Replaces the pending statement with sql and makes sure a task is writing. Never blocks
  // on a statement, except when no runtime task can be started: it then runs sql itself.
  void submit(std::string sql);
  // Blocks until the writer is idle with nothing pending.
  void drain();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel
