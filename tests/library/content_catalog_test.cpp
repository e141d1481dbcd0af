// The catalog sync and reads through the running service, read back with the sqlite3 shell.
#include "library/content_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "core/db.h"
#include "core/json.h"
#include "library/content_fixture.h"
#include "support/byte_text.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

using namespace std::string_literals;

// Turns text into a JSON string literal through json_escape, so it can be spliced into request
// bodies.
std::string js(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// Builds the exact sync reply, so tests can compare the whole body. Callers first read syncedAt
// back from the reply because it is a clock value; error is null in each reply built here.
std::string sync_reply(std::int64_t t, std::int64_t seq, int comics, int novels, int albums,
                       int wallpapers) {
  return "{\"syncedAt\":" + std::to_string(t) + ",\"sequence\":" + std::to_string(seq) +
         ",\"comicCount\":" + std::to_string(comics) + ",\"novelCount\":" + std::to_string(novels) +
         ",\"musicAlbumCount\":" + std::to_string(albums) +
         ",\"wallpaperCount\":" + std::to_string(wallpapers) + ",\"error\":null}";
}

// Blanks, the no-break space and the ideographic space all split words; the zero-width space does
// not. Invalid bytes count as word text, and a leading line separator adds no empty word.
TEST(ContentCatalogText, WordsAreRunsOfNonWhiteSpace) {
  struct Case {
    std::string_view text;
    std::int64_t words;
  };
  const Case cases[] = {
      {"one  two\nthree", 3}, {"", 0},     {" \t\n", 0},      {"a\u00a0b\u3000c", 3},
      {"\xff\xfe x", 2},      {"word", 1}, {"\u2028lead", 1}, {"a\u200bb", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_word_count(c.text), c.words);
  }
}

// The sqlite3 in use (3.40) reads 2000 levels of nesting.
constexpr std::size_t SQLITE_JSON_DEPTH = 2000;

// content_tags_value gives a SQL expression, and comparing it with the expected text bound as a
// literal returns 1 only on a byte-for-byte match. Text that sqlite's JSON reader accepts is kept
// verbatim, spacing included, even with lone surrogate escapes, huge exponents or a raw 0xFF byte.
// Leading zeros, trailing commas, raw tabs, a NUL, trailing text, objects, empty input, absent
// input and 2001 levels of nesting all become "[]".
TEST(ContentCatalogText, TagsAreKeptWhenSqliteReadsThemAndAreOtherwiseAnEmptyArray) {
  const std::string deepest =
      std::string(SQLITE_JSON_DEPTH, '[') + std::string(SQLITE_JSON_DEPTH, ']');
  const std::string too_deep = "[" + deepest + "]";
  // 1001 levels of nesting must still be kept; only nesting beyond SQLITE_JSON_DEPTH is refused.
  const std::string old_cap = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    std::optional<std::string_view> in;
    std::string_view out;
  };
  const Case cases[] = {
      {std::nullopt, "[]"},
      {"[\"a\", {\"k\": [1, 2.5e3, null, true]}]", "[\"a\", {\"k\": [1, 2.5e3, null, true]}]"},
      {"[01]", "[]"},
      {"[1,]", "[]"},
      {"[\"a\" \"b\"]", "[]"},
      {"[\"\\ud800\"]", "[\"\\ud800\"]"},
      {"[\"\\ude00\\ud83d\"]", "[\"\\ude00\\ud83d\"]"},
      {"[\"\\ud83d\\ude00\"]", "[\"\\ud83d\\ude00\"]"},
      {"[1e400, -1e400]", "[1e400, -1e400]"},
      {"[\"\xff\"]", "[\"\xff\"]"},
      {"[\"tab\there\"]", "[]"},
      {std::string_view("[\"a\0\"]", 6), "[]"},
      {"[\"it's\"]", "[\"it's\"]"},
      {"[] x", "[]"},
      {"{}", "[]"},
      {"", "[]"},
      {old_cap, old_cap},
      {deepest, deepest},
      {too_deep, "[]"},
  };
  // Each expression runs in a real sqlite database in a temporary directory, so every verdict is
  // sqlite's own.
  TempDir dir;
  const auto db = dir / "tags.sqlite3";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in.value_or("absent")).substr(0, 40));
    const auto same = sqlite_query(db, "SELECT " + content_tags_value(c.in).text() + " = " +
                                           sql_statement("?", {c.out}) + ";");
    ASSERT_TRUE(same.ok()) << same.error().display();
    EXPECT_EQ(same->value_or(""), "1");
  }
}

