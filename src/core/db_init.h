// core/db_init.h: bringing the database file to CURRENT_SCHEMA_VERSION at every start, one
// version step at a time, and seeding the rows the routes expect (app settings, the main
// window, the default profile and the default sign-in state).
//
// An existing file that still needs migrating is first copied with VACUUM INTO to the
// migration backup beside it; when anything fails after that copy, the copy is put back,
// so a failed start leaves the file as it was. The backup decision only reads. Seeds
// never change a row that exists. Runs alone, before the listener is bound.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/core_error.h"
#include "base/result.h"

namespace tandrel {

// The parts of the preparation that name the subsystems' tables: the base script, the
// version steps and the seed rows. The application's plan is app_database_plan()
// (app/database_setup.h).
struct DatabasePlan {
  // The base script, one text for a single runner call.
  const std::string& (*base_script)();
  // The step from version to version + 1; fails for a version that has none.
  Status (*run_step)(const std::filesystem::path& db, std::int64_t version);
  // The seed rows; never changes a row that exists.
  Status (*seed)(const std::filesystem::path& db);
};

// Prepares the database: backup when needed, the PRAGMA line, the base script, the version
// steps up to CURRENT_SCHEMA_VERSION (the version stored after each), then the seed rows.
// Fails with the runner's Sql error for a base, step or seed statement, and with Other
// otherwise: "invalid schema_version '{}': {}", "database schema version {} is newer than
// supported version {}", "missing schema migration for version {}", "create migration
// backup dir failed: {}", "remove stale migration backup failed: {}", "create migration
// backup failed: {}", "remove sqlite sidecar failed: {}", "restore migration backup
// failed: {}", or the display text of a runner error met while deciding on the backup.
Status init_database(const std::filesystem::path& db, const DatabasePlan& plan);

// The stored version. A missing or blank row is written as 1 and read as 1 (so this may
// write). Fails with Other: the runner error's display text, or invalid_schema_version_error
// for a text that is not a signed 64-bit decimal (white space around it is allowed).
Result<std::int64_t> read_schema_version(const std::filesystem::path& db);

// Stores version as the schema_version row. Fails with Other carrying the runner error's
// display text.
Status write_schema_version(const std::filesystem::path& db, std::int64_t version);

// Other "invalid schema_version '{stored}': {parse_error}".
CoreError invalid_schema_version_error(std::string_view stored, std::string_view parse_error);

// Whether init_database must take a backup first: the file exists and has no meta table,
// no or a blank version row, a version below CURRENT_SCHEMA_VERSION, or a version text
// that does not parse. Never writes. Fails with Other (the runner error's display text)
// when the file cannot be read as a database.
Result<bool> migration_backup_needed(const std::filesystem::path& db);

// The backup beside db: its file name with ".migration-backup.sqlite3" appended, or
// "tandrel-core.sqlite3.migration-backup.sqlite3" when db has no file name or the name is
// not UTF-8.
std::filesystem::path migration_backup_path(const std::filesystem::path& db);

}  // namespace tandrel
