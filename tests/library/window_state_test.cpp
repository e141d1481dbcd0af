// Window state, sign-in state and profiles through the running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/gallery_hosts.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// The reply for the seeded row and for no row at all, in the service's key order.
const std::string DEFAULT_WINDOW =
    R"({"width":1440,"height":960,"x":null,"y":null,"isMaximized":false,"lastActiveTabId":null})";

// The signed-out state: the host comes from DEFAULT_GALLERY_HOST and every other field is false or
// null.
std::string default_auth() {
  return R"({"loggedIn":false,"activeHost":")" + std::string(DEFAULT_GALLERY_HOST) +
         R"(","displayName":null,"hasPassHash":false,"hasIgneous":false,"lastValidatedAt":null})";
}

class WindowStateRoutes : public SharedService {
 protected:
  // quote() prints SQL NULL as NULL and text in single quotes with inner quotes doubled, so
  // "tab-'1" shows as 'tab-''1'.
  static std::string window_row() {
    return sql(
        "SELECT quote(x), quote(y), width, height, is_maximized, "
        "quote(last_active_tab_id) FROM window_state WHERE window_id = 'main';");
  }
};

TEST_F(WindowStateRoutes, TheSeededAndTheMissingRowBothReadAsTheDefault) {
  EXPECT_EQ(get("/window-state/get").raw, reply_bytes(200, DEFAULT_WINDOW));
  exec("DELETE FROM window_state;");
  EXPECT_EQ(get_ok("/window-state/get"), DEFAULT_WINDOW);
  // An update with an empty body on a missing row stores the defaults, as the row read below
  // shows.
  EXPECT_EQ(post_ok("/window-state/update", ""), DEFAULT_WINDOW);
  EXPECT_EQ(window_row(), "NULL|NULL|1440|960|0|NULL");
}

