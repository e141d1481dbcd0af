// support/database.h: the database fixture the unit tests share: a database file in a
// temporary directory of its own, read and written through the real sqlite3 shell.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tandrel::testing {

// Makes a table state_marks (id, state) and a trigger that logs each write of a task's
// state into it, in order: a test then sees states that were written over since.
inline constexpr std::string_view STATE_MARKS_SQL =
    "CREATE TABLE state_marks (n INTEGER PRIMARY KEY, id TEXT, state TEXT); "
    "CREATE TRIGGER log_state AFTER UPDATE OF state ON ude_tasks BEGIN "
    "INSERT INTO state_marks (id, state) VALUES (new.id, new.state); END;";
// The states written for id since the marks began, in order, joined by ','.
inline std::string state_marks_query(const std::string& id) {
  return "SELECT group_concat(state, ',') FROM (SELECT state FROM state_marks WHERE id='" + id +
         "' ORDER BY n);";
}

class DatabaseTest : public ::testing::Test {
 protected:
  TempDir dir_{"tandrel-db"};
  std::filesystem::path db_ = dir_ / "tandrel-core.sqlite3";

  // Prepares the file as the service does at start-up (schema, migrations, seeds).
  void init_schema();
  // Runs statements; a failure fails the test.
  void exec(std::string_view sql);
  // The trimmed output of a query, "" when it printed nothing; a failure fails the test.
  std::string query(std::string_view sql);
};

}  // namespace tandrel::testing