// content_array_text finds the array under a top-level key by JSON structure. A string value equal
// to the key, the key quoted inside a string, or the same key in an inner object does not count. A
// null value, truncated text or empty text yields nullopt.
TEST(ContentCatalogText, AStringValueEqualToAnArrayKeyDoesNotHideTheArray) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> array;
  };
  const Case cases[] = {
      {R"({"novels":[{"tags":["music"],"title":"x"}],"music":[{"id":"a"}]})", R"([{"id":"a"}])"},
      {R"({"a":"music", "b":[1], "music" : [2]})", "[2]"},
      {R"({"a":"say \"music\": [1]", "music":[3]})", "[3]"},
      {R"({"music":null, "x":{"music":[1]}})", std::nullopt},
      {R"({"music":[1)", std::nullopt},
      {R"({"x":"music"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_array_text(c.text, "music"), c.array);
  }
}

class ContentCatalogRoutes : public ContentFixture {
 protected:
  // Posts a sync body and expects 200. Returns the syncedAt the service stamped, so later
  // expectations can embed it.
  static std::int64_t sync(const std::string& body) {
    const HttpReply reply = post("/content/catalog/sync", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply_number(reply.body, "syncedAt");
  }
};

TEST_F(ContentCatalogRoutes, SyncStoresEveryKindWithItsDefaultsAndCounts) {
  // Each kind mixes kept items with dropped or defaulted ones. The comic with an empty id and the
  // novel without an id are dropped. Pages with no imageUrl or an empty one are not stored but
  // still count in pageCount. A repeated chapter index keeps the later item. A track with no
  // audioUrl is dropped, and one with no id gets "albumId:index". Wallpaper w2, which has no
  // imageUrl, is dropped, and w3's malformed tags become [].
  const std::string body = R"({"sequence":3,"comics":[
    {"id":"c1","tags":["x", "y"],"pages":[{"index":0,"imageUrl":"p0"},{"index":1},
      {"index":2,"imageUrl":"p2"},{"index":3,"imageUrl":""}]},
    {"id":"","title":"gone","pages":[{"index":0,"imageUrl":"gone"}]}],
   "novels":[{"id":"n1","title":"Novel","author":"A","description":"D","chapters":[
      {"index":4,"contentText":"one  two\nthree"},
      {"index":1,"title":"first","contentText":"a","imageUrl":"i1"},
      {"index":1,"title":"again","contentText":"b c"},
      {"index":9223372036854775807}]},
      {"title":"no id"}],
   "music":[{"id":"a1","title":"Album","artist":"Art","coverUrl":"cov","tracks":[
      {"id":"t0","audioUrl":"u0","durationSec":61},
      {"title":"no audio"},
      {"audioUrl":"u2","artist":"Solo"}]}],
   "wallpapers":[{"id":"w1","imageUrl":"img","sortOrder":2,"source":"local"},
      {"id":"w2"},
      {"id":"w3","title":"T3","imageUrl":"img3","thumbUrl":"th","tags":[1,]}]})";
  const HttpReply reply = post("/content/catalog/sync", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::int64_t t = reply_number(reply.body, "syncedAt");
  // Reply counts are of stored items: one comic, one novel, one album and two wallpapers.
  EXPECT_EQ(reply.body, sync_reply(t, 3, 1, 1, 1, 2));
  const std::string ts = std::to_string(t);
  struct Case {
    std::string target;
    std::string body;
  };
  // List reads leave contentText empty; only the single-chapter read returns it. A missing title
  // takes the id, and a chapter title is "Chapter" plus index+1, so index 4 gives "Chapter 5". A
  // track inherits the album's artist and cover. Wallpapers are ordered by sortOrder, which
  // defaults to 0, so w3 precedes w1.
  const Case cases[] = {
      {"/content/curated/list",
       R"([{"id":"c1","title":"c1","coverUrl":null,"pageCount":4,"tags":["x","y"],)"
       R"("source":"cloud","updatedAt":)" +
           ts + "}]"},
      {"/content/curated/pages?comicId=c1", R"([{"comicId":"c1","pageIndex":0,"imageUrl":"p0"},)"
                                            R"({"comicId":"c1","pageIndex":2,"imageUrl":"p2"}])"},
      {"/content/novels/list",
       R"([{"id":"n1","title":"Novel","author":"A","coverUrl":null,"description":"D",)"
       R"("tags":[],"chapterCount":4,"source":"cloud","updatedAt":)" +
           ts + "}]"},
      {"/content/novel/chapters?novelId=n1",
       R"([{"novelId":"n1","chapterIndex":1,"title":"again","contentText":"","wordCount":2,)"
       R"("imageUrl":null},{"novelId":"n1","chapterIndex":4,"title":"Chapter 5",)"
       R"("contentText":"","wordCount":3,"imageUrl":null},{"novelId":"n1",)"
       R"("chapterIndex":9223372036854775807,"title":"Chapter -9223372036854775808",)"
       R"("contentText":"","wordCount":0,"imageUrl":null}])"},
      {"/content/novel/chapter?novelId=n1&chapterIndex=4",
       R"({"novelId":"n1","chapterIndex":4,"title":"Chapter 5",)"
       R"("contentText":"one  two\nthree","wordCount":3,"imageUrl":null})"},
      {"/content/novel/chapter?novelId=n1&chapterIndex=%2B4",
       R"({"novelId":"n1","chapterIndex":4,"title":"Chapter 5",)"
       R"("contentText":"one  two\nthree","wordCount":3,"imageUrl":null})"},
      {"/content/novel/chapter?novelId=n1&chapterIndex=4.0", "null"},
      {"/content/novel/chapter?novelId=n1", "null"},
      {"/content/novel/chapter?novelId=n2&chapterIndex=1", "null"},
      {"/content/music/list",
       R"([{"id":"a1","title":"Album","artist":"Art","coverUrl":"cov","tags":[],)"
       R"("trackCount":3,"source":"cloud","updatedAt":)" +
           ts + "}]"},
      {"/content/music/tracks?albumId=a1",
       R"([{"albumId":"a1","trackIndex":0,"id":"t0","title":"t0","artist":"Art",)"
       R"("coverUrl":"cov","audioUrl":"u0","durationSec":61},{"albumId":"a1",)"
       R"("trackIndex":2,"id":"a1:2","title":"a1:2","artist":"Solo","coverUrl":"cov",)"
       R"("audioUrl":"u2","durationSec":null}])"},
      {"/content/music/tracks?albumId=%20a1", "[]"},
      {"/content/music/tracks?albumId=%20%09", "[]"},
      {"/content/curated/pages?comicId=", "[]"},
      {"/content/wallpapers/list",
       R"([{"id":"w3","title":"T3","imageUrl":"img3","thumbUrl":"th","tags":[],)"
       R"("sortOrder":0,"source":"cloud","updatedAt":)" +
           ts +
           R"(},{"id":"w1","title":"w1","imageUrl":"img","thumbUrl":null,"tags":[],)"
           R"("sortOrder":2,"source":"local","updatedAt":)" +
           ts + "}]"},
      {"/content/catalog/meta", R"({"sequence":3,"syncedAt":)" + ts + "}"},
  };
  // Query values are matched as given after decoding. %2B4 decodes to "+4" and reads as 4, while
  // "4.0" or a missing chapterIndex answers null. An albumId with a leading space matches nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply read = get(c.target);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, c.body);
  }

  // The next cloud sync replaces the cloud catalog whole; the local wallpaper stays.
  const std::int64_t t2 = sync("{}");
  EXPECT_EQ(get("/content/novels/list").body, "[]");
  EXPECT_EQ(sql("SELECT count(*) FROM novel_chapters;"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM music_tracks;"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM curated_comic_pages;"), "0");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM wallpapers;"), "w1");
  // The empty body names no sequence, so 3 stays and only syncedAt moves to the new stamp.
  EXPECT_EQ(get("/content/catalog/meta").body,
            R"({"sequence":3,"syncedAt":)" + std::to_string(t2) + "}");
}

