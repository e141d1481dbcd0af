#include "ude/task_runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "archive/archive_preview.h"
#include "core/db.h"
#include "base/text.h"
#include "platform/file.h"
#include "ude/bandwidth_limiter.h"
#include "ude/download.h"
#include "ude/task_file_guard.h"
#include "ude/task_row_writer.h"
#include "ude/task_slots.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

// Gives the slot back however the runner ends.
class SlotRelease {
 public:
  SlotRelease() = default;
  ~SlotRelease() { release_task_slot(task_slots()); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
};

// Removes the runner's own registry entry however the runner ends; a newer runner's entry
// stays.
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

// What the two HTTP callbacks share: their own copies of the task's identity, the writer
// of the row and the total once it is known (0 before).
struct HttpCallbackState {
  std::string id;
  TaskStopFlag stop;
  std::shared_ptr<TaskRowWriter> writer;
  std::atomic<std::uint64_t> known_total{0};
};

// A runner is superseded only after its own flag was set: a resume or retry always follows
// the pause or cancel that set it, and two creations, which run under the request lock,
// never form the same id. So an unset flag answers without the registry lock, which a
// pause or cancel route may hold across its SQL: the transfer never waits for that.
bool superseded_during_download(const HttpCallbackState& state) {
  return state.stop && state.stop->load() && runner_superseded(state.id, state.stop);
}

UdeTaskEvent running_event(const std::string& id, std::uint64_t received,
                           std::optional<std::uint64_t> total, std::uint64_t time) {
  UdeTaskEvent event;
  event.id = id;
  event.state = "running";
  event.received_bytes = received;
  event.total_bytes = total;
  event.updated_at = time;
  return event;
}

ProgressCallback on_http_total_bytes(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t total) {
    const std::uint64_t time = task_now_ms();
    state->known_total.store(total);
    if (superseded_during_download(*state)) return;
    state->writer->submit("UPDATE ude_tasks SET total_bytes = " + std::to_string(total) +
                          ", updated_at = " + std::to_string(time) + where_id(state->id));
    send_task_event(running_event(state->id, 0, total, time));
  };
}

ProgressCallback on_http_progress(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    const std::uint64_t total = state->known_total.load();
    if (superseded_during_download(*state)) return;
    const std::string prefix = total != 0 ? "total_bytes = " + std::to_string(total) + ", " : "";
    state->writer->submit("UPDATE ude_tasks SET " + prefix +
                          "received_bytes = " + std::to_string(received) +
                          ", updated_at = " + std::to_string(time) + where_id(state->id));
    send_task_event(
        running_event(state->id, received, total != 0 ? std::optional(total) : std::nullopt, time));
  };
}

void finish_completed(const HttpTaskInputs& task, const DownloadTotals& totals,
                      std::uint64_t time) {
  const CompletionCounters stored =
      mark_task_completed(task.db, task.id, totals.total, totals.downloaded, time);
  UdeTaskEvent event;
  event.id = task.id;
  event.state = "completed";
  event.received_bytes = totals.downloaded;
  event.total_bytes = totals.total;
  event.uploaded_bytes = stored.uploaded_bytes;
  event.peer_count = stored.peer_count;
  event.updated_at = time;
  send_task_event(std::move(event));
  if (archive_preview_wanted(task.filename)) write_archive_preview(task.save_path);
}

// A failure, or a stop ("cancelled" exactly) that a pending pause request makes a pause.
void finish_stopped_or_failed(const HttpTaskInputs& task, const std::string& text,
                              std::uint64_t time) {
  const bool stop = text == "cancelled";
  const std::string state = !stop ? "failed" : take_pause_request(task.id) ? "paused" : "cancelled";
  const std::string message =
      state == "paused" ? "error_message=NULL" : "error_message='" + sql_escape(text) + "'";
  (void)sqlite_exec(task.db, "UPDATE ude_tasks SET state='" + state + "', " + message +
                                 ", updated_at=" + std::to_string(time) + " WHERE id='" +
                                 sql_escape(task.id) + "'");
  send_task_event(task_event_with(task.id, state, load_task_progress(task.db, task.id), time));
}

Result<DownloadTotals> download_task(const HttpTaskInputs& task,
                                     const std::shared_ptr<TaskRowWriter>& writer) {
  auto state = std::make_shared<HttpCallbackState>();
  state->id = task.id;
  state->stop = task.stop;
  state->writer = writer;
  return download_url_multi_connection(task.save_path, task.url, task.headers,
                                       on_http_progress(state), on_http_total_bytes(state),
                                       task.stop, bandwidth_limiter(), HTTP_TASK_CONNECTIONS);
}

}  // namespace

void run_http_task(const HttpTaskInputs& task) {
  // Declared in this order so that they end in reverse: the writer drains, the slot goes
  // back, the registry entry goes, and only then may the next runner touch the files.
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
  Result<DownloadTotals> outcome = download_task(task, writer);
  const std::uint64_t time = task_now_ms();
  writer->drain();
  // Checked before any pause request is taken: a pending one belongs to the newer runner.
  if (runner_superseded(task.id, task.stop)) return;
  if (outcome.ok()) {
    finish_completed(task, outcome.value(), time);
  } else {
    finish_stopped_or_failed(task, outcome.error().display(), time);
  }
}

bool runner_superseded(const std::string& id, const TaskStopFlag& own) {
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  const auto entry = tasks.flags.find(id);
  return entry != tasks.flags.end() && entry->second != own;
}

bool archive_preview_wanted(std::string_view name) {
  const std::size_t separator = name.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? name : name.substr(separator + 1);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(component.substr(dot + 1));
  return extension == "zip" || extension == "7z" || extension == "rar";
}

void write_archive_preview(const std::string& save_path) {
  Result<std::string> listing = handle_ude_archive_list(save_path);
  if (!listing.ok()) return;
  (void)write_file_bytes(save_path + std::string(ARCHIVE_PREVIEW_SUFFIX), listing.value());
}

UdeTaskEvent task_event_with(const std::string& id, std::string state, const TaskProgress& counters,
                             std::uint64_t updated_at) {
  UdeTaskEvent event;
  event.id = id;
  event.state = std::move(state);
  event.received_bytes = counters.received_bytes;
  event.total_bytes = counters.total_bytes;
  event.uploaded_bytes = counters.uploaded_bytes;
  event.peer_count = counters.peer_count;
  event.updated_at = updated_at;
  return event;
}

}  // namespace tandrel
