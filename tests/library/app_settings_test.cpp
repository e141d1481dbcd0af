/*
 * Checks how application settings are written as JSON: the exact default document, key order
 * against APP_SETTINGS_KEYS with extra members after it, the escaping of strings, and the JSON
 * forms of booleans, 64-bit integers and string arrays. Each test builds an AppSettings value,
 * writes it with app_settings_to_json, and then compares the text or parses it back in order.
 */
#include "library/app_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel {
namespace {

TEST(AppSettings, DefaultDocumentHoldsTheKnownKeysInOrderWithTheirDefaults) {
  // The whole text is compared with no spaces between tokens. Changing any default, key name or
  // key order in the table means changing this string too.
  EXPECT_EQ(default_app_settings_json(),
            "{\"theme\":\"ink\",\"language\":\"zh-TW\",\"downloadDirectory\":\"\","
            "\"launchRestoreStrategy\":\"restore-last-session\","
            "\"homeUrl\":\"https://gallery.example/\",\"preferredReaderMode\":\"vertical-stack\","
            "\"defaultGalleryHost\":\"gallery.example\",\"appLockPasswordHash\":\"\","
            "\"appLockHotkey\":\"CommandOrControl+Shift+L\",\"appLockRequirePinOnUnhide\":true,"
            "\"downloadModeSwitchPolicy\":\"password\",\"appLockAutoLockMinutes\":5,"
            "\"appLockUnlockOpensDownloads\":false,\"customAppDisplayName\":\"\","
            "\"customIconPath\":\"\",\"hideHotkey\":\"\",\"browserDownloadsUseUde\":true,"
            "\"wallpaperEnabled\":false,\"wallpaperPath\":\"\",\"wallpaperPaths\":[],"
            "\"wallpaperFit\":\"cover\",\"wallpaperBlurPx\":0,\"wallpaperDimPercent\":35,"
            "\"wallpaperRotationMinutes\":0,\"researchProvider\":\"openai-compatible\","
            "\"researchModel\":\"\",\"researchBaseUrl\":\"\",\"researchBudgetTokens\":20000}");
}

TEST(AppSettings, WriterKeysFollowTheKeyTable) {
  AppSettings settings = default_app_settings();
  settings.extra["aaa"] = 1;  // extra keys come after every known key, whatever their name
  // ordered_json keeps members in the order of the text, so the collected keys show the writer's
  // own order rather than a sorted one.
  const auto document = nlohmann::ordered_json::parse(app_settings_to_json(settings));
  std::vector<std::string> keys;
  for (const auto& member : document.items()) keys.push_back(member.key());
  // One more than the table, for the single extra member added above.
  ASSERT_EQ(keys.size(), APP_SETTINGS_KEYS.size() + 1);
  for (std::size_t i = 0; i < APP_SETTINGS_KEYS.size(); ++i) {
    EXPECT_EQ(keys[i], APP_SETTINGS_KEYS[i]);
  }
  EXPECT_EQ(keys.back(), "aaa");
}

TEST(AppSettings, ValuesAreEscapedAndWrittenInTheirJsonForms) {
  AppSettings settings;
  settings.theme = "a\"b\\c\n\x01 日本";
  settings.app_lock_require_pin_on_unhide = false;
  // The most negative int64 must come out digit for digit as -9223372036854775808.
  settings.app_lock_auto_lock_minutes = std::numeric_limits<std::int64_t>::min();
  settings.wallpaper_paths = {"C:\\w\\1.png", "/w/\"2\".jpg"};
  const std::string text = app_settings_to_json(settings);
  EXPECT_EQ(text.rfind("{\"theme\":\"a\\\"b\\\\c\\n\\u0001 日本\",", 0), 0u) << text;
  EXPECT_NE(text.find(",\"appLockRequirePinOnUnhide\":false,"), std::string::npos);
  EXPECT_NE(text.find(",\"appLockAutoLockMinutes\":-9223372036854775808,"), std::string::npos);
  EXPECT_NE(text.find(",\"wallpaperPaths\":[\"C:\\\\w\\\\1.png\",\"/w/\\\"2\\\".jpg\"],"),
            std::string::npos);
}

TEST(AppSettings, ExtraMembersFollowInKeyOrderWrittenAnewCompactly) {
  AppSettings settings;
  settings.extra["zeta"] =
      nlohmann::json::parse(R"({ "b": [1, 2.5, "x"], "a": {"d": null, "c": true} })");
  settings.extra["alpha"] = nlohmann::json();
  settings.extra["Beta"] = "quote \" and é";
  settings.extra["bad"] = std::string("\xff\xfe");  // not UTF-8: the writer refuses it
  const std::string text = app_settings_to_json(settings);
  // Extra keys come out in byte order, so "Beta" sorts before "alpha". Nested objects are
  // rewritten with sorted keys and no spaces, and the non-UTF-8 string becomes null.
  const std::string tail =
      ",\"researchBudgetTokens\":20000,\"Beta\":\"quote \\\" and é\","
      "\"alpha\":null,\"bad\":null,"
      "\"zeta\":{\"a\":{\"c\":true,\"d\":null},\"b\":[1,2.5,\"x\"]}}";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tandrel
