// Download tasks through the running service, against a real HTTP server on loopback: the
// events on the stream, the bytes on disk, the server's request log, pause, resume, cancel,
// retry, a kill in mid-download, the task slots, the bandwidth limit and the preview file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <zlib.h>

#include "base/text.h"
#include "e2e/task_helpers.h"
#include "platform/process.h"
#include "support/database.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "ude/byte_ranges.h"
#include "ude/manifests.h"
#include "ude/task_recovery.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MIB = 1024 * 1024;
// A bound on a stop's end, short of the test server's minute of holding a body back.
constexpr std::chrono::milliseconds STOP_WAIT = std::chrono::seconds(20);

// Holds the body of every piece request that starts at or after offset; the size probe
// (HEAD) and earlier pieces pass.
std::function<HttpFault(const LoggedRequest&)> hold_from(std::uint64_t offset) {
  return [offset](const LoggedRequest& request) {
    const std::optional<std::uint64_t> start = range_start(request);
    return request.method == "GET" && start && *start >= offset ? HttpFault::HoldBody
                                                                : HttpFault::None;
  };
}

std::vector<PieceRange> pieces_of(std::uint64_t total) {
  Result<std::vector<PieceRange>> plan = plan_piece_ranges(total, 8);
  EXPECT_TRUE(plan.ok());
  return plan.ok() ? plan.value() : std::vector<PieceRange>{};
}

// The pieces the part manifest lists as finished now.
std::size_t finished_pieces(const fs::path& save_path) {
  std::error_code error;
  if (!fs::exists(save_path.string() + ".part.json", error)) return 0;
  Result<HttpPartManifest> manifest =
      parse_http_part_manifest(read_file(save_path.string() + ".part.json"));
  return manifest.ok() ? manifest->completed_pieces.size() : 0;
}

// Range starts of the piece requests logged from index `from` on.
std::vector<std::uint64_t> ranges_since(const TestHttpServer& server, std::size_t from) {
  std::vector<std::uint64_t> starts;
  const std::vector<LoggedRequest> log = server.requests();
  for (std::size_t i = from; i < log.size(); ++i) {
    if (std::optional<std::uint64_t> start = range_start(log[i])) starts.push_back(*start);
  }
  return starts;
}

class TasksE2E : public ::testing::Test {
 protected:
  std::unique_ptr<Service> service_ = Service::start();
  TempDir files_{"tandrel-task-files"};
  std::string body_ = task_test_bytes(4 * MIB + 12345);
  TestHttpServer server_{body_};
  std::string body_sha256_ = sha256_digest(body_);

  std::string sha256_digest(const std::string& bytes) {
    write_file(files_ / "source.bin", bytes);
    return reference_sha256_of_file(files_ / "source.bin");
  }
  void TearDown() override { EXPECT_EQ(service_->stderr_text(), ""); }
};

TEST_F(TasksE2E, CreatedTaskStreamsRunningEventsThenCompletesWithTheSameBytes) {
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const nlohmann::json body = {{"url", server_.url("/book.cbz")},
                               {"savePath", save.string()},
                               {"filename", "book.cbz"},
                               {"headers", {{"X-Token", "abc"}, {"Bad", "a\nb"}}}};
  HttpReply created = service_->post("/ude/tasks/create", body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).value("id", "");

  ASSERT_TRUE(stream.wait_for(id, "running").has_value());
  const std::optional<StreamEvent> completed = stream.wait_for(id, "completed");
  ASSERT_TRUE(completed.has_value());
  const std::uint64_t size = body_.size();
  EXPECT_EQ(completed->json["received_bytes"], size);
  EXPECT_EQ(completed->json["total_bytes"], size);
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);

  const nlohmann::json task = listed_task(*service_, id);
  EXPECT_EQ(task["state"], "completed");
  EXPECT_EQ(task["totalBytes"], size);
  EXPECT_EQ(task["receivedBytes"], size);
  EXPECT_TRUE(task["errorMessage"].is_null());
  // Every running event came before the completion, and each request carried the header.
  const std::vector<nlohmann::json> events = stream.events_of(id);
  EXPECT_EQ(events.back()["state"], "completed");
  EXPECT_EQ(stream.count(id, "completed"), 1u);
  for (const LoggedRequest& request : server_.requests()) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.header("X-Token"), "abc");
    EXPECT_EQ(request.header_count("Bad"), 0u);
  }
  EXPECT_FALSE(fs::exists(save.string() + ".ude-preview.json"));
}

