// The placeholder reader pages, search and detail through the running service, and the
// gallery_cache rows that search and detail leave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/library_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

// Deriving from LibraryTest makes TearDown check after each case that no shell marker file was
// created.
class GalleryPlaceholders : public LibraryTest {};

// Builds the exact bytes of one search result, in the service's key order. title_json and
// category_json must already be JSON literals, while gid is spliced in unescaped, so it must need
// no escaping. For example, gid "13" gives the token "token-13".
std::string search_result(const std::string& gid, const std::string& title_json,
                          const std::string& category_json, std::int64_t posted_at) {
  return "{\"gid\":\"" + gid + "\",\"token\":\"token-" + gid + "\",\"title\":" + title_json +
         ",\"subcategory\":" + category_json +
         ",\"uploader\":null,\"language\":\"zh\",\"rating\":4.5,\"thumbUrl\":null,"
         "\"cachedThumbUrl\":null,\"pageCount\":null,\"postedAt\":" +
         std::to_string(posted_at) + ",\"tags\":[]}";
}

// The expected search reply for the postedAt values the service chose, after checking that
// they are one minute apart and were read around the request.
std::string expected_search(const std::string& body, const std::string& page_text,
                            const std::string& query, const std::string& category_json,
                            std::int64_t before, std::int64_t after) {
  // The service picks postedAt from its clock, so the values are read back from the reply rather
  // than predicted.
  const auto results = nlohmann::json::parse(body);
  EXPECT_EQ(results.size(), 12u);
  std::string expected = "[";
  // Stopping at results.size() keeps a short reply from being indexed past its end; the size check
  // above already reports the failure.
  for (std::size_t i = 0; i < 12 && i < results.size(); ++i) {
    const auto posted_at = results[i]["postedAt"].get<std::int64_t>();
    // Result i is i minutes older than the request. For i=2, postedAt + 120000 must lie between
    // before and after.
    const auto offset = static_cast<std::int64_t>(i) * 60000;
    EXPECT_GE(posted_at + offset, before);
    EXPECT_LE(posted_at + offset, after);
    // gid is page+1 as text followed by the 1-based position. With page_text "2", the gids run
    // from "21" to "212".
    const std::string gid = page_text + std::to_string(i + 1);
    const std::string title = query.empty() ? "Gallery " + gid : query + " \xC2\xB7 " + gid;
    if (i > 0) expected += ',';
    expected += search_result(gid, json_text(title), category_json, posted_at);
  }
  // The caller compares this byte for byte with the reply, so key order and number formatting must
  // match exactly.
  return expected + "]";
}

// Indices run from 0 to 19, and each pageToken is the token, '-' and the index, as in "ab-19".
TEST_F(GalleryPlaceholders, ReaderPagesAreTwentyPlaceholderObjects) {
  const HttpReply reply = get("/gallery/reader/pages?gid=7&token=ab");
  std::string expected = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) expected += ',';
    expected += "{\"gid\":\"7\",\"index\":" + std::to_string(i) + ",\"pageToken\":\"ab-" +
                std::to_string(i) + "\",\"imageUrl\":null,\"width\":null,\"height\":null}";
  }
  // reply_bytes covers the status line and headers too, so the whole reply must match.
  EXPECT_EQ(reply.raw, reply_bytes(200, expected + "]"));
}

// Five queries cover a missing gid or token and an empty one.
TEST_F(GalleryPlaceholders, MissingGidOrTokenGivesEmptyAnswersAndWritesNothing) {
  const std::int64_t rows = count("gallery_cache");
  for (const std::string query : {"", "?gid=7", "?token=ab", "?gid=&token=ab", "?gid=7&token="}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get_raw("/gallery/reader/pages" + query), reply_bytes(200, "[]"));
    EXPECT_EQ(get_raw("/gallery/detail" + query), reply_bytes(200, "null"));
  }
  // An unchanged row count shows that neither route writes a cache row for these requests.
  EXPECT_EQ(count("gallery_cache"), rows);
}

