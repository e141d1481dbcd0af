// Activity events, the ranking, taste weights and feed exposures through the running
// service: the 400 form of the POST routes, the purges, the weight rule with its clamps, the
// exposure dedupe, the bounds of every list, and hostile texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/activity_signals.h"
#include "library/library_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

// Milliseconds in a day and an hour, the unit of every stored time in these tests.
constexpr std::int64_t DAY_MS = 86'400'000;
constexpr std::int64_t HOUR_MS = 3'600'000;

// Each test starts with the three activity tables empty, whatever earlier tests stored through the
// same service.
class ActivitySignals : public LibraryTest {
 protected:
  void SetUp() override {
    exec("DELETE FROM activity_events; DELETE FROM user_taste_tags; DELETE FROM feed_exposures;");
  }
  // Writes a row directly, bypassing the route, so tests can place events at any time, past or
  // future. A std::nullopt title is stored as SQL NULL, which the IFNULL check in
  // RecordStoresTheEventAndPurgesFromNow relies on.
  static void add_event(const std::string& type, const std::string& gid, const std::string& token,
                        std::optional<std::string> title, std::int64_t at) {
    exec(
        sql_statement("INSERT INTO activity_events (type, gid, token, title, at) VALUES "
                      "(?, ?, ?, ?, ?);",
                      {type, gid, token, title, at}));
  }
  // The token is always 't', so rows differ only by gid, surface and time.
  static void add_exposure(const std::string& gid, const std::string& surface,
                           std::int64_t shown_at) {
    exec(
        sql_statement("INSERT INTO feed_exposures (gid, token, surface, shown_at) VALUES "
                      "(?, 't', ?, ?);",
                      {gid, surface, shown_at}));
  }
  // Posts a ranking request, expects status 200, and returns the parsed body.
  static nlohmann::json ranking(const std::string& body) {
    const HttpReply reply = post("/activity/ranking", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
  // Returns the weight as SQLite prints it, as text, so the tests compare decimal forms such as
  // "5.0" and "2.94" rather than doubles.
  static std::string weight(const std::string& ns, const std::string& tag) {
    return sql(sql_statement("SELECT weight FROM user_taste_tags WHERE namespace = ? AND tag = ?;",
                             {ns, tag}));
  }
};

// The refusals cover three faults. type must be one of the exact lowercase names, so "View" and "
// view" fail. gid must be a non-empty string, so a number fails. token must be present. Checks run
// in that order: a body that is not JSON reports the type first.
TEST_F(ActivitySignals, RecordRefusalsAreClientErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "invalid type"},
      {"not json", "invalid type"},
      {R"({"type":"View","gid":"1","token":"t"})", "invalid type"},
      {R"({"type":" view","gid":"1","token":"t"})", "invalid type"},
      {R"({"type":"view","token":"t"})", "missing gid"},
      {R"({"type":"read","gid":"","token":"t"})", "missing gid"},
      {R"({"type":"download","gid":1,"token":"t"})", "missing gid"},
      {R"({"type":"bookmark","gid":"1"})", "missing token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post_raw("/activity/record", c.body), error_reply(400, c.message));
  }
  // No refused body leaves a row behind.
  EXPECT_EQ(count("activity_events"), 0);
}

TEST_F(ActivitySignals, RecordStoresTheEventAndPurgesFromNow) {
  EXPECT_EQ(post_raw("/activity/record",
                     R"({"type":"view","gid":"g\"1","token":"t","title":"","at":12345})"),
            reply_bytes(200, R"({"ok":true,"type":"view","gid":"g\"1","token":"t","at":12345})"));
  // at 12345 is far older than 30 days: stored, then purged by the same request.
  EXPECT_EQ(count("activity_events"), 0);
  // At 31 and 29 days old, the two rows sit on either side of the 30-day purge that runs with each
  // record.
  const std::int64_t now = now_unix_ms();
  add_event("view", "old", "t", std::nullopt, now - 31 * DAY_MS);
  add_event("view", "recent", "t", std::nullopt, now - 29 * DAY_MS);
  // Without "at", the server stamps the event with its own time, which can be no earlier than
  // `now` taken above.
  const HttpReply reply = post("/activity/record", R"({"type":"read","gid":"g","token":"t"})");
  const auto at = nlohmann::json::parse(reply.body)["at"].get<std::int64_t>();
  EXPECT_GE(at, now);
  // The 31-day row is gone, the 29-day row stays, and an absent title is stored as NULL.
  EXPECT_EQ(sql("SELECT group_concat(gid || ':' || IFNULL(title, 'NULL'), ',') FROM (SELECT * "
                "FROM activity_events ORDER BY gid);"),
            "g:NULL,recent:NULL");
  post("/activity/record", R"({"type":"read","gid":"h","token":"t","title":"T"})");
  EXPECT_EQ(sql("SELECT title FROM activity_events WHERE gid = 'h';"), "T");
}

