// Tab sessions through the running service: a save replaces the whole stored set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// Every test starts with tab_sessions emptied, so rows saved by one test never show up in another.
class TabRoutes : public SharedService {
 protected:
  void SetUp() override { exec("DELETE FROM tab_sessions;"); }
  // Returns the stored ids sorted and comma-joined, such as "old1,old2"; an empty table gives the
  // empty string, which the clearing test relies on.
  static std::string ids() {
    return sql("SELECT group_concat(id, ',') FROM (SELECT id FROM tab_sessions ORDER BY id);");
  }
};

// Builds the reply JSON the service writes for one tab, in its key order. Nothing is escaped, so
// no argument may hold a quote or backslash. The workspace and profile defaults are the values the
// service stores when the body leaves them out.
std::string tab(const std::string& id, const std::string& url, const std::string& title,
                bool incognito, bool active, std::int64_t created, std::int64_t accessed,
                const std::string& workspace = "workspace-default",
                const std::string& profile = "profile-default") {
  return "{\"id\":\"" + id + "\",\"url\":\"" + url + "\",\"title\":\"" + title +
         "\",\"incognito\":" + (incognito ? "true" : "false") +
         ",\"active\":" + (active ? "true" : "false") +
         ",\"createdAt\":" + std::to_string(created) +
         ",\"lastAccessAt\":" + std::to_string(accessed) + ",\"workspaceId\":\"" + workspace +
         "\",\"profileId\":\"" + profile + "\"}";
}

TEST_F(TabRoutes, ASaveAnswersTheTabsInBodyOrderAndTheListOrdersThemByCreation) {
  EXPECT_EQ(get("/tabs/list").raw, reply_bytes(200, "[]"));
  // One complete tab, then entries that are not objects (7, "x", [1], null), which are skipped.
  // Last is a tab with only id and times; it takes the default url and title and keeps its
  // negative lastAccessAt.
  const std::string body =
      R"([{"id":"b","url":"https://a.example/","title":"It's","incognito":true,"active":true,)"
      R"("createdAt":20,"lastAccessAt":25,"workspaceId":"w","profileId":"p"},)"
      R"(7, "x", [1], {"id":"a","createdAt":10,"lastAccessAt":-3}, null])";
  const std::string b = tab("b", "https://a.example/", "It's", true, true, 20, 25, "w", "p");
  const std::string a = tab("a", "about:blank", "New Tab", false, false, 10, -3);
  // The save answers in body order (b, then a), while the list sorts by createdAt: a at 10 comes
  // before b at 20.
  EXPECT_EQ(post("/tabs/save", body).raw, reply_bytes(200, "[" + b + "," + a + "]"));
  EXPECT_EQ(get("/tabs/list").raw, reply_bytes(200, "[" + a + "," + b + "]"));
  // One save time for every row of a save.
  EXPECT_EQ(sql("SELECT count(DISTINCT updated_at) FROM tab_sessions;"), "1");
}

TEST_F(TabRoutes, MissingValuesTakeTheirDefaultsAndFlagsCountOnlyAsBareTrue) {
  // before and after bracket the save, so the times filled in for bad values can be checked
  // against the clock.
  const std::int64_t before = now_unix_ms();
  // None of these values has the right type: 1 and "true" are not bare true, so both flags are
  // false. 1.5 and "9" are not integers, so both times become the save time. A null url and the
  // numeric title take their defaults.
  const std::string reply = post_ok(
      "/tabs/save",
      R"([{"id":"t","incognito":1,"active":"true","createdAt":1.5,"lastAccessAt":"9","url":null,"title":5}])");
  const std::int64_t after = now_unix_ms();
  const std::string row =
      sql("SELECT url, title, incognito, active, workspace_id, profile_id, "
          "created_at, last_access_at FROM tab_sessions;");
  // rfind at position 0 tests for a prefix; the two trailing times vary between runs.
  ASSERT_EQ(row.rfind("about:blank|New Tab|0|0|workspace-default|profile-default|", 0), 0u) << row;
  // Takes the last two fields: the one after the second-to-last bar is created_at, the one after
  // the last bar is last_access_at.
  const std::size_t bar = row.rfind('|');
  const std::int64_t created = std::stoll(row.substr(row.rfind('|', bar - 1) + 1));
  const std::int64_t accessed = std::stoll(row.substr(bar + 1));
  EXPECT_GE(created, before);
  EXPECT_LE(accessed, after);
  EXPECT_LE(created, accessed);
  EXPECT_EQ(reply, "[" + tab("t", "about:blank", "New Tab", false, false, created, accessed) + "]");
}

