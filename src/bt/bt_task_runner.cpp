#include "bt/bt_task_runner.h"

#include <memory>
#include <optional>
#include <utility>

#include "bt/bt_download.h"
#include "bt/magnet.h"
#include "core/db.h"
#include "ude/bandwidth_limiter.h"
#include "ude/task_events.h"
#include "ude/task_file_guard.h"
#include "ude/task_records.h"
#include "ude/task_row_writer.h"
#include "ude/task_runner.h"
#include "ude/task_slots.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

class SlotRelease {
 public:
  SlotRelease() = default;
  ~SlotRelease() { release_task_slot(task_slots()); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
};

class RegistryRelease {
 public:
  RegistryRelease(const std::string& id, const TaskStopFlag& stop) : id_(id), stop_(stop) {}
  ~RegistryRelease() { (void)release_running_task(id_, stop_); }
  RegistryRelease(const RegistryRelease&) = delete;
  RegistryRelease& operator=(const RegistryRelease&) = delete;

 private:
  const std::string& id_;
  const TaskStopFlag& stop_;
};

std::string where_id(const std::string& id) { return " WHERE id = '" + sql_escape(id) + "'"; }

// Only a runner whose flag was set can have been superseded (resume and retry follow a
// pause or cancel), so an unset flag answers without the registry lock.
bool superseded_now(const BtTaskInputs& task) {
  return task.stop && task.stop->load() && runner_superseded(task.id, task.stop);
}

ProgressCallback on_bt_received_bytes(const BtTaskInputs& task,
                                      std::shared_ptr<TaskRowWriter> writer) {
  return [task, writer](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    if (superseded_now(task)) return;
    writer->submit("UPDATE ude_tasks SET received_bytes = " + std::to_string(received) +
                   ", updated_at = " + std::to_string(time) + where_id(task.id));
    UdeTaskEvent event;
    event.id = task.id;
    event.state = "running";
    event.received_bytes = received;
    event.updated_at = time;
    send_task_event(std::move(event));
  };
}

// Once per run, before the peer phase: written at once, outside the transfer's path.
PeerCountCallback on_bt_peer_count(const BtTaskInputs& task) {
  return [task](std::uint32_t count) {
    const std::uint64_t time = task_now_ms();
    if (superseded_now(task)) return;
    (void)sqlite_exec(task.db, "UPDATE ude_tasks SET peer_count = " + std::to_string(count) +
                                   ", updated_at = " + std::to_string(time) + where_id(task.id));
  };
}

void finish_completed(const BtTaskInputs& task, const BtDownloadResult& result,
                      std::uint64_t time) {
  const CompletionCounters stored =
      mark_task_completed(task.db, task.id, result.total_bytes, result.total_bytes, time);
  (void)sqlite_exec(task.db, "UPDATE ude_tasks SET peer_count = " +
                                 std::to_string(result.peer_count) +
                                 ", updated_at = " + std::to_string(time) + where_id(task.id));
  UdeTaskEvent event;
  event.id = task.id;
  event.state = "completed";
  event.received_bytes = result.total_bytes;
  event.total_bytes = result.total_bytes;
  event.uploaded_bytes = stored.uploaded_bytes;
  event.peer_count = result.peer_count;
  event.updated_at = time;
  send_task_event(std::move(event));
  if (archive_preview_wanted(task.save_path)) write_archive_preview(task.save_path);
}

void finish_failed(const BtTaskInputs& task, const std::string& text, std::uint64_t time) {
  (void)sqlite_exec(task.db, "UPDATE ude_tasks SET state='failed', error_message='" +
                                 sql_escape(bt_failure_message(text)) +
                                 "', updated_at=" + std::to_string(time) + " WHERE id='" +
                                 sql_escape(task.id) + "'");
  UdeTaskEvent event;
  event.id = task.id;
  event.state = "failed";
  event.updated_at = time;
  send_task_event(std::move(event));
}

// A stop: paused when a pause request was pending, else cancelled; error_message stays.
void finish_stopped(const BtTaskInputs& task, std::uint64_t time) {
  const std::string state = take_pause_request(task.id) ? "paused" : "cancelled";
  (void)sqlite_exec(task.db, "UPDATE ude_tasks SET state='" + state + "', updated_at=" +
                                 std::to_string(time) + " WHERE id='" + sql_escape(task.id) +
                                 "'");
  send_task_event(task_event_with(task.id, state, load_task_progress(task.db, task.id), time));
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
  args.limiter = &bandwidth_limiter();
  args.stop = task.stop;
  args.on_progress = on_bt_received_bytes(task, writer);
  args.on_peers = on_bt_peer_count(task);
  return bt_download(args);
}

}  // namespace

std::string bt_failure_message(const std::string& text) { return "bt download failed: " + text; }

void run_bt_task(const BtTaskInputs& task) {
  // In this order so that they end in reverse: the writer drains, the slot goes back, the
  // registry entry goes, and only then may the next runner of the task touch its file.
  TaskFileGuard files(task.id);
  RegistryRelease registered(task.id, task.stop);
  if (runner_superseded(task.id, task.stop)) return;
  wait_for_task_slot(task_slots());
  SlotRelease slot;
  if (runner_superseded(task.id, task.stop)) return;
  (void)sqlite_exec(
      task.db, "UPDATE ude_tasks SET state='running', updated_at=" + std::to_string(task_now_ms()) +
                   " WHERE id='" + sql_escape(task.id) + "'");

  auto writer = std::make_shared<TaskRowWriter>(
      task.db, [id = task.id, stop = task.stop] { return !runner_superseded(id, stop); });
  Result<BtDownloadResult> outcome = download_task(task, writer);
  const std::uint64_t time = task_now_ms();
  writer->drain();
  if (runner_superseded(task.id, task.stop)) return;
  if (outcome.ok()) {
    finish_completed(task, outcome.value(), time);
  } else if (outcome.error().display() == "cancelled") {
    finish_stopped(task, time);
  } else {
    finish_failed(task, outcome.error().display(), time);
  }
}

BtTaskHooks bt_client_task_hooks() {
  BtTaskHooks hooks;
  hooks.reads_magnet_link = [](std::string_view url) { return parse_magnet_link(url).has_value(); };
  hooks.run_task = run_bt_task;
  return hooks;
}

}  // namespace tandrel