// A task's headers copied from a browser request, framing and hop-by-hop headers, a byte
// range and a cache's validators included: the task stores them as sent, sends its own
// headers (User-Agent too) on every request, and sends none of the engine's, except the Range
// and the Accept-Encoding it sets itself. A HEAD that carried the Range would give the size of
// a part, and the validators make this server answer 304 Not Modified; the download must end
// with the whole file.
TEST_F(TasksE2E, TaskHeadersOwnedByTheEngineAreStoredButNeverSent) {
  const std::map<std::string, std::string> engine_owned = {
      {"content-length", "5"},     {"TRANSFER-ENCODING", "chunked"},
      {"Expect", "100-continue"},  {"connection", "keep-alive, Upgrade"},
      {"Keep-Alive", "timeout=5"}, {"proxy-Connection", "keep-alive"},
      {"tE", "trailers"},          {"Trailer", "X-Checksum"},
      {"UPGRADE", "websocket"},    {"Range", "bytes=5-"},
      {"if-range", "\"v1\""},      {"accept-ENCODING", "gzip, deflate, br"},
      {"if-none-match", "\"v1\""}, {"If-Modified-Since", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"IF-MATCH", "\"v0\""},      {"if-Unmodified-Since", "Mon, 30 Nov 2026 10:00:00 GMT"},
  };
  server_.set_not_modified_on_conditionals(true);
  const std::map<std::string, std::string> sent = {{"X-Custom", "kept"},
                                                   {"Cookie", "session=1; theme=dark"},
                                                   {"user-agent", "Browser/1"},
                                                   {"Referer", "http://127.0.0.1/page"}};
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : engine_owned) headers[name] = value;
  for (const auto& [name, value] : sent) headers[name] = value;

  struct Case {
    std::string path;
    bool head_has_length;  // without it the size comes from the ranged GET probe
  };
  const std::vector<Case> cases = {{"/with-get-probe.bin", false}, {"/with-head-size.bin", true}};
  server_.set_fault_rule([](const LoggedRequest& request) {
    return request.method == "HEAD" && request.target == "/with-get-probe.bin"
               ? HttpFault::HeadWithoutLength
               : HttpFault::None;
  });
  std::set<std::string> piece_ranges;
  for (const PieceRange& piece : pieces_of(body_.size())) {
    piece_ranges.insert("bytes=" + std::to_string(piece.start) + "-" + std::to_string(piece.end));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path save = files_ / c.path.substr(1);
    const nlohmann::json body = {{"url", server_.url(c.path)},
                                 {"savePath", save.string()},
                                 {"filename", c.path.substr(1)},
                                 {"headers", headers}};
    HttpReply created = service_->post("/ude/tasks/create", body.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = nlohmann::json::parse(created.body).value("id", "");
    const auto ended = [&] {
      const nlohmann::json task = listed_task(*service_, id);
      return task.is_object() &&
             (task.value("state", "") == "completed" || task.value("state", "") == "failed");
    };
    ASSERT_TRUE(wait_until(ended, TASK_WAIT));
    // A retry after the file is gone downloads again with the headers read back from the row.
    for (const char* run : {"created", "retried"}) {
      SCOPED_TRACE(run);
      if (std::string(run) == "retried") {
        fs::remove(save);
        const std::string retried =
            post_body(*service_, "/ude/tasks/retry", "{\"id\":\"" + id + "\"}");
        ASSERT_EQ(nlohmann::json::parse(retried)["state"], "queued") << retried;
        ASSERT_TRUE(wait_until(ended, TASK_WAIT));
      }
      const nlohmann::json task = listed_task(*service_, id);
      ASSERT_EQ(task["state"], "completed") << task.dump();
      EXPECT_EQ(task["totalBytes"], body_.size());
      EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);
    }
    EXPECT_EQ(nlohmann::json::parse(run_sql(*service_,
                                            "SELECT request_headers_json FROM "
                                            "ude_tasks WHERE id = '" +
                                                id + "';")),
              headers);

    std::multiset<std::string> ranges;
    std::size_t heads = 0;
    for (const LoggedRequest& request : server_.requests()) {
      if (request.target != c.path) continue;
      SCOPED_TRACE(request.method);
      for (const auto& [name, value] : sent) {
        EXPECT_EQ(request.header_count(name), 1u) << name;
        EXPECT_EQ(request.header(name), value) << name;
      }
      for (const auto& [name, value] : engine_owned) {
        if (ascii_iequals(name, "Range") || ascii_iequals(name, "Accept-Encoding")) continue;
        EXPECT_EQ(request.header_count(name), 0u) << name;
      }
      EXPECT_EQ(request.header_count("Accept-Encoding"), 1u);
      EXPECT_EQ(request.header("Accept-Encoding"), "identity");
      if (request.method == "HEAD") {
        ++heads;
        EXPECT_EQ(request.header_count("Range"), 0u);
      } else {
        EXPECT_EQ(request.header_count("Range"), 1u);
        ranges.insert(request.header("Range").value_or(""));
      }
    }
    // Per run: one HEAD, the probe GET when the HEAD gave no size, and one GET per piece.
    EXPECT_EQ(heads, 2u);
    std::multiset<std::string> expected;
    for (int run = 0; run < 2; ++run) {
      expected.insert(piece_ranges.begin(), piece_ranges.end());
      if (!c.head_has_length) expected.insert("bytes=0-0");
    }
    EXPECT_EQ(ranges, expected);
  }
}