TEST_F(WindowStateRoutes, AnUpdateMergesItsBodyIntoTheStoredState) {
  // With no row, the first update merges onto the defaults.
  exec("DELETE FROM window_state;");
  struct Case {
    std::string body;
    std::string reply;
    std::string row;
  };
  // Each case starts from the state the one before it left.
  const std::vector<Case> cases = {
      {R"({"width":800})",
       R"({"width":800,"height":960,"x":null,"y":null,"isMaximized":false,"lastActiveTabId":null})",
       "NULL|NULL|800|960|0|NULL"},
      {R"({"x":-20,"y":30,"isMaximized":true,"lastActiveTabId":"tab-'1"})",
       R"({"width":800,"height":960,"x":-20,"y":30,"isMaximized":true,"lastActiveTabId":"tab-'1"})",
       "-20|30|800|960|1|'tab-''1'"},
      // Only the exact text "x":null clears; with a blank it is no value at all.
      {R"({"x": null,"y":null})",
       R"({"width":800,"height":960,"x":-20,"y":null,"isMaximized":true,"lastActiveTabId":"tab-'1"})",
       "-20|NULL|800|960|1|'tab-''1'"},
      {R"({"isMaximized":1,"width":1.5,"height":"5"})",
       R"({"width":800,"height":960,"x":-20,"y":null,"isMaximized":true,"lastActiveTabId":"tab-'1"})",
       "-20|NULL|800|960|1|'tab-''1'"},
      {R"({"isMaximized":"true"})",
       R"({"width":800,"height":960,"x":-20,"y":null,"isMaximized":true,"lastActiveTabId":"tab-'1"})",
       "-20|NULL|800|960|1|'tab-''1'"},
      {R"({"isMaximized":false,"lastActiveTabId":null,"width":0,"height":-4})",
       R"({"width":0,"height":-4,"x":-20,"y":null,"isMaximized":false,"lastActiveTabId":null})",
       "-20|NULL|0|-4|0|NULL"},
      {"not json",
       R"({"width":0,"height":-4,"x":-20,"y":null,"isMaximized":false,"lastActiveTabId":null})",
       "-20|NULL|0|-4|0|NULL"},
      {R"({"x":9223372036854775808,"width":9223372036854775807})",
       R"({"width":9223372036854775807,"height":-4,"x":-20,"y":null,"isMaximized":false,"lastActiveTabId":null})",
       "-20|NULL|9223372036854775807|-4|0|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post("/window-state/update", c.body).raw, reply_bytes(200, c.reply));
    EXPECT_EQ(window_row(), c.row);
    EXPECT_EQ(get_ok("/window-state/get"), c.reply);
  }
}

// Unlike the window update, every field the body leaves out or gets wrong goes back to its
// default, not to the stored value.
TEST_F(WindowStateRoutes, AnAuthUpdateReplacesTheRowFromItsBodyAlone) {
  EXPECT_EQ(get("/auth/state").raw, reply_bytes(200, default_auth()));
  struct Case {
    std::string body;
    std::string reply;
    std::string row;
  };
  const std::string host(DEFAULT_GALLERY_HOST);
  const std::vector<Case> cases = {
      {R"({"loggedIn":true,"activeHost":"h.example","displayName":"Ann","hasPassHash":true,"hasIgneous":true,"lastValidatedAt":-5})",
       R"({"loggedIn":true,"activeHost":"h.example","displayName":"Ann","hasPassHash":true,"hasIgneous":true,"lastValidatedAt":-5})",
       "1|h.example|'Ann'|1|1|-5"},
      {"", default_auth(), "0|" + host + "|NULL|0|0|NULL"},
      {R"({"loggedIn":True,"hasPassHash":1,"hasIgneous":"true","activeHost":"","lastValidatedAt":1.0})",
       R"({"loggedIn":false,"activeHost":"","displayName":null,"hasPassHash":false,"hasIgneous":false,"lastValidatedAt":null})",
       "0||NULL|0|0|NULL"},
      {R"({"displayName":7,"activeHost":null})", default_auth(), "0|" + host + "|NULL|0|0|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post("/auth/state/update", c.body).raw, reply_bytes(200, c.reply));
    EXPECT_EQ(sql("SELECT logged_in, active_host, quote(display_name), has_pass_hash, "
                  "has_igneous, quote(last_validated_at) FROM auth_state WHERE scope = 'default';"),
              c.row);
    EXPECT_EQ(get_ok("/auth/state"), c.reply);
  }
  // With the row deleted, reads fall back to the signed-out default.
  exec("DELETE FROM auth_state;");
  EXPECT_EQ(get_ok("/auth/state"), default_auth());
}

TEST_F(WindowStateRoutes, ProfilesListTheDefaultOnesFirstThenTheOldest) {
  const std::string seeded = get_ok("/profiles/list");
  // The seeded profile's time is set when the database is seeded, so it is read back here. Its
  // updatedAt equals createdAt.
  const std::string created = sql("SELECT created_at FROM profiles WHERE id = 'profile-default';");
  EXPECT_EQ(
      seeded,
      R"([{"id":"profile-default","workspaceId":"workspace-default","name":"Default","isDefault":true,"createdAt":)" +
          created + R"(,"updatedAt":)" + created + "}]");
  // Values go in as id, workspace, name, is_default, created_at, updated_at, judging by the reply
  // expected for p9.
  exec(
      "INSERT INTO profiles VALUES ('p3', 'w', 'Three', 0, 30, 31);"
      "INSERT INTO profiles VALUES ('p2', 'w', 'Two', 0, 20, 21);"
      "INSERT INTO profiles VALUES ('p9', 'w', 'Odd', 2, 5, 6);");
  const std::string listed = get_ok("/profiles/list");
  // p9 lists before the default profile: the order ranks is_default 2 above 1, yet isDefault reads
  // true only for 1. p2 and p3 follow by created_at.
  EXPECT_EQ(
      listed.find(
          R"({"id":"p9","workspaceId":"w","name":"Odd","isDefault":false,"createdAt":5,"updatedAt":6})"),
      1u)
      << listed;
  EXPECT_LT(listed.find("\"profile-default\""), listed.find("\"p2\""));
  EXPECT_LT(listed.find("\"p2\""), listed.find("\"p3\""));
  exec("DELETE FROM profiles;");
  // An empty profiles table answers [].
  EXPECT_EQ(get("/profiles/list").raw, reply_bytes(200, "[]"));
}

}  // namespace
}  // namespace tandrel::testing
