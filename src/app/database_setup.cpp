/*
 * Puts together the application's database plan: a base script joined once from core's, the
 * library's and the task engine's statement lists, a switch that maps each schema version to the
 * step that leads to the next, and a seeding pass for default rows. The seeds run in a fixed order
 * and stop at the first failure. The settings and window seeds look before they insert, while the
 * profile and sign-in seeds rely on INSERT OR IGNORE. init_database(db) passes these three
 * functions to the overload that takes a plan.
 */
#include "app/database_setup.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/db_schema.h"
#include "library/app_settings.h"
#include "library/content_schema.h"
#include "library/gallery_hosts.h"
#include "library/library_schema.h"
#include "ude/task_schema.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The presence check and the insert in seed_main_window must use the same key, or the check would
// never see the seeded row.
constexpr std::string_view MAIN_WINDOW_ID = "main";

// Whether query printed anything: a row that is absent, or whose value is blank, prints
// nothing once the runner has trimmed the output.
Result<bool> row_present(const fs::path& db, std::string_view query) {
  // A runner error is passed up unchanged; an empty optional means nothing was printed, so the
  // answer is false.
  Result<std::optional<std::string>> found = sqlite_query(db, query);
  if (!found.ok()) return found.error();
  return found->has_value();
}

Status seed_app_settings(const fs::path& db) {
  // The check must come first because the insert below is INSERT OR REPLACE: run on every start,
  // it would overwrite changed settings with the defaults.
  Result<bool> present = row_present(db, "SELECT value_json FROM settings WHERE key = 'app';");
  if (!present.ok()) return present.error();
  if (present.value()) return {};
  return sqlite_exec(db, sql_statement("INSERT OR REPLACE INTO settings (key, value_json, "
                                       "updated_at) VALUES ('app', ?, ?);",
                                       {default_app_settings_json(), now_unix_ms()}));
}

Status seed_main_window(const fs::path& db) {
  // The query yields an object for every existing row, so a stored window is never replaced.
  Result<bool> present = row_present(
      db,
      sql_statement("SELECT json_object('width', width, 'height', height, 'x', x, 'y', y, "
                    "'isMaximized', json(CASE WHEN is_maximized = 1 THEN 'true' ELSE 'false' END), "
                    "'lastActiveTabId', last_active_tab_id) FROM window_state WHERE window_id = ?;",
                    {MAIN_WINDOW_ID}));
  if (!present.ok()) return present.error();
  if (present.value()) return {};
  return sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO window_state (window_id, x, y, width, height, "
                        "is_maximized, last_active_tab_id, updated_at) VALUES (?, NULL, NULL, "
                        "1440, 960, 0, NULL, ?);",
                        {MAIN_WINDOW_ID, now_unix_ms()}));
}

Status seed_default_profile(const fs::path& db) {
  const std::int64_t created_at = now_unix_ms();
  const std::int64_t updated_at = now_unix_ms();
  // INSERT OR IGNORE leaves the table unchanged when the row conflicts with a stored one on a
  // unique or primary key, so a repeated seed adds nothing in that case.
  return sqlite_exec(
      db, sql_statement("INSERT OR IGNORE INTO profiles (id, workspace_id, name, is_default, "
                        "created_at, updated_at) VALUES ('profile-default', 'workspace-default', "
                        "'Default', 1, ?, ?);",
                        {created_at, updated_at}));
}

Status seed_sign_in_state(const fs::path& db) {
  return sqlite_exec(
      db, sql_statement("INSERT OR IGNORE INTO auth_state (scope, logged_in, active_host, "
                        "display_name, has_pass_hash, has_igneous, last_validated_at, "
                        "updated_at) VALUES ('default', 0, ?, NULL, 0, 0, NULL, ?);",
                        {DEFAULT_GALLERY_HOST, now_unix_ms()}));
}

}  // namespace

// The first failing seed's status is returned and later seeds are not tried; because each seed
// skips rows already present, a later run fills in the rest.
Status seed_default_rows(const fs::path& db) {
  if (Status seeded = seed_app_settings(db); !seeded.ok()) return seeded;
  if (Status seeded = seed_main_window(db); !seeded.ok()) return seeded;
  if (Status seeded = seed_default_profile(db); !seeded.ok()) return seeded;
  return seed_sign_in_state(db);
}

// Joined on the first call and kept in a function-local static, so the reference stays valid for
// the life of the process and later calls do no work.
const std::string& base_schema_script() {
  static const std::string script = join_schema_script(
      {core_base_statements(), library_base_statements(), task_base_statements()});
  return script;
}

// Version N selects the step from N to N+1. For example, a database at version 4 runs
// task_request_headers_step. Steps 5 and 7 have their own functions instead of statement lists.
// Any other version, zero and negatives included, falls to the error.
Status run_schema_step(const fs::path& db, std::int64_t version) {
  switch (version) {
    case 1:
      return run_step_statements(db, history_thumb_and_catalog_step());
    case 2:
      return run_step_statements(db, activity_events_step());
    case 3:
      return run_step_statements(db, reader_spots_step());
    case 4:
      return run_step_statements(db, task_request_headers_step());
    case 5:
      return create_content_tables(db);
    case 6:
      return run_step_statements(db, feed_signals_step());
    case 7:
      return ensure_novel_chapters_image_url(db);
    case 8:
      return run_step_statements(db, gallery_job_kind_step());
    case 9:
      return run_step_statements(db, catalog_tags_step());
    default:
      return missing_schema_migration_error(version);
  }
}

const DatabasePlan& app_database_plan() {
  static constexpr DatabasePlan PLAN{base_schema_script, run_schema_step, seed_default_rows};
  return PLAN;
}

Status init_database(const fs::path& db) { return init_database(db, app_database_plan()); }

}  // namespace tandrel
