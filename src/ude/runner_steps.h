// ude/runner_steps.h: the start and the ends every task runner shares, whatever it
// downloads. A runner brings its own download and its own finish of a success; the slot
// wait, the running mark, the row writer, the stop and failure endings and the silent end
// of a superseded runner are here.
//
// Every row write of a runner (its running mark, its progress, its outcome) is made under the
// registry lock after the runner has checked that it is still the registered one, and
// resume and retry hold that lock across their UPDATE and the new registration: a runner's
// write can therefore never land on a row that a newer runner owns. A failed outcome write
// is tried again OUTCOME_WRITE_RETRY_DELAYS later (the shell may fail for a moment, or the
// database be read-only), then given up; the final event goes out either way.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ude/engine.h"
#include "ude/runner_guards.h"
#include "ude/task_description.h"
#include "ude/task_events.h"
#include "ude/task_file_guard.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"
#include "ude/task_row_writer.h"
#include "ude/task_slots.h"
#include "ude/ude_clock.h"

namespace tandrel {

// Appended to the save path of a finished archive for its preview file.
inline constexpr std::string_view ARCHIVE_PREVIEW_SUFFIX = ".ude-preview.json";

// The waits before the second, third, ... try of a failed outcome write: about 30 s.
inline constexpr std::chrono::milliseconds OUTCOME_WRITE_RETRY_DELAYS[] = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000),
    std::chrono::milliseconds(15000)};

// How an outcome write ended.
enum class OutcomeWrite { Written, Superseded, GaveUp };

// Runs the outcome statement under the registry lock unless a newer runner holds the task
// (Superseded: nothing written). statement is called under the lock, after that check, on
// every try, so what it decides (taking a pause request) is never taken from a newer
// runner. A failed statement is tried again after each of delays, with the lock let go
// while waiting (GaveUp when the last try fails too).
OutcomeWrite write_task_outcome(DownloadEngine& engine, const std::filesystem::path& db,
                                const std::string& id, const TaskStopFlag& own,
                                const std::function<std::string()>& statement,
                                std::span<const std::chrono::milliseconds> delays);

// Runs sql once under the registry lock unless a newer runner holds the task (false:
// nothing ran). A failed statement is dropped.
bool write_while_registered(const TaskDescription& task, const std::string& sql);

// Whether the runner was superseded while it downloads. Only a runner whose flag was set
// can have been (resume and retry follow the pause or cancel that set it, and two
// creations, which run under the request lock, never form the same id), so an unset flag
// answers without the registry lock, which a pause or cancel route may hold across its SQL:
// a transfer never waits for that.
bool superseded_during_download(const TaskDescription& task);

// The event of a running task's progress: no share counters.
UdeTaskEvent running_event(const std::string& id, std::uint64_t received,
                           std::optional<std::uint64_t> total, std::uint64_t time);

// Whether a finished download of this name gets a preview: is_previewed_download_name,
// the archive code's one rule for names.
bool archive_preview_wanted(std::string_view name);

// Lists the archive at save_path and writes the listing to save_path followed by
// ARCHIVE_PREVIEW_SUFFIX, replacing it. A listing or write failure writes nothing more and
// is dropped.
void write_archive_preview(DownloadEngine& engine, const std::string& save_path);

// Where runner kinds differ at a stop or a failure.
struct RunnerEndRules {
  // The error_message of a failure, from the download's error text; none: the text itself.
  std::string (*failure_message)(const std::string& text) = nullptr;
  // Whether a stop stores error_message ("cancelled", NULL for a pause) or keeps the
  // stored one.
  bool stop_stores_error_message = true;
  // Whether a failure's event carries the stored counters, or none.
  bool failure_event_reads_counters = true;
};

// The end of a download that failed or stopped: a failure stores "failed"; a stop stores
// "paused" when a pause request is pending (taken under the registry lock, so it can only
// be this runner's) and "cancelled" otherwise. Then the final event, unless the runner was
// superseded.
void finish_stopped_or_failed(const TaskDescription& task, const RunnerEndRules& rules,
                              const CoreError& error, std::uint64_t time);

// Takes the task's file guard and its slot (unless the worker start took it: slot_held),
// marks it running and calls download(writer) with a row writer that writes only while the
// runner is the registered one; then drains the writer and, while everything is still held,
// ends: completed(value, end time) on success, else finish_stopped_or_failed. A runner
// superseded before or after its slot wait returns without downloading; one whose stop flag
// is set before it has its slot, or when it has it, ends as that stop at once (giving a slot
// it has back first), without its files, the running mark or a download. Its own registry
// entry goes however it ends.
template <typename Download, typename Completed>
void run_task_steps(const TaskDescription& task, const RunnerEndRules& rules, Download&& download,
                    Completed&& completed) {
  DownloadEngine& engine = *task.engine;
  // First, so that every way out releases it: a flag left behind would stay in the registry
  // for good. It goes last, after the slot and the files.
  RegistryRelease registered(engine.running_tasks, task.id, task.stop);
  // A slot the worker start took goes back however the runner ends.
  std::optional<SlotRelease> held;
  if (task.slot_held) held.emplace(engine.task_slots);
  // Superseded while it waited for its slot: it ends before it could wait, slot in hand, for
  // the newer runner's files.
  if (runner_superseded(engine.running_tasks, task.id, task.stop)) return;
  const auto stopped = [&task] { return task.stop && task.stop->load(); };
  // Paused or cancelled while it waited: it ends as that stop now, before the running mark,
  // and never reaches the server or the task's files (a cancelled task may be deleted by
  // now), nor waits for an older runner to let go of them. The slot goes to the next waiter
  // first.
  const auto end_as_stop = [&] {
    if (held) held->release();
    finish_stopped_or_failed(task, rules, CoreError::stopped(), task_now_ms());
  };
  if (stopped()) return end_as_stop();
  // Held until the runner returns, so that the next runner of the task waits for this one.
  TaskFileGuard files(engine.file_guards, task.id);
  if (runner_superseded(engine.running_tasks, task.id, task.stop)) return;
  if (!held) {
    if (!task.stop) {
      wait_for_task_slot(engine.task_slots);
    } else if (!wait_for_task_slot_unless_stopped(engine.task_slots, *task.stop)) {
      return end_as_stop();
    }
  }
  SlotRelease slot = held ? std::move(*held) : SlotRelease(engine.task_slots);
  if (stopped()) {
    slot.release();
    return end_as_stop();
  }
  engine.at_seam(EngineSeam::RunnerBeforeRunningMark, task.id);
  // The check and the mark in one step, or a resume between them would find its "queued"
  // overwritten by a runner that then stops without a word.
  if (!write_while_registered(task, task_state_sql(task.id, TaskState::Running, task_now_ms()))) {
    return;
  }

  // By value: callbacks holding the writer may outlive this call.
  auto writer = std::make_shared<TaskRowWriter>(
      task.db, [&engine, id = task.id, stop = task.stop](const std::function<void()>& write) {
        (void)run_while_registered(engine.running_tasks, id, stop, write);
      });
  const TaskRowWriters::Listing listed(engine.row_writers, task.stop, writer);  // for pause, cancel
  auto outcome = download(writer);
  const std::uint64_t time = task_now_ms();
  writer->drain();
  engine.at_seam(EngineSeam::RunnerBeforeOutcome, task.id);
  if (outcome.ok()) {
    completed(outcome.value(), time);
  } else {
    finish_stopped_or_failed(task, rules, outcome.error(), time);
  }
}

}  // namespace tandrel
