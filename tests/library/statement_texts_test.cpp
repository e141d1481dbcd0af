// The SQL every route hands the shell, captured by a sqlite3 stand-in that keeps each child's
// standard input and runs the real shell on it: the statement texts, their literals and the
// number of children per request, compared with the texts the library routes must send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "library/library_fixture.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

// Each {} in these templates is a slot that statement_matches fills in order. A quoted '{}' takes
// an escaped text value. A bare {} takes a number, NULL or an already quoted literal. Here the
// first slot is the cache key, which the test builds as "search:2:it's" from the query and page.
constexpr std::string_view CACHE_SEARCH =
    "INSERT OR REPLACE INTO gallery_cache (cache_key, scope, payload_json, "
    "updated_at) VALUES ('{}', 'search', '{}', {});";
// Same shape as the search row but with scope 'detail'. The test fills the key as "detail:1:t'"
// from the gid and token.
constexpr std::string_view CACHE_DETAIL =
    "INSERT OR REPLACE INTO gallery_cache (cache_key, scope, payload_json, "
    "updated_at) VALUES ('{}', 'detail', '{}', {});";
// Takes no slots. It reads the 100 most recently updated jobs as one JSON array, with a NULL kind
// read back as 'pages'.
constexpr std::string_view JOBS_LIST =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'gid', gid, 'token', "
    "token, 'title', title, 'totalPages', total_pages, 'completedPages', "
    "completed_pages, 'state', state, 'savePath', save_path, 'errorMessage', "
    "error_message, 'kind', COALESCE(kind, 'pages'), 'udeTaskId', ude_task_id, "
    "'createdAt', created_at, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM "
    "gallery_download_jobs ORDER BY updated_at DESC LIMIT 100);";
// Thirteen slots. error_message and ude_task_id are bare {} because the route sends either NULL or
// a quoted value such as 'e'.
constexpr std::string_view JOB_WRITE =
    "INSERT OR REPLACE INTO gallery_download_jobs (id, gid, token, title, "
    "total_pages, completed_pages, state, save_path, error_message, kind, "
    "ude_task_id, created_at, updated_at) VALUES ('{}', '{}', '{}', '{}', {}, {}, "
    "'{}', '{}', {}, '{}', {}, {}, {});";
// One slot, the job id. The update route reads it before writing the whole row back.
constexpr std::string_view JOB_GET =
    "SELECT json_object('id', id, 'gid', gid, 'token', token, 'title', title, "
    "'totalPages', total_pages, 'completedPages', completed_pages, 'state', state, "
    "'savePath', save_path, 'errorMessage', error_message, 'kind', COALESCE(kind, "
    "'pages'), 'udeTaskId', ude_task_id, 'createdAt', created_at, 'updatedAt', "
    "updated_at) FROM gallery_download_jobs WHERE id = '{}';";
// Sixteen slots. Gid, token, title and subcategory are quoted, the ten nullable columns from
// uploader to viewed_at are bare, then feed source and tags are quoted. On conflict a NULL
// incoming value keeps the stored one. viewed_at keeps the later of the two, and tags are kept
// when '[]' arrives. first_collected_at is not in the update list, so it stays as first written.
// The newlines and indentation are compared character by character.
constexpr std::string_view CATALOG_UPSERT =
    "INSERT INTO gallery_catalog_entries (gid, token, title, subcategory, uploader, "
    "language, rating, thumb_url, cached_thumb_url, page_count, posted_at, "
    "first_collected_at, last_collected_at, viewed_at, last_feed_source, tags)\n"
    "             VALUES ('{}', '{}', '{}', '{}', {}, {}, {}, {}, {}, {}, {}, {}, "
    "{}, {}, '{}', '{}')\n"
    "             ON CONFLICT(gid, token) DO UPDATE SET\n"
    "               title = excluded.title,\n"
    "               subcategory = excluded.subcategory,\n"
    "               uploader = COALESCE(excluded.uploader, "
    "gallery_catalog_entries.uploader),\n"
    "               language = COALESCE(excluded.language, "
    "gallery_catalog_entries.language),\n"
    "               rating = COALESCE(excluded.rating, "
    "gallery_catalog_entries.rating),\n"
    "               thumb_url = COALESCE(excluded.thumb_url, "
    "gallery_catalog_entries.thumb_url),\n"
    "               cached_thumb_url = COALESCE(excluded.cached_thumb_url, "
    "gallery_catalog_entries.cached_thumb_url),\n"
    "               page_count = COALESCE(excluded.page_count, "
    "gallery_catalog_entries.page_count),\n"
    "               posted_at = COALESCE(excluded.posted_at, "
    "gallery_catalog_entries.posted_at),\n"
    "               viewed_at = CASE\n"
    "                 WHEN gallery_catalog_entries.viewed_at IS NULL THEN "
    "excluded.viewed_at\n"
    "                 WHEN excluded.viewed_at IS NULL THEN "
    "gallery_catalog_entries.viewed_at\n"
    "                 WHEN gallery_catalog_entries.viewed_at < excluded.viewed_at "
    "THEN excluded.viewed_at\n"
    "                 ELSE gallery_catalog_entries.viewed_at\n"
    "               END,\n"
    "               last_collected_at = excluded.last_collected_at,\n"
    "               last_feed_source = excluded.last_feed_source,\n"
    "               tags = CASE\n"
    "                 WHEN excluded.tags <> '[]' THEN excluded.tags\n"
    "                 ELSE gallery_catalog_entries.tags\n"
    "               END;\n";
