// The gallery catalog through the running service: merge upserts and their conflict rules,
// tag normalisation, the trim to the newest 1000, search with its LIKE rules, delete,
// mark-viewed, update-tags, and hostile texts in every text field.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// Each test empties gallery_catalog_entries first, so rows left by earlier tests never reach its
// assertions.
class GalleryCatalog : public LibraryTest {
 protected:
  void SetUp() override { exec("DELETE FROM gallery_catalog_entries;"); }
  // The status check is non-fatal, so a bad reply still reaches the parse, which throws on a body
  // that is not JSON.
  static nlohmann::json list() {
    const HttpReply reply = get("/gallery/catalog/list");
    EXPECT_EQ(reply.status, 200);
    return nlohmann::json::parse(reply.body);
  }
  // The merge reply is the whole catalog listing after the merge, as the tests compare it with
  // list(); a non-200 reply yields null JSON instead of a parse.
  static nlohmann::json merge(const std::string& body) {
    const HttpReply reply = post("/gallery/catalog/merge", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }
  static nlohmann::json entry(const std::string& gid) {
    for (const auto& e : list()) {
      if (e["gid"] == gid) return e;
    }
    return nullptr;
  }
  // query_json is raw JSON text pasted in as the query value, so callers can send numbers as well
  // as strings; gids come back sorted so comparisons ignore result order.
  static std::vector<std::string> search(const std::string& query_json) {
    const HttpReply reply = post("/gallery/catalog/search", "{\"query\":" + query_json + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> gids;
    for (const auto& e : nlohmann::json::parse(reply.body)) gids.push_back(e["gid"]);
    std::sort(gids.begin(), gids.end());
    return gids;
  }
};

// Item 1 shows the fallbacks. An empty title becomes "Gallery " plus the gid, and an empty
// subcategory becomes "Gallery". Both collection times come from the request's collectedAt 50, and
// the feed source comes from its feedSource. Item 2's own values win. Item 1 lists first because
// its lastCollectedAt of 50 is newer than item 2's 20.
TEST_F(GalleryCatalog, MergeStoresDefaultsAndListsTheSixteenKeysInOrder) {
  const std::string reply = post_raw(
      "/gallery/catalog/merge",
      R"({"items":[{"gid":"1","token":"a","title":"","subcategory":""},)"
      R"({"gid":"2","token":"b","title":"T","subcategory":"Manga","uploader":"u",)"
      R"("language":"ja","rating":4.25,"thumbUrl":"t","cachedThumbUrl":"c","pageCount":12,)"
      R"("postedAt":99,"firstCollectedAt":10,"lastCollectedAt":20,"viewedAt":30,)"
      R"("lastFeedSource":"popular","tags":["x"]}],"feedSource":"toplist","collectedAt":50})");
  // Compared as bytes, which pins the sixteen keys, their order, the nulls and number forms such
  // as 4.25.
  EXPECT_EQ(
      reply,
      reply_bytes(200, R"([{"gid":"1","token":"a","title":"Gallery 1","subcategory":"Gallery",)"
                       R"("uploader":null,"language":null,"rating":null,"thumbUrl":null,)"
                       R"("cachedThumbUrl":null,"pageCount":null,"postedAt":null,)"
                       R"("firstCollectedAt":50,"lastCollectedAt":50,"viewedAt":null,)"
                       R"("lastFeedSource":"toplist","tags":[]},)"
                       R"({"gid":"2","token":"b","title":"T","subcategory":"Manga","uploader":"u",)"
                       R"("language":"ja","rating":4.25,"thumbUrl":"t","cachedThumbUrl":"c",)"
                       R"("pageCount":12,"postedAt":99,"firstCollectedAt":10,"lastCollectedAt":20,)"
                       R"("viewedAt":30,"lastFeedSource":"popular","tags":["x"]}])"));
  EXPECT_EQ(get_raw("/gallery/catalog/list"), reply);
}

// Each body either fails to parse, lacks an items array, or holds only items without a nonempty
// string gid and token; none touches the stored row, and every reply still lists it.
TEST_F(GalleryCatalog, BodiesWithoutValidItemsChangeNothing) {
  merge(R"({"items":[{"gid":"keep","token":"k"}]})");
  for (const std::string body :
       {"", "{}", "not json", "[]", R"({"items":"x"})", R"({"items":[1,"a",null]})",
        R"({"items":[{"gid":"1"},{"token":"a"},{"gid":"","token":"a"},{"gid":1,"token":"a"}]})",
        R"({"items":{"gid":"1","token":"a"}})"}) {
    SCOPED_TRACE(body);
    const auto entries = merge(body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["gid"], "keep");
  }
}

TEST_F(GalleryCatalog, ReMergeFollowsTheConflictRules) {
  merge(R"({"items":[{"gid":"g","token":"t","title":"Old","subcategory":"S","uploader":"u",)"
        R"("language":"en","rating":3,"thumbUrl":"th","cachedThumbUrl":"ct","pageCount":5,)"
        R"("postedAt":7,"viewedAt":100,"tags":["a"]}],"collectedAt":1000,"feedSource":"popular"})");
  // No optional fields, an earlier view, no tags: the stored values stay.
  merge(R"({"items":[{"gid":"g","token":"t","title":"New","viewedAt":50,"tags":[]}],)"
        R"("collectedAt":2000})");
  auto e = entry("g");
  EXPECT_EQ(e["title"], "New");
  // subcategory is the one field reset: absent from the second item, it takes its default
  // "Gallery" and overwrites "S", while the other absent optional fields keep their stored values.
  EXPECT_EQ(e["subcategory"], "Gallery");
  EXPECT_EQ(e["uploader"], "u");
  EXPECT_EQ(e["language"], "en");
  EXPECT_EQ(e["rating"], 3.0);
  EXPECT_EQ(e["thumbUrl"], "th");
  EXPECT_EQ(e["cachedThumbUrl"], "ct");
  EXPECT_EQ(e["pageCount"], 5);
  EXPECT_EQ(e["postedAt"], 7);
  // viewedAt keeps the larger value, 100 over 50, and an empty tags list leaves ["a"] in place.
  EXPECT_EQ(e["viewedAt"], 100);
  EXPECT_EQ(e["tags"], nlohmann::json::array({"a"}));
  // firstCollectedAt stays at the first request's 1000 while lastCollectedAt takes the second
  // request's 2000.
  EXPECT_EQ(e["firstCollectedAt"], 1000);
  EXPECT_EQ(e["lastCollectedAt"], 2000);
  // The second request has no feedSource, which normalises to "home" and replaces "popular".
  EXPECT_EQ(e["lastFeedSource"], "home");
  // A later view and new tags replace.
  merge(R"({"items":[{"gid":"g","token":"t","viewedAt":300,"tags":["b"],"uploader":"v"}]})");
  e = entry("g");
  EXPECT_EQ(e["viewedAt"], 300);
  EXPECT_EQ(e["tags"], nlohmann::json::array({"b"}));
  EXPECT_EQ(e["uploader"], "v");
  // A stored NULL view takes the new one.
  merge(R"({"items":[{"gid":"n","token":"t"}]})");
  merge(R"({"items":[{"gid":"n","token":"t","viewedAt":5}]})");
  EXPECT_EQ(entry("n")["viewedAt"], 5);
}

// Only the exact lowercase names popular, curated, torrents and toplist survive. An item's own
// lastFeedSource wins over the request's feedSource even when it normalises to "home"; the
// request's value applies only when the item has none.
TEST_F(GalleryCatalog, FeedSourcesOutsideTheFourNamesBecomeHome) {
  struct Case {
    std::string member;
    std::string stored;
  };
  const Case cases[] = {
      {R"("lastFeedSource":"popular")", "popular"},
      {R"("lastFeedSource":"curated")", "curated"},
      {R"("lastFeedSource":"Popular")", "home"},
      {R"("lastFeedSource":"recent")", "home"},
      {R"("lastFeedSource":"")", "home"},
      {R"("lastFeedSource":" torrents")", "home"},
      {R"("other":1)", "torrents"},  // the request's normalised feedSource
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The same gid f is re-merged each time, so each case checks an overwrite of the stored
    // source.
    merge(R"({"feedSource":"torrents","items":[{"gid":"f","token":"t",)" + c.member + "}]}");
    EXPECT_EQ(entry("f")["lastFeedSource"], c.stored);
  }
  // The request-level value is normalised the same way: "Toplist" differs in case and so becomes
  // "home".
  merge(R"({"feedSource":"Toplist","items":[{"gid":"f","token":"t"}]})");
  EXPECT_EQ(entry("f")["lastFeedSource"], "home");
}

// Tags are trimmed and lowercased, and inner white space turns into '_'; duplicates after that are
// dropped, keeping the first. Objects become "namespace:value", an empty namespace leaves the
// value alone, and a blank value drops the tag.
TEST_F(GalleryCatalog, TagsAreNormalisedFromStringsAndObjects) {
  merge(R"({"items":[{"gid":"s","token":"t","tags":[" Full Color ","full color","Other"]},)"
        R"({"gid":"o","token":"t","tags":[{"namespace":"Language","value":"Traditional Chinese"},)"
        R"({"namespace":"","value":"Other"},{"namespace":"x","value":"  "}]},)"
        R"({"gid":"u","token":"t","tags":["\u00C9T\u00C9\u3000Long\u00A0Tag"]}]})");
  EXPECT_EQ(entry("s")["tags"], nlohmann::json::parse(R"(["full_color","other"])"));
  EXPECT_EQ(entry("o")["tags"],
            nlohmann::json::parse(R"(["language:traditional_chinese","other"])"));
  // Lowercasing covers É too, and the ideographic and no-break spaces count as white space, so
  // "ÉTÉ Long Tag" becomes "été_long_tag".
  EXPECT_EQ(entry("u")["tags"], nlohmann::json::parse("[\"\u00e9t\u00e9_long_tag\"]"));
}

// A row written directly with tags '' must list as [] and must not break the search, which still
// matches its title.
TEST_F(GalleryCatalog, AnEmptyStoredTagsTextListsAsAnEmptyArray) {
  exec(
      "INSERT INTO gallery_catalog_entries (gid, token, title, subcategory, "
      "first_collected_at, last_collected_at, last_feed_source, tags) VALUES ('old', 't', "
      "'T', 'S', 1, 1, 'home', '');");
  EXPECT_EQ(entry("old")["tags"], nlohmann::json::array());
  EXPECT_EQ(search("\"T\""), std::vector<std::string>{"old"});
}

TEST_F(GalleryCatalog, MergeTrimsToTheNewestThousandByCollectionTime) {
  // 10,000 items in one body; 1,100 are valid (the others lack a token). One batch, then
  // the trim.
  std::string items;
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) items += ',';
    // Only gids divisible by 9 carry a token, so the valid items have lastCollectedAt 0, 9, …,
    // 9999; the newest thousand run from 9999 down to 9999 − 9·999 = 1008, which is entries[999].
    const std::string token = i % 9 == 0 ? ",\"token\":\"t\"" : "";
    items += "{\"gid\":\"" + std::to_string(i) + "\"" + token +
             ",\"lastCollectedAt\":" + std::to_string(i) + ",\"tags\":[\"tag " +
             std::to_string(i % 7) + "\"]}";
  }
  const auto entries = merge("{\"items\":[" + items + "]}");
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries[0]["gid"], "9999");
  EXPECT_EQ(entries[999]["gid"], "1008");
  EXPECT_EQ(count("gallery_catalog_entries"), 1000);
  EXPECT_EQ(sql("SELECT MIN(last_collected_at) FROM gallery_catalog_entries;"), "1008");
  // An older item comes in and is trimmed away at once; a newer one displaces the oldest.
  merge(R"({"items":[{"gid":"old","token":"t","lastCollectedAt":5},)"
        R"({"gid":"new","token":"t","lastCollectedAt":20000}]})");
  EXPECT_EQ(count("gallery_catalog_entries"), 1000);
  // Both "old" (5) and the previous oldest row, 1008, are gone, so the trim runs after the batch
  // is written and counts the incoming rows.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gallery_catalog_entries WHERE gid IN ('old', '1008');"), "0");
  EXPECT_EQ(list()[0]["gid"], "new");
  // A search is capped at 200.
  const HttpReply found = post("/gallery/catalog/search", R"({"query":"tag_"})");
  EXPECT_EQ(nlohmann::json::parse(found.body).size(), 200u);
}

