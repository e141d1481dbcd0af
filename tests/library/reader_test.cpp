// Reader progress and reader spots through the running service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// Each test starts with both reader tables emptied, so the row counts and lists it checks come
// only from its own saves.
class ReaderRoutes : public SharedService {
 protected:
  void SetUp() override { exec("DELETE FROM reader_progress; DELETE FROM reader_spots;"); }
  // Finds the first `"key":` in the reply and parses the integer right after it. The `+ 3` skips
  // the two quotes and the colon: for key `updatedAt` in `..."updatedAt":42}`, `at` points at the
  // opening quote, `at + 9 + 3` lands on `4`, and `stoll` stops at `}`. A missing key records a
  // failure and yields 0.
  static std::int64_t time_after(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size() + 3));
  }
};

// Builds the exact reply expected for a saved spot. The id is `spot-<gid>-<page>`. `note` and
// `preview` are pasted in unquoted, so callers pass `null` or an already quoted string. Both time
// stamps take the same `at`, so a match also shows that a fresh save has `createdAt` equal to
// `updatedAt`.
std::string spot(const std::string& gid, const std::string& token, std::int64_t page,
                 const std::string& title, const std::string& gallery_title,
                 const std::string& note, const std::string& preview, std::int64_t at) {
  return "{\"id\":\"spot-" + gid + "-" + std::to_string(page) + "\",\"gid\":\"" + gid +
         "\",\"token\":\"" + token + "\",\"pageIndex\":" + std::to_string(page) + ",\"title\":\"" +
         title + "\",\"galleryTitle\":\"" + gallery_title + "\",\"note\":" + note +
         ",\"previewUrl\":" + preview + ",\"createdAt\":" + std::to_string(at) +
         ",\"updatedAt\":" + std::to_string(at) + "}";
}

// With the progress table renamed away, any query against it fails. So the two null answers show
// that a missing or empty gid is answered without a query, while gid=1 shows that a real lookup
// does reach the database.
TEST_F(ReaderRoutes, ProgressWithoutGidIsNullWithoutTouchingTheDatabase) {
  exec("ALTER TABLE reader_progress RENAME TO reader_progress_away;");
  const std::string no_gid = get("/reader/progress/get").raw;
  const std::string empty_gid = get("/reader/progress/get?gid=").raw;
  const HttpReply broken = get("/reader/progress/get?gid=1");
  // The table is restored before any check, so the gid=404 lookup below and every later test find
  // it again.
  exec("ALTER TABLE reader_progress_away RENAME TO reader_progress;");
  EXPECT_EQ(no_gid, reply_bytes(200, "null"));
  EXPECT_EQ(empty_gid, reply_bytes(200, "null"));
  EXPECT_EQ(broken.status, 500);
  // `rfind(prefix, 0) == 0` is a prefix test. Only the start of the runner's error text is fixed;
  // the stderr text after it is not compared.
  EXPECT_EQ(broken.body.rfind("{\"error\":\"Sql error: sqlite3 query exit status: exit code: 1 "
                              "stderr: ",
                              0),
            0u)
      << broken.body;
  EXPECT_EQ(get("/reader/progress/get?gid=404").raw, reply_bytes(200, "null"));
}

