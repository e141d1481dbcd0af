/*
 * Stores the main window's geometry, the default auth state, and lists profiles. A window update
 * reads the current state through the get route's JSON, parses it with window_state_from_json,
 * overlays a WindowStatePatch and rewrites the row. The patch tells an absent member from a null
 * one for x, y and lastActiveTabId. An auth update instead rebuilds its row from the body alone.
 * Reads build JSON in SQL with the key names of the _to_json writers and fall back to the
 * serialised defaults when there is no row.
 */
#include "library/window_state.h"

#include "core/db.h"
#include "library/body_fields.h"

namespace tandrel {
namespace {

// An empty value is written as the JSON literal null.
std::string int_or_null(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : "null";
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The patch's three states applied to an optional field.
template <class T>
std::optional<T> merged(const std::optional<T>& current, const Nullable<T>& patch) {
  if (patch.absent()) return current;
  if (patch.is_null()) return std::nullopt;
  return patch.value;
}

}  // namespace

WindowState window_state_from_json(std::string_view text) {
  WindowState state;
  // Width and height fall back to 1440 and 960 when the text lacks them.
  state.width = json_get_i64(text, "width").value_or(1440);
  state.height = json_get_i64(text, "height").value_or(960);
  state.x = json_get_i64(text, "x");
  state.y = json_get_i64(text, "y");
  state.is_maximized = body_flag_is_true(text, "isMaximized");
  state.last_active_tab_id = json_get_string(text, "lastActiveTabId");
  return state;
}

WindowStatePatch window_state_patch_from_json(std::string_view text) {
  WindowStatePatch patch;
  // Width and height are not nullable: a patch can replace them but never clear them.
  patch.width = json_get_i64(text, "width");
  patch.height = json_get_i64(text, "height");
  patch.x = json_get_nullable_i64(text, "x");
  patch.y = json_get_nullable_i64(text, "y");
  // An absent isMaximized leaves the stored flag unchanged.
  patch.is_maximized = body_flag(text, "isMaximized");
  patch.last_active_tab_id = json_get_nullable_string(text, "lastActiveTabId");
  return patch;
}

AuthState auth_state_from_json(std::string_view text) {
  AuthState state;
  state.logged_in = body_flag_is_true(text, "loggedIn");
  // activeHost is replaced only when the body carries it as a string, otherwise AuthState's own
  // value stays.
  if (auto host = json_get_string(text, "activeHost")) state.active_host = std::move(*host);
  state.display_name = json_get_string(text, "displayName");
  state.has_pass_hash = body_flag_is_true(text, "hasPassHash");
  state.has_igneous = body_flag_is_true(text, "hasIgneous");
  state.last_validated_at = json_get_i64(text, "lastValidatedAt");
  return state;
}

std::string window_state_to_json(const WindowState& s) {
  return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
         ",\"x\":" + int_or_null(s.x) + ",\"y\":" + int_or_null(s.y) +
         ",\"isMaximized\":" + bool_text(s.is_maximized) +
         ",\"lastActiveTabId\":" + json_string_or_null(s.last_active_tab_id) + "}";
}

std::string auth_state_to_json(const AuthState& s) {
  return std::string("{\"loggedIn\":") + bool_text(s.logged_in) + ",\"activeHost\":\"" +
         json_escape(s.active_host) + "\",\"displayName\":" + json_string_or_null(s.display_name) +
         ",\"hasPassHash\":" + bool_text(s.has_pass_hash) +
         ",\"hasIgneous\":" + bool_text(s.has_igneous) +
         ",\"lastValidatedAt\":" + int_or_null(s.last_validated_at) + "}";
}

Result<std::string> handle_window_state_get(const std::filesystem::path& db) {
  Result<std::optional<std::string>> row = sqlite_query(
      db,
      sql_statement("SELECT json_object('width', width, 'height', height, 'x', x, 'y', y, "
                    "'isMaximized', json(CASE WHEN is_maximized = 1 THEN 'true' ELSE 'false' END), "
                    "'lastActiveTabId', last_active_tab_id) FROM window_state WHERE window_id = ?;",
                    {"main"}));
  if (!row.ok()) return row.error();
  // With no row for main, the reply is the serialised default WindowState rather than an error.
  if (!row->has_value()) return window_state_to_json(WindowState{});
  return std::move(**row);
}

Result<std::string> handle_window_state_update(const std::filesystem::path& db,
                                               std::string_view body) {
  // Going through the get route means a missing row starts from the default state, so the first
  // update still writes a full row.
  Result<std::string> current_text = handle_window_state_get(db);
  if (!current_text.ok()) return current_text.error();
  WindowState state = window_state_from_json(*current_text);
  const WindowStatePatch patch = window_state_patch_from_json(body);
  state.width = patch.width.value_or(state.width);
  state.height = patch.height.value_or(state.height);
  state.is_maximized = patch.is_maximized.value_or(state.is_maximized);
  state.x = merged(state.x, patch.x);
  state.y = merged(state.y, patch.y);
  state.last_active_tab_id = merged(state.last_active_tab_id, patch.last_active_tab_id);
  // Writes every column for window main with now as updated_at; INSERT OR REPLACE makes the first
  // update and later ones the same statement.
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO window_state (window_id, x, y, width, height, "
                        "is_maximized, last_active_tab_id, updated_at) VALUES (?, ?, ?, ?, ?, "
                        "?, ?, ?);",
                        {"main", state.x, state.y, state.width, state.height,
                         state.is_maximized ? 1 : 0, state.last_active_tab_id, now_unix_ms()}));
  if (!written.ok()) return written.error();
  // Replies with the merged state as built here, not a fresh read of the row.
  return window_state_to_json(state);
}

Result<std::string> handle_auth_state(const std::filesystem::path& db) {
  Result<std::optional<std::string>> row = sqlite_query(
      db,
      "SELECT json_object('loggedIn', json(CASE WHEN logged_in = 1 THEN 'true' ELSE 'false' "
      "END), 'activeHost', active_host, 'displayName', display_name, 'hasPassHash', json(CASE "
      "WHEN has_pass_hash = 1 THEN 'true' ELSE 'false' END), 'hasIgneous', json(CASE WHEN "
      "has_igneous = 1 THEN 'true' ELSE 'false' END), 'lastValidatedAt', last_validated_at) "
      "FROM auth_state WHERE scope = 'default';");
  if (!row.ok()) return row.error();
  // With no default row, the serialised default AuthState is answered.
  if (!row->has_value()) {
    return auth_state_to_json(AuthState{});
  }
  return std::move(**row);
}

Result<std::string> handle_auth_state_update(const std::filesystem::path& db,
                                             std::string_view body) {
  // Not a patch: nothing is kept from the stored row, so each update rewrites every column from
  // this body.
  const AuthState state = auth_state_from_json(body);
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO auth_state (scope, logged_in, active_host, "
                        "display_name, has_pass_hash, has_igneous, last_validated_at, "
                        "updated_at) VALUES ('default', ?, ?, ?, ?, ?, ?, ?);",
                        {state.logged_in ? 1 : 0, state.active_host, state.display_name,
                         state.has_pass_hash ? 1 : 0, state.has_igneous ? 1 : 0,
                         state.last_validated_at, now_unix_ms()}));
  if (!written.ok()) return written.error();
  return auth_state_to_json(state);
}

// The default profile comes first, then the rest oldest first; with no profiles the reply is [].
Result<std::string> handle_profiles_list(const std::filesystem::path& db) {
  Result<std::optional<std::string>> list = sqlite_query(
      db,
      "SELECT COALESCE(json_group_array(json_object('id', id, 'workspaceId', workspace_id, "
      "'name', name, 'isDefault', json(CASE WHEN is_default = 1 THEN 'true' ELSE 'false' END), "
      "'createdAt', created_at, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM profiles "
      "ORDER BY is_default DESC, created_at ASC);");
  if (!list.ok()) return list.error();
  return list->value_or("[]");
}

}  // namespace tandrel