// The first case has both an unknown window and an unknown type, and the reply names the window.
// Windows match exactly, so "24H" fails.
TEST_F(ActivitySignals, RankingChecksTheWindowBeforeTheType) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"window":"12h","type":"nope"})", "invalid window"},
      {R"({"type":"view"})", "invalid window"},
      {R"({"window":"24H","type":"view"})", "invalid window"},
      {R"({"window":"7d","type":"Read"})", "invalid type"},
      {R"({"window":"7d"})", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post_raw("/activity/ranking", c.body), error_reply(400, c.message));
  }
}

// a has two views inside 4h; its token comes from the newer one, its title from the newest titled
// one. b's two views are 1 ms apart, so b2 is latest. c is 5h old and falls outside the window.
// The read event is another type. d has one view.
TEST_F(ActivitySignals, RankingCountsPerGidInTheWindowWithLatestTokenAndTitle) {
  const std::int64_t now = now_unix_ms();
  add_event("view", "a", "a-old", std::string("A old"), now - 3 * HOUR_MS);
  add_event("view", "a", "a-new", std::nullopt, now - 1 * HOUR_MS);
  add_event("view", "b", "b1", std::nullopt, now - 2 * HOUR_MS);
  add_event("view", "b", "b2", std::nullopt, now - 2 * HOUR_MS + 1);
  add_event("view", "c", "c1", std::nullopt, now - 5 * HOUR_MS);  // outside 4h
  add_event("read", "a", "r", std::string("R"), now - 1000);      // another type
  add_event("view", "d", "d1", std::string("D"), now - 10);
  const std::int64_t before = now_unix_ms();
  const HttpReply reply = post("/activity/ranking", R"({"window":"4h","type":"view"})");
  const auto generated = nlohmann::json::parse(reply.body)["generatedAt"].get<std::int64_t>();
  EXPECT_GE(generated, before);
  // Equal counts: the later last event first; a's title is its latest titled one.
  const std::string entries =
      "[{\"gid\":\"a\",\"token\":\"a-new\",\"title\":\"A old\",\"count\":2,\"lastAt\":" +
      std::to_string(now - HOUR_MS) +
      "},{\"gid\":\"b\",\"token\":\"b2\",\"title\":null,\"count\":2,\"lastAt\":" +
      std::to_string(now - 2 * HOUR_MS + 1) +
      "},{\"gid\":\"d\",\"token\":\"d1\",\"title\":\"D\",\"count\":1,\"lastAt\":" +
      std::to_string(now - 10) + "}]";
  // Entries are ordered by count, then by later lastAt. a and b both count 2, and a's last event
  // (1h ago) is newer than b's (about 2h ago), so a comes first. d, with count 1, is last.
  EXPECT_EQ(reply.raw,
            reply_bytes(200, "{\"window\":\"4h\",\"type\":\"view\",\"entries\":" + entries +
                                 ",\"generatedAt\":" + std::to_string(generated) + "}"));
  // A 24h window takes in c's 5-hour-old view too, so there are four gids.
  EXPECT_EQ(ranking(R"({"window":"24h","type":"view"})")["entries"].size(), 4u);
  // A type with no events gives an empty entries array, not an error.
  EXPECT_EQ(ranking(R"({"window":"30d","type":"bookmark"})")["entries"], nlohmann::json::array());
}