// Keeps only the 1000 rows with the latest last_collected_at and deletes every other row.
constexpr std::string_view CATALOG_TRIM =
    "DELETE FROM gallery_catalog_entries WHERE rowid NOT IN (SELECT rowid FROM "
    "gallery_catalog_entries ORDER BY last_collected_at DESC LIMIT 1000);";
// Sent for clearAll instead of the per-item delete.
constexpr std::string_view CATALOG_CLEAR = "DELETE FROM gallery_catalog_entries;";
// The single slot is the whole WHERE condition, an OR of (gid, token) pairs built by the route.
constexpr std::string_view CATALOG_DELETE = "DELETE FROM gallery_catalog_entries WHERE {};";
// The view time fills two slots, the comparison and the new value, so viewed_at only ever moves
// forward.
constexpr std::string_view MARK_VIEWED =
    "UPDATE gallery_catalog_entries\n"
    "             SET viewed_at = CASE\n"
    "               WHEN viewed_at IS NULL OR viewed_at < {}\n"
    "               THEN {}\n"
    "               ELSE viewed_at\n"
    "             END\n"
    "             WHERE gid = '{}' AND token = '{}';";
// The first slot is the normalized tag array as JSON text, then gid and token.
constexpr std::string_view UPDATE_TAGS =
    "UPDATE gallery_catalog_entries SET tags = '{}' WHERE gid = '{}' AND token = "
    "'{}';";
// Title is a bare slot so it can be NULL when the body gives none.
constexpr std::string_view ACTIVITY_INSERT =
    "INSERT INTO activity_events (type, gid, token, title, at) VALUES ('{}', '{}', "
    "'{}', {}, {});";
// The slot is a cutoff time the service computes, so tests match it with ANY_INT.
constexpr std::string_view ACTIVITY_PURGE = "DELETE FROM activity_events WHERE at < {};";
// Type and window cutoff each appear three times, in the token subquery, the title subquery and
// the outer filter, followed by the limit: seven slots. Token and title are those of the gid's
// latest event in the window, with title taken from the latest non-NULL one.
constexpr std::string_view RANKING =
    "SELECT COALESCE(json_group_array(json_object('gid', gid, 'token', token, "
    "'title', title, 'count', cnt, 'lastAt', last_at)), '[]') FROM (SELECT gid, "
    "(SELECT token FROM activity_events e2 WHERE e2.gid = e1.gid AND e2.type = '{}' "
    "AND e2.at >= {} ORDER BY at DESC LIMIT 1) AS token, (SELECT title FROM "
    "activity_events e3 WHERE e3.gid = e1.gid AND e3.type = '{}' AND e3.at >= {} AND "
    "title IS NOT NULL ORDER BY at DESC LIMIT 1) AS title, COUNT(*) AS cnt, MAX(at) "
    "AS last_at FROM activity_events e1 WHERE type = '{}' AND at >= {} GROUP BY gid "
    "ORDER BY cnt DESC, last_at DESC LIMIT {});";
// Lists at most 500 tags whose weight is above 0.05, heaviest first.
constexpr std::string_view TASTE_LIST =
    "SELECT COALESCE(json_group_array(json_object('namespace', namespace, 'tag', "
    "tag, 'weight', weight, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM "
    "user_taste_tags WHERE weight > 0.05 ORDER BY weight DESC, updated_at DESC LIMIT "
    "500);";
// Delta and time each fill two slots. On conflict the weight decays and adds the delta, capped at
// 20. For example, a stored 10 with delta 2.5 becomes 10 * 0.97 + 2.5 = 12.2.
constexpr std::string_view TASTE_UPSERT =
    "INSERT INTO user_taste_tags (namespace, tag, weight, updated_at)\n"
    "             VALUES ('{}', '{}', {}, {})\n"
    "             ON CONFLICT(namespace, tag) DO UPDATE SET\n"
    "               weight = MIN(20.0, user_taste_tags.weight * 0.97 + {}),\n"
    "               updated_at = {};\n";
// The repeat checks of every exposure of a request, as one query: a row of numbered values
// per exposure, then the condition each one's own check has.
constexpr std::string_view EXPOSURE_CHECK_FIRST =
    "WITH items(i, gid, token, surface) AS (VALUES ({}, '{}', '{}', '{}')";
// One more VALUES row for each exposure after the first, numbered from 1.
constexpr std::string_view EXPOSURE_CHECK_NEXT = ", ({}, '{}', '{}', '{}')";
// The slot is the repeat cutoff. group_concat yields the indexes of items already shown since
// then, which the route treats as repeats.
constexpr std::string_view EXPOSURE_CHECK_END =
    ") SELECT group_concat(i) FROM items WHERE EXISTS (SELECT 1 FROM feed_exposures e WHERE "
    "e.gid = items.gid AND e.token = items.token AND e.surface = items.surface AND e.shown_at "
    ">= {});";
// Ends in a newline so several inserts join into one batch text.
constexpr std::string_view EXPOSURE_INSERT =
    "INSERT INTO feed_exposures (gid, token, surface, shown_at) VALUES ('{}', '{}', "
    "'{}', {});\n";
