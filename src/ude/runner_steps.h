// ude/runner_steps.h: the start and end every task runner shares, whatever it downloads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db.h"
#include "ude/engine.h"
#include "ude/runner_guards.h"
#include "ude/task_file_guard.h"
#include "ude/task_registry.h"
#include "ude/task_row_writer.h"
#include "ude/task_slots.h"
#include "ude/ude_clock.h"

namespace tandrel {

// Takes the task's file guard and its slot, marks it running and calls
// download(writer) with a row writer that drops the progress of a superseded runner; then
// drains the writer and calls finish(outcome, end time) while everything is still held. A
// runner superseded before or after its slot wait returns without downloading.
template <typename Download, typename Finish>
void run_task_steps(DownloadEngine& engine, const std::filesystem::path& db, const std::string& id,
                    const TaskStopFlag& stop, Download&& download, Finish&& finish) {
  // In this order so that they end in reverse: the writer drains, the slot goes back, the
  // registry entry goes, and only then may the next runner of the task touch its files.
  TaskFileGuard files(engine.file_guards, id);
  RegistryRelease registered(engine.running_tasks, id, stop);
  if (runner_superseded(engine.running_tasks, id, stop)) return;
  wait_for_task_slot(engine.task_slots);
  SlotRelease slot(engine.task_slots);
  if (runner_superseded(engine.running_tasks, id, stop)) return;
  (void)sqlite_exec(db,
                    sql_statement("UPDATE ude_tasks SET state='running', updated_at=? WHERE id=?",
                                  {task_now_ms(), id}));

  // By value: callbacks holding the writer may outlive this call.
  auto writer = std::make_shared<TaskRowWriter>(
      db, [&engine, id, stop] { return !runner_superseded(engine.running_tasks, id, stop); });
  const TaskRowWriters::Listing listed(engine.row_writers, stop, writer);  // for pause, cancel
  auto outcome = download(writer);
  const std::uint64_t time = task_now_ms();
  writer->drain();
  finish(outcome, time);
}

}  // namespace tandrel