TEST_F(ContentCatalogRoutes, EmptyCatalogReadsAnswerEmptyArraysAndNull) {
  // '12x' and '+' are not whole integers, so meta reports 0 for both instead of failing.
  exec(
      "INSERT INTO content_catalog_meta (key, value) VALUES ('sequence', '12x'), "
      "('synced_at', '+');");
  const std::pair<std::string, std::string> cases[] = {
      {"/content/novels/list", "[]"},
      {"/content/music/list", "[]"},
      {"/content/wallpapers/list", "[]"},
      {"/content/curated/list", "[]"},
      {"/content/novel/chapters", "[]"},
      {"/content/music/tracks?albumId=x", "[]"},
      {"/content/curated/pages?comicId=x", "[]"},
      {"/content/novel/chapter", "null"},
      {"/content/catalog/meta", R"({"sequence":0,"syncedAt":0})"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).body, body);
  }
  // The minimum int64 reads back as itself; one past the maximum does not parse and reads as 0.
  exec(
      "DELETE FROM content_catalog_meta; INSERT INTO content_catalog_meta (key, value) VALUES "
      "('sequence', '-9223372036854775808'), ('synced_at', '9223372036854775808');");
  EXPECT_EQ(get("/content/catalog/meta").body, R"({"sequence":-9223372036854775808,"syncedAt":0})");
}