// What every text of several writes for one child starts with: the database's own sync level.
constexpr std::string_view BATCH_SYNC = "PRAGMA synchronous=NORMAL;\n";
// The slot is the purge cutoff time.
constexpr std::string_view EXPOSURE_PURGE = "DELETE FROM feed_exposures WHERE shown_at < {};";
// Two slots: the cutoff time, then an optional surface clause pasted in verbatim, e.g. " AND
// surface = 's''' " or nothing.
constexpr std::string_view EXPOSURES_RECENT =
    "SELECT COALESCE(json_group_array(json_object('gid', gid, 'token', token, "
    "'surface', surface, 'shownAt', shown_at)), '[]') FROM (SELECT * FROM "
    "feed_exposures WHERE shown_at >= {}{} ORDER BY shown_at DESC LIMIT 2000);";
// state_json is passed through json() so the state comes back as an object rather than a string.
constexpr std::string_view SESSION_GET =
    "SELECT json_object('id', id, 'profileId', profile_id, 'workspaceId', "
    "workspace_id, 'query', query, 'status', status, 'provider', provider, 'model', "
    "model, 'budgetTokens', budget_tokens, 'state', json(state_json), 'finalAnswer', "
    "final_answer, 'errorMessage', error_message, 'createdAt', created_at, "
    "'startedAt', started_at, 'finishedAt', finished_at, 'updatedAt', updated_at) "
    "FROM research_sessions WHERE id = '{}';";
// Takes no slots. It lists the 100 most recently updated sessions.
constexpr std::string_view SESSIONS_LIST =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'profileId', profile_id, "
    "'workspaceId', workspace_id, 'query', query, 'status', status, 'provider', "
    "provider, 'model', model, 'budgetTokens', budget_tokens, 'state', "
    "json(state_json), 'finalAnswer', final_answer, 'errorMessage', error_message, "
    "'createdAt', created_at, 'startedAt', started_at, 'finishedAt', finished_at, "
    "'updatedAt', updated_at)), '[]') FROM (SELECT * FROM research_sessions ORDER BY "
    "updated_at DESC LIMIT 100);";
// Fifteen slots. budget_tokens, final_answer, error_message and the four times are bare, so they
// take numbers, NULL or quoted literals.
constexpr std::string_view SESSION_WRITE =
    "INSERT OR REPLACE INTO research_sessions (id, profile_id, workspace_id, query, "
    "status, provider, model, budget_tokens, state_json, final_answer, "
    "error_message, created_at, started_at, finished_at, updated_at) VALUES ('{}', "
    "'{}', '{}', '{}', '{}', '{}', '{}', {}, '{}', {}, {}, {}, {}, {}, {});";
// Steps come back ordered by index, then by creation time.
constexpr std::string_view STEPS_LIST =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'sessionId', session_id, "
    "'index', step_index, 'action', action, 'think', think, 'inputJson', input_json, "
    "'outputJson', output_json, 'createdAt', created_at)), '[]') FROM (SELECT * FROM "
    "research_steps WHERE session_id = '{}' ORDER BY step_index ASC, created_at ASC);";
// Eight slots. input_json and output_json are quoted text.
constexpr std::string_view STEP_WRITE =
    "INSERT OR REPLACE INTO research_steps (id, session_id, step_index, action, "
    "think, input_json, output_json, created_at) VALUES ('{}', '{}', {}, '{}', '{}', "
    "'{}', '{}', {});";
// Asks the database whether a body-supplied state is valid JSON before the session is touched.
constexpr std::string_view STATE_CHECK = "SELECT json_valid('{}');";
// Deletes every step of one session.
constexpr std::string_view STEPS_CLEAR = "DELETE FROM research_steps WHERE session_id = '{}';";

// A value of a statement: its literal text, or any integer (a time the service read).
struct Fill {
  // Explicit so a plain string never turns into a Fill by accident. A nullopt value means "any
  // integer".
  explicit Fill(std::optional<std::string> t) : text(std::move(t)) {}
  // When set, the actual text must contain exactly these characters here. When empty, one signed
  // decimal integer is accepted.
  std::optional<std::string> text;
};
// Compared verbatim. Used for numbers, NULL and values that carry their own quotes, such as 'e'.
Fill lit(std::string text) { return Fill(std::move(text)); }
// Passes the text through sql_escape, so a quote in the request is expected in its escaped form.
// The template supplies the surrounding quotes.
Fill sql_lit(std::string_view text) { return Fill(sql_escape(text)); }
// For times the service reads from its own clock, which a test cannot predict.
const Fill ANY_INT(std::nullopt);

