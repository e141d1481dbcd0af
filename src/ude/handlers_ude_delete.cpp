// Task deletion (POST /ude/tasks/delete) and peer-serve accounting (POST /ude/peer-serve).
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "ude/handlers_ude.h"
#include "ude/engine.h"
#include "ude/task_events.h"
#include "ude/task_registry.h"
#include "ude/task_runner.h"
#include "ude/ude_clock.h"

namespace tandrel {
namespace {

constexpr std::string_view NO_MATCH = "{\"updated\":0,\"matched\":false}";

bool worker_registered(RunningTasks& tasks, const std::string& id) {
  std::lock_guard lock(tasks.mutex);
  return tasks.flags.contains(id);
}

// The id of the most recently updated task that meets condition, nothing when none does.
Result<std::optional<std::string>> find_task(const std::filesystem::path& db,
                                             const std::string& condition) {
  Result<std::optional<std::string>> found =
      sqlite_query(db, sql_statement("SELECT json_object('id', id) FROM ude_tasks WHERE ? "
                                     "ORDER BY updated_at DESC LIMIT 1",
                                     {SqlValue::fragment(condition)}));
  if (!found.ok()) return found.error();
  if (!found->has_value()) return std::optional<std::string>();
  return json_get_string(**found, "id");
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& row, const char* key) {
  const auto member = row.find(key);
  if (member == row.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

// The event of a task just credited, from its row as stored now; nothing is sent when the
// row cannot be read.
void send_served_event(TaskEventChannel& events, const std::filesystem::path& db,
                       const std::string& id, std::uint64_t time) {
  Result<std::optional<std::string>> row = sqlite_query(
      db,
      sql_statement("SELECT json_object('id', id, 'state', state, 'receivedBytes', received_bytes, "
                    "'totalBytes', total_bytes, 'uploadedBytes', uploaded_bytes, 'peerCount', "
                    "peer_count, 'updatedAt', updated_at) FROM ude_tasks WHERE id = ? LIMIT 1",
                    {id}));
  if (!row.ok() || !row->has_value()) return;
  const nlohmann::json parsed = nlohmann::json::parse(**row, nullptr, false);
  if (!parsed.is_object()) return;
  UdeTaskEvent event;
  event.id = id;
  const auto state = parsed.find("state");
  event.state = state != parsed.end() && state->is_string() ? state->get<std::string>() : "seeding";
  event.received_bytes = non_negative(parsed, "receivedBytes").value_or(0);
  event.total_bytes = non_negative(parsed, "totalBytes");
  event.uploaded_bytes = non_negative(parsed, "uploadedBytes").value_or(0);
  event.peer_count = static_cast<std::uint32_t>(non_negative(parsed, "peerCount").value_or(0));
  event.updated_at = time;
  send_task_event(events, std::move(event));
}

}  // namespace

Result<std::string> handle_ude_tasks_delete(DownloadEngine& engine, const std::filesystem::path& db,
                                            std::string_view body) {
  const std::string id = json_get_string(body, "id").value_or("");
  if (id.empty()) return CoreError::other("id required");
  const std::optional<std::string> mode = json_get_string(body, "mode");
  if (mode && *mode != "record-only") return CoreError::other("unsupported delete mode");
  if (worker_registered(engine.running_tasks, id)) {
    return CoreError::other("running tasks must be cancelled before deletion");
  }
  Result<std::optional<std::string>> existing = sqlite_query(
      db, sql_statement("SELECT json_object('id', id) FROM ude_tasks WHERE id = ? LIMIT 1;", {id}));
  if (!existing.ok()) return existing.error();
  if (Status pieces =
          sqlite_exec(db, sql_statement("DELETE FROM ude_pieces WHERE task_id=?;", {id}));
      !pieces.ok()) {
    return pieces.error();
  }
  if (Status task = sqlite_exec(db, sql_statement("DELETE FROM ude_tasks WHERE id=?;", {id}));
      !task.ok()) {
    return task.error();
  }
  return "{\"id\":\"" + json_escape(id) +
         "\",\"mode\":\"record-only\",\"deleted\":" + (existing->has_value() ? "true" : "false") +
         "}";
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

  std::vector<std::string> conditions;
  if (!task_id.empty()) conditions.push_back(sql_statement("id = ?", {task_id}));
  if (!file_path.empty()) conditions.push_back(sql_statement("save_path = ?", {file_path}));
  if (!cache_key.empty()) conditions.push_back(sql_statement("url = ?", {cache_key}));
  std::optional<std::string> matched;
  for (const std::string& condition : conditions) {
    Result<std::optional<std::string>> found = find_task(db, condition);
    if (!found.ok()) return found.error();
    if (found->has_value()) {
      matched = std::move(**found);
      break;
    }
  }
  if (!matched) return std::string(NO_MATCH);

  if (Status credited =
          sqlite_exec(db, sql_statement("UPDATE ude_tasks SET uploaded_bytes = uploaded_bytes + ?, "
                                        "peer_count = peer_count + 1, updated_at = ? WHERE id = ?",
                                        {bytes, time, *matched}));
      !credited.ok()) {
    return credited.error();
  }
  send_served_event(engine.task_events, db, *matched, time);
  return "{\"updated\":1,\"matched\":true,\"bytes\":" + std::to_string(bytes) + "}";
}

}  // namespace tandrel
