// library/window_state.h: the main window's geometry and last active tab (row 'main' of
// window_state), the gallery sign-in state (row 'default' of auth_state) and the read-only
// profile list. A window update merges its body into the stored state; a sign-in update
// replaces the row from its body alone. The sign-in record holds flags and a name only,
// never a credential.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"
#include "library/gallery_hosts.h"

namespace tandrel {

struct WindowState {
  std::int64_t width = 1440;
  std::int64_t height = 960;
  std::optional<std::int64_t> x;
  std::optional<std::int64_t> y;
  bool is_maximized = false;
  std::optional<std::string> last_active_tab_id;
};

// An update body: absent leaves a value, null (x, y, lastActiveTabId; only the exact text
// "key":null) clears it.
struct WindowStatePatch {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  Nullable<std::int64_t> x;
  Nullable<std::int64_t> y;
  std::optional<bool> is_maximized;
  Nullable<std::string> last_active_tab_id;
};

struct AuthState {
  bool logged_in = false;
  std::string active_host{DEFAULT_GALLERY_HOST};
  std::optional<std::string> display_name;
  bool has_pass_hash = false;
  bool has_igneous = false;
  std::optional<std::int64_t> last_validated_at;
};

// Readers of any text; they never fail. A flag is true only when its value text begins with
// true; what cannot be read takes the field's default.
WindowState window_state_from_json(std::string_view text);
WindowStatePatch window_state_patch_from_json(std::string_view text);
// activeHost defaults to DEFAULT_GALLERY_HOST; any string, the empty one too, is taken.
AuthState auth_state_from_json(std::string_view text);

// {"width":..,"height":..,"x":..,"y":..,"isMaximized":..,"lastActiveTabId":..}
std::string window_state_to_json(const WindowState& state);
// {"loggedIn":..,"activeHost":..,"displayName":..,"hasPassHash":..,"hasIgneous":..,
// "lastValidatedAt":..}
std::string auth_state_to_json(const AuthState& state);

// The stored window row as SQLite writes it, or the default state. Sql errors pass on.
Result<std::string> handle_window_state_get(const std::filesystem::path& db);
// Merges the body into the current state, stores the full row, answers the merged state.
Result<std::string> handle_window_state_update(const std::filesystem::path& db,
                                               std::string_view body);
// The stored sign-in row as SQLite writes it, or the default record.
Result<std::string> handle_auth_state(const std::filesystem::path& db);
// Stores the body's record whole (missing fields take their defaults) and answers it.
Result<std::string> handle_auth_state_update(const std::filesystem::path& db,
                                             std::string_view body);
// Every profile, the default ones first, then oldest first; "[]" when there is none.
Result<std::string> handle_profiles_list(const std::filesystem::path& db);

}  // namespace tandrel