// Each case traces one save. A sent `updatedAt` of 5 is replaced by the save time.
// `vertical-strip`, and a non-string mode such as 3, both become `vertical-stack`. A string
// `currentIndex` becomes 0 and a missing token becomes "". INT64_MAX passes through unchanged. The
// gid `g 3&x` must be percent-encoded as `g%203%26x` in the query string.
TEST_F(ReaderRoutes, ProgressIsStoredWithItsModeNormalisedAndTheTimeOfTheSave) {
  struct Case {
    std::string body;
    std::string gid;
    std::string head;  // the reply before "updatedAt"
  };
  const std::vector<Case> cases = {
      {R"({"gid":"g1","token":"t","currentIndex":-2,"readMode":"single","updatedAt":5})", "g1",
       R"({"gid":"g1","token":"t","currentIndex":-2,"readMode":"single",)"},
      {R"({"gid":"g1","token":"t2","readMode":"vertical-strip"})", "g1",
       R"({"gid":"g1","token":"t2","currentIndex":0,"readMode":"vertical-stack",)"},
      {R"({"gid":"g2","readMode":3,"currentIndex":"4"})", "g2",
       R"({"gid":"g2","token":"","currentIndex":0,"readMode":"vertical-stack",)"},
      {R"({"gid":"g 3&x","readMode":"horizontal-strip","currentIndex":9223372036854775807})",
       "g%203%26x",
       R"({"gid":"g 3&x","token":"","currentIndex":9223372036854775807,"readMode":"horizontal-strip",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::int64_t before = now_unix_ms();
    const std::string reply = post_ok("/reader/progress/save", c.body);
    const std::int64_t at = time_after(reply, "updatedAt");
    EXPECT_GE(at, before);
    // Matching the whole reply pins the member order: `updatedAt` is always last, and nothing
    // follows it.
    EXPECT_EQ(reply, c.head + "\"updatedAt\":" + std::to_string(at) + "}");
    // The read answers byte for byte what the save answered.
    EXPECT_EQ(get("/reader/progress/get?gid=" + c.gid).raw, reply_bytes(200, reply));
  }
  // Three rows, not four: the second save reuses gid g1 and replaces the first, so progress is
  // keyed by gid alone.
  EXPECT_EQ(sql("SELECT count(*) FROM reader_progress;"), "3");
  // Stored under the empty gid, never answered.
  post_ok("/reader/progress/save", "{}");
  EXPECT_EQ(sql("SELECT count(*) FROM reader_progress WHERE gid = '';"), "1");
  // The empty gid short-circuits to null exactly as in the first test, so this row cannot be
  // reached through the route.
  EXPECT_EQ(get_ok("/reader/progress/get?gid="), "null");
}

// Traces the spot defaults. A negative or string `pageIndex` becomes 0. The default title is `第 N
// 頁` with N = page + 1, so page 4 gives `第 5 頁`. The gallery title falls back to `未命名畫廊`. Note and
// preview stay null unless sent. An explicit empty title is kept, and a missing gid or token
// becomes "".
TEST_F(ReaderRoutes, ASpotIsKeyedByGidAndPageWithItsDefaults) {
  struct Case {
    std::string body;
    std::string gid, token;
    std::int64_t page;
    std::string title, gallery_title, note, preview;
  };
  // In the INT64_MAX case, page + 1 wraps around, so the title carries INT64_MIN while `pageIndex`
  // keeps INT64_MAX.
  const std::vector<Case> cases = {
      {R"({"gid":"7","token":"a","pageIndex":-3})", "7", "a", 0, "第 1 頁", "未命名畫廊", "null",
       "null"},
      {R"({"gid":"7","token":"a","pageIndex":4,"note":"n","previewUrl":"p"})", "7", "a", 4,
       "第 5 頁", "未命名畫廊", "\"n\"", "\"p\""},
      {R"({"gid":"7","token":"b","pageIndex":4,"title":"","galleryTitle":"G"})", "7", "b", 4, "",
       "G", "null", "null"},
      {R"({"gid":"8","pageIndex":9223372036854775807})", "8", "", 9223372036854775807,
       "第 -9223372036854775808 頁", "未命名畫廊", "null", "null"},
      {R"({"pageIndex":"2"})", "", "", 0, "第 1 頁", "未命名畫廊", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string reply = post_ok("/reader/spots/save", c.body);
    // The save time is not known in advance, so it is read back from the reply and then required
    // in both time stamps.
    const std::int64_t at = time_after(reply, "createdAt");
    EXPECT_EQ(reply, spot(c.gid, c.token, c.page, c.title, c.gallery_title, c.note, c.preview, at));
  }
  // The second save of gid 7 page 4 replaced the first: its token, no note.
  EXPECT_EQ(sql("SELECT token || '|' || quote(note) || '|' || quote(preview_url) FROM "
                "reader_spots WHERE id = 'spot-7-4';"),
            "b|NULL|NULL");
  // Five saves leave four rows: `spot-7-0`, `spot-7-4`, the INT64_MAX page of gid 8, and `spot--0`
  // for the save with no gid.
  EXPECT_EQ(sql("SELECT count(*) FROM reader_spots;"), "4");
}

// Inserts 201 rows straight into the table. Their ids are s0 to s200, the gid alternates between
// even and odd, and the last value, i, rises with each row, so s200 is the newest.
TEST_F(ReaderRoutes, SpotListsAreNewestFirstPerGalleryOrForAll) {
  std::string script = "BEGIN;";
  for (int i = 0; i < 201; ++i) {
    const std::string n = std::to_string(i);
    script += "INSERT INTO reader_spots VALUES ('s" + n + "', '" + (i % 2 ? "odd" : "even") +
              "', 't', " + n + ", 'x', 'g', NULL, NULL, 1, " + n + ");";
  }
  // One transaction keeps the 201 inserts to a single write.
  exec(script + "COMMIT;");
  const std::string all = get_ok("/reader/spots/list");
  // Position 1 is just after the opening `[`, so s200 must be the first element of the list.
  EXPECT_EQ(all.find("{\"id\":\"s200\""), 1u);
  EXPECT_NE(all.find("\"s1\""), std::string::npos);
  // s1 is still listed while s0 is not, so the all-gallery list holds at most 200 spots and drops
  // the oldest.
  EXPECT_EQ(all.find("\"s0\""), std::string::npos);
  EXPECT_EQ(get_ok("/reader/spots/list?gid="), all);
  const std::string odd = get_ok("/reader/spots/list?gid=odd");
  EXPECT_EQ(odd.find("{\"id\":\"s199\""), 1u);
  EXPECT_EQ(odd.find("\"even\""), std::string::npos);
  EXPECT_EQ(get("/reader/spots/list?gid=none").raw, reply_bytes(200, "[]"));
}

// A successful delete answers the remaining spots of every gallery, not just those of the deleted
// spot's gallery.
TEST_F(ReaderRoutes, DeletingASpotAnswersEveryGallerysSpots) {
  post_ok("/reader/spots/save", R"({"gid":"1","pageIndex":1})");
  post_ok("/reader/spots/save", R"({"gid":"2","pageIndex":1})");
  // Both saves can land in the same millisecond. Pushing spot-1-1's `updated_at` back to 1 makes
  // the list order fixed, so whole lists can be compared.
  exec("UPDATE reader_spots SET updated_at = 1 WHERE id = 'spot-1-1';");
  const std::string a_stored = get_ok("/reader/spots/list?gid=1");
  // Bodies without a usable string id delete nothing and answer an empty array, even though two
  // spots remain.
  for (const std::string body : {"{}", R"({"id":""})", R"({"id":5})", "", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/reader/spots/delete", body).raw, reply_bytes(200, "[]"));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM reader_spots;"), "2");
  const std::string both = get_ok("/reader/spots/list");
  // An unknown id also deletes nothing, but it answers the full list.
  EXPECT_EQ(post_ok("/reader/spots/delete", R"({"id":"spot-9-9"})"), both);
  // Once gallery 2's only spot is gone, the all-gallery list equals gallery 1's list captured
  // earlier.
  EXPECT_EQ(post_ok("/reader/spots/delete", R"({"id":"spot-2-1"})"), a_stored);
  EXPECT_EQ(post_ok("/reader/spots/delete", R"({"id":"spot-1-1"})"), "[]");
}

}  // namespace
}  // namespace tandrel::testing
