#include "core/db_init.h"

#include <optional>
#include <string>
#include <system_error>

#include "core/db.h"
#include "core/db_schema.h"
#include "core/text.h"
#include "library/app_settings.h"
#include "library/gallery_hosts.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view VERSION_QUERY =
    "SELECT value FROM meta WHERE key = 'schema_version' LIMIT 1;";
constexpr std::string_view PRAGMA_LINE =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";
constexpr std::string_view INVALID_VERSION_MARK = "invalid schema_version";
constexpr std::string_view MAIN_WINDOW_ID = "main";

// A signed 64-bit decimal: one optional sign, then ASCII digits only, read left to right so
// that the first fault decides the message.
Result<std::int64_t> parse_schema_version(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return invalid_schema_version_error(text, "invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return invalid_schema_version_error(text, "invalid digit found in string");
    }
    const int digit = c - '0';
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
  Result<std::optional<std::string>> meta = sqlite_query(
      db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta' LIMIT 1;");
  if (!meta.ok()) return CoreError::wrap(meta.error());
  if (!meta->has_value()) return true;
  Result<std::optional<std::int64_t>> version = peek_schema_version(db);
  if (!version.ok()) return version.error();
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
  const std::string sql = "VACUUM INTO '" + sql_escape(utf8_lossy(backup.native())) + "';";
  if (Status copied = sqlite_exec(db, sql); !copied.ok()) {
    return CoreError::other("create migration backup failed: " + copied.error().display());
  }
  return {};
}

// Puts the backup back over db after a failed run; first_error is what the run failed with.
CoreError restore_migration_backup(const fs::path& db, const fs::path& backup,
                                   CoreError first_error) {
  if (!path_exists(backup)) return first_error;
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

// Whether query printed anything: a row that is absent, or whose value is blank, prints
// nothing once the runner has trimmed the output.
Result<bool> row_present(const fs::path& db, std::string_view query) {
  Result<std::optional<std::string>> found = sqlite_query(db, query);
  if (!found.ok()) return found.error();
  return found->has_value();
}

Status seed_app_settings(const fs::path& db) {
  Result<bool> present = row_present(db, "SELECT value_json FROM settings WHERE key = 'app';");
  if (!present.ok()) return present.error();
  if (present.value()) return {};
  return sqlite_exec(
      db, "INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES ('app', '" +
              sql_escape(default_app_settings_json()) + "', " + std::to_string(now_unix_ms()) +
              ");");
}

Status seed_main_window(const fs::path& db) {
  const std::string id = sql_escape(MAIN_WINDOW_ID);
  // The query yields an object for every existing row, so a stored window is never replaced.
  Result<bool> present = row_present(
      db, "SELECT json_object('width', width, 'height', height, 'x', x, 'y', y, 'isMaximized', "
          "json(CASE WHEN is_maximized = 1 THEN 'true' ELSE 'false' END), 'lastActiveTabId', "
          "last_active_tab_id) FROM window_state WHERE window_id = '" + id + "';");
  if (!present.ok()) return present.error();
  if (present.value()) return {};
  return sqlite_exec(
      db, "INSERT OR REPLACE INTO window_state (window_id, x, y, width, height, is_maximized, "
          "last_active_tab_id, updated_at) VALUES ('" + id + "', NULL, NULL, 1440, 960, 0, "
          "NULL, " + std::to_string(now_unix_ms()) + ");");
}

Status seed_default_profile(const fs::path& db) {
  const std::int64_t created_at = now_unix_ms();
  const std::int64_t updated_at = now_unix_ms();
  return sqlite_exec(
      db, "INSERT OR IGNORE INTO profiles (id, workspace_id, name, is_default, created_at, "
          "updated_at) VALUES ('profile-default', 'workspace-default', 'Default', 1, " +
              std::to_string(created_at) + ", " + std::to_string(updated_at) + ");");
}

Status seed_sign_in_state(const fs::path& db) {
  return sqlite_exec(
      db, "INSERT OR IGNORE INTO auth_state (scope, logged_in, active_host, display_name, "
          "has_pass_hash, has_igneous, last_validated_at, updated_at) VALUES ('default', 0, '" +
              sql_escape(DEFAULT_GALLERY_HOST) + "', NULL, 0, 0, NULL, " +
              std::to_string(now_unix_ms()) + ");");
}

Status seed_default_rows(const fs::path& db) {
  if (Status seeded = seed_app_settings(db); !seeded.ok()) return seeded;
  if (Status seeded = seed_main_window(db); !seeded.ok()) return seeded;
  if (Status seeded = seed_default_profile(db); !seeded.ok()) return seeded;
  return seed_sign_in_state(db);
}

// Everything after the backup: the part of a run that a failure rolls back.
Status migrate_and_seed(const fs::path& db) {
  if (Status set = sqlite_exec_quiet(db, PRAGMA_LINE); !set.ok()) return set;
  if (Status made = sqlite_exec(db, base_schema_script()); !made.ok()) return made;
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
    if (Status stepped = run_schema_step(db, current); !stepped.ok()) return stepped;
    ++current;
    if (Status stored = write_schema_version(db, current); !stored.ok()) return stored;
  }
  return seed_default_rows(db);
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
  const std::string sql = "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
                          std::to_string(version) + "');";
  if (Status stored = sqlite_exec(db, sql); !stored.ok()) return CoreError::wrap(stored.error());
  return {};
}

Result<bool> migration_backup_needed(const fs::path& db) {
  if (!path_exists(db)) return false;
  Result<bool> needed = backup_needed_by_content(db);
  if (needed.ok()) return needed;
  if (needed.error().display().find(INVALID_VERSION_MARK) != std::string::npos) return true;
  return needed.error();
}

fs::path migration_backup_path(const fs::path& db) {
  std::string name = db.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "tandrel-core.sqlite3";
  return db.parent_path() / (name + ".migration-backup.sqlite3");
}

Status init_database(const fs::path& db) {
  Result<bool> needed = migration_backup_needed(db);
  if (!needed.ok()) return needed.error();
  const fs::path backup = migration_backup_path(db);
  if (needed.value()) {
    if (Status made = make_migration_backup(db, backup); !made.ok()) return made;
  }
  Status done = migrate_and_seed(db);
  if (done.ok() || !needed.value()) return done;
  return restore_migration_backup(db, backup, done.error());
}

}  // namespace tandrel
