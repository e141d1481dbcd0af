// support/database.h: the database fixture the unit tests share: a database file in a
// temporary directory of its own, read and written through the real sqlite3 shell.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tandrel::testing {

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