TEST_F(ContentCatalogRoutes, TheSequenceDecidesWhetherACatalogIsWrittenAndWhatIsStored) {
  struct Case {
    std::optional<std::string> stored;  // the 'sequence' row's text
    std::string source;                 // defaultSource member, verbatim ("" for none)
    std::string sequence;               // the "sequence" member's value text
    bool written;
    std::string now_stored;
  };
  // Read from the cases: a non-local sync whose positive sequence equals the stored one is
  // skipped, while any other positive value is written and stored. A "local" sync, matched
  // case-sensitively, is always written, but it stores its sequence only when that is larger. A
  // sequence of zero or less, a string, 7.0 or an out-of-range number is written and leaves the
  // stored value alone. A stored "abc" or an overflowing value acts as none, and "+7" acts as 7.
  const Case cases[] = {
      {"5", "", "5", false, "5"},
      {"5", R"("local")", "5", true, "5"},
      {"5", R"("Local")", "5", false, "5"},
      {"5", "", "0", true, "5"},
      {"5", "", "-3", true, "5"},
      {"7", R"("local")", "3", true, "7"},
      {"7", R"("local")", "9", true, "9"},
      {"7", R"("local")", "-1", true, "7"},
      {"7", "", "2", true, "2"},
      {"7", "", R"("7")", true, "7"},
      {"7", "", "7.0", true, "7"},
      {"7", "", "99999999999999999999", true, "7"},
      {"7", "", "9223372036854775807", true, "9223372036854775807"},
      {"7", "", "-9223372036854775809", true, "7"},
      {"-4", "", "-4", true, "-4"},
      {"abc", "", "5", true, "5"},
      {"+7", "", "7", false, "+7"},
      {"99999999999999999999", "", "5", true, "5"},
      {std::nullopt, "", "1", true, "1"},
      {std::nullopt, "", "null", true, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none") + " " + c.source + " " + c.sequence);
    // Each case starts from no meta rows plus one cloud and one local novel, so which one survives
    // shows which source was replaced.
    exec(
        "DELETE FROM content_catalog_meta; DELETE FROM novels; INSERT INTO novels (id, "
        "title, updated_at, source) VALUES ('old-cloud', 'x', 1, 'cloud'), ('old-local', 'x', "
        "1, 'local');");
    if (c.stored) {
      exec("INSERT INTO content_catalog_meta (key, value) VALUES ('sequence', '" + *c.stored +
           "');");
    }
    std::string body = "{\"sequence\":" + c.sequence;
    if (!c.source.empty()) body += ",\"defaultSource\":" + c.source;
    body += R"(,"novels":[{"id":"new"}]})";
    const HttpReply reply = post("/content/catalog/sync", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::int64_t t = reply_number(reply.body, "syncedAt");
    const std::int64_t reply_sequence = reply_number(reply.body, "sequence");
    // The novel count is 1 only when the catalog was written, and the reply's sequence is then
    // what was stored.
    EXPECT_EQ(reply.body, sync_reply(t, reply_sequence, 0, c.written ? 1 : 0, 0, 0));
    EXPECT_EQ(sql("SELECT value FROM content_catalog_meta WHERE key = 'sequence';"), c.now_stored);
    if (c.written) {
      EXPECT_EQ(std::to_string(reply_sequence), c.now_stored);
      // A sync replaces only rows of its own source: a local sync drops old-local, and any other
      // sync drops old-cloud.
      const std::string kept = c.source == R"("local")" ? "new,old-cloud" : "new,old-local";
      EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM novels ORDER BY id);"), kept);
      EXPECT_EQ(sql("SELECT value FROM content_catalog_meta WHERE key = 'synced_at';"),
                std::to_string(t));
    } else {
      EXPECT_EQ(sql("SELECT group_concat(id) FROM (SELECT id FROM novels ORDER BY id);"),
                "old-cloud,old-local");
      // A skipped sync leaves synced_at unwritten as well.
      EXPECT_EQ(sql("SELECT count(*) FROM content_catalog_meta WHERE key = 'synced_at';"), "0");
    }
  }
}

TEST_F(ContentCatalogRoutes, BodiesOfAnyShapeSyncWithoutFailing) {
  std::string many = R"({"novels":[)";
  for (int i = 0; i < 10000; ++i)
    many += (i ? ",{\"id\":\"n" : "{\"id\":\"n") + std::to_string(i) + "\"}";
  many += "]}";
  struct Case {
    std::string body;
    int novels;
  };
  // Bodies that are empty, not JSON, not an object or truncated sync as an empty catalog with 200.
  // Non-object items are skipped, yet the object inside the nested array is stored. Ids that are
  // numbers, null or empty drop the novel, but chapters given as an object do not.
  const Case cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2,3]", 0},
      {"{\"novels\":", 0},
      {R"({"novels":{"id":"x"}})", 0},
      {R"({"novels":"n"})", 0},
      {R"({"novels":[1,"a",null,[{"id":"deep"}]]})", 1},
      {R"({"novels":[{"id":"a"})", 0},
      {R"({"novels":[{"id":7},{"id":null},{"id":""}]})", 0},
      {R"({"sequence":"x","defaultSource":5,"novels":[{"id":"a","chapters":{"index":1}}]})", 1},
      {many, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const HttpReply reply = post("/content/catalog/sync", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, sync_reply(reply_number(reply.body, "syncedAt"), 0, 0, c.novels, 0, 0));
    EXPECT_EQ(sql("SELECT count(*) FROM novels;"), std::to_string(c.novels));
  }
  // All 10000 novels are stored, yet the list read returns 500 of them.
  EXPECT_EQ(nlohmann::json::parse(get("/content/novels/list").body).size(), 500u);
}

