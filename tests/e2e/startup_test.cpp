// The built service started on data directories in every state its database can be in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/db.h"
#include "app/database_setup.h"
#include "core/db_schema.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "ude/task_recovery.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::ExitResult;
using testing::Service;
using testing::ServiceOptions;
using testing::TempDir;

// File name the service uses for its database inside the data directory; every test builds or
// inspects its database under this name.
constexpr std::string_view DB_NAME = "tandrel-core.sqlite3";
// The copy taken before a migration runs. Whether this file exists tells a test if the start got
// as far as backing up.
constexpr std::string_view BACKUP_NAME = "tandrel-core.sqlite3.migration-backup.sqlite3";

// ASSERT_TRUE in a void helper returns only from this helper. The calling test keeps running, but
// gtest has already marked it failed.
void exec_ok(const fs::path& db, std::string_view sql) {
  const Status status = sqlite_exec(db, sql);
  ASSERT_TRUE(status.ok()) << status.error().display();
}

// Uses EXPECT so the caller can go on comparing. It returns "" both when the query fails and when
// it yields no value, so a failed query shows up as a mismatch against the expected text.
std::string query_ok(const fs::path& db, std::string_view sql) {
  auto result = sqlite_query(db, sql);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? result->value_or("") : "";
}

// A database as the service left it at version, with its version row set to version_text.
void make_database_at(const fs::path& db, std::int64_t version, std::string_view version_text) {
  fs::create_directories(db.parent_path());
  // Builds the base schema, then applies the steps below the target. For version 7 that means
  // steps 1 through 6, so the tables match what a service at that version left.
  exec_ok(db, base_schema_script());
  for (std::int64_t v = 1; v < version; ++v) ASSERT_TRUE(run_schema_step(db, v).ok());
  // The version is written as text, so a test can store values the service must reject, such as
  // "abc" or "11". sql_escape keeps quotes in version_text from breaking the statement.
  exec_ok(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
                  sql_escape(version_text) + "');");
}

// Parsing with exceptions off turns a bad body into a discarded value. Any non-object becomes an
// empty object, so report["schemaVersion"] yields null and the EXPECT_EQ fails instead of
// throwing.
nlohmann::json diagnostics(const Service& service) {
  const testing::HttpReply reply = service.get("/diagnostics/database");
  EXPECT_EQ(reply.status, 200) << reply.raw;
  nlohmann::json report = nlohmann::json::parse(reply.body, nullptr, false);
  return report.is_object() ? report : nlohmann::json::object();
}

TEST(Startup, FreshDataDirectoryIsCreatedAtTheCurrentVersionAndServed) {
  std::unique_ptr<Service> service = Service::start();
  nlohmann::json report = diagnostics(*service);
  EXPECT_EQ(report["schemaVersion"], 10);
  EXPECT_EQ(report["ok"], true);
  // The four counts are concatenated, so "1111" means exactly one seeded row in each of settings,
  // window_state, profiles and auth_state.
  EXPECT_EQ(query_ok(service->db_path(),
                     "SELECT (SELECT count(*) FROM settings) || (SELECT "
                     "count(*) FROM window_state) || (SELECT count(*) FROM "
                     "profiles) || (SELECT count(*) FROM auth_state);"),
            "1111");
  // A fresh directory has nothing to migrate, so no backup is taken.
  EXPECT_FALSE(fs::exists(service->data_dir() / BACKUP_NAME));
}

TEST(Startup, OlderDatabaseIsMigratedBehindABackupAndRunningTasksComeBackPaused) {
  TempDir dir("tandrel-e2e-start");
  const fs::path data = dir / "data";
  const fs::path db = data / DB_NAME;
  // The database is left at version 7, three versions below the current 10, so the start must
  // migrate.
  make_database_at(db, 7, "7");
  exec_ok(db,
          "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, "
          "updated_at) VALUES ('ude-1', 'https://h/a', 'a', '/d/a', 'running', 1, 2), "
          "('ude-2', 'https://h/b', 'b', '/d/b', 'queued', 1, 2);");

  ServiceOptions options;
  options.data_dir = data;
  std::unique_ptr<Service> service = Service::start(options);
  EXPECT_EQ(diagnostics(*service)["schemaVersion"], 10);
  // The backup still reports version 7, which shows it was copied before the migration ran.
  EXPECT_EQ(query_ok(data / BACKUP_NAME, "SELECT value FROM meta;"), "7");
  // ifnull maps a NULL error_message to 0. The running task must come back paused with the restart
  // message, and the queued one must stay as it was with no message.
  EXPECT_EQ(
      query_ok(db, "SELECT id, state, ifnull(error_message = '" + sql_escape(TASK_RESTART_MESSAGE) +
                       "', 0) FROM ude_tasks ORDER BY id;"),
      "ude-1|paused|1\nude-2|queued|0");
}

TEST(Startup, RestartKeepsEveryStoredRow) {
  std::unique_ptr<Service> service = Service::start();
  // The service is killed before the edits, so the rows below are written while no process holds
  // the database.
  service->kill();
  const fs::path db = service->db_path();
  exec_ok(db,
          "UPDATE settings SET value_json = '{\"theme\":\"paper\"}';"
          "UPDATE window_state SET width = 700, last_active_tab_id = 't';"
          "UPDATE profiles SET name = 'Mine';"
          "UPDATE auth_state SET logged_in = 1, display_name = 'me';"
          "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, "
          "updated_at) VALUES ('ude-3', 'https://h/c', 'c', '/d/c', 'completed', 1, 2);");
  // The full dump is the baseline. Any row the restart rewrote, added or dropped would make the
  // dump after the restart differ.
  const std::string before = query_ok(db, ".dump");
  service->restart();
  // The old listening line can still be read before the new process truncates its output.
  EXPECT_TRUE(testing::wait_until([&] { return service->get("/health").complete; }));
  EXPECT_EQ(diagnostics(*service)["schemaVersion"], 10);
  EXPECT_EQ(query_ok(db, ".dump"), before);
}

