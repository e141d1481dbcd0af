#include "core/db_init.h"

#include <optional>
#include <string>
#include <system_error>

#include "core/db.h"
#include "core/db_schema.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VERSION_QUERY =
    "SELECT value FROM meta WHERE key = 'schema_version' LIMIT 1;";
constexpr std::string_view PRAGMA_LINE =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";
// Text that only invalid_schema_version_error's message contains. Finding it in an error's display
// text separates a version that does not parse from a runner failure.
constexpr std::string_view INVALID_VERSION_MARK = "invalid schema_version";

// A signed 64-bit decimal: one optional sign, then ASCII digits only, read left to right so
// that the first fault decides the message.
Result<std::int64_t> parse_schema_version(std::string_view text) {
  // The sign comes from the raw text, so a negative value builds downward. For "-12": 0*10-1 = -1,
  // then -1*10-2 = -12. This lets "-9223372036854775808" parse without passing through the
  // positive side, which cannot hold it.
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // An empty text and a lone sign both get the same message as a bad digit.
  if (digits.empty()) return invalid_schema_version_error(text, "invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return invalid_schema_version_error(text, "invalid digit found in string");
    }
    const int digit = c - '0';
    // Either overflow ends the parse. For example, "9223372036854775808" overflows on its last add
    // and is reported as too large.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return invalid_schema_version_error(text, negative
                                                    ? "number too small to fit in target type"
                                                    : "number too large to fit in target type");
    }
  }
  return value;
}

// The stored version without writing: nullopt for a missing or blank row.
Result<std::optional<std::int64_t>> peek_schema_version(const fs::path& db) {
  Result<std::optional<std::string>> stored = sqlite_query(db, VERSION_QUERY);
  if (!stored.ok()) return CoreError::wrap(stored.error());
  // The runner trims, so a blank value arrives as nothing.
  if (!stored->has_value()) return std::optional<std::int64_t>();
  Result<std::int64_t> version = parse_schema_version(trim_white_space(**stored));
  if (!version.ok()) return version.error();
  return std::optional<std::int64_t>(version.value());
}

// The checks of the decision that read the file; the caller sorts out their errors.
Result<bool> backup_needed_by_content(const fs::path& db) {
  // Without a meta table the version cannot be queried, so that case is settled first and counts
  // as needing a backup.
  Result<std::optional<std::string>> meta = sqlite_query(
      db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta' LIMIT 1;");
  if (!meta.ok()) return CoreError::wrap(meta.error());
  if (!meta->has_value()) return true;
  Result<std::optional<std::int64_t>> version = peek_schema_version(db);
  if (!version.ok()) return version.error();
  // A missing or blank row counts as needing a backup, because read_schema_version would store 1
  // for it. A version above the current one needs no backup; migrate_and_seed refuses that version
  // later.
  return !version->has_value() || **version < CURRENT_SCHEMA_VERSION;
}

Status make_migration_backup(const fs::path& db, const fs::path& backup) {
  if (backup.has_parent_path()) {
    std::error_code error;
    fs::create_directories(backup.parent_path(), error);
    if (error) {
      return CoreError::other("create migration backup dir failed: " +
                              os_error_text(error.value()));
    }
  }
  if (path_exists(backup)) {
    // VACUUM INTO refuses to write over an existing file.
    if (Status removed = unlink_file(backup); !removed.ok()) {
      return CoreError::other("remove stale migration backup failed: " + removed.error().message());
    }
  }
  // VACUUM INTO writes a transaction-consistent copy. The copy includes content committed to the
  // WAL.
  const std::string sql = sql_statement("VACUUM INTO ?;", {utf8_lossy(backup.native())});
  if (Status copied = sqlite_exec(db, sql); !copied.ok()) {
    return CoreError::other("create migration backup failed: " + copied.error().display());
  }
  return {};
}

// Puts the backup back over db after a failed run; first_error is what the run failed with.
CoreError restore_migration_backup(const fs::path& db, const fs::path& backup,
                                   CoreError first_error) {
  if (!path_exists(backup)) return first_error;
  // The sidecars are removed first. A leftover -wal file beside the restored copy could be
  // replayed into it on the next open and bring back the failed run's changes.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path side = db.native() + std::string(suffix);
    if (!path_exists(side)) continue;
    if (Status removed = unlink_file(side); !removed.ok()) {
      return CoreError::other("remove sqlite sidecar failed: " + removed.error().message());
    }
  }
  if (Status copied = copy_file_over(backup, db); !copied.ok()) {
    return CoreError::other("restore migration backup failed: " + copied.error().message());
  }
  return first_error;
}

