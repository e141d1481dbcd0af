#include "ude/task_runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "archive/archive_entries.h"
#include "archive/archive_preview.h"
#include "base/text.h"
#include "core/db.h"
#include "platform/file.h"
#include "ude/bandwidth_limiter.h"
#include "ude/download.h"
#include "ude/runner_steps.h"
#include "ude/task_row_writer.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

// What the two HTTP callbacks share: their own copies of the task's identity, the writer
// of the row and the total once it is known (0 before).
struct HttpCallbackState {
  DownloadEngine* engine = nullptr;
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
  return state.stop && state.stop->load() &&
         runner_superseded(state.engine->running_tasks, state.id, state.stop);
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

ProgressCallback on_http_total_bytes(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t total) {
    const std::uint64_t time = task_now_ms();
    state->known_total.store(total);
    if (superseded_during_download(*state)) return;
    state->writer->submit(task_total_sql(state->id, total, time));
    send_task_event(state->engine->task_events, running_event(state->id, 0, total, time));
  };
}

ProgressCallback on_http_progress(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    const std::uint64_t total = state->known_total.load();
    if (superseded_during_download(*state)) return;
    const std::optional<std::uint64_t> known = total != 0 ? std::optional(total) : std::nullopt;
    state->writer->submit(task_received_sql(state->id, received, known, time));
    send_task_event(state->engine->task_events, running_event(state->id, received, known, time));
  };
}

void finish_completed(const HttpTaskInputs& task, const DownloadTotals& totals,
                      std::uint64_t time) {
  DownloadEngine& engine = *task.engine;
  const std::string sql = task_completed_sql(task.id, totals.total, totals.downloaded, time);
  const OutcomeWrite written = write_task_outcome(
      engine, task.db, task.id, task.stop, [&sql] { return sql; }, OUTCOME_WRITE_RETRY_DELAYS);
  if (written == OutcomeWrite::Superseded) return;
  // The runner's own byte counts, the stored share counters.
  TaskProgress counters = load_task_progress(task.db, task.id);
  counters.received_bytes = totals.downloaded;
  counters.total_bytes = totals.total;
  send_task_event(engine.task_events,
                  task_event_with(task.id, TaskState::Completed, counters, time));
  if (archive_preview_wanted(task.filename)) write_archive_preview(task.save_path);
}

// A failure, or a stop that a pending pause request makes a pause.
void finish_stopped_or_failed(const HttpTaskInputs& task, const CoreError& error,
                              std::uint64_t time) {
  DownloadEngine& engine = *task.engine;
  const bool stop = error.is_stopped();
  const std::string text = error.display();
  // Decided on the first try, under the registry lock: a pending pause request taken there
  // can only be this runner's.
  std::optional<TaskState> state;
  const auto statement = [&] {
    if (!state) {
      state = !stop                                                ? TaskState::Failed
              : take_pause_request(engine.pause_requests, task.id) ? TaskState::Paused
                                                                   : TaskState::Cancelled;
    }
    const std::optional<std::string> message =
        state == TaskState::Paused ? std::nullopt : std::optional<std::string>(text);
    return task_end_sql(task.id, *state, message, time);
  };
  const OutcomeWrite written = write_task_outcome(engine, task.db, task.id, task.stop, statement,
                                                  OUTCOME_WRITE_RETRY_DELAYS);
  if (written == OutcomeWrite::Superseded) return;
  send_task_event(engine.task_events,
                  task_event_with(task.id, *state, load_task_progress(task.db, task.id), time));
}

Result<DownloadTotals> download_task(const HttpTaskInputs& task,
                                     const std::shared_ptr<TaskRowWriter>& writer) {
  auto state = std::make_shared<HttpCallbackState>();
  state->engine = task.engine;
  state->id = task.id;
  state->stop = task.stop;
  state->writer = writer;
  return download_url_multi_connection(
      task.save_path, task.url, task.headers, on_http_progress(state), on_http_total_bytes(state),
      task.stop, task.engine->bandwidth_limiter, HTTP_TASK_CONNECTIONS);
}

}  // namespace

void run_http_task(const HttpTaskInputs& task) {
  run_task_steps(
      *task.engine, task.db, task.id, task.stop,
      [&task](const std::shared_ptr<TaskRowWriter>& writer) { return download_task(task, writer); },
      [&task](const Result<DownloadTotals>& outcome, std::uint64_t time) {
        if (outcome.ok()) {
          finish_completed(task, outcome.value(), time);
        } else {
          finish_stopped_or_failed(task, outcome.error(), time);
        }
      });
}

OutcomeWrite write_task_outcome(DownloadEngine& engine, const std::filesystem::path& db,
                                const std::string& id, const TaskStopFlag& own,
                                const std::function<std::string()>& statement,
                                std::span<const std::chrono::milliseconds> delays) {
  for (std::size_t attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(engine.running_tasks.mutex);
      if (runner_superseded_locked(engine.running_tasks, id, own)) return OutcomeWrite::Superseded;
      if (sqlite_exec(db, statement()).ok()) return OutcomeWrite::Written;
    }
    if (attempt == delays.size()) return OutcomeWrite::GaveUp;
    std::this_thread::sleep_for(delays[attempt]);
  }
}

bool archive_preview_wanted(std::string_view name) { return is_previewed_download_name(name); }

void write_archive_preview(const std::string& save_path) {
  Result<std::string> listing = handle_ude_archive_list(save_path);
  if (!listing.ok()) return;
  (void)write_file_bytes(save_path + std::string(ARCHIVE_PREVIEW_SUFFIX), listing.value());
}

UdeTaskEvent task_event_with(const std::string& id, TaskState state, const TaskProgress& counters,
                             std::uint64_t updated_at) {
  UdeTaskEvent event;
  event.id = id;
  event.state = task_state_name(state);
  event.received_bytes = counters.received_bytes;
  event.total_bytes = counters.total_bytes;
  event.uploaded_bytes = counters.uploaded_bytes;
  event.peer_count = counters.peer_count;
  event.updated_at = updated_at;
  return event;
}

}  // namespace tandrel
