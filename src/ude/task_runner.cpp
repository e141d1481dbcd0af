#include "ude/task_runner.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "ude/download.h"

namespace tandrel {
namespace {

// What the two HTTP callbacks share: their own copy of the task, the writer of the row and
// the total once it is known (0 before).
struct HttpCallbackState {
  TaskDescription task;
  std::shared_ptr<TaskRowWriter> writer;
  std::atomic<std::uint64_t> known_total{0};
};

ProgressCallback on_http_total_bytes(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t total) {
    const std::uint64_t time = task_now_ms();
    state->known_total.store(total);
    if (superseded_during_download(state->task)) return;
    const std::string& id = state->task.id;
    state->writer->submit(task_total_sql(id, total, time));
    send_task_event(state->task.engine->task_events, running_event(id, 0, total, time));
  };
}

ProgressCallback on_http_progress(std::shared_ptr<HttpCallbackState> state) {
  return [state](std::uint64_t received) {
    const std::uint64_t time = task_now_ms();
    const std::uint64_t total = state->known_total.load();
    if (superseded_during_download(state->task)) return;
    const std::string& id = state->task.id;
    const std::optional<std::uint64_t> known = total != 0 ? std::optional(total) : std::nullopt;
    state->writer->submit(task_received_sql(id, received, known, time));
    send_task_event(state->task.engine->task_events, running_event(id, received, known, time));
  };
}

void finish_completed(const TaskDescription& task, const DownloadTotals& totals,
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
  if (archive_preview_wanted(task.filename)) write_archive_preview(engine, task.save_path);
}

Result<DownloadTotals> download_task(const TaskDescription& task,
                                     const std::shared_ptr<TaskRowWriter>& writer) {
  // Fails only when libcurl cannot be set up, with an Other error the runner stores as is.
  auto client = HttpClient::build(task.headers);
  if (!client.ok()) return client.error();
  auto state = std::make_shared<HttpCallbackState>();
  state->task = task;
  state->writer = writer;
  const DownloadContext context{std::move(client).value(), task.stop,
                                task.engine->bandwidth_limiter, on_http_progress(state),
                                on_http_total_bytes(state)};
  return download_url_multi_connection(task.save_path, task.url, context, HTTP_TASK_CONNECTIONS);
}

}  // namespace

void run_http_task(const TaskDescription& task) {
  // A failure stores the download's own text; a stop stores "cancelled", or NULL for a pause.
  run_task_steps(
      task, RunnerEndRules{},
      [&task](const std::shared_ptr<TaskRowWriter>& writer) { return download_task(task, writer); },
      [&task](const DownloadTotals& totals, std::uint64_t time) {
        finish_completed(task, totals, time);
      });
}

}  // namespace tandrel
