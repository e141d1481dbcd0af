#include "bt/bt_task_runner.h"

#include <memory>
#include <optional>
#include <utility>

#include "bt/bt_download.h"
#include "bt/magnet.h"
#include "ude/bandwidth_limiter.h"
#include "ude/engine.h"
#include "ude/runner_steps.h"

namespace tandrel {
namespace {

// A failure stores its text after "bt download failed: " and tells no counters; a stop
// leaves error_message as it was.
constexpr RunnerEndRules BT_END_RULES{bt_failure_message, false, false};

ProgressCallback on_bt_received_bytes(const TaskDescription& task,
                                      std::shared_ptr<TaskRowWriter> writer) {
  return [task, writer](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    if (superseded_during_download(task)) return;
    writer->submit(task_received_sql(task.id, received, std::nullopt, time));
    send_task_event(task.engine->task_events, running_event(task.id, received, std::nullopt, time));
  };
}

// Once per run, before the peer phase: written at once, unless the runner is superseded.
PeerCountCallback on_bt_peer_count(const TaskDescription& task) {
  return [task](std::uint32_t count) {
    const std::uint64_t time = task_now_ms();
    (void)write_while_registered(task, task_peer_count_sql(task.id, count, time));
  };
}

void finish_completed(const TaskDescription& task, const BtDownloadResult& result,
                      std::uint64_t time) {
  const std::string completed =
      task_completed_sql(task.id, result.total_bytes, result.total_bytes, time);
  if (write_task_outcome(
          *task.engine, task.db, task.id, task.stop, [&] { return completed; },
          OUTCOME_WRITE_RETRY_DELAYS) == OutcomeWrite::Superseded) {
    return;
  }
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
  if (archive_preview_wanted(task.save_path)) write_archive_preview(*task.engine, task.save_path);
}

Result<BtDownloadResult> download_task(const TaskDescription& task,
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

void run_bt_task(const TaskDescription& task) {
  run_task_steps(
      task, BT_END_RULES,
      [&task](const std::shared_ptr<TaskRowWriter>& writer) { return download_task(task, writer); },
      [&task](const BtDownloadResult& result, std::uint64_t time) {
        finish_completed(task, result, time);
      });
}

BtTaskHooks bt_client_task_hooks() {
  BtTaskHooks hooks;
  hooks.reads_magnet_link = [](std::string_view url) { return parse_magnet_link(url).has_value(); };
  hooks.run_task = run_bt_task;
  return hooks;
}

}  // namespace tandrel
