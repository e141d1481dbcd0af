/*
 * Tests the database diagnostics handler end to end. Each case builds a real database with
 * init_database, sometimes alters it with raw SQL, and then checks either the JSON text that
 * handle_diagnostics_database returns or the error it fails with. The fixture helpers record a
 * failure when setup or the handler goes wrong, so the later checks only see successful replies.
 */
#include "core/db_diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "app/database_setup.h"
#include "core/json.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class DatabaseDiagnostics : public testing::DatabaseTest {
 protected:
  // An ASSERT inside a void helper ends only this helper, not the calling test, but the failure is
  // still recorded against the test.
  void init_ok(const fs::path& db) {
    const Status status = init_database(db);
    ASSERT_TRUE(status.ok()) << status.error().display();
  }
  // EXPECT is used because the helper returns a value. On failure it returns an empty string,
  // which makes the exact comparison or JSON parse fail instead of touching an error result.
  std::string reply_ok(const fs::path& db) {
    Result<std::string> reply = handle_diagnostics_database(db);
    EXPECT_TRUE(reply.ok()) << reply.error().display();
    return reply.ok() ? reply.value() : "";
  }
};

TEST_F(DatabaseDiagnostics, HealthyDatabaseReportsOkVersionsPathAndSize) {
  init_ok(db_);
  const std::string reply = reply_ok(db_);
  // An exact string comparison pins the key order and the compact formatting. The path goes
  // through json_escape, and the size is read from the file after the handler has run.
  EXPECT_EQ(reply,
            "{\"ok\":true,\"schemaVersion\":10,\"currentSchemaVersion\":10,"
            "\"integrityCheck\":\"ok\",\"databasePath\":\"" +
                json_escape(db_.native()) +
                "\",\"fileSizeBytes\":" + std::to_string(fs::file_size(db_)) + "}");
}

TEST_F(DatabaseDiagnostics, ProblemsFoundGiveOkFalseWithEveryLineOfTheCheck) {
  init_ok(db_);
  // An index whose definition no longer matches its entries.
  exec(
      "CREATE TABLE t (a, b); CREATE INDEX i ON t (a); INSERT INTO t VALUES (1, 2), (3, 4);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t (b)' WHERE name = 'i';");
  // With no callback and exceptions turned off, bad text parses to a discarded value instead of
  // throwing, so the is_object check catches an unparsable reply.
  const auto reply = nlohmann::json::parse(reply_ok(db_), nullptr, false);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["ok"], false);
  // Every line the integrity check printed is kept, joined by a newline, in the order reported.
  EXPECT_EQ(reply["integrityCheck"], "row 1 missing from index i\nrow 2 missing from index i");
}

TEST_F(DatabaseDiagnostics, MissingVersionRowIsReportedAndWrittenAsOne) {
  init_ok(db_);
  exec("DELETE FROM meta;");
  const auto reply = nlohmann::json::parse(reply_ok(db_), nullptr, false);
  // With the meta row gone, the version is reported as 1, and the next check shows it is also
  // stored back into meta.
  EXPECT_EQ(reply["schemaVersion"], 1);
  EXPECT_EQ(sqlite_query(db_, "SELECT value FROM meta WHERE key = 'schema_version';").value(), "1");
}

TEST_F(DatabaseDiagnostics, QuoteAndBackslashInThePathStayValidJson) {
  // The directory name holds a single quote, a backslash and a double quote, the characters that
  // SQL and JSON quoting treat specially.
  const fs::path db = dir_ / "it's \\ \"here\"" / "tandrel-core.sqlite3";
  fs::create_directories(db.parent_path());
  init_ok(db);
  const std::string text = reply_ok(db);
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  // Streaming the raw text shows exactly what failed to parse.
  ASSERT_FALSE(reply.is_discarded()) << text;
  EXPECT_EQ(reply["databasePath"], db.native());
}

TEST_F(DatabaseDiagnostics, VersionReadFailuresAreOtherWithTheirText) {
  init_ok(db_);
  // A non-numeric stored version gives an Other error, not a Sql one, whose text quotes the stored
  // value.
  exec("UPDATE meta SET value = 'abc';");
  Result<std::string> reply = handle_diagnostics_database(db_);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Other);
  EXPECT_EQ(reply.error().display(), "invalid schema_version 'abc': invalid digit found in string");

  // No file: the shell finds no meta table, and the runner's text comes through.
  reply = handle_diagnostics_database(dir_ / "absent.sqlite3");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Other);
  // rfind with position 0 is a prefix test: only the start of the shell runner's message is fixed.
  EXPECT_EQ(reply.error().display().rfind("Sql error: sqlite3 query exit status: ", 0), 0u)
      << reply.error().display();
}

}  // namespace
}  // namespace tandrel
