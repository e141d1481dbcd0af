// How a runner's outcome reaches the task row when other things happen at the same time: a
// shell that fails for a moment, and control routes racing an older runner's outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/task_helpers.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// A sqlite3 that fails the first statement that completes a task (once: a marker file
// remembers), as a shell failing for a moment or a database briefly read-only would.
fs::path write_flaky_sqlite3(const fs::path& dir) {
  const fs::path script = dir / "flaky-sqlite3";
  const fs::path marker = dir / "failed-once";
  write_file(script,
             "#!/bin/sh\n"
             "sql=$(cat)\n"
             "case \"$sql\" in\n"
             "  *\"SET state='completed'\"*)\n"
             "    if [ ! -e '" +
                 marker.string() +
                 "' ]; then\n"
                 "      : > '" +
                 marker.string() +
                 "'\n"
                 "      echo 'Error: disk I/O error' >&2\n"
                 "      exit 1\n"
                 "    fi;;\n"
                 "esac\n"
                 "printf '%s\\n' \"$sql\" | exec /usr/bin/sqlite3 \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(TaskOutcome, AFailedOutcomeWriteIsTriedAgainSoAFinishedTaskIsNotLeftRunning) {
  TempDir tools("tandrel-flaky-shell");
  const fs::path shell = write_flaky_sqlite3(tools.path());
  ServiceOptions options;
  options.env["TANDREL_SQLITE3"] = shell.string();
  auto service = Service::start(options);
  TestHttpServer server(task_test_bytes(256 * 1024));
  TaskEventStream stream(*service);
  const std::string id =
      create_task(*service, server.url("/a.bin"), service->temp() / "a.bin", "a.bin");
  ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
  EXPECT_TRUE(fs::exists(tools.path() / "failed-once"));
  // The event goes out after the row is written, so the row reads completed at once.
  EXPECT_EQ(listed_task(*service, id)["state"], "completed");
}

// Holds every piece body until released, so that a download stays mid-way.
HttpFault hold_pieces(const LoggedRequest& request) {
  return request.method == "GET" && range_start(request) ? HttpFault::HoldBody : HttpFault::None;
}

TEST(TaskOutcome, AnOlderRunnersOutcomeNeverLandsAfterARetry) {
  auto service = Service::start();
  TestHttpServer server(task_test_bytes(2 * 1024 * 1024));
  TaskEventStream stream(*service);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    server.set_fault_rule(hold_pieces);
    const std::size_t held = server.held_count();
    const std::string name = "book" + std::to_string(round) + ".bin";
    const std::string id =
        create_task(*service, server.url("/" + name), service->temp() / name, name);
    const std::string target = "{\"id\":\"" + id + "\"}";
    ASSERT_TRUE(wait_until([&] { return server.held_count() >= held + 8; }, TASK_WAIT));
    // Two runners wind down at once: the paused first one and the cancelled second one.
    ASSERT_EQ(service->post("/ude/tasks/pause", target).status, 200);
    ASSERT_EQ(service->post("/ude/tasks/resume", target).status, 200);
    ASSERT_EQ(service->post("/ude/tasks/cancel", target).status, 200);
    server.set_fault(HttpFault::None);
    server.release_held();
    // Retried as soon as the row allows it, while an older runner may still be ending.
    ASSERT_TRUE(wait_until([&] { return service->post("/ude/tasks/retry", target).status == 200; },
                           TASK_WAIT));
    ASSERT_TRUE(stream.wait_for(id, "completed").has_value());
    ASSERT_TRUE(wait_until(
        [&] {
          const nlohmann::json task = listed_task(*service, id);
          return task["state"] == "completed";
        },
        TASK_WAIT));
    const nlohmann::json task = listed_task(*service, id);
    EXPECT_TRUE(task["errorMessage"].is_null()) << task.dump();
  }
  EXPECT_EQ(service->stderr_text(), "");
}

}  // namespace
}  // namespace tandrel::testing
