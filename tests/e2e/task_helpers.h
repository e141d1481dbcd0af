// e2e/task_helpers.h: what the end-to-end task tests share: a client of the task-event
// stream that reads it over a raw socket, and small readers of the running service's tasks.
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "support/reference_digest.h"
#include "support/service.h"
#include "support/test_http_server.h"

namespace tandrel::testing {

// A bound on anything that could hang when the code under test is wrong.
inline constexpr auto TASK_WAIT = std::chrono::seconds(60);

// GET /ude/tasks/events, read as it comes. The stream subscribes only after its head went
// out, so the constructor proves the subscription live: it credits a sentinel task through
// POST /ude/peer-serve until the stream shows that task's event, then deletes the sentinel.
// One event as the stream wrote it.
struct StreamEvent {
  std::string text;     // the JSON text after "data: "
  nlohmann::json json;  // the same, parsed
};

class TaskEventStream {
 public:
  explicit TaskEventStream(const Service& service);

  // Waits until an event of id with this state has arrived, after the last event of id that
  // an earlier wait handed out, and returns it; nothing after the bound.
  std::optional<StreamEvent> wait_for(const std::string& id, const std::string& state,
                                      std::chrono::milliseconds bound = TASK_WAIT);
  // Every event of id received so far, after reading what is there now.
  std::vector<nlohmann::json> events_of(const std::string& id);
  // The number of events of id with this state received so far.
  std::size_t count(const std::string& id, const std::string& state);

 private:
  // Reads for at most wait and files the events that came.
  void pump(std::chrono::milliseconds wait);
  void sync_with_service(const Service& service);

  Socket socket_;
  std::string buffer_;
  std::vector<StreamEvent> events_;
  // Per task id: its events before this index were handed out by wait_for.
  std::map<std::string, std::size_t> handed_out_;
};

// Creates a task through POST /ude/tasks/create and returns its id; fails the test (and
// returns "") when the reply is not 200.
std::string create_task(const Service& service, const std::string& url,
                        const std::filesystem::path& save_path, const std::string& filename);
// The task's object from GET /ude/tasks/list; null when it is not listed.
nlohmann::json listed_task(const Service& service, const std::string& id);
// Polls the list until the task shows state.
bool wait_for_state(const Service& service, const std::string& id, const std::string& state,
                    std::chrono::milliseconds bound = TASK_WAIT);
// A POST whose body is a JSON object text, answered with its body.
std::string post_body(const Service& service, const std::string& target, const std::string& body);
// Runs one SQL statement on the service's database through the sqlite3 shell; fails the
// test when it does not succeed. Returns the shell's output.
std::string run_sql(const Service& service, const std::string& sql);

// Deterministic bytes that differ from piece to piece.
std::string task_test_bytes(std::size_t n, unsigned seed = 7);
// The start of a logged request's "bytes=a-b" range; nothing without one.
std::optional<std::uint64_t> range_start(const LoggedRequest& request);

}  // namespace tandrel::testing
