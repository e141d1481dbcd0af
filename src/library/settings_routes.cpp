/*
 * Serves the app settings document kept in the settings row keyed 'app'. A read returns the stored
 * text as it is, or the default document when the query gives no value. An update parses the
 * stored document (or the default) into AppSettings, applies the body's patch, serialises the
 * result and writes it back whole with the time of the update.
 */
#include "library/settings_routes.h"

#include "core/db.h"
#include "library/app_settings.h"

namespace tandrel {
namespace {

constexpr std::string_view SELECT_APP_SETTINGS =
    "SELECT value_json FROM settings WHERE key = 'app';";

}  // namespace

Result<std::string> handle_settings_get(const std::filesystem::path& db) {
  Result<std::optional<std::string>> stored = sqlite_query(db, SELECT_APP_SETTINGS);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return default_app_settings_json();
  return std::move(**stored);
}

Result<std::string> handle_settings_update(const std::filesystem::path& db, std::string_view body) {
  Result<std::optional<std::string>> stored = sqlite_query(db, SELECT_APP_SETTINGS);
  if (!stored.ok()) return stored.error();
  // With no stored row the default document is parsed, so the patch always lands on a complete
  // settings value.
  const AppSettings current =
      app_settings_from_stored_json(stored->has_value() ? **stored : default_app_settings_json());
  const std::string document =
      app_settings_to_json(apply_app_settings_patch(current, app_settings_patch_from_json(body)));
  const Status written = sqlite_exec(
      db, sql_statement(
              "INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES ('app', ?, ?);",
              {document, now_unix_ms()}));
  if (!written.ok()) return written.error();
  // Replies with the text just written rather than reading the row again.
  return document;
}

}  // namespace tandrel