// The body in gzip, as a static-compression server keeps a file's compressed twin.
std::string gzip_of(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST_F(TasksE2E, ABrowsersAcceptEncodingNeverMakesTheTaskKeepTheCompressedForm) {
  std::string text;
  for (int line = 0; text.size() < 300000; ++line) {
    text += "line " + std::to_string(line % 97) + " of a page the browser compresses\n";
  }
  server_.set_body(text);
  const std::string compressed = gzip_of(text);
  ASSERT_LT(compressed.size(), text.size() / 10);
  server_.set_encoded_body("gzip", compressed);
  const fs::path save = files_ / "page.bin";
  const nlohmann::json headers = {{"Accept-Encoding", "gzip, deflate, br"},
                                  {"Referer", "http://127.0.0.1/page"}};
  const nlohmann::json body = {{"url", server_.url("/page.bin")},
                               {"savePath", save.string()},
                               {"filename", "page.bin"},
                               {"headers", headers}};
  HttpReply created = service_->post("/ude/tasks/create", body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).value("id", "");
  ASSERT_TRUE(wait_until(
      [&] {
        const nlohmann::json task = listed_task(*service_, id);
        return task.is_object() && task.value("state", "") != "queued" &&
               task.value("state", "") != "running";
      },
      TASK_WAIT));

  const nlohmann::json task = listed_task(*service_, id);
  ASSERT_EQ(task["state"], "completed") << task.dump();
  EXPECT_EQ(task["totalBytes"], text.size());
  EXPECT_EQ(reference_sha256_of_file(save), sha256_digest(text));
  EXPECT_EQ(nlohmann::json::parse(run_sql(
                *service_, "SELECT request_headers_json FROM ude_tasks WHERE id = '" + id + "';")),
            headers);
  const std::vector<LoggedRequest> requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  for (const LoggedRequest& request : requests) {
    SCOPED_TRACE(request.method + " " + request.header("Range").value_or(""));
    EXPECT_EQ(request.header_count("Accept-Encoding"), 1u);
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("Referer"), "http://127.0.0.1/page");
  }
}