// Everything after the backup: the part of a run that a failure rolls back.
Status migrate_and_seed(const fs::path& db, const DatabasePlan& plan) {
  // journal_mode=WAL is stored in the file itself. synchronous and temp_store apply only to this
  // child's connection.
  if (Status set = sqlite_exec_quiet(db, PRAGMA_LINE); !set.ok()) return set;
  if (Status made = sqlite_exec(db, plan.base_script()); !made.ok()) return made;
  // On a fresh file the base script has just created meta, so this stores and returns 1, and every
  // step from 1 runs.
  Result<std::int64_t> version = read_schema_version(db);
  if (!version.ok()) return version.error();
  std::int64_t current = version.value();
  if (current > CURRENT_SCHEMA_VERSION) {
    return CoreError::other("database schema version " + std::to_string(current) +
                            " is newer than supported version " +
                            std::to_string(CURRENT_SCHEMA_VERSION));
  }
  while (current < CURRENT_SCHEMA_VERSION) {
    // Below 1 there is no step; run_schema_step names the missing target.
    if (Status stepped = plan.run_step(db, current); !stepped.ok()) return stepped;
    // The version is stored after each step. Starting from 7, steps 7, 8 and 9 run and store 8, 9
    // and 10.
    ++current;
    if (Status stored = write_schema_version(db, current); !stored.ok()) return stored;
  }
  return plan.seed(db);
}

}  // namespace

CoreError invalid_schema_version_error(std::string_view stored, std::string_view parse_error) {
  return CoreError::other("invalid schema_version '" + std::string(stored) +
                          "': " + std::string(parse_error));
}

Result<std::int64_t> read_schema_version(const fs::path& db) {
  Result<std::optional<std::int64_t>> version = peek_schema_version(db);
  if (!version.ok()) return version.error();
  if (version->has_value()) return **version;
  if (Status stored = write_schema_version(db, 1); !stored.ok()) return stored.error();
  return std::int64_t{1};
}

Status write_schema_version(const fs::path& db, std::int64_t version) {
  // Stored as text, as earlier versions of the service wrote it.
  const std::string sql =
      sql_statement("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?);",
                    {std::to_string(version)});
  if (Status stored = sqlite_exec(db, sql); !stored.ok()) return CoreError::wrap(stored.error());
  return {};
}

Result<bool> migration_backup_needed(const fs::path& db) {
  // A file that does not exist yet is created fresh, so it has nothing to back up.
  if (!path_exists(db)) return false;
  Result<bool> needed = backup_needed_by_content(db);
  if (needed.ok()) return needed;
  // A stored version that does not parse still gets a backup. migrate_and_seed then fails while
  // reading it, and init_database restores the copy.
  if (needed.error().display().find(INVALID_VERSION_MARK) != std::string::npos) return true;
  return needed.error();
}

fs::path migration_backup_path(const fs::path& db) {
  std::string name = db.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "tandrel-core.sqlite3";
  return db.parent_path() / (name + ".migration-backup.sqlite3");
}

Status init_database(const fs::path& db, const DatabasePlan& plan) {
  Result<bool> needed = migration_backup_needed(db);
  if (!needed.ok()) return needed.error();
  const fs::path backup = migration_backup_path(db);
  if (needed.value()) {
    if (Status made = make_migration_backup(db, backup); !made.ok()) return made;
  }
  Status done = migrate_and_seed(db, plan);
  // When no backup was taken there is nothing to roll back, so the result is returned as it is.
  if (done.ok() || !needed.value()) return done;
  return restore_migration_backup(db, backup, done.error());
}

}  // namespace tandrel