TEST_F(GalleryPlaceholders, SearchOfAnEmptyBodyIsPageZeroOfMixedAndIsCached) {
  // An empty body, text that is not JSON, a body that is not an object, and fields of the wrong
  // type (page as a string, query as a number) all fall back to page 0, an empty query and
  // category "mixed".
  for (const std::string body : {"{}", "", "not json", "[1,2]", R"({"page":"3","query":7})"}) {
    SCOPED_TRACE(body);
    const std::int64_t before = now_unix_ms();
    const HttpReply reply = post("/gallery/search", body);
    const std::int64_t after = now_unix_ms();
    ASSERT_EQ(reply.status, 200);
    // page_text "1" is page 0 plus one.
    const std::string expected = expected_search(reply.body, "1", "", "\"mixed\"", before, after);
    EXPECT_EQ(reply.raw, reply_bytes(200, expected));
    // The key 'search:0:' is page 0 followed by the empty query, and the stored payload equals the
    // reply body.
    EXPECT_EQ(sql("SELECT scope || '|' || payload_json FROM gallery_cache WHERE cache_key = "
                  "'search:0:';"),
              "search|" + expected);
  }
}

// Page 1 gives the gid prefix "2", and the cache key joins page and query as 'search:1:cats'.
TEST_F(GalleryPlaceholders, SearchWithQueryAndPageTitlesByQueryAndKeysByPageAndQuery) {
  const std::int64_t before = now_unix_ms();
  const HttpReply reply =
      post("/gallery/search", R"({"query":"cats","page":1,"category":"doujinshi"})");
  const std::int64_t after = now_unix_ms();
  const std::string expected =
      expected_search(reply.body, "2", "cats", "\"doujinshi\"", before, after);
  EXPECT_EQ(reply.raw, reply_bytes(200, expected));
  EXPECT_EQ(sql("SELECT payload_json FROM gallery_cache WHERE cache_key = 'search:1:cats' AND "
                "scope = 'search';"),
            expected);
  // The category is not part of the key: a second search replaces the row.
  ASSERT_EQ(post("/gallery/search", R"({"query":"cats","page":1})").status, 200);
  // A single row means the second search overwrote the first.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM gallery_cache WHERE cache_key = 'search:1:cats';"), "1");
  // A nonzero instr shows the new payload holds the default "mixed", because the second body left
  // out the category.
  EXPECT_NE(sql("SELECT instr(payload_json, '\"mixed\"') FROM gallery_cache WHERE cache_key = "
                "'search:1:cats';"),
            "0");
}