// Whether actual is the template with each {} filled in order: a literal exactly, ANY_INT by
// one signed decimal integer.
bool statement_matches(std::string_view pattern, const std::vector<Fill>& fills,
                       std::string_view actual, std::string& why) {
  // a walks actual, p walks pattern and next counts the fills used. A failure stops at the first
  // mismatch and leaves the reason in why.
  std::size_t a = 0;
  std::size_t next = 0;
  std::size_t p = 0;
  while (p < pattern.size()) {
    // Any brace pair in a pattern is a slot, so a template cannot hold literal {} text. Such text
    // belongs in a fill, as STEP_WRITE's "{}" values do.
    if (pattern.substr(p, 2) == "{}") {
      // The template has more slots than the test supplied.
      if (next == fills.size()) {
        why = "too few fills";
        return false;
      }
      const Fill& fill = fills[next++];
      if (fill.text) {
        // substr clamps at the end of actual, so a too-short text fails the comparison rather than
        // reading past it.
        if (actual.substr(a, fill.text->size()) != *fill.text) {
          // next was already incremented, so the reported value number counts from 1.
          why = "value " + std::to_string(next) + " differs at " + std::to_string(a);
          return false;
        }
        a += fill.text->size();
      } else {
        const std::size_t start = a;
        // An optional minus, then digits taken greedily. No decimal point is accepted, so "2.5"
        // matches only "2" and then fails on the following text.
        if (a < actual.size() && actual[a] == '-') ++a;
        while (a < actual.size() && actual[a] >= '0' && actual[a] <= '9') ++a;
        // Fails when nothing was consumed at this position, e.g. NULL where a time was expected.
        if (a == start) {
          why = "no integer for value " + std::to_string(next);
          return false;
        }
      }
      // Skips both braces. The pattern continues from the character after the slot.
      p += 2;
      continue;
    }
    // Outside slots, every pattern character must match exactly, including newlines and spaces.
    if (a >= actual.size() || actual[a] != pattern[p]) {
      // Shows up to 20 characters before the mismatch and 60 in total for context.
      why = "text differs at " + std::to_string(a) + ": ..." +
            std::string(actual.substr(a > 20 ? a - 20 : 0, 60));
      return false;
    }
    ++a;
    ++p;
  }
  // Fills left over mean the template has fewer slots than the test expected.
  if (next != fills.size()) {
    why = "too many fills";
    return false;
  }
  // Trailing text, e.g. an extra statement in the same child, fails the match.
  if (a != actual.size()) {
    why = "text left over: " + std::string(actual.substr(a, 60));
    return false;
  }
  return true;
}

// Returns the first executable sqlite3 found along PATH, in PATH order. The wrapper calls it
// directly so it does not find itself.
std::filesystem::path real_sqlite3() {
  const char* path = std::getenv("PATH");
  // An unset PATH reads as empty, so no candidate is tried.
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // A non-fatal failure: the suite still starts, with a bare name the wrapper's exec would look up
  // itself.
  ADD_FAILURE() << "no sqlite3 on PATH";
  return "sqlite3";
}

// One service is shared by the whole suite. Its shell is a wrapper script that saves each child's
// standard input to a file, then runs the real sqlite3 on that file with the same arguments. Tests
// read and delete those files to see what each request sent.
class StatementTexts : public SharedService {
 protected:
  static void SetUpTestSuite() {
    // Created before the service starts and deleted only after it stops, so every child has
    // somewhere to write.
    capture_ = new TempDir();
    const auto wrapper = capture_->path() / "sqlite3-capture";
    // Each capture file name starts with the start time from date +%s%N, with a mktemp suffix, so
    // sorting the names gives start order. exec hands the child's exit status and output over to
    // the real shell.
    std::ofstream(wrapper) << "#!/bin/sh\nf=$(mktemp \"" << (capture_->path() / "sql").string()
                           << "/$(date +%s%N)-XXXXXX\")\ncat > \"$f\"\nexec "
                           << real_sqlite3().string() << " \"$@\" < \"$f\"\n";
    // The wrapper must be executable for the service to run it.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // The sql directory must exist before the first child's mktemp writes into it, so it is
    // created before start_service.
    std::filesystem::create_directories(capture_->path() / "sql");
    ServiceOptions options;
    // This variable, set before start_service, is where the wrapper's path is given to the
    // service.
    options.env["TANDREL_SQLITE3"] = wrapper.string();
    start_service(options);
  }
  // Stops the service before its capture directory is removed.
  static void TearDownTestSuite() {
    stop_service();
    delete capture_;
  }
  // Discards statements left by startup or by earlier tests, so each test sees only its own
  // requests.
  void SetUp() override { take_statements(); }

  // The SQL of every child started since the last call, in order.
  static std::vector<std::string> take_statements() {
    // Deleting each file after reading it means the next call returns only newer children.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(capture_->path() / "sql")) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files) {
      texts.push_back(read_file(file));
      std::filesystem::remove(file);
    }
    return texts;
  }

  // pattern is a view. It refers to the namespace-scope constants and CATALOG_QUERY, which live
  // for the whole run.
  struct Expected {
    Expected(std::string_view p, std::vector<Fill> f) : pattern(p), fills(std::move(f)) {}
    std::string_view pattern;
    std::vector<Fill> fills;
  };
  // One child's statements: a child running a batch has the patterns joined.
  struct Child {
    // The templates of one child, joined in order.
    std::vector<Expected> parts;
    // Not explicit, so call sites can write nested braces such as {{{JOBS_LIST, {}}}}.
    Child(std::initializer_list<Expected> p) : parts(p) {}  // NOLINT: braces at call sites
  };
  // The statements of the children a request started, in order.
  static void expect_children(std::initializer_list<Child> list) {
    const std::vector<Child> children(list);
    const std::vector<std::string> seen = take_statements();
    // On a count mismatch this returns from the helper without comparing texts. The test itself
    // carries on.
    ASSERT_EQ(seen.size(), children.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE("child " + std::to_string(i));
      std::string pattern;
      std::vector<Fill> fills;
      for (const Expected& e : children[i].parts) {
        pattern += e.pattern;
        fills.insert(fills.end(), e.fills.begin(), e.fills.end());
      }
      std::string why;
      // Non-fatal, so every mismatching child is reported along with its full text.
      EXPECT_TRUE(statement_matches(pattern, fills, seen[i], why)) << why << "\n" << seen[i];
    }
  }

  // Raw pointer owned by the suite setup and teardown.
  static TempDir* capture_;
};
TempDir* StatementTexts::capture_ = nullptr;

