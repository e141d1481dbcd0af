/*
 * Tests how init_database creates, checks and migrates the service's SQLite database, and the
 * helpers beside it: migration_backup_needed, migration_backup_path, read_schema_version and
 * run_schema_step. The helpers at the top run SQL through sqlite_query and sqlite_exec. They can
 * build a database as an older version left it, from the base script plus the steps below that
 * version. They can also capture a file's layout or full dump for before-and-after comparison. A
 * migration is expected to take a backup beside the file first and put it back on failure. A
 * database already at the current version, 10 here, is expected to stay untouched apart from
 * recreated tables and missing seed rows.
 */
#include "app/database_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "core/db_schema.h"
#include "library/app_settings.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs sql and expects it to work; nullopt for no output.
std::optional<std::string> query_ok(const fs::path& db, std::string_view sql) {
  // A failed query records a test failure but returns nullopt instead of stopping, so callers
  // compare against a missing or empty value and the test goes on to report its other differences.
  auto result = sqlite_query(db, sql);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? *result : std::nullopt;
}

// ASSERT_TRUE only returns from this helper, so a caller keeps running after a failed statement;
// the failure is still recorded against the test.
void exec_ok(const fs::path& db, std::string_view sql) {
  const Status status = sqlite_exec(db, sql);
  ASSERT_TRUE(status.ok()) << status.error().display();
}

// Every table with its columns (name, type, not-null, default, key position) in column
// order, then every index with its definition.
std::string layout(const fs::path& db) {
  return query_ok(db,
                  "SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' ' "
                  "|| ifnull(p.dflt_value, '-') || ' ' || p.pk FROM sqlite_master m, "
                  "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE "
                  "'sqlite_%' ORDER BY m.name, p.cid;")
             .value_or("") +
         "\n" +
         query_ok(db,
                  "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND "
                  "sql IS NOT NULL ORDER BY name;")
             .value_or("");
}

// The table name is spliced into the SQL as given, so only plain table names belong here; the
// inner ORDER BY cid is there so the list follows column order, e.g. 'id,url,filename'.
std::string columns_of(const fs::path& db, std::string_view table) {
  return query_ok(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" +
                          std::string(table) + "') ORDER BY cid);")
      .value_or("");
}

// .dump is a command of the sqlite3 shell, which the runner's error texts show is behind
// sqlite_query. It gives the whole schema and every row as one text, so any added, changed or
// missing row shows as a difference.
std::string dump(const fs::path& db) { return query_ok(db, ".dump").value_or(""); }

// nullopt when meta has no schema_version row; otherwise the stored text exactly as written, so
// '+10' reads back as '+10', not '10'.
std::optional<std::string> stored_version(const fs::path& db) {
  return query_ok(db, "SELECT value FROM meta WHERE key = 'schema_version';");
}

// INSERT OR REPLACE keeps a single schema_version row, and the text goes through sql_escape before
// it is quoted. This lets the tests store blank, signed or non-numeric texts as they stand.
void set_version_text(const fs::path& db, std::string_view text) {
  exec_ok(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
                  sql_escape(text) + "');");
}

// A database as this service left it at version: the base script, the steps below
// version, and the version row.
void make_database_at(const fs::path& db, std::int64_t version) {
  exec_ok(db, base_schema_script());
  // Steps run from 1 up to version - 1, so version 1 is the base script alone and version 10 runs
  // steps 1 through 9. Step v takes the database from v to v + 1, as the SchemaStep error texts
  // show.
  for (std::int64_t v = 1; v < version; ++v) {
    const Status stepped = run_schema_step(db, v);
    ASSERT_TRUE(stepped.ok()) << stepped.error().display();
  }
  set_version_text(db, std::to_string(version));
}

// The layout of a database made from nothing, which every migrated file must match exactly.
std::string fresh_layout() {
  TempDir dir("tandrel-fresh");
  const fs::path db = dir / "tandrel-core.sqlite3";
  const Status made = init_database(db);
  EXPECT_TRUE(made.ok()) << made.error().display();
  return layout(db);
}