TEST_F(GalleryPlaceholders, PagePlusOneWrapsAndNegativePagesShowTheirSign) {
  struct Case {
    std::string page;
    std::string prefix;
  };
  // The prefix is page+1 in signed 64-bit arithmetic, so -2 gives -1 and the largest int64 wraps
  // to the smallest. A value outside int64, or one with a fraction such as 1.5, falls back to page
  // 0, which gives prefix "1".
  const Case cases[] = {
      {"-1", "0"},
      {"-2", "-1"},
      {"9223372036854775807", "-9223372036854775808"},
      {"9223372036854775808", "1"},  // out of range: the default page 0
      {"1.5", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const HttpReply reply = post("/gallery/search", "{\"page\":" + c.page + "}");
    ASSERT_EQ(reply.status, 200);
    const auto results = nlohmann::json::parse(reply.body);
    // Checking the first and last results, plus the token of the last, shows that every gid and
    // token uses the same prefix.
    EXPECT_EQ(results[0]["gid"], c.prefix + "1");
    EXPECT_EQ(results[11]["gid"], c.prefix + "12");
    EXPECT_EQ(results[11]["token"], "token-" + c.prefix + "12");
  }
}

TEST_F(GalleryPlaceholders, DetailIsThePlaceholderObjectCachedUnderGidAndToken) {
  // Only gid and token are echoed; the title is "Gallery " followed by the gid, and every other
  // field is a fixed default.
  const std::string expected =
      "{\"gid\":\"123\",\"token\":\"abc\",\"title\":\"Gallery 123\",\"titleJpn\":null,"
      "\"coverUrl\":null,\"cachedCoverUrl\":null,\"uploader\":null,\"category\":\"mixed\","
      "\"rating\":4.5,\"averageRating\":4.5,\"ratingCount\":0,\"pageCount\":null,"
      "\"postedAt\":null,\"parentLabel\":null,\"visible\":null,\"languageLabel\":null,"
      "\"fileSizeLabel\":null,\"favoriteCount\":null,\"favoriteLabel\":null,"
      "\"torrentCount\":null,\"previewPage\":0,\"previewPageCount\":1,\"previewRangeStart\":null,"
      "\"previewRangeEnd\":null,\"previewTotal\":null,\"previewItems\":[],\"tags\":[],"
      "\"commentPreview\":null,\"comments\":[]}";
  const std::int64_t before = now_unix_ms();
  EXPECT_EQ(get_raw("/gallery/detail?gid=123&token=abc"), reply_bytes(200, expected));
  // The payload holds no '|', so the last '|' in the row comes before updated_at.
  const std::string row =
      sql("SELECT scope || '|' || payload_json || '|' || updated_at FROM gallery_cache WHERE "
          "cache_key = 'detail:123:abc';");
  // rfind with position 0 tests whether the row starts with the scope and payload.
  ASSERT_EQ(row.rfind("detail|" + expected + "|", 0), 0u) << row;
  // updated_at is written at request time, so it is no earlier than the clock reading taken before
  // it.
  EXPECT_GE(std::stoll(row.substr(row.rfind('|') + 1)), before);
}

TEST_F(GalleryPlaceholders, HostileTextsAreEscapedInRepliesAndKeptVerbatimInTheCache) {
  for (const HostileText& text : hostile_texts()) {
    SCOPED_TRACE(text.name);
    // Large texts go only into the detail token, which keeps the test to one 1 MiB request.
    if (text.large) {
      // One 1 MiB token (a query would be repeated in twelve results, a gid in twenty pages).
      const HttpReply detail = get("/gallery/detail?gid=g&token=" + percent_encoded(text.stored));
      ASSERT_EQ(detail.status, 200);
      EXPECT_EQ(nlohmann::json::parse(detail.body)["token"], text.stored);
      // SQLite's length() counts characters, which here equals bytes because the text is all
      // ASCII. So this shows the whole body was stored.
      EXPECT_EQ(sql("SELECT length(payload_json) FROM gallery_cache WHERE cache_key = " +
                    SqlValue("detail:g:" + text.stored).text() + ";"),
                std::to_string(detail.body.size()));
      continue;
    }
    const HttpReply search = post("/gallery/search", "{\"query\":" + text.json + "}");
    // A NUL-bearing query fails at the sqlite3 runner, and the service passes its message on as a
    // 500.
    if (text.refused) {
      EXPECT_EQ(search.raw,
                error_reply(500,
                            "Sql error: sqlite3 exec failed: nul byte found in provided "
                            "data"));
    } else {
      ASSERT_EQ(search.status, 200);
      const auto results = nlohmann::json::parse(search.body);
      // On page 0 the prefix is "1", so the second result's gid is "11" and its title ends with
      // the separator and "11".
      EXPECT_EQ(results[0]["title"], text.stored + " \xC2\xB7 11");
      // The SQL comparison yields "1" only when the stored payload equals the reply body exactly.
      EXPECT_EQ(sql("SELECT payload_json = " + SqlValue(search.body).text() +
                    " FROM gallery_cache WHERE cache_key = " +
                    SqlValue("search:0:" + text.stored).text() + ";"),
                "1");
    }
    // The same text as gid and as token of the GET routes.
    const std::string value = text.refused ? std::string("a\0b", 3) : text.stored;
    const std::string target =
        "?gid=" + percent_encoded(value) + "&token=" + percent_encoded(value);
    // The pages route still answers 200 for the NUL value, since it writes no cache row.
    const HttpReply pages = get("/gallery/reader/pages" + target);
    ASSERT_EQ(pages.status, 200);
    EXPECT_EQ(nlohmann::json::parse(pages.body)[19]["pageToken"], value + "-19");
    const HttpReply detail = get("/gallery/detail" + target);
    // Detail writes a cache row, so the NUL value makes it fail.
    if (text.refused) {
      EXPECT_EQ(detail.status, 500);
      continue;
    }
    ASSERT_EQ(detail.status, 200);
    const auto object = nlohmann::json::parse(detail.body);
    EXPECT_EQ(object["gid"], value);
    EXPECT_EQ(object["title"], "Gallery " + value);
    // The detail key is "detail:", then gid, ':' and token, all kept verbatim.
    EXPECT_EQ(sql("SELECT payload_json = " + SqlValue(detail.body).text() +
                  " FROM gallery_cache WHERE cache_key = " +
                  SqlValue("detail:" + value + ":" + value).text() + ";"),
              "1");
  }
}

}  // namespace
}  // namespace tandrel::testing
