// The task and policy routes' exact replies and error texts, through the running service.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/json.h"
#include "e2e/task_helpers.h"
#include "support/shared_service.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// Builds the exact error body the routes send. The message goes through json_escape, so a text
// with a quote or an apostrophe is compared byte for byte with the reply, not as parsed JSON.
std::string error_body(const std::string& message) {
  return "{\"error\":\"" + json_escape(message) + "\"}";
}

// One POST with its expected status and exact reply. The reply is compared as a string, so member
// order and spacing in the service's JSON matter.
struct RouteCase {
  std::string route;
  std::string body;
  int status;
  std::string reply;
};

// The suite shares one running service, one test HTTP server serving 64 KiB of seed-11 bytes, and
// one temp dir. Rows stored by one test stay in the database for the later ones, so each test uses
// its own id prefix (k-, q, r-, h-, x-, d-, p-) to keep them apart.
class TaskRoutesE2E : public SharedService {
 protected:
  // The service starts first; the server and the dir are made with new because they are static and
  // must outlive every single test until TearDownTestSuite.
  static void SetUpTestSuite() {
    start_service();
    server_ = new TestHttpServer(task_test_bytes(64 * 1024, 11));
    files_ = new TempDir("tandrel-task-routes");
  }
  // Checked before the stop, so stderr covers everything the service wrote across the whole suite.
  // The server and the dir are freed only after the service has stopped.
  static void TearDownTestSuite() {
    EXPECT_EQ(service_->stderr_text(), "");
    stop_service();
    delete server_;
    delete files_;
  }
  static TestHttpServer* server_;
  static TempDir* files_;

