// The settings document through the running service: the default document, every key's
// rule, the wallpaper list, extra members and the stored text's reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "library/app_settings.h"
#include "library/gallery_hosts.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// Every test starts from the seeded default document, so each comparison can be built from
// `default_app_settings_json()`.
class SettingsRoutes : public SharedService {
 protected:
  void SetUp() override { reset(); }
  // Back to the seeded default document.
  static void reset() {
    exec(sql_statement("UPDATE settings SET value_json = ? WHERE key = 'app';",
                       {default_app_settings_json()}));
  }
  static std::string stored() { return sql("SELECT value_json FROM settings WHERE key = 'app';"); }
  // The document with one member's value text replaced.
  static std::string with_member(std::string document, const std::string& key,
                                 const std::string& old_value, const std::string& new_value) {
    // Replaces the first `"key":old` in the document. For key `theme`, old `"ink"` and new
    // `"paper"`, it turns `"theme":"ink"` into `"theme":"paper"`. A missing match records a
    // failure and returns the document unchanged.
    const std::string from = "\"" + key + "\":" + old_value;
    const std::size_t at = document.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) return document;
    return document.replace(at, from.size(), "\"" + key + "\":" + new_value);
  }
};

// A missing row and an empty stored value both read as the default document. Its fixed member
// order starts with `theme` and ends with `researchBudgetTokens`, which is why extra members
// appear after 20000.
TEST_F(SettingsRoutes, WithNoRowTheReadAnswersTheDefaultDocument) {
  exec("DELETE FROM settings WHERE key = 'app';");
  EXPECT_EQ(get("/settings/get").raw, reply_bytes(200, default_app_settings_json()));
  exec("INSERT INTO settings (key, value_json, updated_at) VALUES ('app', '', 1);");
  EXPECT_EQ(get_ok("/settings/get"), default_app_settings_json());
  const std::string document = default_app_settings_json();
  EXPECT_EQ(document.rfind("{\"theme\":\"ink\",", 0), 0u);
  EXPECT_NE(document.find("\"homeUrl\":\"https://" + std::string(DEFAULT_GALLERY_HOST) + "/\""),
            std::string::npos);
  EXPECT_NE(document.find("\"defaultGalleryHost\":\"" + std::string(DEFAULT_GALLERY_HOST) + "\""),
            std::string::npos);
  EXPECT_TRUE(document.ends_with(",\"researchBudgetTokens\":20000}"));
}

// The read trims the stored text but keeps it otherwise unchanged, including `Ink` and the inner
// spaces. The next update parses that text, puts `Ink` through the theme rule back to `ink`, and
// keeps `x`, written compactly after the known keys.
TEST_F(SettingsRoutes, AHandEditedDocumentIsReadBackUnchangedAndNormalisedByTheNextUpdate) {
  exec(
      "UPDATE settings SET value_json = '  {\"theme\": \"Ink\", \"x\": [1,2]}  ' "
      "WHERE key = 'app';");
  EXPECT_EQ(get_ok("/settings/get"), "{\"theme\": \"Ink\", \"x\": [1,2]}");
  const std::string updated = post_ok("/settings/update", "{}");
  EXPECT_EQ(updated, with_member(default_app_settings_json(), "researchBudgetTokens", "20000",
                                 "20000,\"x\":[1,2]"));
  EXPECT_EQ(stored(), updated);
}