// 60 distinct gids with one view each, so the entry count shows the limit directly. Missing gives
// 50. Zero and negatives give 1, including the smallest 64-bit value. Over 50 gives 50, as does a
// number too large for 64 bits. A string "3" is ignored and gives the default 50.
TEST_F(ActivitySignals, RankingLimitIsHeldWithinOneToFifty) {
  const std::int64_t now = now_unix_ms();
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    rows += sql_statement(
        "INSERT INTO activity_events (type, gid, token, title, at) VALUES "
        "('view', ?, 't', NULL, ?);\n",
        {"g" + std::to_string(i), now - i});
  }
  // One transaction, so the 60 inserts run as a single exec.
  exec("BEGIN;\n" + rows + "COMMIT;");
  struct Case {
    std::string limit;
    std::size_t entries;
  };
  const Case cases[] = {{"", 50},
                        {",\"limit\":0", 1},
                        {",\"limit\":-3", 1},
                        {",\"limit\":80", 50},
                        {",\"limit\":7", 7},
                        {",\"limit\":-9223372036854775808", 1},
                        {",\"limit\":99999999999999999999", 50},
                        {",\"limit\":\"3\"", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(ranking("{\"window\":\"30d\",\"type\":\"view\"" + c.limit + "}")["entries"].size(),
              c.entries);
  }
}

// The table is emptied before each case, so the stored weight is what the clamped delta alone
// makes. Deltas are held between 0.1 and 5.0. nan and -nan give the floor, inf and 1e400 the
// ceiling. An absent delta, a string or null gives 1.0.
TEST_F(ActivitySignals, TasteDeltasAreClampedAndWrittenAsShortestDecimals) {
  struct Case {
    std::string delta;  // the member text, or empty for none
    std::string weight;
  };
  const Case cases[] = {
      {"10", "5.0"},
      {"0", "0.1"},
      {"-2", "0.1"},
      {"", "1.0"},
      {"2.5", "2.5"},
      {"nan", "0.1"},
      {"-nan", "0.1"},
      {"inf", "5.0"},
      {"-Infinity", "0.1"},
      {"1e400", "5.0"},
      {"\"3\"", "1.0"},
      {"null", "1.0"},
      {"0.30000000000000004", "0.3"},  // SQLite prints reals with 15 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    exec("DELETE FROM user_taste_tags;");
    const std::string member = c.delta.empty() ? "" : ",\"delta\":" + c.delta;
    const HttpReply reply =
        post("/recommendation/taste/record",
             "{\"tags\":[{\"namespace\":\"artist\",\"tag\":\"x\"" + member + "}]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(weight("artist", "x"), c.weight);
    // The column holds a real even for whole values, which is why SQLite prints "5.0" and not "5".
    EXPECT_EQ(sql("SELECT typeof(weight) FROM user_taste_tags;"), "real");
  }
}

// The shown numbers fit new = old × 0.97 + delta, capped at 20. From 20.0 with delta 0.1: 19.4 +
// 0.1 = 19.5. Forty deltas of 5 push past 20 and stop at 20.0. For n/t, 2 is stored first, then 2
// × 0.97 + 1 = 2.94.
TEST_F(ActivitySignals, TasteWeightsDecayPerSignalUnderTheCap) {
  exec(
      "INSERT INTO user_taste_tags (namespace, tag, weight, updated_at) VALUES ('a', 'b', 20.0, "
      "1);");
  post("/recommendation/taste/record", R"({"tags":[{"namespace":"a","tag":"b","delta":0.1}]})");
  EXPECT_EQ(weight("a", "b"), "19.5");
  std::string five;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) five += ',';
    five += R"({"namespace":"a","tag":"b","delta":5})";
  }
  post("/recommendation/taste/record", "{\"tags\":[" + five + "]}");
  EXPECT_EQ(weight("a", "b"), "20.0");
  // The same tag twice in one body: applied twice, in order.
  post("/recommendation/taste/record",
       R"({"tags":[{"namespace":"n","tag":"t","delta":2},{"namespace":"n","tag":"t","delta":1}]})");
  EXPECT_EQ(weight("n", "t"), "2.94");
}