  // SCOPED_TRACE tags a failure with route and body, since many cases run through one loop.
  static void check(const RouteCase& c) {
    SCOPED_TRACE(c.route + " " + c.body);
    const HttpReply reply = service_->post(c.route, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // A stored task in the given state whose url the test server answers.
  static void add_task(const std::string& id, const std::string& state,
                       const std::string& extra_columns = "",
                       const std::string& extra_values = "") {
    // INSERT OR REPLACE, so calling this again with an id replaces that row. The fixed values
    // (total 100, received 40, created 1, updated 2, error 'old', uploaded 3, peers 4) are what
    // later checks read back. For example, q1's paused event shows received_bytes 40 and
    // uploaded_bytes 3. The id, state and extras are spliced in as text, and each extra starts
    // with ", " because it follows peer_count and 4.
    run_sql(*service_,
            "INSERT OR REPLACE INTO ude_tasks (id, url, filename, save_path, total_bytes, "
            "received_bytes, state, created_at, updated_at, error_message, uploaded_bytes, "
            "peer_count" +
                extra_columns + ") VALUES ('" + id + "', '" + server_->url("/" + id) +
                "', 'f.bin', '" + (files_->path() / (id + ".bin")).string() + "', 100, 40, '" +
                state + "', 1, 2, 'old', 3, 4" + extra_values + ");");
  }
  // Reads one SQL expression of a row through the sqlite3 shell. An expression such as "state ||
  // '|' || error_message" folds several columns into one comparable text, like "paused|old".
  static std::string column(const std::string& id, const std::string& name) {
    return run_sql(*service_, "SELECT " + name + " FROM ude_tasks WHERE id='" + id + "';");
  }
  // Empty when the list route answers with an empty body; otherwise the listed object's JSON text,
  // or "null" when the id is not listed.
  static std::string record(const std::string& id) {
    return service_->get("/ude/tasks/list").body.empty() ? "" : listed_task(*service_, id).dump();
  }
};
// Set only in SetUpTestSuite and freed in TearDownTestSuite.
TestHttpServer* TaskRoutesE2E::server_ = nullptr;
TempDir* TaskRoutesE2E::files_ = nullptr;

// Every case is a 500 with one of two texts. The first is a url or savePath that is missing, empty
// or only whitespace. The second is a url the service will not fetch: spaces, a tab, no host, an
// empty host before the path, no scheme, port 70000 (above 65535), or a magnet link in either
// letter case. The singular /ude/task/create only needs url.
TEST_F(TaskRoutesE2E, CreateRefusesMissingFieldsAndUrlsItCannotFetchWithoutStoring) {
  const std::string refused = "url must be http(s); magnet transfer is not available yet";
  const RouteCase cases[] = {
      {"/ude/tasks/create", "{}", 500, error_body("url and savePath required")},
      {"/ude/tasks/create", R"({"url":" \t ","savePath":"/x"})", 500,
       error_body("url and savePath required")},
      {"/ude/tasks/create", R"({"url":"http://a.test/f"})", 500,
       error_body("url and savePath required")},
      {"/ude/tasks/create", R"({"url":"http://a.test/f","savePath":""})", 500,
       error_body("url and savePath required")},
      {"/ude/tasks/create", R"({"savePath":"/x"})", 500, error_body("url and savePath required")},
      {"/ude/tasks/create", R"({"url":"ftp://a.test/f","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create", R"({"url":"http://a.test/a b","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create", R"({"url":"http://a.test/a\tb","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create", R"({"url":"http://","savePath":"/x"})", 500, error_body(refused)},
      {"/ude/tasks/create", R"({"url":"http:///a.test","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create", R"({"url":"://a.test","savePath":"/x"})", 500, error_body(refused)},
      {"/ude/tasks/create", R"({"url":"a.test/f","savePath":"/x"})", 500, error_body(refused)},
      {"/ude/tasks/create", R"({"url":"http://a.test:70000/","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create", R"({"url":"magnet:?dn=x&tr=http://t/a","savePath":"/x"})", 500,
       error_body(refused)},
      {"/ude/tasks/create",
       R"({"url":"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567","savePath":"/x"})",
       500, error_body(refused)},
      {"/ude/task/create", "{}", 500, error_body("url is required")},
      {"/ude/task/create", R"({"url":"  "})", 500, error_body("url is required")},
  };
  // The list is compared before and after, so a refused create that stored a row anyway would show
  // up as a changed body.
  const std::string before = service_->get("/ude/tasks/list").body;
  for (const RouteCase& c : cases) check(c);
  EXPECT_EQ(service_->get("/ude/tasks/list").body, before);
}

// Each case is created, its reply and stored row checked, and then it must complete against
// server_ before the next case runs.
TEST_F(TaskRoutesE2E, CreateStoresTheFieldsAsSentAndRepliesWithTheNewTask) {
  struct Case {
    std::string body;
    std::string url;
    std::string filename;
    std::string save_path;
    std::string headers_json;
  };
  const std::string url = server_->url("/c");
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server_->port()) + "/C";
  const std::string dir = files_->path().string();
  // The cases cover these points. A url wrapped in a non-breaking space, spaces and a newline is
  // stored trimmed. An upper-case scheme and path are stored as sent. An absent filename becomes
  // "file.bin", but an empty one stays empty. An escaped quote is decoded. A cut-off body still
  // yields its fields. Headers are trimmed, and values with a newline or of number type are
  // dropped. A headers string stores {}.
  const Case cases[] = {
      {"{\"url\":\" \\u00a0" + url + " \\n\",\"savePath\":\"" + dir + "/c1\"}", url, "file.bin",
       dir + "/c1", "{}"},
      {"{\"url\":\"" + upper + "\",\"savePath\":\"" + dir + "/c2\",\"filename\":\"\"}", upper, "",
       dir + "/c2", "{}"},
      {"{\"url\":\"" + url + "\",\"savePath\":\"" + dir + "/c3\",\"filename\":\"a\\\"b\"}", url,
       "a\"b", dir + "/c3", "{}"},
      {"{\"url\":\"" + url + "\",\"savePath\":\"" + dir + "/c4\",", url, "file.bin", dir + "/c4",
       "{}"},  // not JSON: the scanner still reads the fields, the headers are lost
      {"{\"url\":\"" + url + "\",\"savePath\":\"" + dir +
           "/c5\",\"headers\":{\" X-A \":\"1\",\"X-B\":\"a\\nb\",\"X-N\":5,\"Cookie\":\"k=v\"}}",
       url, "file.bin", dir + "/c5", R"({"Cookie":"k=v","X-A":"1"})"},
      {"{\"url\":\"" + url + "\",\"savePath\":\"" + dir + "/c6\",\"headers\":\"X-A: 1\"}", url,
       "file.bin", dir + "/c6", "{}"},
  };
  // id.substr(4) below drops "ude-", leaving the 13 digits that are compared with created_at.
  const std::regex id_shape("ude-[0-9]{13}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply reply = service_->post("/ude/tasks/create", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = nlohmann::json::parse(reply.body).value("id", "");
    EXPECT_TRUE(std::regex_match(id, id_shape)) << id;
    // The reply's members come in this fixed order, with no totalBytes, errorMessage or updatedAt
    // in it.
    EXPECT_EQ(reply.body, "{\"id\":\"" + id + "\",\"url\":\"" + json_escape(c.url) +
                              "\",\"filename\":\"" + json_escape(c.filename) +
                              "\",\"savePath\":\"" + json_escape(c.save_path) +
                              "\",\"state\":\"queued\",\"receivedBytes\":0,\"uploadedBytes\":0,"
                              "\"peerCount\":0}");
    // created_at is a second reading of the clock, taken after the id's.
    EXPECT_EQ(column(id,
                     "url || '|' || filename || '|' || save_path || '|' || "
                     "request_headers_json || '|' || (created_at >= " +
                         id.substr(4) + ")"),
              c.url + "|" + c.filename + "|" + c.save_path + "|" + c.headers_json + "|1");
    // Each created task must reach completed before the next case posts its own.
    EXPECT_TRUE(wait_for_state(*service_, id, "completed"));
  }
}

// The singular route answers a record but stores nothing. The url is echoed trimmed, and filename
// defaults to download.bin. savePath is /tmp unless snake-case save_path is given, and then even "
// " is kept; camel-case savePath is ignored. The url is not checked for a scheme here.
TEST_F(TaskRoutesE2E, UnsavedTaskRecordReadsSnakeCaseSavePathAndStoresNothing) {
  const std::string before = service_->get("/ude/tasks/list").body;
  struct Case {
    std::string body;
    std::string rest;
  };
  const Case cases[] = {
      {R"({"url":"u"})", R"("url":"u","filename":"download.bin","savePath":"/tmp")"},
      {R"({"url":" u\t","savePath":"/x"})",
       R"("url":"u","filename":"download.bin","savePath":"/tmp")"},
      {R"({"url":"ftp://x","filename":"","save_path":" "})",
       R"("url":"ftp://x","filename":"","savePath":" ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply reply = service_->post("/ude/task/create", c.body);
    ASSERT_EQ(reply.status, 200);
    std::smatch id;
    // The id is "task-" and 1 to 16 lower-case hex digits without a leading zero. It is captured
    // to build the whole expected body.
    ASSERT_TRUE(std::regex_search(reply.body, id,
                                  std::regex("^\\{\"id\":\"(task-[1-9a-f][0-9a-f]{0,15})\",")));
    EXPECT_EQ(reply.body, "{\"id\":\"" + id[1].str() + "\"," + c.rest +
                              ",\"state\":\"queued\",\"receivedBytes\":0,\"uploadedBytes\":0,"
                              "\"peerCount\":0}");
  }
  EXPECT_EQ(service_->get("/ude/tasks/list").body, before);
}

// Six stored rows, one per state, are run against every control route's refusal.
TEST_F(TaskRoutesE2E, ControlRoutesCheckTheIdAndTheStoredState) {
  for (const char* state : {"queued", "running", "paused", "completed", "failed", "cancelled"}) {
    add_task(std::string("k-") + state, state);
  }
  const std::string pause_refused = "only queued or running tasks can be paused";
  const std::string resume_refused = "only paused tasks can be resumed";
  const std::string retry_refused =
      "only completed, failed, seeding, or cancelled tasks can be retried";
  std::vector<RouteCase> cases;
  // Every control route, delete included, refuses an absent or empty id with the same text.
  for (const char* route : {"/ude/tasks/pause", "/ude/tasks/resume", "/ude/tasks/retry",
                            "/ude/tasks/cancel", "/ude/tasks/delete"}) {
    cases.push_back({route, "{}", 500, error_body("id required")});
    cases.push_back({route, R"({"id":""})", 500, error_body("id required")});
  }
  // The unknown id is reported as sent; the apostrophe in ghost'x appears unchanged in the
  // message.
  for (const char* route : {"/ude/tasks/pause", "/ude/tasks/resume", "/ude/tasks/retry"}) {
    cases.push_back({route, R"({"id":"ghost'x"})", 500, error_body("ude task not found: ghost'x")});
  }
  // Pause is allowed only from queued or running, so the other four stored states are refused.
  for (const char* state : {"paused", "completed", "failed", "cancelled"}) {
    cases.push_back({"/ude/tasks/pause", std::string(R"({"id":"k-)") + state + "\"}", 500,
                     error_body(pause_refused)});
  }
  // Resume is allowed only from paused.
  for (const char* state : {"queued", "running", "completed", "failed", "cancelled"}) {
    cases.push_back({"/ude/tasks/resume", std::string(R"({"id":"k-)") + state + "\"}", 500,
                     error_body(resume_refused)});
  }
  // Retry is refused only for queued, running and paused; the retry test below accepts even an
  // unknown state text.
  for (const char* state : {"queued", "running", "paused"}) {
    cases.push_back({"/ude/tasks/retry", std::string(R"({"id":"k-)") + state + "\"}", 500,
                     error_body(retry_refused)});
  }
  // Cancel of an id with no row still answers 200 and cancelled, with the quote escaped in the
  // reply. The count(*) check at the end shows no row was made.
  cases.push_back({"/ude/tasks/cancel", R"({"id":"ghost\"x"})", 200,
                   R"({"id":"ghost\"x","state":"cancelled"})"});
  // An empty mode and "files" are both refused. Only an absent mode, read as record-only, passes.
  // Deleting an id with no row answers deleted false.
  cases.push_back(
      {"/ude/tasks/delete", R"({"id":"x","mode":""})", 500, error_body("unsupported delete mode")});
  cases.push_back({"/ude/tasks/delete", R"({"id":"x","mode":"files"})", 500,
                   error_body("unsupported delete mode")});
  cases.push_back({"/ude/tasks/delete", R"({"id":"ghost"})", 200,
                   R"({"id":"ghost","mode":"record-only","deleted":false})"});
  for (const RouteCase& c : cases) check(c);
  // Nothing was changed by a refused request.
  for (const char* state : {"queued", "running", "paused", "completed", "failed", "cancelled"}) {
    // After all the refusals, each row keeps its state and its 'old' error text.
    EXPECT_EQ(column(std::string("k-") + state, "state || '|' || error_message"),
              std::string(state) + "|old");
  }
  EXPECT_EQ(column("ghost\"x", "count(*)"), "0");
}

// q1 is stored as queued with no worker, so the pause only rewrites the row. The stream is opened
// before the pause so that its event is read.
TEST_F(TaskRoutesE2E, PauseOfAQueuedTaskWithoutWorkerIsRecordedUntilAResume) {
  add_task("q1", "queued");
  TaskEventStream stream(*service_);
  const HttpReply paused = service_->post("/ude/tasks/pause", R"({"id":"q1"})");
  ASSERT_EQ(paused.status, 200);
  const nlohmann::json record = nlohmann::json::parse(paused.body);
  EXPECT_EQ(record["state"], "paused");
  EXPECT_TRUE(record["errorMessage"].is_null());
  const std::optional<StreamEvent> event = stream.wait_for("q1", "paused");
  ASSERT_TRUE(event.has_value());
  // The event uses snake-case fields with add_task's counters, and updated_at matches the reply's
  // updatedAt.
  EXPECT_EQ(event->text,
            "{\"id\":\"q1\",\"state\":\"paused\",\"received_bytes\":40,"
            "\"total_bytes\":100,\"uploaded_bytes\":3,\"peer_count\":4,"
            "\"updated_at\":" +
                record["updatedAt"].dump() + "}");

  // The resume takes the pause request and starts a worker, which completes the task.
  const HttpReply resumed = service_->post("/ude/tasks/resume", R"({"id":"q1"})");
  // Resume answers queued. The queued event keeps the 40 received bytes, and the finished row
  // holds 65536, the size of server_'s 64 KiB body.
  ASSERT_EQ(resumed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(resumed.body)["state"], "queued");
  const std::optional<StreamEvent> queued = stream.wait_for("q1", "queued");
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->json["received_bytes"], 40);
  ASSERT_TRUE(stream.wait_for("q1", "completed").has_value());
  EXPECT_EQ(column("q1", "state || '|' || received_bytes"), "completed|65536");
}

// "whatever" is no known state, yet it is retried like the finished ones. Each retry clears
// totalBytes to null, zeroes the three counters, clears errorMessage, and then downloads to
// completion.
TEST_F(TaskRoutesE2E, RetryResetsTheCountersOfEveryStateButTheThreeActiveOnes) {
  TaskEventStream stream(*service_);
  for (const char* state : {"completed", "failed", "cancelled", "seeding", "whatever"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("r-") + state;
    add_task(id, state);
    const HttpReply retried = service_->post("/ude/tasks/retry", "{\"id\":\"" + id + "\"}");
    ASSERT_EQ(retried.status, 200) << retried.body;
    const nlohmann::json record = nlohmann::json::parse(retried.body);
    EXPECT_EQ(record["state"], "queued");
    EXPECT_TRUE(record["totalBytes"].is_null());
    EXPECT_EQ(record["receivedBytes"], 0);
    EXPECT_EQ(record["uploadedBytes"], 0);
    EXPECT_EQ(record["peerCount"], 0);
    EXPECT_TRUE(record["errorMessage"].is_null());
    const std::optional<StreamEvent> event = stream.wait_for(id, "queued");
    ASSERT_TRUE(event.has_value());
    // The exact event text shows total_bytes as null and the counters at 0, with updated_at taken
    // from the reply.
    EXPECT_EQ(event->text, "{\"id\":\"" + id +
                               "\",\"state\":\"queued\",\"received_bytes\":0,"
                               "\"total_bytes\":null,\"uploaded_bytes\":0,\"peer_count\":0,"
                               "\"updated_at\":" +
                               record["updatedAt"].dump() + "}");
    ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  }
}

// The stored headers are used only when the whole text parses and every value is a string. A
// number among them, or text after the object, drops all of them, X-Token included.
TEST_F(TaskRoutesE2E, RestartedWorkerGetsTheStoredHeadersOnlyWhenAllAreStrings) {
  struct Case {
    std::string id;
    std::string stored;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"h-good", R"({"X-Token":"t1"," X-Other ":"o"})", "t1"},
      {"h-mixed", R"({"X-Token":"t2","X-N":5})", std::nullopt},
      {"h-broken", R"({"X-Token":"t3"} trailing)", std::nullopt},
  };
  TaskEventStream stream(*service_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The stored text is quoted into the SQL as it stands, so these cases avoid apostrophes.
    add_task(c.id, "failed", ", request_headers_json", ", '" + c.stored + "'");
    // The count taken before the retry limits the header check to the retry's own requests.
    const std::size_t before = server_->request_count();
    ASSERT_EQ(service_->post("/ude/tasks/retry", "{\"id\":\"" + c.id + "\"}").status, 200);
    ASSERT_TRUE(stream.wait_for(c.id, "completed").has_value());
    const std::vector<LoggedRequest> log = server_->requests();
    ASSERT_GT(log.size(), before);
    for (std::size_t i = before; i < log.size(); ++i) {
      // header() gives nullopt when the header is absent, so a nullopt token asserts it was not
      // sent.
      EXPECT_EQ(log[i].header("X-Token"), c.token);
    }
  }
}

// With no worker, cancel writes cancelled even over completed, keeps the 'old' error text, and
// sends no event.
TEST_F(TaskRoutesE2E, CancelWithoutAWorkerOverwritesAnyStateAndSendsNoEvent) {
  add_task("x-done", "completed");
  TaskEventStream stream(*service_);
  check({"/ude/tasks/cancel", R"({"id":"x-done"})", 200, R"({"id":"x-done","state":"cancelled"})"});
  EXPECT_EQ(column("x-done", "state || '|' || error_message"), "cancelled|old");
  TaskEventStream later(*service_);  // its sync proves the cancel's moment has passed
  // events_of reads whatever the first stream holds by now, after the second stream's sync has
  // finished.
  EXPECT_TRUE(stream.events_of("x-done").empty());
}

// HoldBody keeps the task's worker registered. Delete is refused then, and a bad mode still yields
// the mode error rather than the running one.
TEST_F(TaskRoutesE2E, DeleteIsRefusedWhileAWorkerIsRegisteredAndKeepsTheFiles) {
  TestHttpServer holding(task_test_bytes(1024 * 1024, 2));
  holding.set_fault(HttpFault::HoldBody);
  const fs::path save = files_->path() / "held.bin";
  const std::string id = create_task(*service_, holding.url("/held"), save, "held.bin");
  ASSERT_TRUE(wait_until([&] { return holding.held_count() > 0; }, TASK_WAIT));
  const std::string target = "{\"id\":\"" + id + "\"}";
  check({"/ude/tasks/delete", target, 500,
         error_body("running tasks must be cancelled before deletion")});
  check({"/ude/tasks/delete", "{\"id\":\"" + id + "\",\"mode\":\"\"}", 500,
         error_body("unsupported delete mode")});
  ASSERT_EQ(service_->post("/ude/tasks/cancel", target).status, 200);
  // The release comes only after the row reads cancelled, so the held bodies cannot complete the
  // task first.
  ASSERT_TRUE(wait_for_state(*service_, id, "cancelled"));
  holding.release_held();

  // d-done's file is written by the test itself. Record-only deletes leave it in place, and the
  // second delete answers deleted false because the row is already gone.
  add_task("d-done", "completed");
  write_file(files_->path() / "d-done.bin", "kept");
  const std::vector<RouteCase> cases = {
      {"/ude/tasks/delete", target, 200,
       "{\"id\":\"" + id + "\",\"mode\":\"record-only\",\"deleted\":true}"},
      {"/ude/tasks/delete", R"({"id":"d-done","mode":"record-only"})", 200,
       R"({"id":"d-done","mode":"record-only","deleted":true})"},
      {"/ude/tasks/delete", R"({"id":"d-done"})", 200,
       R"({"id":"d-done","mode":"record-only","deleted":false})"},
  };
  for (const RouteCase& c : cases) check(c);
  EXPECT_EQ(read_file(files_->path() / "d-done.bin"), "kept");
  EXPECT_TRUE(listed_task(*service_, id).is_null());
}

// Three completed rows; p-old and p-new share /shared/f, with updated_at 10 and 20.
TEST_F(TaskRoutesE2E, PeerServeCreditsTheFirstMatchById_ThenPath_ThenUrl) {
  run_sql(*service_,
          "INSERT OR REPLACE INTO ude_tasks (id, url, filename, save_path, total_bytes, "
          "received_bytes, state, created_at, updated_at) VALUES "
          "('p-old', 'https://x.test/old', 'f', '/shared/f', 10, 10, 'completed', 1, 10), "
          "('p-new', 'https://x.test/new', 'f', '/shared/f', NULL, 0, 'completed', 1, 20), "
          "('p-zero', 'https://x.test/zero', 'f', '/zero/f', 0, 0, 'completed', 1, 5);");
  // Zero, negative or absent bytes, no id at all, or ids that match nothing all answer this and
  // credit nothing; p-old stays at 0|0.
  const std::string none = R"({"updated":0,"matched":false})";
  const RouteCase cases[] = {
      {"/ude/peer-serve", R"({"taskId":"p-old","bytes":0})", 200, none},
      {"/ude/peer-serve", R"({"taskId":"p-old"})", 200, none},
      {"/ude/peer-serve", R"({"bytes":5})", 200, none},
      {"/ude/peer-serve", R"({"taskId":"p-old","bytes":-5})", 200, none},
      {"/ude/peer-serve", R"({"taskId":"n","filePath":"n","cacheKey":"n","bytes":1})", 200, none},
  };
  for (const RouteCase& c : cases) check(c);
  EXPECT_EQ(column("p-old", "uploaded_bytes || '|' || peer_count"), "0|0");

  TaskEventStream stream(*service_);
  // An unknown id falls through to the path, which two tasks share: the newer one wins.
  check({"/ude/peer-serve", R"({"taskId":"ghost","filePath":"/shared/f","bytes":100})", 200,
         R"({"updated":1,"matched":true,"bytes":100})"});
  const std::optional<StreamEvent> served = stream.wait_for("p-new", "completed");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text,
            "{\"id\":\"p-new\",\"state\":\"completed\",\"received_bytes\":0,"
            "\"total_bytes\":null,\"uploaded_bytes\":100,\"peer_count\":1,"
            "\"updated_at\":" +
                column("p-new", "updated_at") + "}");
  // A known taskId wins over a shared path, and a cacheKey equal to the url also matches p-old.
  // Each credit adds its bytes and one peer: 7 + 7 gives 14|2.
  check({"/ude/peer-serve", R"({"taskId":"p-old","filePath":"/shared/f","bytes":7})", 200,
         R"({"updated":1,"matched":true,"bytes":7})"});
  check({"/ude/peer-serve", R"({"filePath":"/none","cacheKey":"https://x.test/old","bytes":7})",
         200, R"({"updated":1,"matched":true,"bytes":7})"});
  check({"/ude/peer-serve", R"({"taskId":"p-zero","bytes":1})", 200,
         R"({"updated":1,"matched":true,"bytes":1})"});
  EXPECT_EQ(column("p-old", "uploaded_bytes || '|' || peer_count"), "14|2");
  EXPECT_EQ(column("p-new", "uploaded_bytes || '|' || peer_count"), "100|1");
  // p-zero's total of 0 stays 0 in the event rather than turning null.
  const std::optional<StreamEvent> zero = stream.wait_for("p-zero", "completed");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->json["total_bytes"], 0);
}

// This test has its own service because it restarts it. The defaults are 8 slots and no limit.
// maxConcurrentTasks is clamped to 1..16, and "4" or 4.0 leave the previous 16 in place. The
// bandwidth limit is clamped to 0..1073741824. A body that is {} or not JSON changes nothing.
TEST(PolicyRoutesE2E, PolicyIsClampedEchoedAndKeptInMemoryOnly) {
  auto service = Service::start();
  EXPECT_EQ(service->get("/ude/policy").body,
            R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":0})");
  // The other fields are echoed only in the reply that carries a bandwidthProfile, and then as
  // sent: 25 and -6 stay unclamped, and nightBoostRatio is not echoed. Profile names other than
  // night, reader and idle in lower case, or none at all, become normal, and a maxConcurrentTasks
  // given to the profile route is ignored.
  const RouteCase cases[] = {
      {"/ude/policy", "{}", 200, R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", "not json", 200, R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":0})", 200,
       R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":-5})", 200,
       R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":17})", 200,
       R"({"maxConcurrentTasks":16,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":"4"})", 200,
       R"({"maxConcurrentTasks":16,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":4.0})", 200,
       R"({"maxConcurrentTasks":16,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":2000000000})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":1073741824})"},
      {"/ude/policy", R"({"bandwidthLimitBytesPerSec":-1})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":0})"},
      {"/ude/policy", R"({"bandwidthLimitBytesPerSec":5000,"readerThrottleRatio":0.5})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000})"},
      {"/ude/policy",
       R"({"readerThrottleRatio":2,"idleBoostRatio":3,"nightStartHour":25,"nightEndHour":-6,)"
       R"("nightBoostRatio":1e3,"bandwidthProfile":"any \"text\""})",
       200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,)"
       R"("bandwidthProfile":"any \"text\"",)"
       R"("readerThrottleRatio":2,"idleBoostRatio":3,"nightStartHour":25,"nightEndHour":-6})"},
      {"/ude/bandwidth-profile", R"({"profile":"night"})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,"bandwidthProfile":"night"})"},
      {"/ude/bandwidth-profile", R"({"profile":"NIGHT"})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,"bandwidthProfile":"normal"})"},
      {"/ude/bandwidth-profile", R"({"profile":"reader","maxConcurrentTasks":9})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,"bandwidthProfile":"reader"})"},
      {"/ude/bandwidth-profile", R"({"profile":"idle"})", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,"bandwidthProfile":"idle"})"},
      {"/ude/bandwidth-profile", "{}", 200,
       R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000,"bandwidthProfile":"normal"})"},
  };
  // Runs the cases inline because check belongs to the fixture, which this test does not use.
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const HttpReply reply = service->post(c.route, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // A GET shows only the two numbers, not the profile or the ratios.
  EXPECT_EQ(service->get("/ude/policy").body,
            R"({"maxConcurrentTasks":3,"bandwidthLimitBytesPerSec":5000})");
  // After a restart the defaults are back, so the policy lives only in the running service's
  // memory.
  service->restart();
  EXPECT_EQ(service->get("/ude/policy").body,
            R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":0})");
}

}  // namespace
}  // namespace tandrel::testing
