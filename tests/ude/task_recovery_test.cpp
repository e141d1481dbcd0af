/*
 * Checks recover_interrupted_tasks, which turns each row whose state is exactly 'running' into
 * 'paused'. Each such row gets TASK_RESTART_MESSAGE as its error and one shared updated_at no
 * earlier than the call, and the function returns how many rows it changed. Other states,
 * counters, totals and headers stay as they were. A second call changes nothing and returns 0, and
 * a missing table surfaces as an Sql error.
 */
#include "ude/task_recovery.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "ude/task_schema.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class TaskRecovery : public testing::DatabaseTest {
 protected:
  // Only the base task statements are run, giving the table the columns recovery reads and writes.
  void SetUp() override { exec(join_schema_script({task_base_statements()})); }

  std::string rows() {
    auto result = sqlite_query(
        db_,
        "SELECT id, state, ifnull(error_message, '-'), updated_at, total_bytes, "
        "received_bytes, uploaded_bytes, peer_count, request_headers_json FROM ude_tasks "
        "ORDER BY id;");
    EXPECT_TRUE(result.ok()) << result.error().display();
    // Returns an empty string both when the query fails (already reported by EXPECT_TRUE) and when
    // it printed nothing, so later equality checks fail instead of crashing.
    return result.ok() ? result->value_or("") : "";
  }
  // error_sql is pasted raw, so callers pass NULL or a quoted literal. Every row gets totals
  // 100/40, counters 3/4, updated_at 2 and a headers JSON, so the tests can show recovery leaves
  // them intact.
  void add_task(std::string_view id, std::string_view state, std::string_view error_sql) {
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, total_bytes, received_bytes, "
        "state, created_at, updated_at, error_message, uploaded_bytes, peer_count, "
        "request_headers_json) VALUES ('" +
        std::string(id) +
        "', 'https://h/f', 'f', '/d/f', "
        "100, 40, '" +
        std::string(state) + "', 1, 2, " + std::string(error_sql) + ", 3, 4, '{\"A\":\"b\"}');");
  }
};

TEST_F(TaskRecovery, NoRunningTaskChangesNothing) {
  add_task("a", "queued", "NULL");
  add_task("b", "paused", "'stopped'");
  add_task("c", "completed", "NULL");
  const std::string before = rows();
  Result<std::uint64_t> recovered = recover_interrupted_tasks(db_);
  ASSERT_TRUE(recovered.ok()) << recovered.error().display();
  // Queued, paused and completed rows are not touched, so the whole dump compares equal.
  EXPECT_EQ(recovered.value(), 0u);
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskRecovery, RunningTasksBecomePausedWithTheRestartMessageAndOneTime) {
  add_task("a", "running", "NULL");
  add_task("b", "running", "'earlier failure'");
  add_task("c", "queued", "NULL");
  add_task("d", "Running", "NULL");  // states are exact texts
  // Taken before the call, so the new updated_at can be checked to be no earlier than it.
  const std::int64_t start = now_unix_ms();

  Result<std::uint64_t> recovered = recover_interrupted_tasks(db_);
  ASSERT_TRUE(recovered.ok()) << recovered.error().display();
  EXPECT_EQ(recovered.value(), 2u);

  // Expects two paused rows sharing one updated_at, that time at or after start, and a single
  // distinct message, which shows b's earlier failure text was replaced.
  auto paused = sqlite_query(
      db_,
      "SELECT count(*), count(DISTINCT updated_at), min(updated_at) >= " + std::to_string(start) +
          ", group_concat(DISTINCT hex(error_message)) FROM "
          "ude_tasks WHERE id IN ('a', 'b') AND state = 'paused';");
  ASSERT_TRUE(paused.ok()) << paused.error().display();
  // The message travels as UTF-8, byte for byte.
  EXPECT_EQ(paused->value_or(""),
            "2|1|1|E68789E794A8E7A88BE5BC8FE9979CE99689E69982E4B88BE8BC89E4BB8DE59CA8E980B2"
            "E8A18CEFBC8CE8AB8BE68C89E7B9BCE7BA8CE9878DE696B0E5959FE58B95E38082");
  // Mapping fresh times to 'now' and the restart message to 'restart' turns the whole table into
  // fixed text; c and d keep updated_at 2 and no message.
  auto table =
      sqlite_query(db_, "SELECT id, state, CASE WHEN updated_at >= " + std::to_string(start) +
                            " THEN 'now' ELSE updated_at END, CASE WHEN error_message = '" +
                            sql_escape(TASK_RESTART_MESSAGE) +
                            "' THEN 'restart' ELSE ifnull(error_message, "
                            "'-') END, total_bytes, received_bytes, uploaded_bytes, peer_count, "
                            "request_headers_json FROM ude_tasks ORDER BY id;");
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->value_or(""),
            "a|paused|now|restart|100|40|3|4|{\"A\":\"b\"}\n"
            "b|paused|now|restart|100|40|3|4|{\"A\":\"b\"}\n"
            "c|queued|2|-|100|40|3|4|{\"A\":\"b\"}\n"
            "d|Running|2|-|100|40|3|4|{\"A\":\"b\"}");

  // A second pass finds no running row, so it must return 0 and leave the dump byte-identical.
  const std::string after_first = rows();
  recovered = recover_interrupted_tasks(db_);
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered.value(), 0u);
  EXPECT_EQ(rows(), after_first);
}

// Unlike the record reads, which report kind Other, a failing recovery keeps kind Sql along with
// the no-such-table text.
TEST_F(TaskRecovery, FailingCountQueryIsTheRunnersSqlError) {
  exec("DROP TABLE ude_tasks;");
  Result<std::uint64_t> recovered = recover_interrupted_tasks(db_);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().kind(), ErrorKind::Sql);
  EXPECT_NE(recovered.error().display().find("no such table: ude_tasks"), std::string::npos)
      << recovered.error().display();
}

}  // namespace
}  // namespace tandrel