// Namespace and tag keep their case and surrounding blanks. Elements with an empty or missing
// namespace or tag are dropped, as are non-objects, leaving two rows.
TEST_F(ActivitySignals, TasteRecordKeepsCaseAndDropsIncompleteElements) {
  const std::int64_t before = now_unix_ms();
  const HttpReply reply =
      post("/recommendation/taste/record",
           R"({"tags":[{"namespace":"Artist","tag":"Foo"},{"namespace":"a","tag":""},)"
           R"({"namespace":"","tag":"b"},{"tag":"c"},"str",7,{"namespace":" A ","tag":" B "}]})");
  const auto list = nlohmann::json::parse(reply.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(count("user_taste_tags"), 2);
  EXPECT_EQ(weight("Artist", "Foo"), "1.0");
  EXPECT_EQ(weight(" A ", " B "), "1.0");
  EXPECT_GE(list[0]["updatedAt"].get<std::int64_t>(), before);
  // A body with nothing valid writes nothing and answers exactly as a GET of the list does, byte
  // for byte.
  for (const std::string body : {"{}", "", R"({"tags":[]})", R"({"tags":[{"tag":"x"}]})",
                                 R"({"tags":{"namespace":"a","tag":"b"}})", "[[["}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_raw("/recommendation/taste/record", body),
              get_raw("/recommendation/taste/list"));
    EXPECT_EQ(count("user_taste_tags"), 2);
  }
}

// Every 16th of 10,000 elements has a tag, giving 625 rows. Every 32nd gets delta 0.1, so 313 rows
// weigh 0.1 and 312 weigh 1.0. The list is held to 500, heaviest first: the first entry is 1.0 and
// the last is 0.1.
TEST_F(ActivitySignals, TasteListHidesLightWeightsAndHoldsFiveHundred) {
  // 10,000 elements; 625 are valid (the others have an empty tag).
  std::string tags;
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) tags += ',';
    const std::string tag = i % 16 == 0 ? "t" + std::to_string(i) : "";
    tags += "{\"namespace\":\"n\",\"tag\":\"" + tag +
            "\",\"delta\":" + (i % 32 == 0 ? "0.1" : "1") + "}";
  }
  const HttpReply reply = post("/recommendation/taste/record", "{\"tags\":[" + tags + "]}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(count("user_taste_tags"), 625);
  const auto listed = nlohmann::json::parse(reply.body);
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed[0]["weight"], 1.0);
  EXPECT_EQ(listed[499]["weight"], 0.1);
  // A weight of 0.05 is left out of the list. Equal weights put the later updatedAt first, so
  // "heavier" (2) precedes "heavy" (1).
  exec(
      "DELETE FROM user_taste_tags; INSERT INTO user_taste_tags VALUES ('n', 'light', 0.05, 1), "
      "('n', 'heavy', 3.0, 1), ('n', 'heavier', 3.0, 2);");
  EXPECT_EQ(get_raw("/recommendation/taste/list"),
            reply_bytes(200, R"([{"namespace":"n","tag":"heavier","weight":3.0,"updatedAt":2},)"
                             R"({"namespace":"n","tag":"heavy","weight":3.0,"updatedAt":1}])"));
}

// The two identical items in one body are both recorded, because the check looks only at stored
// rows. Sending the same body again finds both and records nothing.
TEST_F(ActivitySignals, ExposuresAreDedupedAgainstTheStoreWithinThirtyMinutes) {
  const std::string twice =
      R"({"items":[{"gid":"1","token":"t","surface":"home"},{"gid":"1","token":"t","surface":"home"}]})";
  EXPECT_EQ(post_raw("/recommendation/exposures/record", twice),
            reply_bytes(200, R"({"ok":true,"recorded":2})"));
  EXPECT_EQ(post_raw("/recommendation/exposures/record", twice),
            reply_bytes(200, R"({"ok":true,"recorded":0})"));
  EXPECT_EQ(count("feed_exposures"), 2);
  // Another surface or token counts apart; shownAt far back is stored but dedupes nothing later.
  const std::int64_t old = now_unix_ms() - 2 * HOUR_MS;
  const std::string back =
      R"({"items":[{"gid":"2","token":"t","surface":"s","shownAt":)" + std::to_string(old) + "}]}";
  EXPECT_EQ(nlohmann::json::parse(post("/recommendation/exposures/record", back).body)["recorded"],
            1);
  EXPECT_EQ(nlohmann::json::parse(post("/recommendation/exposures/record", back).body)["recorded"],
            1);
  EXPECT_EQ(nlohmann::json::parse(post("/recommendation/exposures/record",
                                       R"({"items":[{"gid":"1","token":"u","surface":"home"},)"
                                       R"({"gid":"1","token":"t","surface":"other"}]})")
                                      .body)["recorded"],
            2);
}