TEST_F(ContentCatalogRoutes, AnEscapedEmojiInATitleIsReadBackWhole) {
  // Surrogate pairs in either letter case join into one code point.
  sync(R"({"novels":[{"id":"n","title":"\ud83d\ude00 smile","chapters":[)"
       R"({"index":0,"title":"ch \uD83D\uDE03","contentText":"x"}]}],)"
       R"("wallpapers":[{"id":"w","title":"\ud83d cut","imageUrl":"i"}]})");
  const auto novels = nlohmann::json::parse(get("/content/novels/list").body);
  ASSERT_EQ(novels.size(), 1u);
  EXPECT_EQ(novels[0]["title"], "\U0001F600 smile");
  EXPECT_EQ(sql("SELECT title FROM novel_chapters;"), "ch \U0001F603");
  // A lone high surrogate is removed, leaving the following space first.
  EXPECT_EQ(sql("SELECT '[' || title || ']' FROM wallpapers;"), "[ cut]");  // a lone half
}

// The same tag rule as content_tags_value, checked through the route: each novel's tags_json is
// compared with the expected text. Bookmarking each novel and listing bookmarks must then still
// answer 200.
TEST_F(ContentCatalogRoutes, TagsAreStoredAsSentWhenSqliteReadsThemAndOtherwiseAsEmpty) {
  const std::string deepest =
      std::string(SQLITE_JSON_DEPTH, '[') + std::string(SQLITE_JSON_DEPTH, ']');
  struct Case {
    std::string tags;
    std::string stored;
  };
  const Case cases[] = {
      {R"(["\ud83d"])", R"(["\ud83d"])"},
      {R"(["\ude00", "\ud83d\ude00"])", R"(["\ude00", "\ud83d\ude00"])"},
      {"[1e400, -1e400, 1e-400]", "[1e400, -1e400, 1e-400]"},
      {R"(["a", {"k": [1, 2.5e3, null, true]}])", R"(["a", {"k": [1, 2.5e3, null, true]}])"},
      {deepest, deepest},
      {"[" + deepest + "]", "[]"},
      {"[01]", "[]"},
      {"[1,]", "[]"},
      {R"(["\x41"])", "[]"},
      {"[\"tab\there\"]", "[]"},
  };
  std::string body = R"({"novels":[)";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    body += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + R"(","tags":)" +
            cases[i].tags + "}";
  }
  sync(body + "]}");
  EXPECT_EQ(get("/content/novels/list").status, 200);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tags.substr(0, 40));
    EXPECT_EQ(sql("SELECT tags_json = " + sql_statement("?", {cases[i].stored}) +
                  " FROM novels WHERE id = 'n" + std::to_string(i) + "';"),
              "1");
    EXPECT_EQ(post("/content/novel/bookmarks/save", R"({"novelId":"n)" + std::to_string(i) + "\"}")
                  .status,
              200);
  }
  EXPECT_EQ(get("/content/novel/bookmarks/list").status, 200);
}

