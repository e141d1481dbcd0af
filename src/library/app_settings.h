// library/app_settings.h: the app settings document, one JSON object that the front end
// stores under the settings row 'app'. It holds 28 known keys in a fixed order and, after
// them, every other top-level member the front end sent (extra), kept and written back in
// byte order of their keys.
//
// The settings are data only: nothing in the service acts on them. The writer never fails
// and never drops a key; the known keys always come first, in APP_SETTINGS_KEYS order, so
// a document it wrote yields each known key from its own top-level member.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/gallery_hosts.h"

namespace tandrel {

// The known keys in the order of the written document. They decide which members of a
// document are known and which are extra (exact, case-sensitive comparison).
inline constexpr std::array<std::string_view, 28> APP_SETTINGS_KEYS = {
    "theme",
    "language",
    "downloadDirectory",
    "launchRestoreStrategy",
    "homeUrl",
    "preferredReaderMode",
    "defaultGalleryHost",
    "appLockPasswordHash",
    "appLockHotkey",
    "appLockRequirePinOnUnhide",
    "downloadModeSwitchPolicy",
    "appLockAutoLockMinutes",
    "appLockUnlockOpensDownloads",
    "customAppDisplayName",
    "customIconPath",
    "hideHotkey",
    "browserDownloadsUseUde",
    "wallpaperEnabled",
    "wallpaperPath",
    "wallpaperPaths",
    "wallpaperFit",
    "wallpaperBlurPx",
    "wallpaperDimPercent",
    "wallpaperRotationMinutes",
    "researchProvider",
    "researchModel",
    "researchBaseUrl",
    "researchBudgetTokens",
};

// Members that are not among the known keys, ordered by the bytes of their keys.
using SettingsExtra = std::map<std::string, nlohmann::json>;

// The document, every member starting at its default. Members appear in APP_SETTINGS_KEYS
// order.
struct AppSettings {
  std::string theme = "ink";
  std::string language = "zh-TW";
  std::string download_directory;
  std::string launch_restore_strategy = "restore-last-session";
  std::string home_url = "https://" + std::string(DEFAULT_GALLERY_HOST) + "/";  // default_home_url
  std::string preferred_reader_mode = "vertical-stack";
  std::string default_gallery_host{DEFAULT_GALLERY_HOST};
  std::string app_lock_password_hash;
  std::string app_lock_hotkey = "CommandOrControl+Shift+L";
  bool app_lock_require_pin_on_unhide = true;
  std::string download_mode_switch_policy = "password";
  std::int64_t app_lock_auto_lock_minutes = 5;
  bool app_lock_unlock_opens_downloads = false;
  std::string custom_app_display_name;
  std::string custom_icon_path;
  std::string hide_hotkey;
  bool browser_downloads_use_ude = true;
  bool wallpaper_enabled = false;
  std::string wallpaper_path;
  std::vector<std::string> wallpaper_paths;
  std::string wallpaper_fit = "cover";
  std::int64_t wallpaper_blur_px = 0;
  std::int64_t wallpaper_dim_percent = 35;
  std::int64_t wallpaper_rotation_minutes = 0;
  std::string research_provider = "openai-compatible";
  std::string research_model;
  std::string research_base_url;
  std::int64_t research_budget_tokens = 20000;
  SettingsExtra extra;
};

// The content of an update body: each known key absent (leave the current value) or
// present with the value as read, before any rule; and the body's extra members.
struct AppSettingsPatch {
  std::optional<std::string> theme;
  std::optional<std::string> language;
  std::optional<std::string> download_directory;
  std::optional<std::string> launch_restore_strategy;
  std::optional<std::string> home_url;
  std::optional<std::string> preferred_reader_mode;
  std::optional<std::string> default_gallery_host;
  std::optional<std::string> app_lock_password_hash;
  std::optional<std::string> app_lock_hotkey;
  std::optional<bool> app_lock_require_pin_on_unhide;
  std::optional<std::string> download_mode_switch_policy;
  std::optional<std::int64_t> app_lock_auto_lock_minutes;
  std::optional<bool> app_lock_unlock_opens_downloads;
  std::optional<std::string> custom_app_display_name;
  std::optional<std::string> custom_icon_path;
  std::optional<std::string> hide_hotkey;
  std::optional<bool> browser_downloads_use_ude;
  std::optional<bool> wallpaper_enabled;
  std::optional<std::string> wallpaper_path;
  std::optional<std::vector<std::string>> wallpaper_paths;
  std::optional<std::string> wallpaper_fit;
  std::optional<std::int64_t> wallpaper_blur_px;
  std::optional<std::int64_t> wallpaper_dim_percent;
  std::optional<std::int64_t> wallpaper_rotation_minutes;
  std::optional<std::string> research_provider;
  std::optional<std::string> research_model;
  std::optional<std::string> research_base_url;
  std::optional<std::int64_t> research_budget_tokens;
  SettingsExtra extra;
};

// The gallery's home address on the default host: "https://{host}/". The default homeUrl,
// and the default address of a history entry.
std::string default_home_url();

// Every key at its default (the gallery host and the home address name
// DEFAULT_GALLERY_HOST) and no extra member.
AppSettings default_app_settings();

// --- Rules -----------------------------------------------------------------------------
// Each normaliser compares the whole text exactly (no trimming, case-sensitive) with its
// accepted values and answers the key's default for anything else.
std::string normalize_theme(std::string_view text);
std::string normalize_language(std::string_view text);
std::string normalize_launch_restore_strategy(std::string_view text);
// "single", "horizontal-strip" or "vertical-stack" (also the reading mode of the reader).
std::string normalize_reader_mode(std::string_view text);
std::string normalize_gallery_host(std::string_view text);
std::string normalize_download_mode_switch_policy(std::string_view text);
std::string normalize_wallpaper_fit(std::string_view text);
// The text without its control characters (U+0000..U+001F, U+007F..U+009F), taken as code
// points: the C1 controls are two-byte sequences, and no other byte is touched.
std::string strip_control_chars(std::string_view text);
// The items trimmed of white space, the empty ones dropped, at most 100; when none is left,
// the trimmed wallpaper_path alone, or nothing when that is empty too.
std::vector<std::string> normalize_wallpaper_paths(const std::vector<std::string>& items,
                                                   std::string_view wallpaper_path);

// --- Readers ---------------------------------------------------------------------------
// Known keys are read with the flat field scanner (the first occurrence anywhere counts,
// nested ones too); extra members come from a real parse of the whole text. None fails.

// A stored document: the defaults, each key found put through its rule, the wallpaper list
// always rebuilt (an empty one refilled from wallpaperPath), and the text's extra members.
AppSettings app_settings_from_stored_json(std::string_view text);
// An update body: the keys found, as read; and its extra members.
AppSettingsPatch app_settings_patch_from_json(std::string_view text);
// settings with each present key of the patch put through its rule (a homeUrl that is not
// http:// or https:// is ignored), the wallpaper list rebuilt only when the patch has one,
// and the patch's extra members added or replaced (never removed; null is kept).
AppSettings apply_app_settings_patch(AppSettings settings, const AppSettingsPatch& patch);
// The top-level members that are not known keys, when the whole text is one JSON object
// nested less than 128 levels deep; otherwise the empty map. A lone surrogate half escaped
// in it is dropped, not the whole text.
SettingsExtra settings_extra_fields_from_json(std::string_view text);
// The members whose key is not in APP_SETTINGS_KEYS, in their given order.
std::vector<std::pair<std::string, nlohmann::json>> filter_unknown_settings_keys(
    const nlohmann::json::object_t& members);

// The document text: one line without blanks outside strings, the 28 known keys in order,
// then each extra member in key order, its value written anew compactly (object members in
// byte order). An extra value the JSON writer cannot write (a string that is not UTF-8)
// is written as null. Never fails.
std::string app_settings_to_json(const AppSettings& settings);

// app_settings_to_json of default_app_settings: what the settings row starts with.
std::string default_app_settings_json();

}  // namespace tandrel
