/*
 * Carries out a runner's row writes and endings. Each outcome statement runs through
 * run_while_registered, so it lands only while this runner is the registered one, and a failed one
 * is tried again after each delay. finish_stopped_or_failed sends a stop to finish_stopped, which
 * picks paused or cancelled, and any other error to finish_failed. Each of the two sends its final
 * event unless the write was superseded.
 */
#include "ude/runner_steps.h"

#include <thread>

#include "archive/archive_entries.h"
#include "archive/archive_worker_client.h"
#include "core/db.h"
#include "platform/file.h"

namespace tandrel {
namespace {

OutcomeWrite write_outcome(const TaskDescription& task,
                           const std::function<std::string()>& statement) {
  // Every outcome write here uses the standard retry delays.
  return write_task_outcome(*task.engine, task.db, task.id, task.stop, statement,
                            OUTCOME_WRITE_RETRY_DELAYS);
}

void finish_failed(const TaskDescription& task, const RunnerEndRules& rules,
                   const std::string& text, std::uint64_t time) {
  const std::string message = rules.failure_message ? rules.failure_message(text) : text;
  const std::string failed = task_end_sql(task.id, TaskState::Failed, message, time);
  // A superseded runner sends no event and leaves the row to the newer runner.
  if (write_outcome(task, [&] { return failed; }) == OutcomeWrite::Superseded) return;
  // Counters come from the row only when the rules ask for them; otherwise the event carries
  // default-constructed counters.
  const TaskProgress counters =
      rules.failure_event_reads_counters ? load_task_progress(task.db, task.id) : TaskProgress{};
  send_task_event(task.engine->task_events,
                  task_event_with(task.id, TaskState::Failed, counters, time));
}

void finish_stopped(const TaskDescription& task, const RunnerEndRules& rules,
                    const std::string& text, std::uint64_t time) {
  // Decided on the first try, under the registry lock: a pending pause request taken there
  // can only be this runner's.
  std::optional<TaskState> state;
  const auto statement = [&] {
    // The state is decided once and reused on later tries, so a pause request taken on the first
    // try still counts when that write fails and is retried.
    if (!state) {
      state = take_pause_request(task.engine->pause_requests, task.id) ? TaskState::Paused
                                                                       : TaskState::Cancelled;
    }
    if (!rules.stop_stores_error_message) return task_state_sql(task.id, *state, time);
    const std::optional<std::string> message =
        state == TaskState::Paused ? std::nullopt : std::optional<std::string>(text);
    return task_end_sql(task.id, *state, message, time);
  };
  if (write_outcome(task, statement) == OutcomeWrite::Superseded) return;
  send_task_event(task.engine->task_events,
                  task_event_with(task.id, *state, load_task_progress(task.db, task.id), time));
}

}  // namespace

OutcomeWrite write_task_outcome(DownloadEngine& engine, const std::filesystem::path& db,
                                const std::string& id, const TaskStopFlag& own,
                                const std::function<std::string()>& statement,
                                std::span<const std::chrono::milliseconds> delays) {
  // With the five standard delays there are at most six tries, with waits of 1, 2, 4, 8 and 15 s
  // between them.
  for (std::size_t attempt = 0;; ++attempt) {
    bool written = false;
    if (!run_while_registered(engine.running_tasks, id, own,
                              [&] { written = sqlite_exec(db, statement()).ok(); })) {
      return OutcomeWrite::Superseded;
    }
    if (written) return OutcomeWrite::Written;
    // An empty delays span gives a single try.
    if (attempt == delays.size()) return OutcomeWrite::GaveUp;
    std::this_thread::sleep_for(delays[attempt]);
  }
}

bool write_while_registered(const TaskDescription& task, const std::string& sql) {
  return run_while_registered(task.engine->running_tasks, task.id, task.stop,
                              [&] { (void)sqlite_exec(task.db, sql); });
}

bool superseded_during_download(const TaskDescription& task) {
  // A null flag counts as unset.
  return task.stop && task.stop->load() &&
         runner_superseded(task.engine->running_tasks, task.id, task.stop);
}

UdeTaskEvent running_event(const std::string& id, std::uint64_t received,
                           std::optional<std::uint64_t> total, std::uint64_t time) {
  UdeTaskEvent event;
  event.id = id;
  event.state = task_state_name(TaskState::Running);
  event.received_bytes = received;
  event.total_bytes = total;
  event.updated_at = time;
  return event;
}

bool archive_preview_wanted(std::string_view name) { return is_previewed_download_name(name); }

void write_archive_preview(DownloadEngine& engine, const std::string& save_path) {
  // An engine built without a worker parent (a test's) writes no preview.
  if (engine.archive_workers == nullptr) return;
  Result<std::string> listing = engine.archive_workers->run({ArchiveWork::List, {save_path}});
  if (!listing.ok()) return;
  (void)write_file_bytes(save_path + std::string(ARCHIVE_PREVIEW_SUFFIX), listing.value());
}

void finish_stopped_or_failed(const TaskDescription& task, const RunnerEndRules& rules,
                              const CoreError& error, std::uint64_t time) {
  // Only an error marked as a stop ends as paused or cancelled; every other error is a failure.
  if (error.is_stopped()) {
    finish_stopped(task, rules, error.display(), time);
  } else {
    finish_failed(task, rules, error.display(), time);
  }
}

}  // namespace tandrel