TEST_F(SettingsRoutes, EveryKeyIsPutThroughItsRule) {
  struct Case {
    std::string key;
    std::string sent;      // the value text in the body
    std::string default_;  // the value text in the default document
    std::string stored;    // the value text after the update
  };
  const std::string host = "\"" + std::string(DEFAULT_GALLERY_HOST) + "\"";
  const std::string alternate = "\"" + std::string(ALTERNATE_GALLERY_HOST) + "\"";
  const std::string home = "\"https://" + std::string(DEFAULT_GALLERY_HOST) + "/\"";
  // Integer rules in these cases: auto-lock keeps 0, 179 and 180, raises negatives to 0, lowers
  // anything above 180 to 180, and turns 3 into 5. It takes the default 5 for 2^63, for `30.0` and
  // for `"30"`. Blur tops out at 32, dim at 70, rotation at 1440, and the budget at 1000000.
  const std::vector<Case> cases = {
      {"theme", R"("paper")", R"("ink")", R"("paper")"},
      {"theme", R"("Paper")", R"("ink")", R"("ink")"},
      {"theme", R"(" paper")", R"("ink")", R"("ink")"},
      {"theme", "7", R"("ink")", R"("ink")"},
      {"language", R"("ja-JP")", R"("zh-TW")", R"("ja-JP")"},
      {"language", R"("en-us")", R"("zh-TW")", R"("zh-TW")"},
      {"downloadDirectory", R"(" D:\\x ")", R"("")", R"(" D:\\x ")"},
      {"launchRestoreStrategy", R"("open-home")", R"("restore-last-session")", R"("open-home")"},
      {"launchRestoreStrategy", R"("home")", R"("restore-last-session")",
       R"("restore-last-session")"},
      {"homeUrl", R"("http://a.example/x")", home, R"("http://a.example/x")"},
      {"homeUrl", R"("ftp://a.example/")", home, home},
      {"homeUrl", R"("HTTPS://a.example/")", home, home},
      {"preferredReaderMode", R"("single")", R"("vertical-stack")", R"("single")"},
      {"preferredReaderMode", R"("horizontal-strip")", R"("vertical-stack")",
       R"("horizontal-strip")"},
      {"preferredReaderMode", R"("vertical-strip")", R"("vertical-stack")", R"("vertical-stack")"},
      {"defaultGalleryHost", alternate, host, alternate},
      {"defaultGalleryHost", R"("other.example")", host, host},
      {"appLockPasswordHash", R"("ab'c;--")", R"("")", R"("ab'c;--")"},
      {"appLockHotkey", R"("Ctrl+\tK\n\u0085\u007f")", R"("CommandOrControl+Shift+L")",
       R"("Ctrl+K")"},
      {"appLockHotkey", R"("\u0001")", R"("CommandOrControl+Shift+L")", R"("")"},
      {"appLockRequirePinOnUnhide", "false", "true", "false"},
      {"appLockRequirePinOnUnhide", R"("false")", "true", "true"},
      {"appLockRequirePinOnUnhide", "0", "true", "true"},
      {"downloadModeSwitchPolicy", R"("direct")", R"("password")", R"("direct")"},
      {"downloadModeSwitchPolicy", R"("Direct")", R"("password")", R"("password")"},
      {"appLockAutoLockMinutes", "0", "5", "0"},
      {"appLockAutoLockMinutes", "-7", "5", "0"},
      {"appLockAutoLockMinutes", "3", "5", "5"},
      {"appLockAutoLockMinutes", "179", "5", "179"},
      {"appLockAutoLockMinutes", "180", "5", "180"},
      {"appLockAutoLockMinutes", "181", "5", "180"},
      {"appLockAutoLockMinutes", "9223372036854775807", "5", "180"},
      {"appLockAutoLockMinutes", "-9223372036854775808", "5", "0"},
      {"appLockAutoLockMinutes", "9223372036854775808", "5", "5"},
      {"appLockAutoLockMinutes", "30.0", "5", "5"},
      {"appLockAutoLockMinutes", R"("30")", "5", "5"},
      {"appLockUnlockOpensDownloads", "true", "false", "true"},
      {"customAppDisplayName", R"("名前 ")", R"("")", R"("名前 ")"},
      {"customIconPath", R"("C:\\i.ico")", R"("")", R"("C:\\i.ico")"},
      {"hideHotkey", R"("Alt+\r\nH")", R"("")", R"("Alt+H")"},
      {"browserDownloadsUseUde", "false", "true", "false"},
      {"wallpaperEnabled", "true", "false", "true"},
      {"wallpaperEnabled", R"("true")", "false", "false"},
      {"wallpaperEnabled", "1", "false", "false"},
      {"wallpaperPath", R"(" /w/a.png ")", R"("")", R"(" /w/a.png ")"},
      {"wallpaperFit", R"("contain")", R"("cover")", R"("contain")"},
      {"wallpaperFit", R"("stretch")", R"("cover")", R"("cover")"},
      {"wallpaperBlurPx", "33", "0", "32"},
      {"wallpaperBlurPx", "-1", "0", "0"},
      {"wallpaperDimPercent", "-1", "35", "0"},
      {"wallpaperDimPercent", "71", "35", "70"},
      {"wallpaperRotationMinutes", "5000", "0", "1440"},
      {"researchProvider", R"("")", R"("openai-compatible")", R"("")"},
      {"researchModel", R"("m")", R"("")", R"("m")"},
      {"researchBaseUrl", R"("not a url")", R"("")", R"("not a url")"},
      {"researchBudgetTokens", "2000000", "20000", "1000000"},
      {"researchBudgetTokens", "-5", "20000", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.sent);
    reset();
    const std::string expected =
        with_member(default_app_settings_json(), c.key, c.default_, c.stored);
    EXPECT_EQ(post("/settings/update", "{\"" + c.key + "\":" + c.sent + "}").raw,
              reply_bytes(200, expected));
    EXPECT_EQ(stored(), expected);
  }
}

// Each list entry is trimmed, including ideographic spaces and tabs, and empty entries are
// dropped. Reading stops at the first non-string, so `["a",2,"b"]` keeps only `a`. The list holds
// at most 100 entries, and a non-array gives `[]`. An empty list is filled from the trimmed path,
// while the path itself is stored untrimmed.
TEST_F(SettingsRoutes, WallpaperPathsAreTrimmedCappedAndFallBackToThePath) {
  // The 150 entries p0 to p149 are sent, and the expected list stops at p99.
  std::string many = "[";
  for (int i = 0; i < 150; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  many += "]";
  std::string first_hundred = "[";
  for (int i = 0; i < 100; ++i) first_hundred += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  first_hundred += "]";
  struct Case {
    std::string body;
    std::string path;   // wallpaperPath after the update
    std::string paths;  // wallpaperPaths after the update
  };
  const std::vector<Case> cases = {
      {R"({"wallpaperPaths":[" a ", "", "\u3000b\t"]})", R"("")", R"(["a","b"])"},
      {"{\"wallpaperPaths\":" + many + "}", R"("")", first_hundred},
      {R"({"wallpaperPaths":[], "wallpaperPath":"  /w/x.png "})", R"("  /w/x.png ")",
       R"(["/w/x.png"])"},
      {R"({"wallpaperPaths":["  "], "wallpaperPath":"   "})", R"("   ")", "[]"},
      {R"({"wallpaperPaths":["a", 2, "b"]})", R"("")", R"(["a"])"},
      {R"({"wallpaperPaths":"a"})", R"("")", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reset();
    std::string expected =
        with_member(default_app_settings_json(), "wallpaperPath", "\"\"", c.path);
    expected = with_member(expected, "wallpaperPaths", "[]", c.paths);
    EXPECT_EQ(post_ok("/settings/update", c.body), expected);
  }
}

TEST_F(SettingsRoutes, APathAloneLeavesTheListUntilTheStoredTextIsReadAgain) {
  std::string expected =
      with_member(default_app_settings_json(), "wallpaperPath", "\"\"", "\" /w/1.png\"");
  // Within a single update, the path alone leaves `wallpaperPaths` as `[]`.
  EXPECT_EQ(post_ok("/settings/update", R"({"wallpaperPath":" /w/1.png"})"), expected);
  EXPECT_EQ(stored(), expected);
  // The next update reads the stored text, whose empty list is refilled from the path.
  EXPECT_EQ(post_ok("/settings/update", "{}"),
            with_member(expected, "wallpaperPaths", "[]", R"(["/w/1.png"])"));
}

// Extra members build up across updates and are never dropped. They are written after the known
// keys in byte order, so `Beta` comes before `alpha`, with nested keys sorted too and the
// whitespace removed.
TEST_F(SettingsRoutes, ExtraMembersAreMergedKeptAndWrittenInKeyOrder) {
  post_ok("/settings/update", R"({"zeta": {"b": 1, "a": [true, null, 2.5]}, "theme": "reader"})");
  post_ok("/settings/update", R"({"alpha": null})");
  const std::string document = post_ok("/settings/update", R"({"Beta": "x\"y"})");
  std::string expected = with_member(default_app_settings_json(), "theme", "\"ink\"", "\"reader\"");
  expected = with_member(expected, "researchBudgetTokens", "20000",
                         R"(20000,"Beta":"x\"y","alpha":null,"zeta":{"a":[true,null,2.5],"b":1})");
  EXPECT_EQ(document, expected);
  EXPECT_EQ(get_ok("/settings/get"), expected);
  // A later value replaces an extra member; none is ever removed.
  EXPECT_EQ(post_ok("/settings/update", R"({"zeta": 7})"),
            with_member(expected, "zeta", R"({"a":[true,null,2.5],"b":1})", "7"));
}

// Known keys are found at any depth. The first occurrence wins, even inside an extra member, and
// keys inside string values do not count. Bodies that are not a whole object contribute no extras,
// though their known keys are still found. Extras also need a depth under 128: `deep_127` has 126
// brackets inside the outer object, making 127 levels, which are kept, while 128 levels drop them.
TEST_F(SettingsRoutes, KnownKeysAreFoundAtAnyDepthAndExtrasOnlyInAWholeObject) {
  struct Case {
    std::string body;
    std::string expected_tail;  // what follows "researchBudgetTokens":
    std::string theme;
  };
  std::string deep_127(126, '[');
  deep_127 += std::string(126, ']');
  std::string deep_128(127, '[');
  deep_128 += std::string(127, ']');
  const std::vector<Case> cases = {
      // The first occurrence counts, nested in an extra member too.
      {R"({"x": {"theme": "paper"}, "theme": "system"})", R"(20000,"x":{"theme":"paper"}})",
       "paper"},
      // A key inside a string value is no occurrence.
      {R"({"note": "\"theme\":\"paper\"", "theme": "reader"})",
       R"(20000,"note":"\"theme\":\"paper\""})", "reader"},
      // A lone surrogate half loses itself, not the extra members.
      {R"({"note": "cut \ud83d", "theme": "paper"})", R"(20000,"note":"cut "})", "paper"},
      {"null", "20000}", "ink"},
      {R"(["theme", {"theme": "paper"}])", "20000}", "paper"},
      {R"({"theme": "paper"} trailing)", "20000}", "paper"},
      {R"({"theme": "paper",})", "20000}", "paper"},
      {"not json at all", "20000}", "ink"},
      {"", "20000}", "ink"},
      {"{\"d\":" + deep_127 + "}", "20000,\"d\":" + deep_127 + "}", "ink"},
      {"{\"d\":" + deep_128 + "}", "20000}", "ink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    reset();
    std::string expected =
        with_member(default_app_settings_json(), "theme", "\"ink\"", "\"" + c.theme + "\"");
    // The old value includes the closing brace, so the tail replaces everything after
    // `"researchBudgetTokens":`.
    expected = with_member(expected, "researchBudgetTokens", "20000}", c.expected_tail);
    EXPECT_EQ(post_ok("/settings/update", c.body), expected);
  }
}

// The stored array yields no `theme`, because `"theme","paper"` are just array strings. The nested
// `wallpaperBlurPx` of 99 is found and lowered to 32.
TEST_F(SettingsRoutes, AStoredTextThatIsNoObjectReadsAsDefaultsPlusTheKeysFound) {
  exec(
      R"(UPDATE settings SET value_json = '["theme","paper",{"wallpaperBlurPx": 99}]' WHERE key = 'app';)");
  std::string expected = with_member(default_app_settings_json(), "wallpaperBlurPx", "0", "32");
  EXPECT_EQ(post_ok("/settings/update", "{}"), expected);
}

// Triggers refuse both updates and inserts, so the write fails whichever statement the route uses.
// The reply then carries the runner's exec error along with the trigger's message.
TEST_F(SettingsRoutes, AFailedUpdateAnswersTheRunnerErrorAndKeepsTheRow) {
  exec(
      "CREATE TRIGGER refuse_settings BEFORE UPDATE ON settings BEGIN "
      "SELECT RAISE(ABORT, 'settings locked'); END;"
      "CREATE TRIGGER refuse_settings_insert BEFORE INSERT ON settings BEGIN "
      "SELECT RAISE(ABORT, 'settings locked'); END;");
  const HttpReply reply = post("/settings/update", R"({"theme":"paper"})");
  // The triggers are dropped before any check, so a failing check cannot leave the settings table
  // locked for later tests.
  exec("DROP TRIGGER refuse_settings; DROP TRIGGER refuse_settings_insert;");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("{\"error\":\"Sql error: sqlite3 exec exit status: exit code: 1 "
                             "stderr: ",
                             0),
            0u)
      << reply.body;
  EXPECT_NE(reply.body.find("settings locked"), std::string::npos) << reply.body;
  // The failed write leaves the stored document at its default.
  EXPECT_EQ(stored(), default_app_settings_json());
}

}  // namespace
}  // namespace tandrel::testing
