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
#include <string>
#include <string_view>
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
  std::string home_url = "https://" + std::string(DEFAULT_GALLERY_HOST) + "/";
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

// Every key at its default (the gallery host and the home address name
// DEFAULT_GALLERY_HOST) and no extra member.
AppSettings default_app_settings();

// The document text: one line without blanks outside strings, the 28 known keys in order,
// then each extra member in key order, its value written anew compactly (object members in
// byte order). An extra value the JSON writer cannot write (a string that is not UTF-8)
// is written as null. Never fails.
std::string app_settings_to_json(const AppSettings& settings);

// app_settings_to_json of default_app_settings: what the settings row starts with.
std::string default_app_settings_json();

}  // namespace tandrel
