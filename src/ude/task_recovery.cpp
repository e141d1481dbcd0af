/*
 * Runs at start-up. It counts the rows still marked Running and, only when there are some, moves
 * all of them to Paused with TASK_RESTART_MESSAGE and one clock reading. It returns the count
 * taken before the move.
 */
#include "ude/task_recovery.h"

#include "ude/task_records.h"
#include "ude/ude_clock.h"

namespace tandrel {

Result<std::uint64_t> recover_interrupted_tasks(const std::filesystem::path& db) {
  Result<std::uint64_t> running = count_tasks_in_state(db, TaskState::Running);
  // If the count fails or finds no rows, it is returned at once: the clock is not read and nothing
  // is written.
  if (!running.ok() || *running == 0) return running;

  Result<std::uint64_t> now = ude_now_ms();
  if (!now.ok()) return CoreError::wrap(now.error());
  if (Status updated = move_tasks_between_states(db, TaskState::Running, TaskState::Paused,
                                                 TASK_RESTART_MESSAGE, now.value());
      !updated.ok()) {
    return updated.error();
  }
  return running;
}

}  // namespace tandrel
