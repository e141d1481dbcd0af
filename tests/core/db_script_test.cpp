/*
 * Tests sqlite_exec_script and sqlite_exec_batch against a real database in a temporary directory,
 * and tests renumber_script_error as a pure string function. The script tests check three things:
 * statements before a failure stay applied, later ones never run, and the error reads the same as
 * running the failing statement alone. The batch tests check which synchronous level each entry
 * point runs at, and that batch errors keep line numbers counted over the whole batch.
 */
#include "core/db_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::TempDir;
using namespace std::string_literals;

// Returns "" both when the query fails, which is flagged, and when it prints nothing, because the
// result holds an optional string read with value_or.
std::string query(const std::filesystem::path& db, std::string_view sql) {
  auto result = sqlite_query(db, sql);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? result->value_or("") : "";
}

TEST(SqliteExecScript, AFailingStatementKeepsThoseBeforeItAndReadsAsIfRunAlone) {
  TempDir dir("tandrel-script");
  const auto db = dir / "s.sqlite3";
  ASSERT_TRUE(sqlite_exec(db, "CREATE TABLE t (a TEXT NOT NULL);").ok());
  // The first value holds a line break inside its literal, so splitting or line counting must not
  // cut a statement at a newline that is data.
  const std::vector<std::string> statements = {
      "INSERT INTO t (a) VALUES ('one\ntwo');",
      "INSERT INTO t (a) VALUES ('three');",
      "INSERT INTO t (a) VALUES (NULL);",
      "INSERT INTO t (a) VALUES ('never');",
  };
  const Status status = sqlite_exec_script(db, statements);
  ASSERT_FALSE(status.ok());
  const Status alone = sqlite_exec(db, "INSERT INTO t (a) VALUES (NULL);");
  ASSERT_FALSE(alone.ok());
  // The texts match, so any line number in the script's error counts from the failing statement,
  // not from the start of the script.
  EXPECT_EQ(status.error().display(), alone.error().display());
  // Only the two rows before the NULL insert exist; 'never' was not run.
  EXPECT_EQ(query(db, "SELECT group_concat(a, '|') FROM t;"), "one\ntwo|three");
}

TEST(SqliteExecScript, ANulByteIsRefusedAfterTheStatementsBeforeItRan) {
  TempDir dir("tandrel-script");
  const auto db = dir / "s.sqlite3";
  ASSERT_TRUE(sqlite_exec(db, "CREATE TABLE t (a TEXT);").ok());
  const std::vector<std::string> statements = {
      "INSERT INTO t (a) VALUES ('kept');",
      "INSERT INTO t (a) VALUES ('a\0b');"s,
      "INSERT INTO t (a) VALUES ('never');",
  };
  const Status status = sqlite_exec_script(db, statements);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "Sql error: sqlite3 exec failed: nul byte found in provided data");
  EXPECT_EQ(query(db, "SELECT group_concat(a, '|') FROM t;"), "kept");
  // An empty list of statements runs nothing and succeeds.
  EXPECT_TRUE(sqlite_exec_script(db, {}).ok());
}

TEST(SqliteExecBatch, RunsAtTheDatabaseSyncLevelWhereASingleStatementKeepsTheShells) {
  TempDir dir("tandrel-script");
  const auto db = dir / "s.sqlite3";
  // 1 is NORMAL, 2 the shell's own FULL.
  ASSERT_TRUE(sqlite_exec_batch(db,
                                "CREATE TABLE b AS SELECT synchronous FROM pragma_synchronous;\n"
                                "INSERT INTO b SELECT synchronous FROM pragma_synchronous;\n")
                  .ok());
  ASSERT_TRUE(
      sqlite_exec(db, "CREATE TABLE s AS SELECT synchronous FROM pragma_synchronous;").ok());
  // Both rows in b read 1, so the batch set the level before its first statement and kept it,
  // while the lone sqlite_exec in s sees the shell's 2.
  EXPECT_EQ(query(db, "SELECT group_concat(synchronous) FROM b;"), "1,1");
  EXPECT_EQ(query(db, "SELECT synchronous FROM s;"), "2");
  const std::vector<std::string> script = {
      "CREATE TABLE c AS SELECT synchronous FROM pragma_synchronous;"};
  ASSERT_TRUE(sqlite_exec_script(db, script).ok());
  // A script runs at the batch level too, not at the shell's.
  EXPECT_EQ(query(db, "SELECT synchronous FROM c;"), "1");
}

TEST(SqliteExecBatch, AFailureReadsAsTheBatchRunAlone) {
  TempDir dir("tandrel-script");
  const auto db = dir / "s.sqlite3";
  ASSERT_TRUE(sqlite_exec(db, "CREATE TABLE t (a TEXT NOT NULL);").ok());
  const std::string batch =
      "INSERT INTO t (a) VALUES ('one');\nINSERT INTO t (a)\nVALUES (NULL);\n"
      "INSERT INTO t (a) VALUES ('never');\n";
  const Status status = sqlite_exec_batch(db, batch);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(query(db, "SELECT group_concat(a, '|') FROM t;"), "one");
  // The table is emptied so that the lone run meets the same table state as the batch did.
  ASSERT_TRUE(sqlite_exec(db, "DELETE FROM t;").ok());
  const Status alone = sqlite_exec(db, batch);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(status.error().display(), alone.error().display());
  // Batch errors are not renumbered: the line counts across the whole batch.
  EXPECT_NE(alone.error().display().find("near line 2"), std::string::npos)
      << alone.error().display();
}

TEST(SqliteExecScript, ErrorLinesAreCountedFromTheFailingStatement) {
  const std::size_t starts[] = {1, 2, 5, 9};
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"x stderr: Runtime error near line 5: boom", "x stderr: Runtime error near line 1: boom"},
      {"Parse error near line 7: bad", "Parse error near line 3: bad"},
      {"near line 12: z", "near line 4: z"},
      {"near line 0: z", "near line 0: z"},
      {"no line here", "no line here"},
      {"near line x", "near line x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(renumber_script_error(c.in, starts), c.out);
  }
}

}  // namespace
}  // namespace tandrel