// One hostile value fills every text field of every kind at once, defaultSource included. That
// source is not "local", so rows are stored as cloud. The marker file shows whether a shell line
// ever ran.
TEST_F(ContentCatalogRoutes, EveryTextFieldIsStoredVerbatimAndNoShellCommandRuns) {
  const std::filesystem::path marker = service_->temp() / "marker";
  const std::string values[] = {
      "it's; DROP TABLE novels; --",
      "line\n.shell touch " + marker.string() + "\n.quit\nend",
      "\n.read /etc/passwd\n",
      "\xff\xfe\xc3",
      "\"quoted\" \\ back {[ ]} \"tags\": [1]",
      "a\r\nb\rc",
      "日本語 \u2028",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    const std::string q = js(v);
    const std::string body =
        R"({"defaultSource":)" + q + R"(,"comics":[{"id":)" + q + R"(,"title":)" + q +
        R"(,"coverUrl":)" + q + R"(,"pages":[{"index":0,"imageUrl":)" + q +
        R"(}]}],"novels":[{"id":)" + q + R"(,"title":)" + q + R"(,"author":)" + q +
        R"(,"coverUrl":)" + q + R"(,"description":)" + q + R"(,"chapters":[{"title":)" + q +
        R"(,"contentText":)" + q + R"(,"imageUrl":)" + q + R"(}]}],"music":[{"id":)" + q +
        R"(,"title":)" + q + R"(,"artist":)" + q + R"(,"coverUrl":)" + q + R"(,"tracks":[{"id":)" +
        q + R"(,"title":)" + q + R"(,"artist":)" + q + R"(,"coverUrl":)" + q + R"(,"audioUrl":)" +
        q + R"(}]}],"wallpapers":[{"id":)" + q + R"(,"title":)" + q + R"(,"imageUrl":)" + q +
        R"(,"thumbUrl":)" + q + "}]}";
    const HttpReply reply = post("/content/catalog/sync", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, sync_reply(reply_number(reply.body, "syncedAt"), 0, 1, 1, 1, 1));
    // Request bodies and query values reach the service as UTF-8, invalid parts replaced.
    const std::string stored = utf8_lossy(v);
    const std::string h = hex_of(stored);
    struct Row {
      std::string_view sql;
      std::string expected;
    };
    const Row rows[] = {
        {"SELECT hex(id) || hex(title) || hex(cover_url) || source FROM curated_comics;",
         h + h + h + "cloud"},
        {"SELECT hex(comic_id) || hex(image_url) FROM curated_comic_pages;", h + h},
        {"SELECT hex(id) || hex(title) || hex(author) || hex(cover_url) || hex(description) "
         "FROM novels;",
         h + h + h + h + h},
        {"SELECT hex(novel_id) || hex(title) || hex(content_text) || hex(image_url) FROM "
         "novel_chapters;",
         h + h + h + h},
        {"SELECT hex(id) || hex(title) || hex(artist) || hex(cover_url) FROM music_albums;",
         h + h + h + h},
        {"SELECT hex(album_id) || hex(id) || hex(title) || hex(artist) || hex(cover_url) || "
         "hex(audio_url) FROM music_tracks;",
         h + h + h + h + h + h},
        {"SELECT hex(id) || hex(title) || hex(image_url) || hex(thumb_url) FROM wallpapers;",
         h + h + h + h},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.sql);
      EXPECT_EQ(sql(row.sql), row.expected);
    }
    // Every byte is percent-encoded, so the query value decodes, as the body did, to the same
    // lossy UTF-8 text.
    const std::string id = percent_encoded(v, PercentEncode::EveryByte);
    const HttpReply chapters = get("/content/novel/chapters?novelId=" + id);
    const HttpReply tracks = get("/content/music/tracks?albumId=" + id);
    const auto chapter =
        nlohmann::json::parse(get("/content/novel/chapter?novelId=" + id + "&chapterIndex=0").body);
    EXPECT_EQ(chapter["contentText"], stored);
    EXPECT_EQ(nlohmann::json::parse(chapters.body).at(0)["title"], stored);
    EXPECT_EQ(nlohmann::json::parse(tracks.body).at(0)["audioUrl"], stored);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST_F(ContentCatalogRoutes, AMebibyteChapterTextIsStoredAndReadWhole) {
  std::string text;
  while (text.size() < (1u << 20)) text += "word 'q'; \"d\"\n.shell echo x\n\t日本 ";
  const HttpReply reply =
      post("/content/catalog/sync",
           R"({"novels":[{"id":"big","chapters":[{"index":0,"contentText":)" + js(text) + "}]}]}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Casting to BLOB makes length count bytes, so equality shows nothing was cut or converted.
  EXPECT_EQ(sql("SELECT length(CAST(content_text AS BLOB)) FROM novel_chapters;"),
            std::to_string(text.size()));
  EXPECT_EQ(sql("SELECT word_count FROM novel_chapters;"),
            std::to_string(content_word_count(text)));
  const HttpReply chapter = get("/content/novel/chapter?novelId=big&chapterIndex=0");
  ASSERT_EQ(chapter.status, 200);
  EXPECT_EQ(nlohmann::json::parse(chapter.body)["contentText"], text);
  EXPECT_EQ(get("/content/novel/chapters?novelId=big").body,
            R"([{"novelId":"big","chapterIndex":0,"title":"Chapter 1","contentText":"",)"
            R"("wordCount":)" +
                std::to_string(content_word_count(text)) + R"(,"imageUrl":null}])");
}

// The NUL fails the first wallpaper's statement. The novel written before it stays, the old
// wallpaper has already been removed, w2 is never inserted, and no meta row is written.
TEST_F(ContentCatalogRoutes, ANulByteStopsTheSyncAtItsStatementKeepingWhatRanBefore) {
  exec("INSERT INTO wallpapers (id, title, image_url, updated_at) VALUES ('old', 'o', 'i', 1);");
  const HttpReply reply =
      post("/content/catalog/sync",
           R"({"sequence":4,"novels":[{"id":"n1"}],"wallpapers":[{"id":"w","imageUrl":"i",)"
           R"("title":"a\u0000b"},{"id":"w2","imageUrl":"i"}]})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            R"({"error":"Sql error: sqlite3 exec failed: nul byte found in provided data"})");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM novels;"), "n1");
  EXPECT_EQ(sql("SELECT count(*) FROM wallpapers;"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM content_catalog_meta;"), "0");
}

TEST_F(ContentCatalogRoutes, AFailingStatementKeepsEveryStatementBeforeIt) {
  // A trigger aborts the insert of w2 only, making one statement in the middle of the sync fail.
  exec(
      "INSERT INTO content_catalog_meta (key, value) VALUES ('sequence', '2');"
      "CREATE TRIGGER refuse_w2 BEFORE INSERT ON wallpapers WHEN NEW.id = 'w2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const HttpReply reply =
      post("/content/catalog/sync",
           R"({"sequence":4,"novels":[{"id":"n1"}],"wallpapers":[{"id":"w1","imageUrl":"i"},)"
           R"({"id":"w2","imageUrl":"i"},{"id":"w3","imageUrl":"i"}]})");
  // Dropped straight after the sync, so the trigger cannot refuse later inserts in this database.
  exec("DROP TRIGGER refuse_w2;");
  EXPECT_EQ(reply.status, 500);
  // The error carries the sqlite3 shell's exit code and stderr text.
  EXPECT_EQ(reply.body,
            R"x({"error":"Sql error: sqlite3 exec exit status: exit code: 1 stderr: Runtime )x"
            R"x(error near line 1: refused (19)"})x");
  // Statements before the failure stay: n1 and w1 are stored, w3 never is, and meta keeps sequence
  // 2 with syncedAt 0.
  EXPECT_EQ(sql("SELECT group_concat(id) FROM novels;"), "n1");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM wallpapers;"), "w1");
  EXPECT_EQ(get("/content/catalog/meta").body, R"({"sequence":2,"syncedAt":0})");
}

}  // namespace
}  // namespace tandrel::testing
