/*
 * Test helpers that drive the running service over HTTP and follow its task-event stream.
 * TaskEventStream opens a raw connection to /ude/tasks/events and reads frames into a buffer. It
 * then splits out JSON events, which callers look up by task id and state. Its constructor does
 * not return until a sentinel task's event has come through, so events from later requests are not
 * lost to a stream that is still starting. The free helpers create and list tasks, run SQL on the
 * service's database, make deterministic test bytes and read the start of a Range header.
 */
#include "e2e/task_helpers.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "base/text.h"

namespace tandrel::testing {
namespace {

constexpr std::string_view SENTINEL = "stream-sentinel";

}  // namespace

TaskEventStream::TaskEventStream(const Service& service) {
  Result<Socket> connected = connect_loopback(service.port());
  if (!connected.ok()) {
    ADD_FAILURE() << "cannot connect: " << connected.error().display();
    return;
  }
  socket_ = std::move(connected.value());
  // The short receive timeout makes each read in pump return often enough to check pump's
  // deadline.
  socket_.set_receive_timeout(std::chrono::milliseconds(50));
  EXPECT_TRUE(socket_.write_all("GET /ude/tasks/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").ok());
  // Must run after the request is written, because it waits for an event on this very connection.
  sync_with_service(service);
}

void TaskEventStream::sync_with_service(const Service& service) {
  // The sentinel row is written straight into the database as completed, so the peer-serve request
  // below has a task to report on.
  run_sql(service,
          "INSERT OR REPLACE INTO ude_tasks (id, url, filename, save_path, state, "
          "created_at, updated_at) VALUES ('" +
              std::string(SENTINEL) + "', 'sentinel', 'sentinel', 'sentinel', 'completed', 0, 0);");
  bool live = false;
  // Each attempt posts again and waits up to 200 ms, so the stream gets about 20 seconds to come
  // alive. An event that came before the subscription is simply missed, and the next attempt
  // produces another one.
  for (int attempt = 0; attempt < 100 && !live; ++attempt) {
    post_body(service, "/ude/peer-serve",
              "{\"taskId\":\"" + std::string(SENTINEL) + "\",\"bytes\":1}");
    live = wait_for(std::string(SENTINEL), "completed", std::chrono::milliseconds(200)).has_value();
  }
  EXPECT_TRUE(live) << "the event stream never showed an event";
  // Removes the sentinel, so later lists and events hold only the test's own tasks.
  EXPECT_EQ(post_body(service, "/ude/tasks/delete", "{\"id\":\"stream-sentinel\"}"),
            R"({"id":"stream-sentinel","mode":"record-only","deleted":true})");
}

void TaskEventStream::pump(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char chunk[8192];
  do {
    ReadOutcome read = socket_.read_some(chunk, sizeof chunk);
    // In a do-while, continue jumps to the deadline check, so a timed-out read keeps waiting until
    // the deadline passes.
    if (read.timed_out()) continue;
    // A read error or a closed connection stops reading early. Frames already buffered are still
    // parsed below.
    if (read.error != 0 || read.bytes == 0) break;
    buffer_.append(chunk, read.bytes);
  } while (std::chrono::steady_clock::now() < deadline);

  std::size_t end;
  // Frames end at a blank line. An incomplete last frame stays in buffer_ until a later pump
  // completes it.
  while ((end = buffer_.find("\n\n")) != std::string::npos) {
    const std::string frame = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    const std::size_t data = frame.find("data: ");
    if (data == std::string::npos) continue;  // the head or a keep-alive comment
    // Takes everything after "data: " to the end of the frame. For "event: x\ndata: {...}" the
    // text is "{...}".
    StreamEvent event{frame.substr(data + 6), {}};
    event.json = nlohmann::json::parse(event.text, nullptr, false);
    EXPECT_TRUE(event.json.is_object()) << frame;
    if (event.json.is_object()) events_.push_back(std::move(event));
  }
}

std::optional<StreamEvent> TaskEventStream::wait_for(const std::string& id,
                                                     const std::string& state,
                                                     std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The cursor is per id, and a new id starts at 0. After a match it moves past that event, so
  // events of this id with other states that came before the match are never returned later.
  std::size_t& cursor = handed_out_[id];
  for (;;) {
    for (std::size_t i = cursor; i < events_.size(); ++i) {
      const nlohmann::json& event = events_[i].json;
      if (event.value("id", "") == id && event.value("state", "") == state) {
        cursor = i + 1;
        return events_[i];
      }
    }
    // The deadline is checked only after a scan, so a zero bound still searches the events already
    // read.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(50));
  }
}

std::vector<nlohmann::json> TaskEventStream::events_of(const std::string& id) {
  // Pumps first, and returns every stored event for the id whatever the wait_for cursor says.
  // count therefore reads more of the stream on each call.
  pump(std::chrono::milliseconds(50));
  std::vector<nlohmann::json> out;
  for (const StreamEvent& event : events_) {
    if (event.json.value("id", "") == id) out.push_back(event.json);
  }
  return out;
}

std::size_t TaskEventStream::count(const std::string& id, const std::string& state) {
  std::size_t n = 0;
  for (const nlohmann::json& event : events_of(id)) n += event.value("state", "") == state;
  return n;
}

std::string create_task(const Service& service, const std::string& url,
                        const std::filesystem::path& save_path, const std::string& filename) {
  const nlohmann::json body = {
      {"url", url}, {"savePath", save_path.string()}, {"filename", filename}};
  HttpReply reply = service.post("/ude/tasks/create", body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  const nlohmann::json task = nlohmann::json::parse(reply.body, nullptr, false);
  // Returns "" when the reply is not a JSON object.
  return task.is_object() ? task.value("id", "") : "";
}

nlohmann::json listed_task(const Service& service, const std::string& id) {
  const nlohmann::json list =
      nlohmann::json::parse(service.get("/ude/tasks/list").body, nullptr, false);
  // Returns JSON null both when the list cannot be parsed and when the id is absent.
  if (!list.is_array()) return nullptr;
  for (const nlohmann::json& task : list) {
    if (task.value("id", "") == id) return task;
  }
  return nullptr;
}

bool wait_for_state(const Service& service, const std::string& id, const std::string& state,
                    std::chrono::milliseconds bound) {
  return wait_until(
      [&] {
        const nlohmann::json task = listed_task(service, id);
        return task.is_object() && task.value("state", "") == state;
      },
      bound);
}

std::string post_body(const Service& service, const std::string& target, const std::string& body) {
  // The status is ignored. Callers compare the body alone.
  return service.post(target, body).body;
}

std::string run_sql(const Service& service, const std::string& sql) {
  Result<std::optional<std::string>> out = sqlite_query(service.db_path(), sql);
  EXPECT_TRUE(out.ok()) << sql << ": " << (out.ok() ? "" : out.error().display());
  // "" means the query failed or produced no value.
  return out.ok() ? out->value_or("") : "";
}

}  // namespace tandrel::testing

namespace tandrel::testing {

std::string task_test_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  // The same n and seed always give the same bytes.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each byte is bits 32 to 39 of the state after one xorshift step.
    bytes[i] = static_cast<char>(state >> 32);
  }
  return bytes;
}

std::optional<std::uint64_t> range_start(const LoggedRequest& request) {
  const std::optional<std::string> range = request.header("Range");
  if (!range || !range->starts_with("bytes=")) return std::nullopt;
  const std::string value = range->substr(6);
  // For "bytes=100-199" this parses "100". A missing header, or one not starting with "bytes=",
  // gives nullopt.
  return parse_u64_plus(std::string_view(value).substr(0, value.find('-')));
}

}  // namespace tandrel::testing
