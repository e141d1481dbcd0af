/*
 * Checks the task-record reads and the UPDATE texts the runner writes, against a real SQLite file.
 * handle_ude_tasks_list and load_task_by_id return JSON text. load_task_progress turns a row's
 * counters into a TaskProgress and gives zeros when the row is missing or the read fails. The
 * *_sql builders return statement texts whose exact form is pinned here. Fixture rows are written
 * as raw SQL, so NULLs, negatives and wide integers reach the table unconverted.
 */
#include "ude/task_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/db.h"
#include "app/database_setup.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test starts from the full application schema via init_schema, so the ude_tasks columns are
// the ones the reads select.
class TaskRecords : public testing::DatabaseTest {
 protected:
  void SetUp() override { init_schema(); }
  // A task with every column given as SQL literal text where it matters.
  void add_task(const std::string& id_sql, const std::string& total_sql,
                const std::string& received_sql = "40", const std::string& uploaded_sql = "3",
                const std::string& peers_sql = "4", const std::string& error_sql = "NULL") {
    // The arguments are pasted in unquoted, so string ids must arrive already quoted and escaped
    // (as in "'it''s'"), and NULL passes as NULL. The url, filename, save_path, state 'running',
    // created_at 1 and updated_at 2 are the same for every row.
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, total_bytes, received_bytes, "
        "state, created_at, updated_at, error_message, uploaded_bytes, peer_count) VALUES (" +
        id_sql + ", 'https://h.test/f.zip', 'f.zip', '/d/f.zip', " + total_sql + ", " +
        received_sql + ", 'running', 1, 2, " + error_sql + ", " + uploaded_sql + ", " + peers_sql +
        ");");
  }
};

// An empty table must still produce the two-character array, not an empty string or an error.
TEST_F(TaskRecords, EmptyTableListsAsEmptyArray) {
  Result<std::string> listed = handle_ude_tasks_list(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  EXPECT_EQ(listed.value(), "[]");
}

TEST_F(TaskRecords, RecordIsSqlitesCompactObjectWithKeysInOrderAndNulls) {
  add_task("'a'", "NULL");
  // Row b has a non-null total and an error text containing double quotes, which must come back
  // JSON-escaped.
  add_task("'b'", "100", "100", "7", "2", "'bad \"gateway\"'");
  Result<std::string> a = load_task_by_id(db_, "a");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a.value(),
            R"({"id":"a","url":"https://h.test/f.zip","filename":"f.zip","savePath":"/d/f.zip",)"
            R"("totalBytes":null,"receivedBytes":40,"state":"running","createdAt":1,)"
            R"("updatedAt":2,"errorMessage":null,"uploadedBytes":3,"peerCount":4})");
  Result<std::string> b = load_task_by_id(db_, "b");
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_NE(b->find(R"("totalBytes":100,)"), std::string::npos) << b.value();
  EXPECT_NE(b->find(R"("errorMessage":"bad \"gateway\"",)"), std::string::npos) << b.value();

  // The list holds the very same objects.
  Result<std::string> listed = handle_ude_tasks_list(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // These substring checks show each listed element is byte-identical to the single-record text,
  // so both reads build the object the same way.
  EXPECT_NE(listed->find(a.value()), std::string::npos) << listed.value();
  EXPECT_NE(listed->find(b.value()), std::string::npos) << listed.value();
}

// Since 7 and 250 share no factor, (i * 7) % 250 visits every value 0..249 exactly once; for
// example, i = 1 gives 1007. The list must cut to 200 rows sorted by updated_at descending, so
// element 0 is 1249 and element 199 is 1050, whatever the insert order.
TEST_F(TaskRecords, ListHoldsTheTwoHundredMostRecentlyUpdatedNewestFirst) {
  // 250 tasks with the distinct times 1000 to 1249, inserted in a shuffled order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
      "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
      "SELECT 't' || i, 'u', 'f', 'p', 'queued', 0, 1000 + ((i * 7) % 250) FROM n;");
  Result<std::string> listed = handle_ude_tasks_list(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // Parsing with exceptions off yields a discarded value on bad text, which the is_array check
  // then reports together with the raw output.
  const nlohmann::json tasks = nlohmann::json::parse(listed.value(), nullptr, false);
  ASSERT_TRUE(tasks.is_array()) << listed.value();
  ASSERT_EQ(tasks.size(), 200u);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks[i]["updatedAt"].get<std::int64_t>(), 1249 - static_cast<std::int64_t>(i));
  }
}