// Each body is empty, malformed, not an array or has no usable tab: an empty id, a missing id or a
// numeric id. Each one still answers 200 with [] and clears the stored set.
TEST_F(TabRoutes, ABodyThatYieldsNoTabEmptiesTheTable) {
  const std::vector<std::string> bodies = {
      "[]",
      "  [ ]\n",
      "{\"id\":\"x\"}",
      "",
      "[",
      "]",
      "[{\"id\":\"\"},{\"url\":\"u\"},{\"id\":3}]",
      "not json",
      "[{\"id\":\"x\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Refills the table before each body, so every body is shown to clear it by itself.
    post_ok("/tabs/save", R"([{"id":"keep"}])");
    ASSERT_EQ(ids(), "keep");
    EXPECT_EQ(post("/tabs/save", body).raw, reply_bytes(200, "[]"));
    EXPECT_EQ(ids(), "");
  }
}

TEST_F(TabRoutes, ARepeatedIdFailsTheSaveAndKeepsTheEarlierSet) {
  post_ok("/tabs/save", R"([{"id":"old1"},{"id":"old2"}])");
  // The third entry repeats "dup", so its insert fails the UNIQUE constraint on id.
  const HttpReply reply = post("/tabs/save", R"([{"id":"n1"},{"id":"dup"},{"id":"dup"}])");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.rfind("{\"error\":\"Sql error: sqlite3 exec exit status: exit code: 1 "
                             "stderr: ",
                             0),
            0u)
      << reply.body;
  EXPECT_NE(reply.body.find("UNIQUE constraint failed: tab_sessions.id"), std::string::npos)
      << reply.body;
  // The old rows survive the failed save, so its deletion is undone together with the inserts.
  EXPECT_EQ(ids(), "old1,old2");
}

TEST_F(TabRoutes, AnEscapedEmojiInATitleIsReadBackWhole) {
  // Python's json.dumps and many other writers escape every character beyond U+FFFF.
  post_ok("/tabs/save", R"([{"id":"e","title":"a\ud83d\ude00b \ud83d cut"}])");
  EXPECT_EQ(sql("SELECT title FROM tab_sessions;"), "a\U0001F600b  cut");
  EXPECT_NE(get_ok("/tabs/list").find("\"title\":\"a\U0001F600b  cut\""), std::string::npos);
}

TEST_F(TabRoutes, TwoHundredTabsTravelInOneSave) {
  std::string body = "[";
  for (int i = 0; i < 200; ++i) {
    // createdAt runs from 1000 down to 801, so the last tab in the body is the oldest.
    body += (i ? "," : "") + std::string("{\"id\":\"tab-") + std::to_string(i) +
            "\",\"createdAt\":" + std::to_string(1000 - i) + ",\"lastAccessAt\":1}";
  }
  body += "]";
  post_ok("/tabs/save", body);
  EXPECT_EQ(sql("SELECT count(*) FROM tab_sessions;"), "200");
  const std::string listed = get_ok("/tabs/list");
  // Offset 1, just past the opening bracket: tab-199, with createdAt 801, lists first.
  EXPECT_EQ(listed.find("{\"id\":\"tab-199\""), 1u);
}

}  // namespace
}  // namespace tandrel::testing
