// Gallery download jobs through the running service: create defaults, the patch merge of
// update and its three-state fields, the list's order and cap, and hostile texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/library_fixture.h"

namespace tandrel::testing {
namespace {

// Each test starts with an empty gallery_download_jobs table.
class GalleryDownloadJobs : public LibraryTest {
 protected:
  void SetUp() override { exec("DELETE FROM gallery_download_jobs;"); }
  // Finds a job by id in the listing; null JSON when absent.
  static nlohmann::json stored(const std::string& id) {
    const HttpReply list = get("/gallery/download-jobs/list");
    for (const auto& job : nlohmann::json::parse(list.body)) {
      if (job["id"] == id) return job;
    }
    return nullptr;
  }
};

// With no fields, the id is "gallery-download-" + gid + "-" + createdAt, so the empty gid leaves a
// double dash. The title is "Gallery " plus that empty gid. createdAt is the clock, updatedAt
// equals it, and both optional texts are null.
TEST_F(GalleryDownloadJobs, CreateOfAnEmptyBodyStoresTheDefaults) {
  const std::int64_t before = now_unix_ms();
  const HttpReply reply = post("/gallery/download-jobs/create", "{}");
  const std::int64_t after = now_unix_ms();
  const auto job = nlohmann::json::parse(reply.body);
  const auto at = job["createdAt"].get<std::int64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  const std::string t = std::to_string(at);
  const std::string expected =
      "{\"id\":\"gallery-download--" + t +
      "\",\"gid\":\"\",\"token\":\"\",\"title\":\"Gallery \",\"totalPages\":0,"
      "\"completedPages\":0,\"state\":\"queued\",\"savePath\":\"\",\"errorMessage\":null,"
      "\"kind\":\"pages\",\"udeTaskId\":null,\"createdAt\":" +
      t + ",\"updatedAt\":" + t + "}";
  EXPECT_EQ(reply.raw, reply_bytes(200, expected));
  // The list holds the very bytes of the create reply.
  EXPECT_EQ(get_raw("/gallery/download-jobs/list"), reply_bytes(200, "[" + expected + "]"));
}

TEST_F(GalleryDownloadJobs, DefaultIdJoinsGidAndCreatedAt) {
  const HttpReply reply = post("/gallery/download-jobs/create", R"({"gid":"55","createdAt":1000})");
  const auto job = nlohmann::json::parse(reply.body);
  EXPECT_EQ(job["id"], "gallery-download-55-1000");
  EXPECT_EQ(job["createdAt"], 1000);
  EXPECT_GE(job["updatedAt"].get<std::int64_t>(), 1000);
  EXPECT_EQ(job["title"], "Gallery 55");
}

// On create only the exact string "archive" gives archive. On update a string kind is read the
// same way, so "Archive" or "zip" turns the job back to pages, while 1 or null is not a string,
// counts as absent and keeps archive.
TEST_F(GalleryDownloadJobs, KindIsArchiveOnlyForExactlyArchive) {
  struct Case {
    std::string kind_json;
    std::string kind;
  };
  const Case cases[] = {{"\"archive\"", "archive"}, {"\"Archive\"", "pages"}, {"\"zip\"", "pages"},
                        {"\" archive\"", "pages"},  {"1", "pages"},           {"null", "pages"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind_json);
    EXPECT_EQ(nlohmann::json::parse(post("/gallery/download-jobs/create",
                                         "{\"id\":\"k\",\"kind\":" + c.kind_json + "}")
                                        .body)["kind"],
              c.kind);
    // Re-creating "u" must reset it to archive. Case 1 follows " archive", which left pages, so
    // its expected archive holds only because create replaces the existing row.
    post("/gallery/download-jobs/create", R"({"id":"u","kind":"archive"})");
    const auto updated = nlohmann::json::parse(
        post("/gallery/download-jobs/update", "{\"id\":\"u\",\"kind\":" + c.kind_json + "}").body);
    // An unreadable kind in a patch is absent and keeps "archive".
    const bool readable = c.kind_json.front() == '"';
    EXPECT_EQ(updated["kind"], readable ? c.kind : "archive");
    EXPECT_EQ(stored("u")["kind"], updated["kind"]);
  }
}

TEST_F(GalleryDownloadJobs, UpdateMergesThePatchAndKeepsIdAndCreatedAt) {
  const std::string created = post("/gallery/download-jobs/create",
                                   R"({"id":"j1","gid":"9","token":"t","title":"T",)"
                                   R"("totalPages":10,"completedPages":2,"state":"running",)"
                                   R"("savePath":"/s","errorMessage":"boom","kind":"archive",)"
                                   R"("udeTaskId":"task-1","createdAt":5,"updatedAt":6})")
                                  .body;
  // The create reply echoes every body field, including the given createdAt 5 and updatedAt 6.
  EXPECT_EQ(created,
            R"({"id":"j1","gid":"9","token":"t","title":"T","totalPages":10,"completedPages":2,)"
            R"("state":"running","savePath":"/s","errorMessage":"boom","kind":"archive",)"
            R"("udeTaskId":"task-1","createdAt":5,"updatedAt":6})");
  // Only the id: nothing but updatedAt changes.
  const std::int64_t before = now_unix_ms();
  const HttpReply same = post("/gallery/download-jobs/update", R"({"id":"j1"})");
  auto job = nlohmann::json::parse(same.body);
  const std::int64_t updated_at = job["updatedAt"].get<std::int64_t>();
  EXPECT_GE(updated_at, before);
  auto expected = nlohmann::json::parse(created);
  // Only updatedAt differs, moved to the current time.
  expected["updatedAt"] = updated_at;
  EXPECT_EQ(job, expected);
  EXPECT_EQ(stored("j1"), expected);

  // Every field of the patch; id, createdAt and updatedAt of the body are ignored.
  job = nlohmann::json::parse(
      post("/gallery/download-jobs/update",
           R"({"id":"j1","gid":"10","token":"u","title":"V","totalPages":-1,)"
           R"("completedPages":99,"state":"","savePath":"","createdAt":1,"updatedAt":2})")
          .body);
  // Empty strings and a negative count still replace the stored values; createdAt stays 5, and
  // updatedAt is the clock rather than the body's 2.
  EXPECT_EQ(job["id"], "j1");
  EXPECT_EQ(job["gid"], "10");
  EXPECT_EQ(job["token"], "u");
  EXPECT_EQ(job["title"], "V");
  EXPECT_EQ(job["totalPages"], -1);
  EXPECT_EQ(job["completedPages"], 99);
  EXPECT_EQ(job["state"], "");
  EXPECT_EQ(job["savePath"], "");
  EXPECT_EQ(job["createdAt"], 5);
  EXPECT_GE(job["updatedAt"].get<std::int64_t>(), updated_at);
  EXPECT_EQ(stored("j1"), job);
}

// Three states for errorMessage and udeTaskId: an absent key or a non-string keeps the stored
// text, a string sets it, and only a null written right after the colon clears it; with a space
// before null the value is kept.
TEST_F(GalleryDownloadJobs, ErrorMessageAndTaskIdClearOnlyOnBlankFreeNull) {
  for (const std::string key : {"errorMessage", "udeTaskId"}) {
    SCOPED_TRACE(key);
    post("/gallery/download-jobs/create", "{\"id\":\"n\",\"" + key + "\":\"kept\"}");
    auto patch = [&](const std::string& member) {
      return nlohmann::json::parse(
          post("/gallery/download-jobs/update", "{\"id\":\"n\"," + member + "}").body)[key];
    };
    EXPECT_EQ(patch("\"" + key + "\": null"), "kept");
    EXPECT_EQ(patch("\"" + key + "\":7"), "kept");
    EXPECT_EQ(patch("\"" + key + "\":null"), nullptr);
    // The cleared value is stored as NULL, not merely left out of the reply.
    EXPECT_EQ(stored("n")[key], nullptr);
    EXPECT_EQ(patch("\"" + key + "\":\"set\""), "set");
    EXPECT_EQ(stored("n")[key], "set");
  }
}

TEST_F(GalleryDownloadJobs, UpdateFailuresNameTheirCause) {
  struct Case {
    std::string body;
    std::string message;
  };
  // An absent, empty or non-string id and an unparsable body share one message; an unknown id is
  // echoed verbatim after "not found: ", quotes included.
  const Case cases[] = {
      {"{}", "gallery download job id is required"},
      {R"({"id":""})", "gallery download job id is required"},
      {R"({"id":7})", "gallery download job id is required"},
      {"not json", "gallery download job id is required"},
      {R"({"id":"nope \"x\" 'y'"})", "gallery download job not found: nope \"x\" 'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(post_raw("/gallery/download-jobs/update", c.body), error_reply(500, c.message));
  }
  // None of the failing updates creates a row.
  EXPECT_EQ(count("gallery_download_jobs"), 0);
}

TEST_F(GalleryDownloadJobs, ListIsTheNewestHundredByUpdateTime) {
  std::string rows;
  for (int i = 0; i < 105; ++i) {
    // sql_statement binds the id and updatedAt i into each INSERT, and all 105 run in one
    // transaction; kind is left out.
    rows += sql_statement(
        "INSERT INTO gallery_download_jobs (id, gid, token, title, total_pages, "
        "completed_pages, state, save_path, created_at, updated_at) VALUES (?, '', '', '', 0, "
        "0, '', '', 0, ?);\n",
        {"job-" + std::to_string(i), std::int64_t{i}});
  }
  exec("BEGIN;\n" + rows + "COMMIT;");
  const auto list = nlohmann::json::parse(get("/gallery/download-jobs/list").body);
  ASSERT_EQ(list.size(), 100u);
  // Ordered by updatedAt descending and capped at 100: job-104 down to job-(104 − 99) = job-5.
  EXPECT_EQ(list[0]["id"], "job-104");
  EXPECT_EQ(list[99]["id"], "job-5");
  // A row inserted without kind lists as pages.
  EXPECT_EQ(list[0]["kind"], "pages");
}

TEST_F(GalleryDownloadJobs, HostileTextsAreStoredAndReadBackVerbatim) {
  // Every text field at once (the 1 MiB text in the title only), the id included.
  const std::vector<std::string> fields = {"id",    "gid",      "token",        "title",
                                           "state", "savePath", "errorMessage", "udeTaskId"};
  for (const HostileText& text : hostile_texts()) {
    SCOPED_TRACE(text.name);
    std::string body = "{\"kind\":\"archive\"";
    for (const std::string& field : fields) {
      // Every field carries the text, except for the large text: only the title carries it, and
      // the other fields get "h".
      const bool carries = !text.large || field == "title";
      body += ",\"" + field + "\":" + (carries ? text.json : "\"h\"");
    }
    body += "}";
    const HttpReply created = post("/gallery/download-jobs/create", body);
    if (text.refused) {
      EXPECT_EQ(created.raw, error_reply(500,
                                         "Sql error: sqlite3 exec failed: nul byte found "
                                         "in provided data"));
      continue;
    }
    ASSERT_EQ(created.status, 200);
    // The id to look up is the stored text, or "h" when the large text was kept out of the id.
    const std::string id = text.large ? "h" : text.stored;
    // The update re-reads the stored row with the flat scanner and writes it again.
    const HttpReply updated =
        post("/gallery/download-jobs/update", "{\"id\":" + json_text(id) + "}");
    ASSERT_EQ(updated.status, 200);
    const auto listed = stored(id);
    for (const std::string& field : fields) {
      SCOPED_TRACE(field);
      const std::string expected = !text.large || field == "title" ? text.stored : "h";
      // Each field must match after create, after the rewrite by update, and in the listing.
      EXPECT_EQ(nlohmann::json::parse(created.body)[field], expected);
      EXPECT_EQ(nlohmann::json::parse(updated.body)[field], expected);
      EXPECT_EQ(listed[field], expected);
    }
    EXPECT_EQ(listed["kind"], "archive");
  }
}

// The title holds escaped quotes around text shaped like the state and savePath members. After
// update re-reads and rewrites the row, state and savePath must still be "ok" and "/ok", so the
// reader treats the escaped quotes as part of the title.
TEST_F(GalleryDownloadJobs, AStoredTextHoldingKeyLikeTextsDoesNotShadowLaterFields) {
  post("/gallery/download-jobs/create",
       R"({"id":"s","title":"x\",\"state\":\"evil\",\"savePath\":\"/evil","state":"ok",)"
       R"("savePath":"/ok"})");
  const auto job =
      nlohmann::json::parse(post("/gallery/download-jobs/update", R"({"id":"s"})").body);
  EXPECT_EQ(job["state"], "ok");
  EXPECT_EQ(job["savePath"], "/ok");
}

}  // namespace
}  // namespace tandrel::testing