TEST_F(TaskRecords, LoadByIdQuotesTheIdAndReportsItAsGiven) {
  add_task("'it''s'", "NULL");
  struct Case {
    std::string id;
    std::string error;  // empty: found
  };
  // The stored id holds an apostrophe. A lookup must match it only exactly, an empty id is
  // refused, and an id full of quotes matches nothing and is echoed unchanged in the not-found
  // text.
  const Case cases[] = {
      {"it's", ""},
      {"", "id required"},
      {"its", "ude task not found: its"},
      {"x' OR '1'='1", "ude task not found: x' OR '1'='1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<std::string> found = load_task_by_id(db_, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().display();
      // rfind at position 0 is a prefix check: the object must open with the id key.
      EXPECT_EQ(found->rfind(R"({"id":"it's",)", 0), 0u) << found.value();
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().kind(), ErrorKind::Other);
      EXPECT_EQ(found.error().display(), c.error);
    }
  }
}

// Without ude_tasks, both JSON reads fail with kind Other but still carry the SQL runner's message
// text, while load_task_progress does not fail and returns its zero defaults.
TEST(TaskRecordsWithoutTable, ReadFailuresCarryTheSqlErrorAndCountersReadZero) {
  TempDir dir("tandrel-task-records");
  const fs::path db = dir / "empty.sqlite3";
  for (Result<std::string> failed : {handle_ude_tasks_list(db), load_task_by_id(db, "a")}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
    EXPECT_EQ(failed.error().display().rfind("Sql error: sqlite3 query exit status: ", 0), 0u)
        << failed.error().display();
    EXPECT_NE(failed.error().display().find("no such table: ude_tasks"), std::string::npos);
  }
  const TaskProgress progress = load_task_progress(db, "a");
  EXPECT_EQ(progress.received_bytes, 0u);
  EXPECT_FALSE(progress.total_bytes.has_value());
  (void)sqlite_exec(db, task_completed_sql("a", 1, 1, 1));
  const TaskProgress counters = load_task_progress(db, "a");
  EXPECT_EQ(counters.uploaded_bytes, 0u);
  EXPECT_EQ(counters.peer_count, 0u);
}

TEST_F(TaskRecords, ProgressReadsNonPositiveAsZeroAndKeepsLowPeerBits) {
  struct Case {
    std::string id;
    std::string total, received, uploaded, peers;
    std::optional<std::uint64_t> want_total;
    std::uint64_t want_received, want_uploaded;
    std::uint32_t want_peers;
  };
  // Non-positive totals read as no total, and non-positive counters read as 0. 9007199254740993
  // (2^53 + 1) must survive exactly. 4294967303 is 2^32 + 7, so keeping only the low 32 bits of
  // the peer count gives 7.
  const Case cases[] = {
      {"plain", "100", "40", "3", "4", 100, 40, 3, 4},
      {"null-total", "NULL", "40", "3", "4", std::nullopt, 40, 3, 4},
      {"zero-total", "0", "0", "0", "0", std::nullopt, 0, 0, 0},
      {"negative", "-5", "-1", "-2", "-3", std::nullopt, 0, 0, 0},
      {"wide-peers", "9007199254740993", "1", "1", "4294967303", 9007199254740993u, 1, 1, 7},
      {"it's", "10", "5", "0", "1", 10, 5, 0, 1},
  };
  for (const Case& c : cases) {
    // sql_escape doubles the apostrophe of "it's", so the id reaches the table as it's.
    add_task("'" + sql_escape(c.id) + "'", c.total, c.received, c.uploaded, c.peers);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TaskProgress progress = load_task_progress(db_, c.id);
    EXPECT_EQ(progress.total_bytes, c.want_total);
    EXPECT_EQ(progress.received_bytes, c.want_received);
    EXPECT_EQ(progress.uploaded_bytes, c.want_uploaded);
    EXPECT_EQ(progress.peer_count, c.want_peers);
  }
  // An id with no row reads the same as a missing table: all zeros and no total.
  const TaskProgress missing = load_task_progress(db_, "missing");
  EXPECT_EQ(missing.received_bytes, 0u);
  EXPECT_FALSE(missing.total_bytes.has_value());
  EXPECT_EQ(missing.uploaded_bytes, 0u);
  EXPECT_EQ(missing.peer_count, 0u);
}

TEST_F(TaskRecords, CompletedStatementWritesTheEndAndKeepsTheShareCounters) {
  add_task("'it''s'", "NULL", "40", "30", "5", "'stale'");
  add_task("'other'", "NULL");
  // The arguments are total 500, received 480 and time 1234. The statement leaves error_message
  // ('stale'), uploaded_bytes and peer_count alone, and touches only the row whose id is it's.
  ASSERT_TRUE(sqlite_exec(db_, task_completed_sql("it's", 500, 480, 1234)).ok());
  const TaskProgress counters = load_task_progress(db_, "it's");
  EXPECT_EQ(counters.uploaded_bytes, 30u);
  EXPECT_EQ(counters.peer_count, 5u);
  // The NULL total of row other prints as an empty field, which shows it stayed NULL while its
  // updated_at kept 2.
  EXPECT_EQ(query("SELECT id, state, total_bytes, received_bytes, updated_at, error_message "
                  "FROM ude_tasks ORDER BY id;"),
            "it's|completed|500|480|1234|stale\nother|running||40|2|");
}

TEST_F(TaskRecords, CompletedStatementOnAMissingRowChangesNothing) {
  add_task("'a'", "NULL");
  const std::string before = query("SELECT * FROM ude_tasks;");
  // An UPDATE that matches no row still succeeds, and the full table dump before and after must be
  // identical.
  ASSERT_TRUE(sqlite_exec(db_, task_completed_sql("b", 1, 1, 1)).ok());
  const TaskProgress counters = load_task_progress(db_, "b");
  EXPECT_EQ(counters.uploaded_bytes, 0u);
  EXPECT_EQ(counters.peer_count, 0u);
  EXPECT_EQ(query("SELECT * FROM ude_tasks;"), before);
}

// The runner's writers hand these texts to the shell unchanged; the state is a literal.
TEST(TaskRecordStatements, RunnerStatementsKeepTheirTexts) {
  struct Case {
    std::string built;
    std::string_view text;
  };
  // The texts differ in spacing: the state writers use id='t' while the counter writers use id =
  // 't', and each form is pinned exactly. An absent error writes error_message=NULL, and an absent
  // total drops total_bytes from the received statement.
  const Case cases[] = {
      {task_completed_sql("it's", 500, 480, 9),
       "UPDATE ude_tasks SET state='completed', total_bytes=500, received_bytes=480, "
       "updated_at=9 WHERE id='it''s'"},
      {task_end_sql("t", TaskState::Failed, "empty file", 9),
       "UPDATE ude_tasks SET state='failed', error_message='empty file', updated_at=9 WHERE "
       "id='t'"},
      {task_end_sql("t", TaskState::Paused, std::nullopt, 9),
       "UPDATE ude_tasks SET state='paused', error_message=NULL, updated_at=9 WHERE id='t'"},
      {task_state_sql("t", TaskState::Running, 9),
       "UPDATE ude_tasks SET state='running', updated_at=9 WHERE id='t'"},
      {task_peer_count_sql("t", 7, 9),
       "UPDATE ude_tasks SET peer_count = 7, updated_at = 9 WHERE id = 't'"},
      {task_total_sql("t", 100, 9),
       "UPDATE ude_tasks SET total_bytes = 100, updated_at = 9 WHERE id = 't'"},
      {task_received_sql("t", 40, 100, 9),
       "UPDATE ude_tasks SET total_bytes = 100, received_bytes = 40, updated_at = 9 WHERE id = "
       "'t'"},
      {task_received_sql("t", 40, std::nullopt, 9),
       "UPDATE ude_tasks SET received_bytes = 40, updated_at = 9 WHERE id = 't'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.built, c.text);
  }
}

}  // namespace
}  // namespace tandrel