// The one query over a whole request gives each exposure exactly what its own check (the
// statement a request once ran per exposure) gives, repeats inside the request included.
TEST_F(ActivitySignals, TheRequestWideCheckAnswersAsEachExposuresOwnCheck) {
  // Stored rows around since = now − window: a at 10 min and d at 1 min are inside it, b at 40 min
  // is outside, c lies in the future, and e is one minute after since. "it's" and "s'" carry
  // quotes through the query.
  const std::int64_t now = now_unix_ms();
  const std::int64_t since = now - EXPOSURE_DEDUP_WINDOW_MS;
  const std::int64_t minute = 60'000;
  add_exposure("a", "s", now - 10 * minute);
  add_exposure("b", "s", now - 40 * minute);
  add_exposure("c", "s", now + HOUR_MS);
  add_exposure("d", "s", now - minute);
  add_exposure("it's", "s'", now - minute);
  add_exposure("e", "s", since + minute);
  // An item's own shownAt plays no part: a with shownAt 1 is still seen. Matches are exact and
  // case-sensitive ("S", "D"), and blanks count ("s ", " a"). Repeats within the list get the same
  // answer, so both "new" items are false.
  const std::vector<FeedExposure> items = {
      {"a", "t", "s", 1},     {"b", "t", "s", now},   {"a", "t", "s", now}, {"c", "t", "s", 0},
      {"d", "t", "S", now},   {"d", "u", "s", now},   {"d", "t", "s", now}, {"D", "t", "s", now},
      {"it's", "t", "s'", 5}, {"new", "t", "s", now}, {"new", "t", "s", 1}, {"e", "t", "s", now},
      {"a", "t", "s ", now},  {" a", "t", "s", now},
  };
  // One bool per item, in item order, from a single query over the whole list.
  const auto seen = feed_exposures_seen(service_->db_path(), items, since);
  ASSERT_TRUE(seen.ok()) << seen.error().display();
  ASSERT_EQ(seen->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FeedExposure& item = items[i];
    SCOPED_TRACE(item.gid + "/" + item.token + "/" + item.surface);
    // The per-item statement each answer is compared with, using the same window start.
    const auto own = sqlite_query(
        service_->db_path(),
        sql_statement("SELECT 1 FROM feed_exposures WHERE gid = ? AND token = ? AND surface = ? "
                      "AND shown_at >= ? LIMIT 1;",
                      {item.gid, item.token, item.surface, since}));
    ASSERT_TRUE(own.ok()) << own.error().display();
    EXPECT_EQ((*seen)[i], own->has_value());
  }
  EXPECT_EQ(*seen, (std::vector<bool>{true, false, true, true, false, false, true, false, true,
                                      false, false, true, false, false}));
  // An empty list gives an empty answer.
  EXPECT_EQ(feed_exposures_seen(service_->db_path(), {}, since).value(), std::vector<bool>{});
}