// Lists only the top level of the directory. The names go into a sorted set, so the comparison
// ignores the order the directory listing returns them in.
std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(Startup, ASecondStartOnADataDirectoryInUseExitsAndChangesNothing) {
  std::unique_ptr<Service> first = Service::start();
  const fs::path data = first->data_dir();
  const fs::path db = first->db_path();
  // To a second start's task recovery this row is a download interrupted by a restart.
  exec_ok(db,
          "INSERT INTO ude_tasks (id, url, filename, save_path, state, error_message, "
          "created_at, updated_at) VALUES ('ude-live', 'https://h/a', 'a', '/d/a', 'running', "
          "NULL, 1, 2);");
  // The dump and the file list together show that a refused second start wrote no rows and left no
  // lock, backup or other file behind.
  const std::string dump_before = query_ok(db, ".dump");
  const std::set<std::string> names_before = entry_names(data);

  struct Case {
    std::string_view name;
    bool same_port;
  };
  // The same-port case expects the same in-use line as the free-port case, so the data directory
  // is reported as in use whichever port the second start asks for.
  const Case cases[] = {{"another port", false}, {"the same port", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run gets its own empty working directory.
    TempDir cwd("tandrel-e2e-second");
    const std::uint16_t port = c.same_port ? first->port() : testing::free_loopback_port();
    const ExitResult second = testing::run_service_until_exit(
        {"--data-dir", data.string(), "--port", std::to_string(port)}, cwd.path());
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "tandrel-core fatal: data directory " + data.string() +
                              " is in use by another tandrel-core\n");
    // The row keeps its running state, its NULL error and updated_at 2, which shows the refused
    // start did no task recovery.
    EXPECT_EQ(query_ok(db,
                       "SELECT state || '|' || ifnull(error_message, '-') || '|' || "
                       "updated_at FROM ude_tasks WHERE id = 'ude-live';"),
              "running|-|2");
    EXPECT_TRUE(query_ok(db, ".dump") == dump_before) << "the database changed";
    EXPECT_EQ(entry_names(data), names_before);
    // The first service must still answer after each refused start.
    EXPECT_EQ(first->get("/health").status, 200);
  }

  // The kernel let the killed service's lock go: the next start takes the directory and
  // recovers what the killed one left running.
  first->kill();
  ServiceOptions options;
  options.data_dir = data;
  std::unique_ptr<Service> next = Service::start(options);
  EXPECT_EQ(next->get("/health").status, 200);
  // Only now does a start recover the row, turning running into paused.
  EXPECT_EQ(query_ok(db, "SELECT state FROM ude_tasks WHERE id = 'ude-live';"), "paused");
}

TEST(Startup, DatabaseThatCannotBePreparedEndsTheStartWithTheFatalLine) {
  struct Case {
    std::string_view name;
    std::string_view version_text;  // empty: the file is not a database
    std::string_view error;         // what follows "tandrel-core fatal: "
    // Whether a backup file must exist after the failed start.
    bool backup;
  };
  // A newer version is refused before any backup is taken. "abc" and "0" get as far as the backup
  // before they fail. A file that is not a database fails before that point.
  const Case cases[] = {
      {"newer version", "11", "database schema version 11 is newer than supported version 10",
       false},
      {"unparsable version", "abc", "invalid schema_version 'abc': invalid digit found in string",
       true},
      {"version zero", "0", "missing schema migration for version 1", true},
      {"not a database", "", "Sql error: sqlite3 query exit status: exit code: 1 stderr: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tandrel-e2e-fatal");
    const fs::path data = dir / "data";
    const fs::path db = data / DB_NAME;
    if (c.version_text.empty()) {
      // 4096 bytes of 'x' make a file that SQLite cannot open as a database.
      testing::write_file(db, std::string(4096, 'x'));
    } else {
      // Builds the full version-10 schema, so only the version row differs from a healthy
      // database.
      make_database_at(db, 10, c.version_text);
    }
    const std::string bytes_before = testing::read_file(db);
    // A file that is not a database cannot be dumped, so for that case only its raw bytes are
    // compared.
    const std::string dump_before = c.version_text.empty() ? "" : query_ok(db, ".dump");

    const ExitResult result = testing::run_service_until_exit(
        {"--data-dir", data.string(), "--port", std::to_string(testing::free_loopback_port())},
        dir.path());
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");
    const std::string prefix = "tandrel-core fatal: " + std::string(c.error);
    // Only the prefix is compared, because the not-a-database line continues with whatever sqlite3
    // wrote to stderr.
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;  // one line
    EXPECT_EQ(fs::exists(data / BACKUP_NAME), c.backup);
    if (c.version_text.empty()) {
      EXPECT_NE(result.err.find("file is not a database"), std::string::npos);
      EXPECT_EQ(testing::read_file(db), bytes_before);
    } else {
      // Even in the cases that took a backup, the original database must keep exactly its earlier
      // contents.
      EXPECT_EQ(query_ok(db, ".dump"), dump_before);
    }
  }
}

}  // namespace
}  // namespace tandrel