// A server that compresses on the fly codes every answer unless the request asks for the
// stored bytes; a request without Accept-Encoding allows any coding. Every request of every
// run (the probe's HEAD and GET, each range, the resume after a pause, a retry) asks for
// identity, once, in place of the browser's header the task stores, and the file ends as the
// plain bytes.
TEST_F(TasksE2E, EveryRequestOfEveryRunAsksAServerThatCodesByDefaultForThePlainBytes) {
  std::string text;
  for (int line = 0; text.size() < 400000; ++line) {
    text += "line " + std::to_string(line % 89) + " of a text the server compresses\n";
  }
  const std::string text_sha256 = sha256_digest(text);
  server_.set_body(text);
  server_.set_coded_by_default("gzip", gzip_of(text));
  const std::vector<PieceRange> pieces = pieces_of(text.size());
  // The first run holds the second half of the pieces, so that a pause meets them running.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  server_.set_fault_rule([hold, from = pieces[4].start](const LoggedRequest& request) {
    if (request.method == "HEAD") return HttpFault::HeadWithoutLength;  // the GET probe too
    const std::optional<std::uint64_t> start = range_start(request);
    return hold->load() && start && *start >= from ? HttpFault::HoldBody : HttpFault::None;
  });
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "page.txt";
  const nlohmann::json headers = {{"accept-encoding", "gzip, deflate, br"},
                                  {"Referer", "http://127.0.0.1/page"}};
  const nlohmann::json body = {{"url", server_.url("/page.txt")},
                               {"savePath", save.string()},
                               {"filename", "page.txt"},
                               {"headers", headers}};
  HttpReply created = service_->post("/ude/tasks/create", body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).value("id", "");
  const auto ended = [&] {
    const std::string state = listed_task(*service_, id).value("state", "");
    return state == "completed" || state == "failed";
  };
  ASSERT_TRUE(wait_until(
      [&] { return (finished_pieces(save) == 4 && server_.held_count() == 4) || ended(); },
      TASK_WAIT));
  ASSERT_EQ(server_.held_count(), 4u) << listed_task(*service_, id).dump();

  post_body(*service_, "/ude/tasks/pause", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  hold->store(false);
  post_body(*service_, "/ude/tasks/resume", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), text_sha256);

  fs::remove(save);
  const std::string retried = post_body(*service_, "/ude/tasks/retry", "{\"id\":\"" + id + "\"}");
  ASSERT_EQ(nlohmann::json::parse(retried)["state"], "queued") << retried;
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  const nlohmann::json task = listed_task(*service_, id);
  ASSERT_EQ(task["state"], "completed") << task.dump();
  EXPECT_EQ(task["totalBytes"], text.size());
  EXPECT_EQ(reference_sha256_of_file(save), text_sha256);
  EXPECT_EQ(nlohmann::json::parse(run_sql(
                *service_, "SELECT request_headers_json FROM ude_tasks WHERE id = '" + id + "';")),
            headers);

  std::size_t heads = 0;
  std::size_t probes = 0;
  std::size_t ranges = 0;
  for (const LoggedRequest& request : server_.requests()) {
    const std::string range = request.header("Range").value_or("");
    SCOPED_TRACE(request.method + " " + range);
    EXPECT_EQ(request.header_count("Accept-Encoding"), 1u);
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    if (request.method == "HEAD") {
      ++heads;
    } else if (range == "bytes=0-0") {
      ++probes;
    } else {
      ++ranges;
    }
  }
  // Three runs: the first, the resume and the retry; the resume fetches the held half again.
  EXPECT_EQ(heads, 3u);
  EXPECT_EQ(probes, 3u);
  EXPECT_EQ(ranges, 8u + 4u + 8u);
}

TEST_F(TasksE2E, PauseAndResumeMidDownloadFetchNoFinishedPieceAgain) {
  const std::vector<PieceRange> pieces = pieces_of(body_.size());
  server_.set_fault_rule(hold_from(pieces[4].start));
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const std::string id = create_task(*service_, server_.url("/book.cbz"), save, "book.cbz");
  ASSERT_TRUE(wait_until([&] { return finished_pieces(save) == 4 && server_.held_count() == 4; },
                         TASK_WAIT));

  const std::string paused = post_body(*service_, "/ude/tasks/pause", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(nlohmann::json::parse(paused)["state"], "paused");
  // The route's event and then the runner's own, once its download has stopped.
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  EXPECT_EQ(listed_task(*service_, id)["state"], "paused");
  EXPECT_TRUE(listed_task(*service_, id)["errorMessage"].is_null());

  server_.set_fault(HttpFault::None);
  const std::size_t before_resume = server_.request_count();
  const nlohmann::json resumed =
      nlohmann::json::parse(post_body(*service_, "/ude/tasks/resume", "{\"id\":\"" + id + "\"}"));
  EXPECT_EQ(resumed["state"], "queued");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);
  std::vector<std::uint64_t> fetched = ranges_since(server_, before_resume);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::uint64_t>{pieces[4].start, pieces[5].start, pieces[6].start,
                                                 pieces[7].start}));
}

