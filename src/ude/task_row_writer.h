// ude/task_row_writer.h: the progress writes of one task runner, taken off the download's
// path. A sqlite3 child costs several milliseconds and progress comes every 256 KiB, so a
// download that waited for each UPDATE would be capped far below the network's speed.
// The writer runs one statement at a time on a task of its own, pausing ROW_WRITE_PAUSE
// after each, and keeps only the newest pending one: each progress UPDATE sets the whole
// row state it reports, so a skipped one loses nothing that the next does not write.
//
// The runner drains the writer before it writes the task's outcome, so that no progress
// write ever lands after it; a drain ends the pause, so the last values land at once.
// Pause and cancel write the newest statement themselves before they read the row, so
// their event never carries less than a progress event already sent. Statements are
// fire-and-forget: a failure is dropped.
//
// The writer's state, all under one mutex, keeps one invariant: statements are numbered as
// they are submitted, `newest` is number `submitted`, written <= taken <= submitted, and a
// statement nobody has taken yet (taken < submitted) always has a loop that will take it
// (`busy`). So a loop clears busy only in the critical section that finds nothing left to
// take, and a drain, which waits for !busy and taken == submitted, returns once no loop has
// anything left to write: the newest statement is written, dropped by the gate, or taken by
// a write_newest_and_hold that may still be writing it. That caller holds the registry lock
// while it writes, so the runner's outcome, which the runner writes under that lock after
// its drain, still lands after it. `draining` only cuts the loop's pause short; while
// `held`, no submit changes newest or submitted.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ude/task_registry.h"

namespace tandrel {

// The pause after each statement: at most about four progress children a second per task.
inline constexpr std::chrono::milliseconds ROW_WRITE_PAUSE{250};

class TaskRowWriter {
 public:
  struct Shared;

  // How a statement of the writer's own task is written: the gate is handed the write and
  // runs it, or leaves it out to drop the statement. A runner's gate runs it under the
  // registry lock while the registry still names the runner, so that a superseded runner's
  // statement never lands; a null gate runs every write. The gate's lock comes before the
  // writer's own locks.
  using WriteGate = std::function<void(const std::function<void()>& write)>;
  TaskRowWriter(std::filesystem::path db, WriteGate gate);
  // Drains.
  ~TaskRowWriter();
  TaskRowWriter(const TaskRowWriter&) = delete;
  TaskRowWriter& operator=(const TaskRowWriter&) = delete;

  // Replaces the pending statement with sql and makes sure a task is writing. Never blocks
  // on a statement, except when no runtime task can be started: it then runs sql itself.
  // Waits while a Hold is held.
  void submit(std::string sql);
  // Blocks until no writing loop runs and nothing is pending; a statement that
  // write_newest_and_hold took may still be being written when it returns.
  void drain();

  // Holds back every submit for its life, so that no progress event sent after the holder's
  // read can carry more than it read.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold(Hold&&) = delete;
    Hold& operator=(Hold&&) = delete;

   private:
    friend class TaskRowWriter;
    explicit Hold(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
  };
  // Writes the newest submitted statement on the caller's thread, unless it was written
  // already, and holds back later submits until the Hold ends. It does not pass the gate:
  // the caller knows the runner is the registered one, and may hold the registry lock.
  [[nodiscard]] std::unique_ptr<Hold> write_newest_and_hold();

  // Test seam, never set in the service: called by a writing loop that found nothing
  // pending and has let go of the writer's lock, right before the loop ends.
  void set_loop_exit_seam(std::function<void()> seam);

 private:
  std::shared_ptr<Shared> shared_;
};

// The row writers of the runners now downloading, found by their runner's stop flag, so
// that pause and cancel reach the writer of the registered runner and no other. The lock is
// a leaf: nothing is taken while it is held.
class TaskRowWriters {
 public:
  // Lists writer under flag until the listing ends.
  class Listing {
   public:
    Listing(TaskRowWriters& writers, const TaskStopFlag& flag,
            const std::shared_ptr<TaskRowWriter>& writer);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

   private:
    TaskRowWriters& writers_;
    const std::atomic<bool>* key_;
  };
  // The writer listed under flag; null when none is.
  std::shared_ptr<TaskRowWriter> find(const TaskStopFlag& flag);

 private:
  std::mutex mutex_;
  std::unordered_map<const std::atomic<bool>*, std::weak_ptr<TaskRowWriter>> writers_;
};

}  // namespace tandrel