// a's stored row is 1 minute old and inside the window; b's is 1 hour old and outside. Both a
// items are skipped, including the one with a far-back shownAt, since only the store is consulted.
// Both b items and both e items are recorded, making 4.
TEST_F(ActivitySignals, ARecordSkipsTheStoresRepeatsAndKeepsTheRestInBodyOrder) {
  const std::int64_t now = now_unix_ms();
  add_exposure("a", "s", now - 60'000);
  add_exposure("b", "s", now - HOUR_MS);
  const std::string far_back = std::to_string(now - 3 * HOUR_MS);
  const std::string body =
      R"({"items":[{"gid":"a","token":"t","surface":"s"},{"gid":"b","token":"t","surface":"s"},)"
      R"({"gid":"e","token":"t","surface":"s"},{"gid":"a","token":"t","surface":"s","shownAt":)" +
      far_back +
      R"(},{"gid":"e","token":"t","surface":"s"},{"gid":"b","token":"t","surface":"s","shownAt":)" +
      far_back + "}]}";
  EXPECT_EQ(post_raw("/recommendation/exposures/record", body),
            reply_bytes(200, R"({"ok":true,"recorded":4})"));
  // ORDER BY id with OFFSET 2 skips the two rows add_exposure wrote. Each gid is paired with 1
  // when its shown_at is the far-back time given in the body.
  EXPECT_EQ(sql("SELECT group_concat(gid || '@' || (shown_at = " + far_back +
                "), ',') FROM (SELECT gid, shown_at FROM feed_exposures ORDER BY id LIMIT -1 "
                "OFFSET 2);"),
            "b@0,e@0,e@0,b@1");
  // The same request again: only b, shown far back before, is new once more.
  EXPECT_EQ(post_raw("/recommendation/exposures/record", body),
            reply_bytes(200, R"({"ok":true,"recorded":0})"));
}

// A missing or null surface defaults to "for-you". An empty surface drops the element, as do an
// empty or missing gid, a missing token, and a non-object. A string shownAt is ignored, so element
// 5 gets the request's time.
TEST_F(ActivitySignals, ExposureSurfaceDefaultsAndDroppedElements) {
  const HttpReply reply =
      post("/recommendation/exposures/record",
           R"({"items":[{"gid":"1","token":"t"},{"gid":"2","token":"t","surface":""},)"
           R"({"gid":"3","token":"t","surface":null},{"gid":"","token":"t"},{"token":"t"},)"
           R"({"gid":"4"},"x",{"gid":"5","token":"t","shownAt":"9"}]})");
  EXPECT_EQ(reply.raw, reply_bytes(200, R"({"ok":true,"recorded":3})"));
  EXPECT_EQ(sql("SELECT group_concat(gid || ':' || surface, ',') FROM (SELECT * FROM "
                "feed_exposures ORDER BY gid);"),
            "1:for-you,3:for-you,5:for-you");
  // Every exposure of one request without shownAt gets the same time.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT shown_at) FROM feed_exposures;"), "1");
}

// Bodies with no valid element record nothing and leave the 15-day-old row in place.
TEST_F(ActivitySignals, ExposuresPurgeAfterFourteenDaysOnlyWhenSomethingWasSent) {
  const std::int64_t now = now_unix_ms();
  add_exposure("old", "s", now - 15 * DAY_MS);
  add_exposure("kept", "s", now - 13 * DAY_MS);
  for (const std::string body : {"{}", R"({"items":[{"gid":"1"}]})"}) {
    EXPECT_EQ(post_raw("/recommendation/exposures/record", body),
              reply_bytes(200, R"({"ok":true,"recorded":0})"));
  }
  EXPECT_EQ(count("feed_exposures"), 2);
  // fresh is stored just now, so the item sent next is skipped as a repeat.
  add_exposure("fresh", "s", now);
  // Everything skipped as a repeat: the purge still runs.
  EXPECT_EQ(post_raw("/recommendation/exposures/record",
                     R"({"items":[{"gid":"fresh","token":"t","surface":"s"}]})"),
            reply_bytes(200, R"({"ok":true,"recorded":0})"));
  EXPECT_EQ(sql("SELECT group_concat(gid, ',') FROM (SELECT gid FROM feed_exposures ORDER BY "
                "gid);"),
            "fresh,kept");
}

// 9,990 elements carry an empty surface and are dropped; only the 10 with i divisible by 1000 are
// recorded.
TEST_F(ActivitySignals, ABatchOfTenThousandElementsIsRead) {
  // Every element is read; only the valid ones cost a check each.
  std::string items;
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) items += ',';
    items += i % 1000 == 0
                 ? "{\"gid\":\"" + std::to_string(i) + "\",\"token\":\"t\"}"
                 : "{\"gid\":\"" + std::to_string(i) + "\",\"token\":\"t\",\"surface\":\"\"}";
  }
  EXPECT_EQ(post_raw("/recommendation/exposures/record", "{\"items\":[" + items + "]}"),
            reply_bytes(200, R"({"ok":true,"recorded":10})"));
  EXPECT_EQ(count("feed_exposures"), 10);
}