// Fast enough that progress comes far more often than the row is written, slow enough that
// the pause always meets the download running.
TEST_F(TasksE2E, PauseCarriesAtLeastTheBytesOfTheLastProgressEventBeforeIt) {
  constexpr std::uint64_t RATE = 4 * MIB;
  server_.set_body(task_test_bytes(32 * MIB, 9));
  post_body(*service_, "/ude/policy", R"({"bandwidthLimitBytesPerSec":4194304})");
  TaskEventStream stream(*service_);
  const std::string id =
      create_task(*service_, server_.url("/big.bin"), files_ / "big.bin", "big.bin");
  ASSERT_TRUE(wait_until(
      [&] {
        (void)stream.count(id, "running");  // reads what has come
        for (const nlohmann::json& event : stream.events_of(id)) {
          if (event["received_bytes"].get<std::uint64_t>() >= 2 * RATE / 4) return true;
        }
        return false;
      },
      TASK_WAIT));

  const nlohmann::json reply =
      nlohmann::json::parse(post_body(*service_, "/ude/tasks/pause", "{\"id\":\"" + id + "\"}"));
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
  const std::vector<nlohmann::json> events = stream.events_of(id);
  std::uint64_t streamed = 0;
  std::optional<std::uint64_t> paused;
  for (const nlohmann::json& event : events) {
    if (event["state"] == "paused") {
      paused = event["received_bytes"].get<std::uint64_t>();
      break;
    }
    streamed = std::max(streamed, event["received_bytes"].get<std::uint64_t>());
  }
  ASSERT_TRUE(paused.has_value());
  EXPECT_GT(streamed, 0u);
  EXPECT_GE(*paused, streamed);
  EXPECT_EQ(reply["state"], "paused");
  EXPECT_GE(reply["receivedBytes"].get<std::uint64_t>(), streamed);
  // The runner's own event ends the task's run.
  ASSERT_TRUE(stream.wait_for(id, "paused").has_value());
}

TEST_F(TasksE2E, CancelStopsTheWorkerWhichThenStoresCancelled) {
  server_.set_fault_rule(hold_from(0));
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const std::string id = create_task(*service_, server_.url("/book.cbz"), save, "book.cbz");
  ASSERT_TRUE(wait_until([&] { return server_.held_count() == 8; }, TASK_WAIT));

  const nlohmann::json reply =
      nlohmann::json::parse(post_body(*service_, "/ude/tasks/cancel", "{\"id\":\"" + id + "\"}"));
  EXPECT_EQ(reply["state"], "running");  // the worker writes the outcome, not the route
  ASSERT_TRUE(stream.wait_for(id, "cancelled").has_value());
  ASSERT_TRUE(stream.wait_for(id, "cancelled").has_value());
  const nlohmann::json task = listed_task(*service_, id);
  EXPECT_EQ(task["state"], "cancelled");
  EXPECT_EQ(task["errorMessage"], "cancelled");
  // Its registry entry is gone: the record may be deleted now.
  EXPECT_EQ(post_body(*service_, "/ude/tasks/delete", "{\"id\":\"" + id + "\"}"),
            "{\"id\":\"" + id + "\",\"mode\":\"record-only\",\"deleted\":true}");
}

TEST_F(TasksE2E, RetryOfACompletedTaskTakesTheShortCutWithoutARequest) {
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const std::string id = create_task(*service_, server_.url("/book.cbz"), save, "book.cbz");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  const std::size_t requests = server_.request_count();

  const nlohmann::json retried =
      nlohmann::json::parse(post_body(*service_, "/ude/tasks/retry", "{\"id\":\"" + id + "\"}"));
  EXPECT_EQ(retried["state"], "queued");
  EXPECT_EQ(retried["receivedBytes"], 0);
  EXPECT_TRUE(retried["totalBytes"].is_null());
  const std::optional<StreamEvent> queued = stream.wait_for(id, "queued");
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(queued->json["total_bytes"].is_null());
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(listed_task(*service_, id)["receivedBytes"], body_.size());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);
}

