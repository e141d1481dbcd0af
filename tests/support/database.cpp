/*
 * Implements the database fixture's helpers on the file at db_, turning each error into a test
 * failure that shows its text and, for SQL, the statement.
 */
#include "support/database.h"

#include "app/database_setup.h"
#include "core/db.h"

namespace tandrel::testing {

void DatabaseTest::init_schema() {
  const Status ready = init_database(db_);
  // ASSERT_TRUE returns only from this helper, so the calling test goes on unless it checks
  // HasFatalFailure.
  ASSERT_TRUE(ready.ok()) << ready.error().display();
}

void DatabaseTest::exec(std::string_view sql) {
  const Status status = sqlite_exec(db_, sql);
  ASSERT_TRUE(status.ok()) << status.error().display() << "\n" << sql;
}

std::string DatabaseTest::query(std::string_view sql) {
  Result<std::optional<std::string>> result = sqlite_query(db_, sql);
  EXPECT_TRUE(result.ok()) << result.error().display() << "\n" << sql;
  // A failed query and a query with no output both give the empty text.
  return result.ok() ? result->value_or("") : "";
}

}  // namespace tandrel::testing
