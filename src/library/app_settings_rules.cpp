// The rules and readers of the settings document.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/json.h"
#include "core/json_tree.h"
#include "library/app_settings.h"
#include "library/body_fields.h"

namespace tandrel {
namespace {

// Turns settings JSON into a patch of optional fields, applies a patch onto settings with each
// present value normalized, and keeps keys it does not know in an extra map.
// app_settings_patch_from_json reads each known key on its own, and
// settings_extra_fields_from_json collects the rest. apply_app_settings_patch then overwrites only
// the fields a patch carries, passing each through a fixed list, a clamp or a control-character
// filter. app_settings_from_stored_json runs the same path starting from default settings, and
// WALLPAPER_PATHS_CAP bounds how many wallpaper paths are kept.
constexpr std::size_t WALLPAPER_PATHS_CAP = 100;

template <std::size_t N>
std::string accepted_or(std::string_view text, const std::array<std::string_view, N>& accepted,
                        std::string_view fallback) {
  // The comparison is exact and case-sensitive: in the theme list "paper" is kept, but "Paper" or
  // " paper" becomes the fallback "ink".
  const bool known = std::find(accepted.begin(), accepted.end(), text) != accepted.end();
  return std::string(known ? text : fallback);
}

// Zero or less stays 0, 1 to 4 rise to 5, and anything above 180 falls to 180; for example 3 gives
// 5 and 240 gives 180.
std::int64_t auto_lock_minutes(std::int64_t minutes) {
  if (minutes <= 0) return 0;
  if (minutes < 5) return 5;
  return std::min<std::int64_t>(minutes, 180);
}

bool is_web_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

std::string default_home_url() { return "https://" + std::string(DEFAULT_GALLERY_HOST) + "/"; }

std::string normalize_theme(std::string_view text) {
  static constexpr std::array<std::string_view, 4> ACCEPTED = {"system", "reader", "paper", "ink"};
  return accepted_or(text, ACCEPTED, "ink");
}

std::string normalize_language(std::string_view text) {
  static constexpr std::array<std::string_view, 4> ACCEPTED = {"zh-TW", "zh-CN", "en-US", "ja-JP"};
  return accepted_or(text, ACCEPTED, "zh-TW");
}

std::string normalize_launch_restore_strategy(std::string_view text) {
  static constexpr std::array<std::string_view, 2> ACCEPTED = {"open-home", "restore-last-session"};
  return accepted_or(text, ACCEPTED, "restore-last-session");
}

std::string normalize_reader_mode(std::string_view text) {
  static constexpr std::array<std::string_view, 3> ACCEPTED = {"single", "horizontal-strip",
                                                               "vertical-stack"};
  return accepted_or(text, ACCEPTED, "vertical-stack");
}

std::string normalize_gallery_host(std::string_view text) {
  static constexpr std::array<std::string_view, 2> ACCEPTED = {DEFAULT_GALLERY_HOST,
                                                               ALTERNATE_GALLERY_HOST};
  return accepted_or(text, ACCEPTED, DEFAULT_GALLERY_HOST);
}

std::string normalize_download_mode_switch_policy(std::string_view text) {
  static constexpr std::array<std::string_view, 2> ACCEPTED = {"password", "direct"};
  return accepted_or(text, ACCEPTED, "password");
}

std::string normalize_wallpaper_fit(std::string_view text) {
  static constexpr std::array<std::string_view, 3> ACCEPTED = {"fill", "contain", "cover"};
  return accepted_or(text, ACCEPTED, "cover");
}

// Drops C0 controls and DEL byte by byte, and C1 controls in their two-byte UTF-8 form; every
// other byte passes unchanged, malformed UTF-8 included. For example "Ctrl+\tL" becomes "Ctrl+L",
// and a C2 that ends the text is kept because no second byte follows it.
std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Trims each entry, skips blank ones and keeps at most WALLPAPER_PATHS_CAP non-blank entries in
// their order, duplicates included; the cap counts only kept entries, so blanks do not use it up.
// When nothing is kept, the trimmed wallpaper_path becomes a one-item list, or the result is empty
// when that path is blank too.
std::vector<std::string> normalize_wallpaper_paths(const std::vector<std::string>& items,
                                                   std::string_view wallpaper_path) {
  std::vector<std::string> taken;
  for (const std::string& item : items) {
    if (taken.size() == WALLPAPER_PATHS_CAP) break;
    const std::string_view trimmed = trim_white_space(item);
    if (!trimmed.empty()) taken.emplace_back(trimmed);
  }
  if (!taken.empty()) return taken;
  const std::string_view path = trim_white_space(wallpaper_path);
  if (path.empty()) return {};
  return {std::string(path)};
}

// Each key is looked up independently in the raw text, so a missing or mistyped key leaves its
// optional empty and apply_app_settings_patch keeps the current value. Flags go through body_flag
// and count only as bare true or false.
AppSettingsPatch app_settings_patch_from_json(std::string_view text) {
  AppSettingsPatch p;
  p.theme = json_get_string(text, "theme");
  p.language = json_get_string(text, "language");
  p.download_directory = json_get_string(text, "downloadDirectory");
  p.launch_restore_strategy = json_get_string(text, "launchRestoreStrategy");
  p.home_url = json_get_string(text, "homeUrl");
  p.preferred_reader_mode = json_get_string(text, "preferredReaderMode");
  p.default_gallery_host = json_get_string(text, "defaultGalleryHost");
  p.app_lock_password_hash = json_get_string(text, "appLockPasswordHash");
  p.app_lock_hotkey = json_get_string(text, "appLockHotkey");
  p.app_lock_require_pin_on_unhide = body_flag(text, "appLockRequirePinOnUnhide");
  p.download_mode_switch_policy = json_get_string(text, "downloadModeSwitchPolicy");
  p.app_lock_auto_lock_minutes = json_get_i64(text, "appLockAutoLockMinutes");
  p.app_lock_unlock_opens_downloads = body_flag(text, "appLockUnlockOpensDownloads");
  p.custom_app_display_name = json_get_string(text, "customAppDisplayName");
  p.custom_icon_path = json_get_string(text, "customIconPath");
  p.hide_hotkey = json_get_string(text, "hideHotkey");
  p.browser_downloads_use_ude = body_flag(text, "browserDownloadsUseUde");
  p.wallpaper_enabled = body_flag(text, "wallpaperEnabled");
  p.wallpaper_path = json_get_string(text, "wallpaperPath");
  // wallpaperPaths is set only when the key holds an array; an empty array still sets it, which
  // later lets the list fall back to wallpaperPath.
  if (const auto paths = json_get_array_text(text, "wallpaperPaths")) {
    p.wallpaper_paths = json_parse_string_array(*paths);
  }
  p.wallpaper_fit = json_get_string(text, "wallpaperFit");
  p.wallpaper_blur_px = json_get_i64(text, "wallpaperBlurPx");
  p.wallpaper_dim_percent = json_get_i64(text, "wallpaperDimPercent");
  p.wallpaper_rotation_minutes = json_get_i64(text, "wallpaperRotationMinutes");
  p.research_provider = json_get_string(text, "researchProvider");
  p.research_model = json_get_string(text, "researchModel");
  p.research_base_url = json_get_string(text, "researchBaseUrl");
  p.research_budget_tokens = json_get_i64(text, "researchBudgetTokens");
  // Keys outside APP_SETTINGS_KEYS go to extra instead of being ignored.
  p.extra = settings_extra_fields_from_json(text);
  return p;
}

// Takes the settings by value and returns the copy with every present patch field written through
// its rule; absent fields keep their value. Example: wallpaperDimPercent 90 stores 70,
// wallpaperBlurPx -3 stores 0, and language "fr-FR" stores "zh-TW".
AppSettings apply_app_settings_patch(AppSettings s, const AppSettingsPatch& p) {
  const auto take = [](auto& field, const auto& value, auto rule) {
    if (value) field = rule(*value);
  };
  const auto same = [](const auto& v) { return v; };
  // clamp_to returns a rule bound to its two bounds, e.g. clamp_to(0, 1440) turns 2000 rotation
  // minutes into 1440.
  const auto clamp_to = [](std::int64_t lo, std::int64_t hi) {
    return [lo, hi](std::int64_t v) { return std::clamp(v, lo, hi); };
  };
  take(s.theme, p.theme, normalize_theme);
  take(s.language, p.language, normalize_language);
  take(s.download_directory, p.download_directory, same);
  take(s.launch_restore_strategy, p.launch_restore_strategy, normalize_launch_restore_strategy);
  // A home URL without an http or https prefix is ignored rather than normalized, so the previous
  // home_url stays.
  if (p.home_url && is_web_address(*p.home_url)) s.home_url = *p.home_url;
  take(s.preferred_reader_mode, p.preferred_reader_mode, normalize_reader_mode);
  take(s.default_gallery_host, p.default_gallery_host, normalize_gallery_host);
  take(s.app_lock_password_hash, p.app_lock_password_hash, same);
  // Hotkey texts keep their content but lose control characters such as a pasted newline or tab.
  take(s.app_lock_hotkey, p.app_lock_hotkey, strip_control_chars);
  take(s.app_lock_require_pin_on_unhide, p.app_lock_require_pin_on_unhide, same);
  take(s.download_mode_switch_policy, p.download_mode_switch_policy,
       normalize_download_mode_switch_policy);
  take(s.app_lock_auto_lock_minutes, p.app_lock_auto_lock_minutes, auto_lock_minutes);
  take(s.app_lock_unlock_opens_downloads, p.app_lock_unlock_opens_downloads, same);
  take(s.custom_app_display_name, p.custom_app_display_name, same);
  take(s.custom_icon_path, p.custom_icon_path, same);
  take(s.hide_hotkey, p.hide_hotkey, strip_control_chars);
  take(s.browser_downloads_use_ude, p.browser_downloads_use_ude, same);
  take(s.wallpaper_enabled, p.wallpaper_enabled, same);
  take(s.wallpaper_path, p.wallpaper_path, same);
  take(s.wallpaper_fit, p.wallpaper_fit, normalize_wallpaper_fit);
  take(s.wallpaper_blur_px, p.wallpaper_blur_px, clamp_to(0, 32));
  take(s.wallpaper_dim_percent, p.wallpaper_dim_percent, clamp_to(0, 70));
  take(s.wallpaper_rotation_minutes, p.wallpaper_rotation_minutes, clamp_to(0, 1440));
  take(s.research_provider, p.research_provider, same);
  take(s.research_model, p.research_model, same);
  take(s.research_base_url, p.research_base_url, same);
  take(s.research_budget_tokens, p.research_budget_tokens, clamp_to(0, 1000000));
  // After every other key, so that the list falls back to the wallpaperPath just set.
  if (p.wallpaper_paths) {
    s.wallpaper_paths = normalize_wallpaper_paths(*p.wallpaper_paths, s.wallpaper_path);
  }
  // Patch extras replace stored extras that have the same key; other stored extras remain, so a
  // patch that omits an unknown key never removes it.
  for (const auto& [key, value] : p.extra) s.extra.insert_or_assign(key, value);
  return s;
}

// Starts from default_app_settings and applies every key of the stored text, so stored values get
// the same normalizing as patches; an unknown stored theme, for instance, becomes "ink".
AppSettings app_settings_from_stored_json(std::string_view text) {
  AppSettingsPatch patch = app_settings_patch_from_json(text);
  // A stored text always rebuilds the list, so an empty one is refilled from wallpaperPath.
  if (!patch.wallpaper_paths) patch.wallpaper_paths.emplace();
  return apply_app_settings_patch(default_app_settings(), patch);
}

// Returns an empty map for text nested at or beyond JSON_NESTING_LIMIT, which is checked before
// parsing, and for text that read_json_body does not give as an object, such as an array or a bare
// number. Otherwise it returns every member whose key is not a known settings key.
SettingsExtra settings_extra_fields_from_json(std::string_view text) {
  if (json_nesting_depth(text) >= JSON_NESTING_LIMIT) return {};
  const nlohmann::json document = read_json_body(text);
  if (!document.is_object()) return {};
  SettingsExtra extra;
  const auto& members = document.get_ref<const nlohmann::json::object_t&>();
  for (auto& [key, value] : filter_unknown_settings_keys(members)) {
    extra.insert_or_assign(std::move(key), std::move(value));
  }
  return extra;
}

// Copies each member whose key is absent from APP_SETTINGS_KEYS, matching keys exactly and keeping
// the iteration order of members.
std::vector<std::pair<std::string, nlohmann::json>> filter_unknown_settings_keys(
    const nlohmann::json::object_t& members) {
  std::vector<std::pair<std::string, nlohmann::json>> unknown;
  for (const auto& [key, value] : members) {
    if (std::find(APP_SETTINGS_KEYS.begin(), APP_SETTINGS_KEYS.end(), key) ==
        APP_SETTINGS_KEYS.end()) {
      unknown.emplace_back(key, value);
    }
  }
  return unknown;
}

}  // namespace tandrel