TEST_F(TasksE2E, AKeyTextInsideTheUrlNeverMovesTheDownloadOnCreationOrRetry) {
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const fs::path elsewhere = files_ / "elsewhere.bin";
  // Members in this order, so that the url's text comes before the real savePath.
  const std::string body = "{\"url\":\"" + server_.url("/book.cbz?x=\\\"savePath") +
                           "\",\"filename\":\"" + elsewhere.string() + "\",\"savePath\":\"" +
                           save.string() + "\"}";
  HttpReply created = service_->post("/ude/tasks/create", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const nlohmann::json reply = nlohmann::json::parse(created.body);
  EXPECT_EQ(reply["savePath"], save.string());
  EXPECT_EQ(reply["filename"], elsewhere.string());
  const std::string id = reply.value("id", "");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);

  // The retry reads the stored row back with the same scanner.
  fs::remove(save);
  fs::remove(save.string() + ".tandrel-ude.json");
  post_body(*service_, "/ude/tasks/retry", "{\"id\":\"" + id + "\"}");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);
  EXPECT_EQ(listed_task(*service_, id)["savePath"], save.string());
  EXPECT_EQ(listed_task(*service_, id)["url"], server_.url("/book.cbz?x=\"savePath"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(elsewhere.string() + ".part"));
}

TEST_F(TasksE2E, KilledMidDownloadComesBackPausedAndResumesToTheSameBytes) {
  const std::vector<PieceRange> pieces = pieces_of(body_.size());
  server_.set_fault_rule(hold_from(pieces[4].start));
  const fs::path save = files_ / "book.cbz";
  const std::string id = create_task(*service_, server_.url("/book.cbz"), save, "book.cbz");
  ASSERT_TRUE(wait_until([&] { return finished_pieces(save) == 4 && server_.held_count() == 4; },
                         TASK_WAIT));
  ASSERT_TRUE(wait_for_state(*service_, id, "running"));

  service_->restart();
  const nlohmann::json recovered = listed_task(*service_, id);
  EXPECT_EQ(recovered["state"], "paused");
  EXPECT_EQ(recovered["errorMessage"], std::string(TASK_RESTART_MESSAGE));

  server_.set_fault(HttpFault::None);
  const std::size_t before_resume = server_.request_count();
  TaskEventStream stream(*service_);
  EXPECT_EQ(service_->post("/ude/tasks/resume", "{\"id\":\"" + id + "\"}").status, 200);
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);
  for (std::uint64_t start : ranges_since(server_, before_resume)) {
    SCOPED_TRACE(start);
    EXPECT_GE(start, pieces[4].start);
  }
  EXPECT_TRUE(listed_task(*service_, id)["errorMessage"].is_null());
}

TEST_F(TasksE2E, SixteenTasksUnderASlotLimitOfTwoNeverRunMoreThanTwoAtOnce) {
  server_.set_body(task_test_bytes(MIB, 3));
  server_.set_fault_rule(hold_from(0));
  EXPECT_EQ(post_body(*service_, "/ude/policy", R"({"maxConcurrentTasks":2})"),
            R"({"maxConcurrentTasks":2,"bandwidthLimitBytesPerSec":0})");
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(create_task(*service_, server_.url("/f" + std::to_string(i)),
                              files_ / ("f" + std::to_string(i) + ".bin"), "f.bin"));
  }
  auto count_state = [&](const std::string& state) {
    const nlohmann::json list = nlohmann::json::parse(service_->get("/ude/tasks/list").body);
    return std::count_if(list.begin(), list.end(),
                         [&](const nlohmann::json& t) { return t["state"] == state; });
  };
  // Each round, two tasks hold all their 8 piece requests at the server; a third task
  // would show as more held requests or a third running row.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_until([&] { return server_.held_count() == 16; }, TASK_WAIT));
    EXPECT_EQ(count_state("running"), 2);
    EXPECT_EQ(count_state("completed"), 2 * round);
    EXPECT_EQ(server_.held_count(), 16u);
    server_.release_held();
    ASSERT_TRUE(wait_until([&] { return count_state("completed") == 2 * (round + 1); }, TASK_WAIT));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_file(files_ / ("f" + std::to_string(i) + ".bin")), task_test_bytes(MIB, 3));
  }
}