// The catalog SELECT: the sixteen pairs, the tags read as JSON with '' and NULL as [].
const std::string CATALOG_QUERY =
    "SELECT COALESCE(json_group_array(json_object('gid', gid, 'token', token, 'title', title, "
    "'subcategory', subcategory, 'uploader', uploader, 'language', language, 'rating', rating, "
    "'thumbUrl', thumb_url, 'cachedThumbUrl', cached_thumb_url, 'pageCount', page_count, "
    "'postedAt', posted_at, 'firstCollectedAt', first_collected_at, 'lastCollectedAt', "
    "last_collected_at, 'viewedAt', viewed_at, 'lastFeedSource', last_feed_source, 'tags', "
    "json(CASE WHEN tags IS NULL OR tags = '' THEN '[]' ELSE tags END))), '[]') FROM (SELECT * "
    "FROM gallery_catalog_entries {}ORDER BY last_collected_at DESC LIMIT {});";

// Each route writes one cache row whose payload is the reply body itself, escaped. Routes that
// write no row start no child.
TEST_F(StatementTexts, GalleryPlaceholdersWriteOneCacheRowEach) {
  const HttpReply search = service_->post("/gallery/search", R"({"query":"it's","page":2})");
  // The key "search:2:it's" comes from the query and page. The cache time is the service's own.
  expect_children(
      {Child{Expected(CACHE_SEARCH, {sql_lit("search:2:it's"), sql_lit(search.body), ANY_INT})}});
  const HttpReply detail = service_->get("/gallery/detail?gid=1&token=t'");
  expect_children(
      {Child{Expected(CACHE_DETAIL, {sql_lit("detail:1:t'"), sql_lit(detail.body), ANY_INT})}});
  // The reader pages route and a detail request without a token start no children.
  service_->get("/gallery/reader/pages?gid=1&token=t");
  service_->get("/gallery/detail?gid=1");
  expect_children({});
}

// A create with only some fields writes every column with its defaults. An update first reads the
// row, then writes the whole row back with the changes.
TEST_F(StatementTexts, DownloadJobsWriteAndReadTheirRows) {
  service_->post("/gallery/download-jobs/create",
                 R"({"id":"j'","gid":"g","createdAt":5,"updatedAt":6,"errorMessage":"e"})");
  // Defaults: empty token, title "Gallery g" from the gid, zero pages, state queued, empty save
  // path, kind pages and udeTaskId NULL. The given errorMessage arrives quoted as 'e'.
  expect_children({{{JOB_WRITE,
                     {sql_lit("j'"), sql_lit("g"), sql_lit(""), sql_lit("Gallery g"), lit("0"),
                      lit("0"), sql_lit("queued"), sql_lit(""), lit("'e'"), sql_lit("pages"),
                      lit("NULL"), lit("5"), lit("6")}}}});
  service_->get("/gallery/download-jobs/list");
  expect_children({{{JOBS_LIST, {}}}});
  service_->post("/gallery/download-jobs/update",
                 R"({"id":"j'","udeTaskId":"u","errorMessage":null})");
  // errorMessage null becomes NULL, and udeTaskId becomes 'u'. createdAt 5 survives from the
  // stored row, and updatedAt is the service's time.
  expect_children({{{JOB_GET, {sql_lit("j'")}}},
                   {{JOB_WRITE,
                     {sql_lit("j'"), sql_lit("g"), sql_lit(""), sql_lit("Gallery g"), lit("0"),
                      lit("0"), sql_lit("queued"), sql_lit(""), lit("NULL"), sql_lit("pages"),
                      lit("'u'"), lit("5"), ANY_INT}}}});
  // An empty id starts no child.
  service_->post("/gallery/download-jobs/update", R"({"id":""})");
  expect_children({});
}

// A merge sends one batch with an upsert per item that has both a gid and a token, then the trim,
// then the full list. An item lacking a token is left out.
TEST_F(StatementTexts, CatalogMergeIsOneBatchThenTheTrimThenTheList) {
  service_->post(
      "/gallery/catalog/merge",
      R"({"feedSource":"curated","collectedAt":77,"items":[)"
      R"({"gid":"1","token":"a","title":"T'","subcategory":"S","uploader":"u","language":"l",)"
      R"("rating":2,"thumbUrl":"th","cachedThumbUrl":"c","pageCount":3,"postedAt":4,)"
      R"("firstCollectedAt":5,"lastCollectedAt":6,"viewedAt":7,"lastFeedSource":"popular",)"
      R"("tags":["A b"]},{"gid":"2","token":"b"},{"gid":"3"}]})");
  // Tag "A b" is stored as "a_b" and rating 2 as 2.0. The bare item gets title "Gallery 2",
  // subcategory "Gallery", both collection times from collectedAt 77 and feed source "curated"
  // from the body.
  expect_children(
      {{{BATCH_SYNC, {}},
        {CATALOG_UPSERT,
         {sql_lit("1"), sql_lit("a"), sql_lit("T'"), sql_lit("S"), lit("'u'"), lit("'l'"),
          lit("2.0"), lit("'th'"), lit("'c'"), lit("3"), lit("4"), lit("5"), lit("6"), lit("7"),
          sql_lit("popular"), sql_lit("[\"a_b\"]")}},
        {CATALOG_UPSERT,
         {sql_lit("2"), sql_lit("b"), sql_lit("Gallery 2"), sql_lit("Gallery"), lit("NULL"),
          lit("NULL"), lit("NULL"), lit("NULL"), lit("NULL"), lit("NULL"), lit("NULL"), lit("77"),
          lit("77"), lit("NULL"), sql_lit("curated"), sql_lit("[]")}}},
       {{CATALOG_TRIM, {}}},
       {{CATALOG_QUERY, {lit(""), lit("1000")}}}});
  // With no usable item there is no batch and no trim, only the list.
  service_->post("/gallery/catalog/merge", R"({"items":[{"gid":"3"}]})");
  expect_children({{{CATALOG_QUERY, {lit(""), lit("1000")}}}});
}

// The item with an empty gid is dropped from the OR condition. Its neighbour's token a' appears
// with the quote doubled.
TEST_F(StatementTexts, CatalogDeleteSearchMarkAndTags) {
  service_->post(
      "/gallery/catalog/delete",
      R"({"items":[{"gid":"1","token":"a'"},{"gid":"","token":"x"},{"gid":"2","token":"b"}]})");
  expect_children(
      {{{CATALOG_DELETE, {lit("(gid = '1' AND token = 'a''') OR (gid = '2' AND token = 'b')")}}},
       {{CATALOG_QUERY, {lit(""), lit("1000")}}}});
  service_->post("/gallery/catalog/delete",
                 R"({"clearAll":true,"items":[{"gid":"1","token":"a"}]})");
  // clearAll ignores the items and sends the plain clear.
  expect_children({{{CATALOG_CLEAR, {}}}, {{CATALOG_QUERY, {lit(""), lit("1000")}}}});
  service_->post("/gallery/catalog/search", R"({"query":" Full Color's % "})");
  // The query is trimmed and wrapped in %. The tag pattern is lowercased with spaces turned into
  // underscores. The WHERE clause ends in a space because the template reads {}ORDER, and search
  // uses limit 200 where the list uses 1000.
  expect_children(
      {{{CATALOG_QUERY,
         {lit("WHERE (title LIKE '%Full Color''s %%' OR COALESCE(uploader, '') LIKE '%Full "
              "Color''s %%' OR tags LIKE '%full_color''s_%%') "),
          lit("200")}}}});
  service_->post("/gallery/catalog/mark-viewed", R"({"gid":"1","token":"a'","viewedAt":9})");
  expect_children({{{MARK_VIEWED, {lit("9"), lit("9"), sql_lit("1"), sql_lit("a'")}}},
                   {{CATALOG_QUERY, {lit(""), lit("1000")}}}});
  // Tags are normalized the same way as in the merge: "X Y" becomes "x_y".
  service_->post("/gallery/catalog/update-tags", R"({"gid":"1","token":"a'","tags":["X Y","z"]})");
  expect_children({{{UPDATE_TAGS, {sql_lit("[\"x_y\",\"z\"]"), sql_lit("1"), sql_lit("a'")}}}});
  // Empty tags and a blank query each start no child, which the expect_children({}) below checks
  // for both.
  service_->post("/gallery/catalog/update-tags", R"({"gid":"1","token":"a","tags":[]})");
  service_->post("/gallery/catalog/search", R"({"query":"  "})");
  expect_children({});
}

// A record is one insert, with title NULL and the body's at, followed by a purge at a
// service-chosen cutoff.
TEST_F(StatementTexts, ActivityRecordThenPurgeAndTheRanking) {
  service_->post("/activity/record", R"({"type":"view","gid":"g'","token":"t","at":5})");
  expect_children(
      {{{ACTIVITY_INSERT, {sql_lit("view"), sql_lit("g'"), sql_lit("t"), lit("NULL"), lit("5")}}},
       {{ACTIVITY_PURGE, {ANY_INT}}}});
  service_->post("/activity/ranking", R"({"window":"7d","type":"read","limit":3})");
  // The 7d window gives a cutoff the service computes, matched as ANY_INT in all three of its
  // places. The limit is 3.
  expect_children({{{RANKING,
                     {sql_lit("read"), ANY_INT, sql_lit("read"), ANY_INT, sql_lit("read"), ANY_INT,
                      lit("3")}}}});
  // An unknown type starts no child.
  service_->post("/activity/ranking", R"({"window":"7d","type":"nope"})");
  expect_children({});
}

// A missing delta is written as 1. The delta 0.30000000000000004 must be printed with every digit,
// because the text is compared exactly.
TEST_F(StatementTexts, TasteRecordIsOneBatchThenTheList) {
  service_->post("/recommendation/taste/record",
                 R"({"tags":[{"namespace":"a'","tag":"b","delta":2.5},{"namespace":"c","tag":"d"},)"
                 R"({"namespace":"e","tag":"f","delta":0.30000000000000004}]})");
  expect_children(
      {{{BATCH_SYNC, {}},
        {TASTE_UPSERT, {sql_lit("a'"), sql_lit("b"), lit("2.5"), ANY_INT, lit("2.5"), ANY_INT}},
        {TASTE_UPSERT, {sql_lit("c"), sql_lit("d"), lit("1"), ANY_INT, lit("1"), ANY_INT}},
        {TASTE_UPSERT,
         {sql_lit("e"), sql_lit("f"), lit("0.30000000000000004"), ANY_INT,
          lit("0.30000000000000004"), ANY_INT}}},
       {{TASTE_LIST, {}}}});
}

// The first record sends one repeat check for both items. Surface defaults to for-you, shownAt 5
// is kept and a missing one becomes service time. Then a batch inserting the non-repeats, then the
// purge.
TEST_F(StatementTexts, ExposuresCheckAllInOneQueryThenOneBatchThenThePurge) {
  service_->post(
      "/recommendation/exposures/record",
      R"({"items":[{"gid":"g'","token":"t","shownAt":5},{"gid":"h","token":"u","surface":"s"}]})");
  expect_children(
      {{{EXPOSURE_CHECK_FIRST, {lit("0"), sql_lit("g'"), sql_lit("t"), sql_lit("for-you")}},
        {EXPOSURE_CHECK_NEXT, {lit("1"), sql_lit("h"), sql_lit("u"), sql_lit("s")}},
        {EXPOSURE_CHECK_END, {ANY_INT}}},
       {{BATCH_SYNC, {}},
        {EXPOSURE_INSERT, {sql_lit("g'"), sql_lit("t"), sql_lit("for-you"), lit("5")}},
        {EXPOSURE_INSERT, {sql_lit("h"), sql_lit("u"), sql_lit("s"), ANY_INT}}},
       {{EXPOSURE_PURGE, {ANY_INT}}}});
  // Only repeats: the check and the purge.
  service_->post("/recommendation/exposures/record",
                 R"({"items":[{"gid":"h","token":"u","surface":"s"}]})");
  // The second item is now a repeat, so only the check and the purge run, with no batch.
  expect_children({{{EXPOSURE_CHECK_FIRST, {lit("0"), sql_lit("h"), sql_lit("u"), sql_lit("s")}},
                    {EXPOSURE_CHECK_END, {ANY_INT}}},
                   {{EXPOSURE_PURGE, {ANY_INT}}}});
  // The surface " s' " is decoded, trimmed to s' and escaped. The hours value only moves the
  // cutoff, which is matched as ANY_INT.
  service_->get("/recommendation/exposures/recent?surface=%20s'%20&hours=2");
  expect_children({{{EXPOSURES_RECENT, {ANY_INT, lit(" AND surface = 's''' ")}}}});
  // Without a surface the clause slot stays empty.
  service_->get("/recommendation/exposures/recent");
  expect_children({{{EXPOSURES_RECENT, {ANY_INT, lit("")}}}});
}

TEST_F(StatementTexts, EveryTextOfSeveralWritesStartsAtTheDatabaseSyncLevel) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view body;
    // For each child of the request, in order: whether its text starts with the sync level.
    std::vector<bool> heads;
  };
  // The gids h1 to h5 are not used by the other tests here, so the exposure case finds no repeats
  // and does write its batch. Even an empty tab save starts its one child with the sync line.
  const Case cases[] = {
      {"catalog merge",
       "/gallery/catalog/merge",
       R"({"items":[{"gid":"h1","token":"a"},{"gid":"h2","token":"b"}]})",
       {true, false, false}},
      {"catalog merge of one item",
       "/gallery/catalog/merge",
       R"({"items":[{"gid":"h3","token":"a"}]})",
       {true, false, false}},
      {"taste record",
       "/recommendation/taste/record",
       R"({"tags":[{"namespace":"n","tag":"a"},{"namespace":"n","tag":"b"}]})",
       {true, false}},
      {"exposures record",
       "/recommendation/exposures/record",
       R"({"items":[{"gid":"h4","token":"a"},{"gid":"h5","token":"b"}]})",
       {false, true, false}},
      {"tab save", "/tabs/save", R"([{"id":"a"},{"id":"b"}])", {true}},
      {"tab save of none", "/tabs/save", "[]", {true}},
      {"history record",
       "/history/record",
       R"({"url":"https://x.example/","gid":"1"})",
       {false, true}},
      {"content sync",
       "/content/catalog/sync",
       R"({"novels":[{"id":"n1","title":"T"}]})",
       {false, false, true}},
      {"remote ops save", "/content/remote-ops/save", R"({"a":1})", {false, true, false}},
      // Single statements keep the shell's own level.
      {"catalog mark-viewed",
       "/gallery/catalog/mark-viewed",
       R"({"gid":"h1","token":"a","viewedAt":9})",
       {false, false}},
      {"catalog update-tags",
       "/gallery/catalog/update-tags",
       R"({"gid":"h1","token":"a","tags":["x"]})",
       {false}},
      {"catalog delete",
       "/gallery/catalog/delete",
       R"({"items":[{"gid":"h1","token":"a"},{"gid":"h2","token":"b"}]})",
       {false, false}},
      {"activity record",
       "/activity/record",
       R"({"type":"view","gid":"g","token":"t"})",
       {false, false}},
      {"bookmark save", "/bookmarks/save", R"({"gid":"g","token":"t"})", {false}},
      {"reader spot save", "/reader/spots/save", R"({"gid":"g","pageIndex":1})", {false}},
  };
  // The cases run in array order against the one shared service, so later cases act on rows
  // earlier ones wrote.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = service_->post(std::string(c.path), std::string(c.body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::vector<std::string> seen = take_statements();
    std::string starts;
    // The first 60 characters of each text, shown only when the child count differs.
    for (const std::string& text : seen) starts += text.substr(0, 60) + "\n";
    ASSERT_EQ(seen.size(), c.heads.size()) << starts;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE("child " + std::to_string(i));
      // Each child is checked separately: a batch text must start with the line and a single
      // statement must not.
      EXPECT_EQ(seen[i].starts_with(BATCH_SYNC), c.heads[i]) << seen[i].substr(0, 200);
    }
  }
}

// Sessions are written as whole rows: create writes every column with its defaults, and update
// reads the row first, then writes it back. A state in the body is checked on its own first.
TEST_F(StatementTexts, ResearchSessionsAndSteps) {
  const std::string INITIAL_STATE =
      R"({"gaps":["q"],"knowledge":[],"visitedUrls":[],"candidateUrls":[],"badUrls":[],)"
      R"("step":0,"totalStep":0,"budgetUsed":0,"lastAnswerAttempt":null})";
  // Defaults: profile-default, workspace-default, status idle, provider openai-compatible, empty
  // model and budget 20000. finalAnswer arrives quoted and startedAt is 3.
  const HttpReply created = service_->post(
      "/research/session/create", R"({"id":"r'","query":"q","startedAt":3,"finalAnswer":"f"})");
  // The created time is read from the reply, so the later writes can require exactly that value.
  const auto session = nlohmann::json::parse(created.body);
  expect_children({Child{Expected(
      SESSION_WRITE, {sql_lit("r'"), sql_lit("profile-default"), sql_lit("workspace-default"),
                      sql_lit("q"), sql_lit("idle"), sql_lit("openai-compatible"), sql_lit(""),
                      lit("20000"), sql_lit(INITIAL_STATE), lit("'f'"), lit("NULL"), ANY_INT,
                      lit("3"), lit("NULL"), ANY_INT})}});
  service_->get("/research/session/get?id=r'");
  expect_children({{{SESSION_GET, {sql_lit("r'")}}}});
  service_->get("/research/sessions/list");
  expect_children({{{SESSIONS_LIST, {}}}});
  service_->post("/research/session/update", R"({"id":"r'","status":"done"})");
  // The update keeps the created time from the create reply and changes only the status. updatedAt
  // is the service's time.
  expect_children(
      {Child{Expected(SESSION_GET, {sql_lit("r'")})},
       Child{Expected(SESSION_WRITE,
                      {sql_lit("r'"), sql_lit("profile-default"), sql_lit("workspace-default"),
                       sql_lit("q"), sql_lit("done"), sql_lit("openai-compatible"), sql_lit(""),
                       lit("20000"), sql_lit(INITIAL_STATE), lit("'f'"), lit("NULL"),
                       lit(std::to_string(session["createdAt"].get<std::int64_t>())), lit("3"),
                       lit("NULL"), ANY_INT})}});
  // A state the body sends is judged by the database before anything else runs.
  service_->post("/research/session/update", R"({"id":"r'","state":{"a":}})");
  // Invalid JSON stops after the check: no read and no write follow.
  expect_children({{{STATE_CHECK, {sql_lit(R"({"a":})")}}}});
  service_->post("/research/session/update", R"({"id":"r'","state":{"b":1}})");
  // A valid state is checked first, then the row is read, then written back with the new state in
  // place of the initial one.
  expect_children(
      {Child{Expected(STATE_CHECK, {sql_lit(R"({"b":1})")})},
       Child{Expected(SESSION_GET, {sql_lit("r'")})},
       Child{Expected(SESSION_WRITE,
                      {sql_lit("r'"), sql_lit("profile-default"), sql_lit("workspace-default"),
                       sql_lit("q"), sql_lit("done"), sql_lit("openai-compatible"), sql_lit(""),
                       lit("20000"), sql_lit(R"({"b":1})"), lit("'f'"), lit("NULL"),
                       lit(std::to_string(session["createdAt"].get<std::int64_t>())), lit("3"),
                       lit("NULL"), ANY_INT})}});
  service_->post("/research/step/append", R"({"sessionId":"s'","index":2,"createdAt":4})");
  // The step id is built from the session id and index, giving s'-step-2. Action defaults to
  // reflect, think to empty, and both JSON fields to {}.
  expect_children({{{STEP_WRITE,
                     {sql_lit("s'-step-2"), sql_lit("s'"), lit("2"), sql_lit("reflect"),
                      sql_lit(""), sql_lit("{}"), sql_lit("{}"), lit("4")}}}});
  service_->get("/research/steps/list?sessionId=s'");
  // The session id arrives through the query string and is escaped the same way.
  expect_children({{{STEPS_LIST, {sql_lit("s'")}}}});
  service_->post("/research/steps/clear", R"({"sessionId":"s'"})");
  expect_children({{{STEPS_CLEAR, {sql_lit("s'")}}}});
}

}  // namespace
}  // namespace tandrel::testing
