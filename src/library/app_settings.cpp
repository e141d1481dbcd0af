/*
 * Writes AppSettings as one compact line holding a JSON object. A MemberWriter shares the output
 * string and remembers whether a member was already written, which lets each call add its own
 * separating comma. The 28 known keys go first in fixed order, then the extra members. Values are
 * escaped strings, true or false, decimal integers, or JSON text passed through unchanged.
 */
#include "library/app_settings.h"

#include "core/json.h"

namespace tandrel {
namespace {

// Appends one member: a comma before every member but the first, the quoted key, a colon
// and the value text as given.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  // The value goes in unchecked, so callers must pass finished JSON text: raw("a", "1") then
  // raw("b", "true") gives "a":1,"b":true.
  void raw(std::string_view key, std::string_view value) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += json_escape(key);
    out_ += "\":";
    out_ += value;
  }
  void text(std::string_view key, std::string_view value) {
    raw(key, "\"" + json_escape(value) + "\"");
  }
  void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  void integer(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }

 private:
  std::string& out_;
  bool first_ = true;
};

// The value in the JSON writer's compact form, or null when the writer refuses it.
std::string compact_json(const nlohmann::json& value) {
  try {
    // dump throws when a string holds bytes that are not valid UTF-8; such a value becomes null
    // instead of failing the whole document.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
}

}  // namespace

AppSettings default_app_settings() { return AppSettings{}; }

std::string app_settings_to_json(const AppSettings& s) {
  std::string out = "{";
  MemberWriter w(out);
  w.text("theme", s.theme);
  w.text("language", s.language);
  w.text("downloadDirectory", s.download_directory);
  w.text("launchRestoreStrategy", s.launch_restore_strategy);
  w.text("homeUrl", s.home_url);
  w.text("preferredReaderMode", s.preferred_reader_mode);
  w.text("defaultGalleryHost", s.default_gallery_host);
  w.text("appLockPasswordHash", s.app_lock_password_hash);
  w.text("appLockHotkey", s.app_lock_hotkey);
  w.boolean("appLockRequirePinOnUnhide", s.app_lock_require_pin_on_unhide);
  w.text("downloadModeSwitchPolicy", s.download_mode_switch_policy);
  w.integer("appLockAutoLockMinutes", s.app_lock_auto_lock_minutes);
  w.boolean("appLockUnlockOpensDownloads", s.app_lock_unlock_opens_downloads);
  w.text("customAppDisplayName", s.custom_app_display_name);
  w.text("customIconPath", s.custom_icon_path);
  w.text("hideHotkey", s.hide_hotkey);
  w.boolean("browserDownloadsUseUde", s.browser_downloads_use_ude);
  w.boolean("wallpaperEnabled", s.wallpaper_enabled);
  w.text("wallpaperPath", s.wallpaper_path);
  // The list is already array text, so it goes in raw rather than quoted.
  w.raw("wallpaperPaths", json_string_array(s.wallpaper_paths));
  w.text("wallpaperFit", s.wallpaper_fit);
  w.integer("wallpaperBlurPx", s.wallpaper_blur_px);
  w.integer("wallpaperDimPercent", s.wallpaper_dim_percent);
  w.integer("wallpaperRotationMinutes", s.wallpaper_rotation_minutes);
  w.text("researchProvider", s.research_provider);
  w.text("researchModel", s.research_model);
  w.text("researchBaseUrl", s.research_base_url);
  w.integer("researchBudgetTokens", s.research_budget_tokens);
  // std::map iterates in byte order of keys, which fixes the order of the extras; each value is
  // written anew by dump.
  for (const auto& [key, value] : s.extra) w.raw(key, compact_json(value));
  out += '}';
  return out;
}

std::string default_app_settings_json() { return app_settings_to_json(default_app_settings()); }

}  // namespace tandrel