TEST_F(GalleryCatalog, SearchMatchesTitleUploaderAndTagFormWithLikeWildcards) {
  merge(R"({"items":[{"gid":"1","token":"t","title":"Blue Sky","tags":["full color"]},)"
        R"({"gid":"2","token":"t","title":"Red","uploader":"Sky Walker"},)"
        R"({"gid":"3","token":"t","title":"100% pure"},)"
        R"({"gid":"4","token":"t","title":"\u00c9t\u00e9"},)"
        R"({"gid":"5","token":"t","title":"a_b"}]})");
  struct Case {
    std::string query_json;
    std::vector<std::string> gids;
  };
  // Blank, empty and non-string queries find nothing. Other queries are trimmed and matched
  // case-insensitively against title, uploader and the tags' form, keeping '%' and '_' as LIKE
  // wildcards. "0%p" matches "100% pure" because '%' spans "% ". "full-color" finds nothing
  // because only white space turns into '_'.
  const Case cases[] = {
      {"\"   \"", {}},
      {"\"\"", {}},
      {"7", {}},
      {"\"sky\"", {"1", "2"}},
      {"\"  SKY \"", {"1", "2"}},
      {"\"Full Color\"", {"1"}},  // the tag form full_color
      {"\"full-color\"", {}},
      {"\"%\"", {"1", "2", "3", "4", "5"}},  // '%' is a wildcard
      {"\"0%p\"", {"3"}},
      {"\"a_b\"", {"5"}},
      {"\"R_d\"", {"2"}},         // '_' is any one character
      {"\"\u00e9t\u00e9\"", {}},  // LIKE folds ASCII letters only
      {"\"\u00c9t\u00e9\"", {"4"}},
      {"\"'\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query_json);
    std::vector<std::string> expected = c.gids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(search(c.query_json), expected);
  }
  // A body with no query at all still gets 200 and an empty array.
  EXPECT_EQ(post_raw("/gallery/catalog/search", "{}"), reply_bytes(200, "[]"));
}

// A pair must match both gid and token. clearAll as the string "true" does not clear; only a bare
// true does, and then the listed items no longer matter.
TEST_F(GalleryCatalog, DeleteByPairsOrAllWithBareTrue) {
  merge(R"({"items":[{"gid":"1","token":"a"},{"gid":"2","token":"b"},{"gid":"3","token":"c"},)"
        R"({"gid":"4","token":"d"}]})");
  auto remaining = [] {
    std::vector<std::string> gids;
    for (const auto& e : list()) gids.push_back(e["gid"]);
    std::sort(gids.begin(), gids.end());
    return gids;
  };
  post("/gallery/catalog/delete",
       R"({"items":[{"gid":"1","token":"a"},{"gid":"2","token":""},{"gid":"3"},)"
       R"({"gid":"4","token":"x"}],"clearAll":"true"})");
  EXPECT_EQ(remaining(), (std::vector<std::string>{"2", "3", "4"}));
  post("/gallery/catalog/delete", R"({"clearAll":false,"items":[]})");
  EXPECT_EQ(remaining().size(), 3u);
  const HttpReply cleared =
      post("/gallery/catalog/delete", R"({"items":[{"gid":"2","token":"b"}],"clearAll":true})");
  // The delete reply is the listing that remains, here empty.
  EXPECT_EQ(cleared.raw, reply_bytes(200, "[]"));
  EXPECT_EQ(count("gallery_catalog_entries"), 0);
}

TEST_F(GalleryCatalog, MarkViewedOnlyMovesForwardAndNeedsGidAndToken) {
  merge(R"({"items":[{"gid":"1","token":"a"}]})");
  post("/gallery/catalog/mark-viewed", R"({"gid":"1","token":"a","viewedAt":500})");
  EXPECT_EQ(entry("1")["viewedAt"], 500);
  post("/gallery/catalog/mark-viewed", R"({"gid":"1","token":"a","viewedAt":400})");
  EXPECT_EQ(entry("1")["viewedAt"], 500);
  // An empty token makes mark-viewed change nothing, but the reply is still the listing, showing
  // the kept 500.
  const HttpReply noop = post("/gallery/catalog/mark-viewed", R"({"gid":"1","token":""})");
  EXPECT_EQ(nlohmann::json::parse(noop.body)[0]["viewedAt"], 500);
  const std::int64_t before = now_unix_ms();
  // Without viewedAt the current clock is used, hence the lower bound taken before the call.
  post("/gallery/catalog/mark-viewed", R"({"gid":"1","token":"a"})");
  EXPECT_GE(entry("1")["viewedAt"].get<std::int64_t>(), before);
}

TEST_F(GalleryCatalog, UpdateTagsReplacesButNeverClears) {
  merge(R"({"items":[{"gid":"1","token":"a","tags":["keep"]}]})");
  // Each of these replies 200 with [] and leaves ["keep"]: tags empty or blank after normalising,
  // a missing token, an unknown gid, and unparsable JSON.
  for (const std::string body :
       {R"({"gid":"1","token":"a","tags":[]})", R"({"gid":"1","token":"a","tags":["  "]})",
        R"({"gid":"1","token":"a"})", R"({"gid":"1","tags":["x"]})",
        R"({"gid":"9","token":"a","tags":["x"]})", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_raw("/gallery/catalog/update-tags", body), reply_bytes(200, "[]"));
    EXPECT_EQ(entry("1")["tags"], nlohmann::json::array({"keep"}));
  }
  // Both tags normalise to "new_one" and collapse to one.
  post("/gallery/catalog/update-tags", R"({"gid":"1","token":"a","tags":["New One","new one"]})");
  EXPECT_EQ(entry("1")["tags"], nlohmann::json::array({"new_one"}));
}

TEST_F(GalleryCatalog, RatingsThatAreNotFiniteAreStoredAsNull) {
  struct Case {
    std::string rating;
    nlohmann::json stored;
  };
  // Non-finite or non-number ratings store null: nan, the infinities, 1e400, which overflows a
  // double, and the string "4", which is not converted. 1e-400 underflows to 0.0, and -0 stays
  // -0.0.
  const Case cases[] = {{"2.5", 2.5},          {"-0", -0.0},      {"nan", nullptr},
                        {"Infinity", nullptr}, {"-inf", nullptr}, {"1e400", nullptr},
                        {"\"4\"", nullptr},    {"1e-400", 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rating);
    // Each case starts from an empty table, since an absent rating would otherwise keep the
    // previous case's stored value.
    exec("DELETE FROM gallery_catalog_entries;");
    merge(R"({"items":[{"gid":"r","token":"t","rating":)" + c.rating + "}]}");
    EXPECT_EQ(entry("r")["rating"], c.stored);
  }
}

TEST_F(GalleryCatalog, NumbersOutOfRangeCountAsAbsent) {
  // 9223372036854775808 is one past the int64 maximum, so pageCount is absent, while
  // -9223372036854775808 is exactly the minimum and is kept. 1.5 is not an integer and "7" is a
  // string, so both are absent. collectedAt overflows as well.
  merge(R"({"items":[{"gid":"n","token":"t","pageCount":9223372036854775808,)"
        R"("postedAt":-9223372036854775808,"viewedAt":1.5,"lastCollectedAt":"7"}],)"
        R"("collectedAt":99999999999999999999})");
  const auto e = entry("n");
  EXPECT_EQ(e["pageCount"], nullptr);
  EXPECT_EQ(e["postedAt"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e["viewedAt"], nullptr);
  // collectedAt unreadable: now.
  EXPECT_GT(e["lastCollectedAt"].get<std::int64_t>(), 1'600'000'000'000);
}

TEST_F(GalleryCatalog, HostileTextsAreStoredAndFoundVerbatim) {
  // Every text field of an item at once (the 1 MiB text in the uploader only).
  const std::vector<std::string> fields = {"gid",      "token",    "title",    "subcategory",
                                           "uploader", "language", "thumbUrl", "cachedThumbUrl"};
  // Each text supplies the JSON to send and the text expected back, and flags whether it is the
  // large one or one the store refuses.
  for (const HostileText& text : hostile_texts()) {
    SCOPED_TRACE(text.name);
    exec("DELETE FROM gallery_catalog_entries;");
    std::string item;
    for (const std::string& field : fields) {
      const bool carries = !text.large || field == "uploader";
      // Builds the item from all eight fields. The large text goes only into uploader, and every
      // other field gets "h"; the item's closing brace is added in the post below.
      item += (item.empty() ? "{\"" : ",\"") + field + "\":" + (carries ? text.json : "\"h\"");
    }
    const HttpReply merged = post("/gallery/catalog/merge", "{\"items\":[" + item + "}]}");
    // A refused text fails the whole merge with 500 and the nul-byte message from the SQL layer,
    // and the case ends there.
    if (text.refused) {
      EXPECT_EQ(merged.raw, error_reply(500,
                                        "Sql error: sqlite3 exec failed: nul byte found in "
                                        "provided data"));
      continue;
    }
    ASSERT_EQ(merged.status, 200);
    const auto entries = nlohmann::json::parse(merged.body);
    ASSERT_EQ(entries.size(), 1u);
    for (const std::string& field : fields) {
      SCOPED_TRACE(field);
      EXPECT_EQ(entries[0][field], !text.large || field == "uploader" ? text.stored : "h");
    }
    // As gid and token of mark-viewed, update-tags and delete, and as a search query.
    exec("DELETE FROM gallery_catalog_entries;");
    if (text.large) {
      // Beyond SQLite's longest LIKE pattern the shell's error comes back.
      merge(R"({"items":[{"gid":"g","token":"t","title":)" + text.json + "}]}");
      const HttpReply found = post("/gallery/catalog/search", "{\"query\":" + text.json + "}");
      EXPECT_EQ(found.status, 500);
      EXPECT_NE(found.body.find("LIKE or GLOB pattern too complex"), std::string::npos);
      continue;
    }
    // The same text serves as gid and token, so mark-viewed, update-tags and delete must each find
    // the row by that pair.
    const std::string key = "\"gid\":" + text.json + ",\"token\":" + text.json;
    merge("{\"items\":[{" + key + ",\"title\":" + text.json + ",\"tags\":[" + text.json + "]}]}");
    post("/gallery/catalog/mark-viewed", "{" + key + ",\"viewedAt\":77}");
    post("/gallery/catalog/update-tags", "{" + key + ",\"tags\":[\"z\"]}");
    const auto after = list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["viewedAt"], 77);
    EXPECT_EQ(after[0]["tags"], nlohmann::json::array({"z"}));
    // Searching by the title finds the row whose gid is the stored text.
    EXPECT_EQ(search(text.json), std::vector<std::string>{text.stored});
    post("/gallery/catalog/delete", "{\"items\":[{" + key + "}]}");
    EXPECT_EQ(count("gallery_catalog_entries"), 0);
  }
  // A hostile tag keeps its text apart from the white space turned into '_'.
  merge(R"({"items":[{"gid":"t","token":"t","tags":["it's; \"x\"\n.tables"]}]})");
  // The newline becomes '_' like a space, while the apostrophe, semicolon, double quotes and
  // ".tables" stay as written.
  EXPECT_EQ(entry("t")["tags"], nlohmann::json::array({"it's;_\"x\"_.tables"}));
}

}  // namespace
}  // namespace tandrel::testing