// Each row is stored one minute younger than its age in hours, so an age-N row lies just inside an
// N-hour window. Even ages get surface "even". An unreadable or overflowing hours value behaves as
// the default, which reaches h47 but not h49. Zero and negatives keep only h0, stored in the
// future. 500 still leaves out h169. Surface is trimmed, all blanks mean no filter, and matching
// is case-sensitive.
TEST_F(ActivitySignals, RecentExposuresHoursAndSurfaceRules) {
  const std::int64_t now = now_unix_ms();
  const std::int64_t ages_h[] = {0, 2, 47, 49, 100, 169};
  for (std::int64_t age : ages_h) {
    add_exposure("h" + std::to_string(age), age % 2 == 0 ? "even" : "odd",
                 now - age * HOUR_MS + 60'000);
  }
  struct Case {
    std::string query;
    std::string gids;
  };
  const Case cases[] = {
      {"", "h0,h2,h47"},
      {"?hours=abc", "h0,h2,h47"},
      {"?hours=", "h0,h2,h47"},
      {"?hours=+5", "h0,h2,h47"},  // '+' decodes to a blank: unreadable
      {"?hours=%2B5", "h0,h2"},
      {"?hours=0", "h0"},
      {"?hours=-5", "h0"},
      {"?hours=500", "h0,h2,h47,h49,h100"},
      {"?hours=99999999999999999999", "h0,h2,h47"},
      {"?hours=168&surface=even", "h0,h2,h100"},
      {"?hours=168&surface=%20even%20", "h0,h2,h100"},
      {"?hours=168&surface=%20%20", "h0,h2,h47,h49,h100"},
      {"?hours=168&surface=Even", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = get("/recommendation/exposures/recent" + c.query);
    ASSERT_EQ(reply.status, 200);
    std::string gids;
    for (const auto& e : nlohmann::json::parse(reply.body)) {
      if (!gids.empty()) gids += ',';
      gids += e["gid"].get<std::string>();
    }
    EXPECT_EQ(gids, c.gids);
  }
  // The full reply for one hour: only h0, with shownAt equal to its stored time, now plus one
  // minute.
  EXPECT_EQ(get("/recommendation/exposures/recent?hours=1").body,
            "[{\"gid\":\"h0\",\"token\":\"t\",\"surface\":\"even\",\"shownAt\":" +
                std::to_string(now + 60'000) + "}]");
}

// 2100 rows one millisecond apart. The list is held to 2000, newest first, so gid "0" leads and
// "1999" ends it.
TEST_F(ActivitySignals, RecentExposuresHoldTwoThousand) {
  const std::int64_t now = now_unix_ms();
  std::string rows;
  for (int i = 0; i < 2100; ++i) {
    rows += sql_statement(
        "INSERT INTO feed_exposures (gid, token, surface, shown_at) VALUES "
        "(?, 't', 's', ?);\n",
        {std::to_string(i), now - i});
  }
  exec("BEGIN;\n" + rows + "COMMIT;");
  const auto list = nlohmann::json::parse(get("/recommendation/exposures/recent").body);
  ASSERT_EQ(list.size(), 2000u);
  EXPECT_EQ(list[0]["gid"], "0");
  EXPECT_EQ(list[1999]["gid"], "1999");
}

// Each hostile text goes through all three POST routes and comes back unchanged through the
// ranking, the taste list and the recent list filtered by surface. Texts the SQL runner refuses (a
// NUL byte) give 400 with the runner's own message. The exposure route's message says "query"
// rather than "exec", since it checks before writing.
TEST_F(ActivitySignals, HostileTextsAreStoredVerbatimOrRefusedWithTheRunnersText) {
  const std::string nul = "Sql error: sqlite3 exec failed: nul byte found in provided data";
  for (const HostileText& text : hostile_texts()) {
    SCOPED_TRACE(text.name);
    exec("DELETE FROM activity_events; DELETE FROM user_taste_tags; DELETE FROM feed_exposures;");
    // The 1 MiB text goes into one field of each record only.
    const std::string key = text.large ? "\"k\"" : text.json;
    const std::string key_stored = text.large ? "k" : text.stored;
    const HttpReply recorded =
        post("/activity/record", "{\"type\":\"view\",\"gid\":" + key + ",\"token\":" + key +
                                     ",\"title\":" + text.json + "}");
    const HttpReply taste =
        post("/recommendation/taste/record",
             "{\"tags\":[{\"namespace\":" + key + ",\"tag\":" + text.json + "}]}");
    if (text.refused) {
      EXPECT_EQ(recorded.raw, error_reply(400, nul));
      EXPECT_EQ(taste.raw, error_reply(400, nul));
      EXPECT_EQ(post_raw("/recommendation/exposures/record",
                         "{\"items\":[{\"gid\":" + text.json + ",\"token\":\"t\"}]}"),
                error_reply(400,
                            "Sql error: sqlite3 query failed: nul byte found in provided "
                            "data"));
      continue;
    }
    ASSERT_EQ(recorded.status, 200);
    const auto ranked = ranking(R"({"window":"4h","type":"view"})")["entries"];
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0]["gid"], key_stored);
    EXPECT_EQ(ranked[0]["token"], key_stored);
    EXPECT_EQ(ranked[0]["title"], text.stored);
    ASSERT_EQ(taste.status, 200);
    const auto tastes = nlohmann::json::parse(taste.body);
    ASSERT_EQ(tastes.size(), 1u);
    EXPECT_EQ(tastes[0]["namespace"], key_stored);
    EXPECT_EQ(tastes[0]["tag"], text.stored);
    const std::string exposure =
        "{\"items\":[{\"gid\":" + key + ",\"token\":" + key + ",\"surface\":" + text.json + "}]}";
    EXPECT_EQ(post_raw("/recommendation/exposures/record", exposure),
              reply_bytes(200, R"({"ok":true,"recorded":1})"));
    // The second identical exposure is found by the store check, so hostile surfaces still match
    // exactly.
    EXPECT_EQ(post_raw("/recommendation/exposures/record", exposure),
              reply_bytes(200, R"({"ok":true,"recorded":0})"));
    const auto recent = nlohmann::json::parse(
        get("/recommendation/exposures/recent?surface=" + percent_encoded(text.stored)).body);
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["surface"], text.stored);
    EXPECT_EQ(recent[0]["gid"], key_stored);
  }
}

// With the two tables renamed away, the POST routes answer 400 carrying the SQL error text, while
// the taste list GET answers 500. EXPECT is used throughout, not ASSERT, so the renames back
// always run and later tests find their tables.
TEST_F(ActivitySignals, RunnerErrorsOfThePostRoutesAreClientErrors) {
  exec(
      "ALTER TABLE activity_events RENAME TO activity_events_away; ALTER TABLE user_taste_tags "
      "RENAME TO user_taste_tags_away;");
  const HttpReply recorded = post("/activity/record", R"({"type":"view","gid":"g","token":"t"})");
  EXPECT_EQ(recorded.status, 400);
  EXPECT_NE(recorded.body.find("no such table: activity_events"), std::string::npos);
  EXPECT_EQ(post("/activity/ranking", R"({"window":"4h","type":"view"})").status, 400);
  EXPECT_EQ(
      post("/recommendation/taste/record", R"({"tags":[{"namespace":"a","tag":"b"}]})").status,
      400);
  EXPECT_EQ(get("/recommendation/taste/list").status, 500);
  exec(
      "ALTER TABLE activity_events_away RENAME TO activity_events; ALTER TABLE "
      "user_taste_tags_away RENAME TO user_taste_tags;");
}

}  // namespace
}  // namespace tandrel::testing