// With one slot, tasks queued behind a running one are paused, cancelled, or cancelled and
// deleted. While the first still holds the slot, each ends as its stop at once: the server
// never hears of them, no part file is made, no "running" is written or sent for them, and
// a restart then finds each as it ended, none of them queued.
TEST_F(TasksE2E, TasksStoppedWhileQueuedNeverReachTheServerNorLeaveAFile) {
  server_.set_fault_rule([](const LoggedRequest& request) {
    return request.target == "/first" && request.method == "GET" ? HttpFault::HoldBody
                                                                 : HttpFault::None;
  });
  EXPECT_EQ(post_body(*service_, "/ude/policy", R"({"maxConcurrentTasks":1})"),
            R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0})");
  run_sql(*service_, std::string(STATE_MARKS_SQL));
  TaskEventStream stream(*service_);
  const std::string first =
      create_task(*service_, server_.url("/first"), files_ / "first.bin", "first.bin");
  ASSERT_TRUE(wait_until([&] { return server_.held_count() == 8; }, TASK_WAIT));

  struct Case {
    std::string name;
    std::vector<std::string> routes;
    std::string state;  // the two events', and the row's unless deleted
    // Every state written to the row; none when the worker may end before or after the
    // delete.
    std::optional<std::string> marks;
  };
  const Case cases[] = {{"paused", {"pause"}, "paused", "paused,paused"},
                        {"cancelled", {"cancel"}, "cancelled", "cancelled"},
                        {"deleted", {"cancel", "delete"}, "cancelled", std::nullopt}};
  std::map<std::string, std::string> ids;
  for (const Case& c : cases) {
    const std::string id = create_task(*service_, server_.url("/" + c.name),
                                       files_ / (c.name + ".bin"), c.name + ".bin");
    ids[c.name] = id;
    for (const std::string& route : c.routes) {
      EXPECT_EQ(service_->post("/ude/tasks/" + route, "{\"id\":\"" + id + "\"}").status, 200)
          << route;
    }
  }
  EXPECT_TRUE(listed_task(*service_, ids["deleted"]).is_null());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& id = ids[c.name];
    // The route's event, then the worker's own, while the first task still downloads: bounded
    // well below the minute for which the test server holds a body back.
    ASSERT_TRUE(stream.wait_for(id, c.state, STOP_WAIT).has_value());
    ASSERT_TRUE(stream.wait_for(id, c.state, STOP_WAIT).has_value());
    EXPECT_EQ(stream.count(id, "running"), 0u);
    if (c.marks) {
      EXPECT_EQ(run_sql(*service_, state_marks_query(id)), *c.marks);
    }
    if (c.name != "deleted") {
      EXPECT_EQ(listed_task(*service_, id)["state"], c.state);
    }
    EXPECT_FALSE(fs::exists(files_ / (c.name + ".bin.part")));
    EXPECT_FALSE(fs::exists(files_ / (c.name + ".bin")));
  }
  EXPECT_EQ(server_.held_count(), 8u);
  EXPECT_EQ(listed_task(*service_, first)["state"], "running");
  for (const LoggedRequest& request : server_.requests()) EXPECT_EQ(request.target, "/first");
  EXPECT_EQ(listed_task(*service_, ids["cancelled"])["errorMessage"], "cancelled");
  EXPECT_TRUE(listed_task(*service_, ids["paused"])["errorMessage"].is_null());

  service_->restart();
  EXPECT_EQ(listed_task(*service_, first)["state"], "paused");
  EXPECT_EQ(listed_task(*service_, ids["paused"])["state"], "paused");
  EXPECT_EQ(listed_task(*service_, ids["cancelled"])["state"], "cancelled");
  EXPECT_TRUE(listed_task(*service_, ids["deleted"]).is_null());
  server_.release_held();
}

TEST_F(TasksE2E, BandwidthLimitHoldsTheTotalRateOfAllTasks) {
  constexpr std::uint64_t RATE = MIB;
  server_.set_body(task_test_bytes(2 * MIB, 5));
  EXPECT_EQ(post_body(*service_, "/ude/policy", R"({"bandwidthLimitBytesPerSec":1048576})"),
            R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":1048576})");
  TaskEventStream stream(*service_);
  const auto started = std::chrono::steady_clock::now();
  const std::string a = create_task(*service_, server_.url("/a"), files_ / "a.bin", "a.bin");
  const std::string b = create_task(*service_, server_.url("/b"), files_ / "b.bin", "b.bin");
  ASSERT_TRUE(stream.wait_for(a, "completed").has_value());
  ASSERT_TRUE(stream.wait_for(b, "completed").has_value());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // 4 MiB at 1 MiB/s, of which at most one second's worth may be in the bucket at the
  // start: three seconds at least, with room for the clock's granularity.
  const double floor = (4.0 * MIB - RATE) / RATE * 0.9;
  EXPECT_GE(seconds, floor);
  EXPECT_EQ(read_file(files_ / "a.bin"), task_test_bytes(2 * MIB, 5));
  EXPECT_EQ(read_file(files_ / "b.bin"), task_test_bytes(2 * MIB, 5));
}