// Each test gets its own temporary directory. backup_ is the path migration_backup_path is
// expected to give for db_, and db_ does not exist until a test creates it.
class DatabaseInit : public ::testing::Test {
 protected:
  TempDir dir_{"tandrel-dbinit"};
  fs::path db_ = dir_ / "tandrel-core.sqlite3";
  fs::path backup_ = dir_ / "tandrel-core.sqlite3.migration-backup.sqlite3";

  void init_ok() {
    const Status status = init_database(db_);
    ASSERT_TRUE(status.ok()) << status.error().display();
  }
  // Both wrappers run against db_ only; tests that read the backup call query_ok directly.
  std::optional<std::string> query(std::string_view sql) { return query_ok(db_, sql); }
  void exec(std::string_view sql) { exec_ok(db_, sql); }
};

// A new file gets every base table, the version written as 10, default seed rows in settings,
// window_state, profiles and auth_state, and WAL journaling. No backup is made, since there was
// nothing to protect.
TEST_F(DatabaseInit, NewFileGetsEveryTableIndexVersionAndSeedRowsWithoutBackup) {
  init_ok();
  EXPECT_EQ(query("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                  "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name);"),
            "activity_events auth_state bookmarks content_catalog_meta curated_comic_pages "
            "curated_comics download_records feed_exposures gallery_cache "
            "gallery_catalog_entries gallery_download_jobs history_entries meta music_albums "
            "music_tracks novel_bookmarks novel_chapters novel_progress novels profiles "
            "reader_progress reader_spots reading_sessions remote_ops_store research_sessions "
            "research_steps settings tab_sessions ude_pieces ude_tasks user_taste_tags "
            "wallpapers window_state");
  // Only indexes with SQL are listed, so the automatic indexes behind primary keys do not appear
  // here.
  EXPECT_EQ(
      query("SELECT group_concat(name || ' ON ' || tbl_name, ', ') FROM (SELECT name, "
            "tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY "
            "name);"),
      "idx_activity_events_gid ON activity_events, idx_activity_events_type_at ON "
      "activity_events, idx_feed_exposures_gid_token ON feed_exposures, "
      "idx_feed_exposures_surface_shown ON feed_exposures, idx_gallery_cache_scope_updated_at "
      "ON gallery_cache, idx_gallery_catalog_entries_last_collected_at ON "
      "gallery_catalog_entries, idx_gallery_download_jobs_updated_at ON "
      "gallery_download_jobs, idx_reader_spots_gid ON reader_spots, "
      "idx_reader_spots_updated_at ON reader_spots, idx_research_sessions_updated_at ON "
      "research_sessions, idx_research_steps_session_index ON research_steps, "
      "idx_ude_pieces_task ON ude_pieces, idx_ude_tasks_updated_at ON ude_tasks");
  EXPECT_EQ(query("SELECT key || '=' || value FROM meta;"), "schema_version=10");
  EXPECT_EQ(query("SELECT value_json FROM settings WHERE key = 'app';"),
            default_app_settings_json());
  // Time columns are checked as updated_at > 0 or created_at <= updated_at, so the expectations do
  // not depend on the clock.
  EXPECT_EQ(query("SELECT x IS NULL, y IS NULL, width, height, is_maximized, "
                  "last_active_tab_id IS NULL, updated_at > 0 FROM window_state;"),
            "1|1|1440|960|0|1|1");
  EXPECT_EQ(query("SELECT id, workspace_id, name, is_default, created_at > 0, "
                  "created_at <= updated_at FROM profiles;"),
            "profile-default|workspace-default|Default|1|1|1");
  EXPECT_EQ(query("SELECT scope, logged_in, active_host, display_name IS NULL, has_pass_hash, "
                  "has_igneous, last_validated_at IS NULL, updated_at > 0 FROM auth_state;"),
            "default|0|e-hentai.org|1|0|0|1|1");
  // WAL mode is kept in the file itself, so this separate query sees the mode init_database set.
  EXPECT_EQ(query("PRAGMA journal_mode;"), "wal");
  EXPECT_FALSE(fs::exists(backup_));
}

