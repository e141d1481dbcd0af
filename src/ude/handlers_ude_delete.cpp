// Task deletion (POST /ude/tasks/delete) and peer-serve accounting (POST /ude/peer-serve).
#include <mutex>
#include <utility>

#include "core/db.h"
#include "core/json.h"
#include "ude/handlers_ude.h"
#include "ude/engine.h"
#include "ude/task_events.h"
#include "ude/task_records.h"
#include "ude/task_registry.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

// The reply both for a request with nothing to record and for one whose fields matched no task.
constexpr std::string_view NO_MATCH = "{\"updated\":0,\"matched\":false}";

// Holds the registry lock only for the lookup; the deletion below runs after it is released.
bool worker_registered(RunningTasks& tasks, const std::string& id) {
  std::lock_guard lock(tasks.mutex);
  return tasks.flags.contains(id);
}

// The event of a task just credited, from its row as stored now; nothing is sent when the
// row cannot be read.
void send_served_event(TaskEventChannel& events, const std::filesystem::path& db,
                       const std::string& id, std::uint64_t time) {
  std::optional<TaskShareRow> row = load_task_share_row(db, id);
  if (!row) return;
  UdeTaskEvent event;
  event.id = id;
  // A row with no state is reported as seeding. The event's updated_at is the route's time, not
  // the row's.
  event.state = row->state.value_or(std::string(task_state_name(TaskState::Seeding)));
  event.received_bytes = row->received_bytes;
  event.total_bytes = row->total_bytes;
  event.uploaded_bytes = row->uploaded_bytes;
  event.peer_count = row->peer_count;
  event.updated_at = time;
  send_task_event(events, std::move(event));
}

}  // namespace

Result<std::string> handle_ude_tasks_delete(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  const std::string id = json_get_string(body, "id").value_or("");
  if (id.empty()) return CoreError::other("id required");
  // A missing mode counts as record-only; any other given value is refused before the database is
  // touched.
  const std::optional<std::string> mode = json_get_string(body, "mode");
  if (mode && *mode != "record-only") return CoreError::other("unsupported delete mode");
  // A task with a registered worker is refused, whatever its stored state.
  if (worker_registered(engine.running_tasks, id)) {
    return CoreError::other("running tasks must be cancelled before deletion");
  }
  // Existence is read first so the reply can say whether a row was there. Deleting an unknown id
  // still succeeds, with deleted false.
  Result<bool> existing = task_row_exists(db, id);
  if (!existing.ok()) return existing.error();
  // Piece rows go before the task row; when the piece delete fails, the task row is left in place.
  // Files on disk are never touched.
  if (Status pieces =
          sqlite_exec(db, sql_statement("DELETE FROM ude_pieces WHERE task_id=?;", {id}));
      !pieces.ok()) {
    return pieces.error();
  }
  if (Status task = delete_task_row(db, id); !task.ok()) {
    return task.error();
  }
  return "{\"id\":\"" + json_escape(id) +
         "\",\"mode\":\"record-only\",\"deleted\":" + (*existing ? "true" : "false") + "}";
}

Result<std::string> handle_ude_peer_serve(DownloadEngine& engine, const std::filesystem::path& db,
                                          std::string_view body) {
  const std::string task_id = json_get_string(body, "taskId").value_or("");
  const std::string file_path = json_get_string(body, "filePath").value_or("");
  const std::string cache_key = json_get_string(body, "cacheKey").value_or("");
  const std::int64_t bytes = json_get_i64(body, "bytes").value_or(0);
  // A negative count is nothing served: added, it would shrink the counter.
  if (bytes <= 0 || (task_id.empty() && file_path.empty() && cache_key.empty())) {
    return std::string(NO_MATCH);
  }
  const std::uint64_t time = task_now_ms();

  // Tried in this order; an empty field is not a condition.
  const std::pair<TaskMatch, const std::string&> matches[] = {
      {TaskMatch::Id, task_id}, {TaskMatch::SavePath, file_path}, {TaskMatch::Url, cache_key}};
  std::optional<std::string> matched;
  // The first non-empty field that finds a task wins: with an empty taskId and a filePath that
  // matches, cacheKey is never tried. A lookup error ends the route even if a later field would
  // have matched.
  for (const auto& [column, value] : matches) {
    if (value.empty()) continue;
    Result<std::optional<std::string>> found = find_task_id(db, column, value);
    if (!found.ok()) return found.error();
    if (found->has_value()) {
      matched = std::move(**found);
      break;
    }
  }
  if (!matched) return std::string(NO_MATCH);

  // The event is sent only after the credit succeeds, and it reads the row again so it shows the
  // new totals.
  if (Status credited = credit_task_upload(db, *matched, bytes, time); !credited.ok()) {
    return credited.error();
  }
  send_served_event(engine.task_events, db, *matched, time);
  // The reply echoes bytes as sent, not the task's new counter.
  return "{\"updated\":1,\"matched\":true,\"bytes\":" + std::to_string(bytes) + "}";
}

}  // namespace tandrel