TEST_F(TasksE2E, QuickPauseAndResumeRepeatedlyLeaveOneRunnerOnTheTask) {
  server_.set_fault_rule(hold_from(0));
  TaskEventStream stream(*service_);
  const fs::path save = files_ / "book.cbz";
  const std::string id = create_task(*service_, server_.url("/book.cbz"), save, "book.cbz");
  ASSERT_TRUE(wait_until([&] { return server_.held_count() == 8; }, TASK_WAIT));
  // Every piece stays held while the loop runs, so that no runner can finish the download
  // inside it however slow the machine: each pause and resume meets a live runner.
  // A newer runner may get its slot between a pause and the resume and write "running"
  // first; the front end then simply asks again, as this loop does.
  const std::string target = "{\"id\":\"" + id + "\"}";
  auto post_until_accepted = [&](const std::string& route) {
    return wait_until([&] { return service_->post(route, target).status == 200; }, TASK_WAIT);
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(post_until_accepted("/ude/tasks/pause"));
    ASSERT_TRUE(post_until_accepted("/ude/tasks/resume"));
  }
  // Now the last runner's pieces may come. A piece asked for just before the rule changed
  // may start holding after a release, so the release is repeated until the end.
  server_.set_fault(HttpFault::None);
  ASSERT_TRUE(wait_until(
      [&] {
        server_.release_held();
        return listed_task(*service_, id)["state"] == "completed";
      },
      TASK_WAIT));
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_EQ(reference_sha256_of_file(save), body_sha256_);

  // Each download opens with its size probe (HEAD). Had two runners downloaded at once,
  // one piece would be asked for twice between two probes.
  std::vector<std::set<std::uint64_t>> downloads;
  for (const LoggedRequest& request : server_.requests()) {
    if (request.method == "HEAD") downloads.emplace_back();
    const std::optional<std::uint64_t> start = range_start(request);
    if (!start) continue;
    ASSERT_FALSE(downloads.empty());
    EXPECT_TRUE(downloads.back().insert(*start).second) << "piece at " << *start;
  }
  EXPECT_LE(downloads.size(), 11u);
  // Nothing comes after the completion: no superseded runner writes its outcome late.
  TaskEventStream later(*service_);
  EXPECT_EQ(stream.count(id, "completed"), 1u);
  EXPECT_EQ(stream.events_of(id).back()["state"], "completed");
  EXPECT_TRUE(later.events_of(id).empty());
  EXPECT_EQ(listed_task(*service_, id)["state"], "completed");
}

TEST_F(TasksE2E, FinishedZipDownloadGetsItsPreviewFileAndOtherKindsDoNot) {
  write_file(files_ / "src" / "a.txt", "hello");
  write_file(files_ / "src" / "cover.png", task_test_bytes(300, 9));
  const fs::path zip = files_ / "pics.zip";
  Result<ProcessOutput> zipped =
      run_process({"zip",
                   {"-q", "-X", "-j", zip.string(), (files_ / "src" / "cover.png").string(),
                    (files_ / "src" / "a.txt").string()},
                   "",
                   true});
  ASSERT_TRUE(zipped.ok() && zipped->success());
  server_.set_body(read_file(zip));
  TaskEventStream stream(*service_);

  // The filename decides (any letter case); the save path is what is listed.
  const fs::path save = files_ / "pics.bin";
  const std::string id = create_task(*service_, server_.url("/pics"), save, "Pics.ZIP");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  ASSERT_TRUE(wait_until([&] { return fs::exists(save.string() + ".ude-preview.json"); }));
  const HttpReply listing = service_->get("/ude/archive/list?path=" + save.string());
  ASSERT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("cover.png"), std::string::npos);
  EXPECT_TRUE(
      wait_until([&] { return read_file(save.string() + ".ude-preview.json") == listing.body; }));

  const fs::path comic = files_ / "pics.cbz";
  const std::string other = create_task(*service_, server_.url("/pics"), comic, "pics.cbz");
  ASSERT_TRUE(stream.wait_for(other, "completed").has_value());
  EXPECT_FALSE(fs::exists(comic.string() + ".ude-preview.json"));
}

}  // namespace
}  // namespace tandrel::testing