// Columns added by later steps must come after the original ones, so a fresh database matches a
// migrated one column for column.
TEST_F(DatabaseInit, AddedColumnsStandAtTheEndOfTheirTables) {
  init_ok();
  struct Case {
    std::string_view table;
    std::string_view columns;
  };
  const Case cases[] = {
      {"history_entries",
       "id,profile_id,workspace_id,url,title,thumb_url,visited_at,content_kind,gid,token,"
       "page_index,page_count"},
      {"gallery_download_jobs",
       "id,gid,token,title,total_pages,completed_pages,state,save_path,error_message,"
       "created_at,updated_at,kind,ude_task_id"},
      {"gallery_catalog_entries",
       "gid,token,title,subcategory,uploader,language,rating,thumb_url,cached_thumb_url,"
       "page_count,posted_at,first_collected_at,last_collected_at,viewed_at,last_feed_source,"
       "tags"},
      {"ude_tasks",
       "id,url,filename,save_path,total_bytes,received_bytes,state,created_at,updated_at,"
       "error_message,uploaded_bytes,peer_count,request_headers_json"},
      {"novel_chapters", "novel_id,chapter_index,title,content_text,word_count,image_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columns_of(db_, c.table), c.columns);
  }
}

// The inserts name only the columns that have no default, so the rest take their defaults. For
// example, ude_tasks gets request_headers_json '{}', and total_bytes stays NULL.
TEST_F(DatabaseInit, RowsThatNameNoValueGetTheColumnDefaults) {
  init_ok();
  exec(
      "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
      "VALUES ('t', 'u', 'f', 'p', 'queued', 1, 1);"
      "INSERT INTO gallery_download_jobs (id, gid, token, title, total_pages, completed_pages, "
      "state, save_path, created_at, updated_at) VALUES ('j', 'g', 'k', 't', 1, 0, 's', 'p', 1, 1);"
      "INSERT INTO gallery_catalog_entries (gid, token, title, subcategory, first_collected_at, "
      "last_collected_at, last_feed_source) VALUES ('g', 'k', 't', 's', 1, 1, 'f');"
      "INSERT INTO ude_pieces (task_id, idx, start_offset, end_offset, state) "
      "VALUES ('t', 0, 0, 9, 's');"
      "INSERT INTO user_taste_tags (namespace, tag, updated_at) VALUES ('n', 't', 1);");
  EXPECT_EQ(query("SELECT received_bytes, uploaded_bytes, peer_count, request_headers_json, "
                  "total_bytes IS NULL FROM ude_tasks;"),
            "0|0|0|{}|1");
  EXPECT_EQ(query("SELECT kind, ude_task_id IS NULL FROM gallery_download_jobs;"), "pages|1");
  // The brackets tell an empty string from NULL: a NULL tags would make the whole expression NULL,
  // not '[]'.
  EXPECT_EQ(query("SELECT '[' || tags || ']' FROM gallery_catalog_entries;"), "[]");
  EXPECT_EQ(query("SELECT received FROM ude_pieces;"), "0");
  // The shell prints 0.0 only for a real value, so the weight default must be a real, not the
  // integer 0.
  EXPECT_EQ(query("SELECT weight FROM user_taste_tags;"), "0.0");
}

// Every base script statement and every step must leave a database that already has its changes as
// it is. The dumps before and after must match, so nothing may be added, altered or duplicated.
TEST_F(DatabaseInit, RunningTheBaseScriptAndEveryStepAgainChangesNothing) {
  init_ok();
  const std::string before = dump(db_);
  exec(base_schema_script());
  for (std::int64_t v = 1; v < CURRENT_SCHEMA_VERSION; ++v) {
    SCOPED_TRACE(v);
    const Status stepped = run_schema_step(db_, v);
    EXPECT_TRUE(stepped.ok()) << stepped.error().display();
  }
  EXPECT_EQ(dump(db_), before);
}

// Versions 1 through 9 are each built as that version left them, with one ude_tasks row that names
// only columns every version has. After init_database, the layout must equal a fresh one, the row
// must survive, and the backup must still say the old version.
TEST(DatabaseMigration, EveryOlderVersionReachesTheFreshLayoutBehindABackup) {
  const std::string fresh = fresh_layout();
  for (std::int64_t version = 1; version < CURRENT_SCHEMA_VERSION; ++version) {
    SCOPED_TRACE(version);
    TempDir dir("tandrel-migrate");
    const fs::path db = dir / "tandrel-core.sqlite3";
    const fs::path backup = dir / "tandrel-core.sqlite3.migration-backup.sqlite3";
    make_database_at(db, version);
    exec_ok(db,
            "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, "
            "updated_at) VALUES ('ude-1', 'https://h/f', 'f', '/p/f', 'paused', 5, 6);");

    const Status status = init_database(db);
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(stored_version(db), "10");
    EXPECT_EQ(layout(db), fresh);
    EXPECT_EQ(query_ok(db, "SELECT id, state, created_at, updated_at FROM ude_tasks;"),
              "ude-1|paused|5|6");
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(stored_version(backup), std::to_string(version));
  }
}

// The tables are made by hand before the base script runs, so the base script must leave existing
// tables as they are. The migration from version 1 must then append the later columns.
TEST_F(DatabaseInit, OldTablesWithoutLaterColumnsGetThemAppended) {
  // history_entries and ude_tasks as the first version made them.
  exec(
      "CREATE TABLE history_entries (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, "
      "workspace_id TEXT NOT NULL, url TEXT NOT NULL, title TEXT NOT NULL, "
      "visited_at INTEGER NOT NULL);"
      "CREATE TABLE ude_tasks (id TEXT PRIMARY KEY, url TEXT NOT NULL, filename TEXT NOT NULL, "
      "save_path TEXT NOT NULL, total_bytes INTEGER, received_bytes INTEGER NOT NULL DEFAULT 0, "
      "state TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
      "error_message TEXT, uploaded_bytes INTEGER NOT NULL DEFAULT 0, "
      "peer_count INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
      "VALUES ('ude-1', 'u', 'f', 'p', 'completed', 1, 2);"
      "INSERT INTO history_entries VALUES ('h', 'p', 'w', 'u', 't', 3);");
  exec(base_schema_script());
  set_version_text(db_, "1");

  init_ok();
  // thumb_url now follows visited_at, whereas a fresh table has it right after title. Appended
  // columns go last, which is why layout equality is checked only for databases built from the
  // base script.
  EXPECT_EQ(columns_of(db_, "history_entries"),
            "id,profile_id,workspace_id,url,title,visited_at,thumb_url,content_kind,gid,token,"
            "page_index,page_count");
  EXPECT_EQ(columns_of(db_, "ude_tasks"),
            "id,url,filename,save_path,total_bytes,received_bytes,state,created_at,updated_at,"
            "error_message,uploaded_bytes,peer_count,request_headers_json");
  // The row made before the column existed takes the column default '{}'.
  EXPECT_EQ(query("SELECT request_headers_json FROM ude_tasks;"), "{}");
  EXPECT_EQ(query("SELECT visited_at, thumb_url IS NULL, page_count IS NULL FROM "
                  "history_entries;"),
            "3|1|1");
  EXPECT_EQ(stored_version(db_), "10");
  EXPECT_TRUE(fs::exists(backup_));
}

// A file without a meta table counts as needing a backup and every step. Its unrelated table must
// survive both in the migrated database and in the backup.
TEST_F(DatabaseInit, FileWithoutMetaIsBackedUpAndRunsEveryStep) {
  exec("CREATE TABLE unrelated (a TEXT); INSERT INTO unrelated VALUES ('kept');");
  init_ok();
  EXPECT_EQ(stored_version(db_), "10");
  EXPECT_EQ(query("SELECT a FROM unrelated;"), "kept");
  EXPECT_EQ(query_ok(backup_, "SELECT name FROM sqlite_master WHERE type = 'table';"), "unrelated");
}

// At the current version, init_database takes no backup and rewrites nothing. The edited seed rows
// and the '+10' text stay, and only the dropped table comes back.
TEST_F(DatabaseInit, CurrentVersionOnlyRecreatesDroppedTablesAndMissingSeeds) {
  init_ok();
  // A version text that parses as 10 but differs from what a version write would store.
  set_version_text(db_, "+10");
  exec(
      "DROP TABLE gallery_cache;"
      "UPDATE settings SET value_json = '{\"theme\":\"paper\"}', updated_at = 7;"
      "UPDATE window_state SET width = 800, x = 3, updated_at = 7;"
      "UPDATE profiles SET name = 'Mine', updated_at = 7;"
      "UPDATE auth_state SET logged_in = 1, active_host = 'exhentai.org', updated_at = 7;");
  const std::string rows_before = dump(db_);

  init_ok();
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(stored_version(db_), "+10");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'gallery_cache';"), "1");
  // Dropping the recreated table again makes the dump comparable with the one taken before, so any
  // other change would show as a difference.
  exec("DROP TABLE gallery_cache;");
  EXPECT_EQ(dump(db_), rows_before);
}

// A settings value of blanks and a newline counts as missing and gets the default again. Seed rows
// deleted from their tables are inserted anew.
TEST_F(DatabaseInit, BlankSettingsAndMissingSeedRowsAreWrittenAgain) {
  init_ok();
  exec(
      "UPDATE settings SET value_json = '  ' || char(10);"
      "DELETE FROM window_state; DELETE FROM profiles; DELETE FROM auth_state;");
  init_ok();
  EXPECT_EQ(query("SELECT value_json FROM settings WHERE key = 'app';"),
            default_app_settings_json());
  EXPECT_EQ(query("SELECT window_id, width, height FROM window_state;"), "main|1440|960");
  EXPECT_EQ(query("SELECT id FROM profiles;"), "profile-default");
  EXPECT_EQ(query("SELECT scope, active_host FROM auth_state;"), "default|e-hentai.org");
}

// Every seed column set to a non-default value, plus a full ude_tasks row, must come through a
// second init_database with an identical dump.
TEST_F(DatabaseInit, ExistingRowsSurviveARestartUnchanged) {
  init_ok();
  exec(
      "UPDATE settings SET value_json = '{\"theme\":\"reader\",\"zeta\":1}', updated_at = 11;"
      "UPDATE window_state SET x = -5, y = 9, width = 1, height = 2, is_maximized = 1, "
      "last_active_tab_id = 'tab-1', updated_at = 12;"
      "UPDATE profiles SET workspace_id = 'w', name = 'N', is_default = 0, created_at = 1, "
      "updated_at = 2;"
      "UPDATE auth_state SET logged_in = 1, active_host = 'h', display_name = 'd', "
      "has_pass_hash = 1, has_igneous = 1, last_validated_at = 3, updated_at = 4;"
      "INSERT INTO ude_tasks (id, url, filename, save_path, total_bytes, received_bytes, state, "
      "created_at, updated_at, error_message, uploaded_bytes, peer_count, request_headers_json) "
      "VALUES ('ude-9', 'https://h/x', 'x', '/d/x', 100, 40, 'paused', 1, 2, 'e', 3, 4, "
      "'{\"Cookie\":\"a=b\"}');");
  const std::string before = dump(db_);
  init_ok();
  EXPECT_EQ(dump(db_), before);
}

// Version 11 is above the supported 10. The base script still runs first and restores ude_pieces,
// but init_database then fails with ErrorKind::Other. No seed row is written, the version text
// stays, and no backup is made.
TEST_F(DatabaseInit, NewerVersionStillGetsMissingBaseTablesThenFailsWithoutBackup) {
  make_database_at(db_, CURRENT_SCHEMA_VERSION);
  set_version_text(db_, "11");
  exec("DROP TABLE ude_pieces;");

  const Status status = init_database(db_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_EQ(status.error().display(),
            "database schema version 11 is newer than supported version 10");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'ude_pieces';"), "1");
  EXPECT_EQ(stored_version(db_), "11");
  EXPECT_EQ(query("SELECT count(*) FROM settings;"), "0");
  EXPECT_FALSE(fs::exists(backup_));
}

// Each case starts from a version 7 database, so every failure comes after the backup. Version 0
// asks for a step to 1 and -5 for a step to -4, and neither exists.
TEST(DatabaseRestore, FailureAfterTheBackupPutsTheBackupBack) {
  struct Case {
    std::string_view name;
    std::string_view version_text;
    std::string_view setup;  // extra SQL on the database before the start
    std::string_view error;
  };
  const Case cases[] = {
      {"unparsable version", "abc", "",
       "invalid schema_version 'abc': invalid digit found in string"},
      {"version zero", "0", "", "missing schema migration for version 1"},
      {"negative version", "-5", "", "missing schema migration for version -4"},
      {"version too large for 64 bits", "99999999999999999999", "",
       "invalid schema_version '99999999999999999999': number too large to fit in target type"},
      {"failing step", "7",
       "DROP TABLE novel_chapters; CREATE VIEW novel_chapters AS SELECT 1 AS novel_id;",
       "Sql error: sqlite3 exec exit status: exit code: 1 stderr: Parse error near line 1: "
       "Cannot add a column to a view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tandrel-restore");
    const fs::path db = dir / "tandrel-core.sqlite3";
    const fs::path backup = dir / "tandrel-core.sqlite3.migration-backup.sqlite3";
    make_database_at(db, 7);
    exec_ok(db, "DROP TABLE gallery_cache;");  // the base script would bring it back
    // The failing-step case puts a view in place of novel_chapters, so step 7 fails when it tries
    // to add a column there.
    if (!c.setup.empty()) exec_ok(db, c.setup);
    set_version_text(db, c.version_text);
    const std::string before = dump(db);

    const Status status = init_database(db);
    ASSERT_FALSE(status.ok());
    // Only the leading part is compared, so whatever the runner appends after the expected text
    // does not matter.
    EXPECT_EQ(status.error().display().substr(0, c.error.size()), c.error);
    EXPECT_EQ(dump(db), before);
    // VACUUM INTO writes the content anew, so the restored file equals the backup's bytes.
    EXPECT_EQ(testing::read_file(db), testing::read_file(backup));
    EXPECT_FALSE(fs::exists(db.native() + "-wal"));
    EXPECT_FALSE(fs::exists(db.native() + "-shm"));
  }
}

// A leftover file at the backup path that is no database is replaced by a real backup of version
// 7. That backup is kept after the migration succeeds.
TEST_F(DatabaseInit, StaleBackupIsReplacedAndKeptAfterSuccess) {
  make_database_at(db_, 7);
  testing::write_file(backup_, "stale bytes, not a database");
  init_ok();
  EXPECT_EQ(stored_version(backup_), "7");
  EXPECT_EQ(stored_version(db_), "10");
}

// A directory at the backup path cannot be removed as a file, so init_database fails before the
// database changes. The database's bytes must stay exactly as they were.
TEST_F(DatabaseInit, StaleBackupThatCannotBeRemovedStopsBeforeAnyChange) {
  make_database_at(db_, 7);
  fs::create_directories(backup_ / "inside");
  const std::string before = testing::read_file(db_);

  const Status status = init_database(db_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "remove stale migration backup failed: Is a directory (os error 21)");
  EXPECT_EQ(testing::read_file(db_), before);
}

// With the version 'abc' the migration fails after the backup. The restore then fails on the -shm
// directory, and that second error is the one returned.
TEST_F(DatabaseInit, FailingRestoreReplacesTheFirstError) {
  make_database_at(db_, 7);
  set_version_text(db_, "abc");
  // A directory where the shared-memory file would be cannot be removed by the restore.
  fs::create_directories(db_.native() + "-shm");

  const Status status = init_database(db_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "remove sqlite sidecar failed: Is a directory (os error 21)");
}

// A file of 4096 'x' bytes is no SQLite database. init_database must pass on SQLite's own error
// without going on to parse a version, and must leave both the file and the backup path alone.
TEST_F(DatabaseInit, FileThatIsNoDatabaseFailsAtOnceUnchanged) {
  const std::string junk(4096, 'x');
  testing::write_file(db_, junk);

  const Status status = init_database(db_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_NE(status.error().display().find("file is not a database"), std::string::npos)
      << status.error().display();
  EXPECT_EQ(status.error().display().find("invalid schema_version"), std::string::npos);
  EXPECT_EQ(testing::read_file(db_), junk);
  EXPECT_FALSE(fs::exists(backup_));
}

// migration_backup_needed answers no where there is no file, and no at versions 10 or above. It
// answers yes for a missing, blank or unparsable version, or one below 10. It must never change
// the database, as the dump comparison checks.
TEST_F(DatabaseInit, BackupDecisionReadsWithoutWriting) {
  // The check on a missing path must not create the file.
  EXPECT_EQ(migration_backup_needed(db_).value(), false);  // no file
  EXPECT_FALSE(fs::exists(db_));
  exec(base_schema_script());
  struct Case {
    std::optional<std::string_view> version_text;  // nullopt: no row
    bool needed;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},    {" \t", true},   {"1", true},
      {"9", true},          {"-3", true},  {"abc", true},   {"10", false},
      {"+10", false},       {"11", false}, {" 12 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version_text.value_or("(no row)")));
    exec("DELETE FROM meta;");
    if (c.version_text) set_version_text(db_, *c.version_text);
    const std::string before = dump(db_);
    Result<bool> needed = migration_backup_needed(db_);
    ASSERT_TRUE(needed.ok()) << needed.error().display();
    EXPECT_EQ(needed.value(), c.needed);
    EXPECT_EQ(dump(db_), before);
  }
}

// Version texts are trimmed, may carry one sign and leading zeros, and must fit a signed 64-bit
// integer. Anything else fails as ErrorKind::Other with a message that quotes the stored text.
TEST_F(DatabaseInit, VersionTextsParseAsSigned64BitDecimals) {
  exec(base_schema_script());
  struct Case {
    std::string_view stored;
    std::optional<std::int64_t> version;
    std::string_view error;  // when version is nullopt
  };
  const Case cases[] = {
      {"7", 7, ""},
      {"+7", 7, ""},
      {" 9 ", 9, ""},
      {"007", 7, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       "invalid schema_version '9223372036854775808': number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt,
       "invalid schema_version '-9223372036854775809': number too small to fit in target type"},
      {"99999999999999999999x", std::nullopt,
       "invalid schema_version '99999999999999999999x': number too large to fit in target type"},
      {"abc", std::nullopt, "invalid schema_version 'abc': invalid digit found in string"},
      {"-", std::nullopt, "invalid schema_version '-': invalid digit found in string"},
      {"+", std::nullopt, "invalid schema_version '+': invalid digit found in string"},
      {"+-1", std::nullopt, "invalid schema_version '+-1': invalid digit found in string"},
      {"1.0", std::nullopt, "invalid schema_version '1.0': invalid digit found in string"},
      {"1 2", std::nullopt, "invalid schema_version '1 2': invalid digit found in string"},
      {"\xd9\xa3", std::nullopt,
       "invalid schema_version '\xd9\xa3': invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored));
    set_version_text(db_, c.stored);
    Result<std::int64_t> read = read_schema_version(db_);
    if (c.version) {
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(read.value(), *c.version);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), ErrorKind::Other);
      EXPECT_EQ(read.error().display(), c.error);
    }
    // A read never rewrites a stored value.
    EXPECT_EQ(query("SELECT value = '" + sql_escape(c.stored) + "' FROM meta;"), "1");
  }
}

// A missing row, or one of blanks, reads as version 1, and the read stores '1', so the next read
// finds a real value.
TEST_F(DatabaseInit, MissingOrBlankVersionReadsAsOneAndIsWritten) {
  exec(base_schema_script());
  const std::optional<std::string_view> texts[] = {std::nullopt, "  "};
  for (const std::optional<std::string_view>& text : texts) {
    exec("DELETE FROM meta;");
    if (text) set_version_text(db_, *text);
    EXPECT_EQ(read_schema_version(db_).value(), 1);
    EXPECT_EQ(stored_version(db_), "1");
  }
}

// The path has no database behind it, so there is no meta table and the query fails. The error
// keeps the runner's text under ErrorKind::Other.
TEST(DatabaseVersion, ReadFailureCarriesTheRunnerTextAsOther) {
  TempDir dir("tandrel-dbver");
  const fs::path db = dir / "empty.sqlite3";
  Result<std::int64_t> read = read_schema_version(db);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Other);
  // rfind with position 0 can only match at the start, so comparing the result to 0 checks the
  // prefix.
  EXPECT_EQ(read.error().display().rfind("Sql error: sqlite3 query exit status: exit code: 1 "
                                         "stderr: ",
                                         0),
            0u)
      << read.error().display();
}

TEST(DatabaseBackupPath, IsTheDatabaseNameWithTheBackupSuffixBesideIt) {
  struct Case {
    fs::path db;
    fs::path backup;
  };
  const Case cases[] = {
      {"/data/tandrel-core.sqlite3", "/data/tandrel-core.sqlite3.migration-backup.sqlite3"},
      {"lib.db", "lib.db.migration-backup.sqlite3"},
      {"a b/it's.db", "a b/it's.db.migration-backup.sqlite3"},
      {"dir/", "dir/tandrel-core.sqlite3.migration-backup.sqlite3"},
      {"dir/\xff.db", "dir/tandrel-core.sqlite3.migration-backup.sqlite3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.native());
    EXPECT_EQ(migration_backup_path(c.db), c.backup);
  }
}

// A quote in the directory name must not stop the backup from being made and read back as version
// 9.
TEST(DatabaseBackupPath, QuoteInTheDirectoryStillGivesAWorkingBackup) {
  TempDir dir("tandrel-quote");
  const fs::path db = dir / "it's here" / "tandrel-core.sqlite3";
  fs::create_directories(db.parent_path());
  make_database_at(db, 9);
  const Status status = init_database(db);
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ(stored_version(migration_backup_path(db)), "9");
}

// For a version with no step, run_schema_step fails with a message naming version + 1 and does not
// create the file. INT64_MIN names -9223372036854775807, so the + 1 is done without overflow.
TEST(SchemaStep, VersionsWithoutAStepNameTheirTarget) {
  TempDir dir("tandrel-step");
  const fs::path db = dir / "x.sqlite3";
  struct Case {
    std::int64_t version;
    std::string_view error;
  };
  const Case cases[] = {
      {0, "missing schema migration for version 1"},
      {-5, "missing schema migration for version -4"},
      {10, "missing schema migration for version 11"},
      {INT64_MIN, "missing schema migration for version -9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Status status = run_schema_step(db, c.version);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), c.error);
  }
  EXPECT_FALSE(fs::exists(db));
}

}  // namespace
}  // namespace tandrel
