// The writes of a task row, and the statements the runner's writers run.
#include <string>

#include "core/db.h"
#include "ude/task_records.h"

namespace tandrel {

Status insert_queued_task(const std::filesystem::path& db, const NewTaskRow& task) {
  return sqlite_exec(
      db, sql_statement(
              "INSERT OR REPLACE INTO ude_tasks (id, url, filename, save_path, "
              "total_bytes, received_bytes, state, created_at, updated_at, "
              "uploaded_bytes, peer_count, request_headers_json) VALUES (?, ?, ?, ?, "
              "NULL, 0, ?, ?, ?, 0, 0, ?);",
              {task.id, task.url, task.filename, task.save_path, task_state_name(TaskState::Queued),
               task.created_at, task.created_at, task.request_headers_json}));
}

Status set_task_state(const std::filesystem::path& db, std::string_view id, TaskState state,
                      std::uint64_t updated_at) {
  return sqlite_exec(db, task_state_sql(id, state, updated_at));
}

Status set_task_state_clearing_error(const std::filesystem::path& db, std::string_view id,
                                     TaskState state, std::uint64_t updated_at) {
  return sqlite_exec(
      db,
      sql_statement("UPDATE ude_tasks SET state=?, error_message=NULL, updated_at=? WHERE id=?;",
                    {task_state_name(state), updated_at, id}));
}

Status reset_task_for_retry(const std::filesystem::path& db, std::string_view id,
                            std::uint64_t updated_at) {
  return sqlite_exec(
      db, sql_statement("UPDATE ude_tasks SET state=?, total_bytes=NULL, received_bytes=0, "
                        "error_message=NULL, uploaded_bytes=0, peer_count=0, updated_at=? "
                        "WHERE id=?;",
                        {task_state_name(TaskState::Queued), updated_at, id}));
}

Status write_task_end(const std::filesystem::path& db, std::string_view id, TaskState state,
                      const std::optional<std::string>& message, std::uint64_t updated_at) {
  return sqlite_exec(db, task_end_sql(id, state, message, updated_at));
}

Status move_tasks_between_states(const std::filesystem::path& db, TaskState from, TaskState to,
                                 std::string_view message, std::uint64_t updated_at) {
  return sqlite_exec(
      db, sql_statement("UPDATE ude_tasks SET state=?, error_message=?, updated_at=? "
                        "WHERE state=?;",
                        {task_state_name(to), message, updated_at, task_state_name(from)}));
}

Status credit_task_upload(const std::filesystem::path& db, std::string_view id, std::int64_t bytes,
                          std::uint64_t updated_at) {
  return sqlite_exec(db, sql_statement("UPDATE ude_tasks SET uploaded_bytes = uploaded_bytes + ?, "
                                       "peer_count = peer_count + 1, updated_at = ? WHERE id = ?",
                                       {bytes, updated_at, id}));
}

Status delete_task_row(const std::filesystem::path& db, std::string_view id) {
  return sqlite_exec(db, sql_statement("DELETE FROM ude_tasks WHERE id=?;", {id}));
}

std::string task_completed_sql(std::string_view id, std::uint64_t total_bytes,
                               std::uint64_t received_bytes, std::uint64_t updated_at) {
  return sql_statement(
      "UPDATE ude_tasks SET state=?, total_bytes=?, received_bytes=?, updated_at=? WHERE id=?",
      {task_state_name(TaskState::Completed), total_bytes, received_bytes, updated_at, id});
}

std::string task_end_sql(std::string_view id, TaskState state,
                         const std::optional<std::string>& message, std::uint64_t updated_at) {
  return sql_statement("UPDATE ude_tasks SET state=?, error_message=?, updated_at=? WHERE id=?",
                       {task_state_name(state), message, updated_at, id});
}

std::string task_state_sql(std::string_view id, TaskState state, std::uint64_t updated_at) {
  return sql_statement("UPDATE ude_tasks SET state=?, updated_at=? WHERE id=?",
                       {task_state_name(state), updated_at, id});
}

std::string task_peer_count_sql(std::string_view id, std::uint32_t count,
                                std::uint64_t updated_at) {
  return sql_statement("UPDATE ude_tasks SET peer_count = ?, updated_at = ? WHERE id = ?",
                       {static_cast<std::uint64_t>(count), updated_at, id});
}

std::string task_total_sql(std::string_view id, std::uint64_t total_bytes,
                           std::uint64_t updated_at) {
  return sql_statement("UPDATE ude_tasks SET total_bytes = ?, updated_at = ? WHERE id = ?",
                       {total_bytes, updated_at, id});
}

std::string task_received_sql(std::string_view id, std::uint64_t received_bytes,
                              std::optional<std::uint64_t> total_bytes, std::uint64_t updated_at) {
  if (total_bytes) {
    return sql_statement(
        "UPDATE ude_tasks SET total_bytes = ?, received_bytes = ?, updated_at = ? WHERE id = ?",
        {*total_bytes, received_bytes, updated_at, id});
  }
  return sql_statement("UPDATE ude_tasks SET received_bytes = ?, updated_at = ? WHERE id = ?",
                       {received_bytes, updated_at, id});
}

}  // namespace tandrel
