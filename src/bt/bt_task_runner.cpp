#include "bt/bt_task_runner.h"

#include <memory>
#include <optional>
#include <utility>

#include "bt/bt_download.h"
#include "bt/magnet.h"
#include "ude/bandwidth_limiter.h"
#include "ude/engine.h"
#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/runner_steps.h"
#include "ude/task_row_writer.h"
#include "ude/task_runner.h"
#include "ude/task_state.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

// Only a runner whose flag was set can have been superseded (resume and retry follow a
// pause or cancel), so an unset flag answers without the registry lock.
bool superseded_now(const BtTaskInputs& task) {
  return task.stop && task.stop->load() &&
         runner_superseded(task.engine->running_tasks, task.id, task.stop);
}

ProgressCallback on_bt_received_bytes(const BtTaskInputs& task,
                                      std::shared_ptr<TaskRowWriter> writer) {
  return [task, writer](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    if (superseded_now(task)) return;
    writer->submit(task_received_sql(task.id, received, std::nullopt, time));
    UdeTaskEvent event;
    event.id = task.id;
    event.state = task_state_name(TaskState::Running);
    event.received_bytes = received;
    event.updated_at = time;
    send_task_event(task.engine->task_events, std::move(event));
  };
}

// Once per run, before the peer phase: written at once, outside the transfer's path.
PeerCountCallback on_bt_peer_count(const BtTaskInputs& task) {
  return [task](std::uint32_t count) {
    const std::uint64_t time = task_now_ms();
    if (superseded_now(task)) return;
    (void)write_task_peer_count(task.db, task.id, count, time);
  };
}

OutcomeWrite write_outcome(const BtTaskInputs& task,
                           const std::function<std::string()>& statement) {
  return write_task_outcome(*task.engine, task.db, task.id, task.stop, statement,
                            OUTCOME_WRITE_RETRY_DELAYS);
}

void finish_completed(const BtTaskInputs& task, const BtDownloadResult& result,
                      std::uint64_t time) {
  const std::string completed =
      task_completed_sql(task.id, result.total_bytes, result.total_bytes, time);
  if (write_outcome(task, [&] { return completed; }) == OutcomeWrite::Superseded) return;
  const std::string peers = task_peer_count_sql(task.id, result.peer_count, time);
  if (write_task_outcome(*task.engine, task.db, task.id, task.stop, [&] { return peers; }, {}) ==
      OutcomeWrite::Superseded) {
    return;
  }
  // The client's byte and peer counts, the stored upload count.
  TaskProgress counters = load_task_progress(task.db, task.id);
  counters.received_bytes = result.total_bytes;
  counters.total_bytes = result.total_bytes;
  counters.peer_count = result.peer_count;
  send_task_event(task.engine->task_events,
                  task_event_with(task.id, TaskState::Completed, counters, time));
  if (archive_preview_wanted(task.save_path)) write_archive_preview(task.save_path);
}

void finish_failed(const BtTaskInputs& task, const std::string& text, std::uint64_t time) {
  const std::string failed =
      task_end_sql(task.id, TaskState::Failed, bt_failure_message(text), time);
  if (write_outcome(task, [&] { return failed; }) == OutcomeWrite::Superseded) return;
  UdeTaskEvent event;
  event.id = task.id;
  event.state = task_state_name(TaskState::Failed);
  event.updated_at = time;
  send_task_event(task.engine->task_events, std::move(event));
}

// A stop: paused when a pause request was pending, else cancelled; error_message stays.
void finish_stopped(const BtTaskInputs& task, std::uint64_t time) {
  // Decided on the first try, under the registry lock: a pending pause request taken there
  // can only be this runner's.
  std::optional<TaskState> state;
  const auto statement = [&] {
    if (!state) {
      state = take_pause_request(task.engine->pause_requests, task.id) ? TaskState::Paused
                                                                       : TaskState::Cancelled;
    }
    return task_state_sql(task.id, *state, time);
  };
  if (write_outcome(task, statement) == OutcomeWrite::Superseded) return;
  send_task_event(task.engine->task_events,
                  task_event_with(task.id, *state, load_task_progress(task.db, task.id), time));
}

Result<BtDownloadResult> download_task(const BtTaskInputs& task,
                                       const std::shared_ptr<TaskRowWriter>& writer) {
  // The worker start chose this runner because the link parses; a link that no longer does
  // has no hash, and fails by the hash rule like an empty one.
  const std::optional<MagnetLink> link = parse_magnet_link(task.url);
  BtDownloadArgs args;
  args.info_hash = link ? link->info_hash : std::string();
  args.output_path = task.save_path;
  if (link) args.trackers = link->trackers;
  args.limiter = &task.engine->bandwidth_limiter;
  args.stop = task.stop;
  args.on_progress = on_bt_received_bytes(task, writer);
  args.on_peers = on_bt_peer_count(task);
  return bt_download(args);
}

}  // namespace

std::string bt_failure_message(const std::string& text) { return "bt download failed: " + text; }

void run_bt_task(const BtTaskInputs& task) {
  run_task_steps(
      *task.engine, task.db, task.id, task.stop,
      [&task](const std::shared_ptr<TaskRowWriter>& writer) { return download_task(task, writer); },
      [&task](const Result<BtDownloadResult>& outcome, std::uint64_t time) {
        if (outcome.ok()) {
          finish_completed(task, outcome.value(), time);
        } else if (outcome.error().is_stopped()) {
          finish_stopped(task, time);
        } else {
          finish_failed(task, outcome.error().display(), time);
        }
      });
}

BtTaskHooks bt_client_task_hooks() {
  BtTaskHooks hooks;
  hooks.reads_magnet_link = [](std::string_view url) { return parse_magnet_link(url).has_value(); };
  hooks.run_task = run_bt_task;
  return hooks;
}

}  // namespace tandrel
