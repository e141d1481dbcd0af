// Workers queued behind the task slots: they hold no thread while they wait, each still
// runs once a slot frees, and a worker superseded while it waited gives its slot straight
// back. The runners are the real runner steps around a download of the test's own.
#include "ude/worker_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/service.h"
#include "ude/engine.h"
#include "ude/handlers_ude.h"
#include "ude/runner_steps.h"

namespace tandrel {
namespace {

using testing::wait_until;

constexpr auto BOUND = std::chrono::seconds(60);

int process_threads() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// What the test's runners saw, shared with runners that may outlive a failed test.
struct Runs {
  std::mutex mutex;
  std::multiset<std::string> downloaded;  // task ids, one per download
  std::atomic<int> finished{0};           // runners that returned
  std::atomic<std::size_t> most_in_use{0};
  std::atomic<bool> hold_downloads{false};
};

class QueuedWorkers : public testing::DatabaseTest {
 protected:
  DownloadEngine engine_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();

  // Every url is a task for the test's runner: the real steps, a download that records
  // itself (and waits while hold_downloads is set), a completion that writes nothing.
  void SetUp() override {
    init_schema();
    engine_.bt_tasks.reads_magnet_link = [](std::string_view) { return true; };
    engine_.bt_tasks.run_task = [runs = runs_](const TaskDescription& task) {
      run_task_steps(
          task, RunnerEndRules{},
          [&](const std::shared_ptr<TaskRowWriter>&) -> Result<int> {
            const std::size_t in_use = task.engine->task_slots.slots_in_use->load();
            std::size_t most = runs->most_in_use.load();
            while (in_use > most && !runs->most_in_use.compare_exchange_weak(most, in_use)) {
            }
            {
              std::lock_guard lock(runs->mutex);
              runs->downloaded.insert(task.id);
            }
            (void)wait_until([&] { return !runs->hold_downloads.load(); }, BOUND);
            // As the real downloads do once they see their stop flag.
            if (task.stop->load()) return CoreError::stopped();
            return 1;
          },
          [](int, std::uint64_t) {});
      ++runs->finished;
    };
  }
  void TearDown() override {
    runs_->hold_downloads = false;
    store_max_concurrent_tasks(engine_.task_slots, 16);
    release_task_slot(engine_.task_slots);
    // The runners use the engine until they return.
    EXPECT_TRUE(wait_until([&] { return runs_->finished.load() == started_; }, BOUND));
  }

  void insert_queued(const std::string& id) {
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
        "VALUES ('" +
        id + "', 'u', 'f', 's', 'queued', 1, 1);");
  }
  std::string state_of(const std::string& id) {
    return query("SELECT state FROM ude_tasks WHERE id='" + id + "';");
  }
  void start(const std::string& id) {
    start_task_worker(engine_, {id, "magnet:?xt=urn:btih:" + id, "f", "s", db_, {}});
    ++started_;
  }
  std::size_t downloads() {
    std::lock_guard lock(runs_->mutex);
    return runs_->downloaded.size();
  }
  std::size_t downloads_of(const std::string& id) {
    std::lock_guard lock(runs_->mutex);
    return runs_->downloaded.count(id);
  }

  int started_ = 0;
};

TEST_F(QueuedWorkers, HoldNoThreadWhileTheyWaitAndEachRunsOnceASlotFrees) {
  constexpr int TASKS = 300;
  ASSERT_TRUE(shared_async_runtime().ok());
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);  // the one slot, held by the test
  const int threads_before = process_threads();
  for (int i = 0; i < TASKS; ++i) start("q" + std::to_string(i));
  // At most the timer's thread is new; a runner waiting on a thread would add 300.
  EXPECT_LE(process_threads(), threads_before + 4);
  EXPECT_EQ(downloads(), 0u);

  release_task_slot(engine_.task_slots);
  ASSERT_TRUE(wait_until([&] { return downloads() >= 1; }, BOUND));
  EXPECT_EQ(runs_->most_in_use.load(), 1u);
  store_max_concurrent_tasks(engine_.task_slots, 16);
  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == TASKS; }, BOUND))
      << runs_->finished.load() << " of " << TASKS;
  for (int i = 0; i < TASKS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(downloads_of("q" + std::to_string(i)), 1u);
  }
  EXPECT_LE(runs_->most_in_use.load(), 16u);
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
  EXPECT_EQ(engine_.file_guards.in_use(), 0u);
  std::lock_guard lock(engine_.running_tasks.mutex);
  EXPECT_TRUE(engine_.running_tasks.flags.empty());
}

TEST_F(QueuedWorkers, WorkerSupersededWhileItWaitedGivesItsSlotBackAtOnce) {
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  start("t1");  // queued, then paused and resumed: a second worker of the same task
  start("t1");
  runs_->hold_downloads = true;
  store_max_concurrent_tasks(engine_.task_slots, 3);
  // The newer worker downloads and holds its files; the older one, in whichever order they
  // took their slots, ends without waiting for those files.
  ASSERT_TRUE(wait_until([&] { return downloads() == 1 && runs_->finished.load() == 1; }, BOUND));
  EXPECT_TRUE(wait_until([&] { return engine_.task_slots.slots_in_use->load() == 2; }));
  runs_->hold_downloads = false;
  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == 2; }, BOUND));
  EXPECT_EQ(downloads_of("t1"), 1u);
}

TEST_F(QueuedWorkers, PauseAndCancelReachWorkersThatWaitForTheirSlot) {
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  for (const char* id : {"p1", "c1"}) {
    insert_queued(id);
    start(id);
  }
  ASSERT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"p1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"c1"})").ok());
  EXPECT_EQ(state_of("p1"), "paused");
  release_task_slot(engine_.task_slots);
  // Each takes its slot in turn, sees its stop and ends as the route asked.
  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == 2; }, BOUND));
  EXPECT_EQ(state_of("p1"), "paused");
  EXPECT_EQ(state_of("c1"), "cancelled");
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
}

// The same stops through the real worker start, whose workers wait on the runtime's timer:
// none of them downloads or marks its task running, and each ends as its stop.
TEST_F(QueuedWorkers, TasksStoppedWhileTheyWaitedEndAsThoseStopsWithoutDownloading) {
  exec(testing::STATE_MARKS_SQL);
  TaskEventReceiver events = engine_.task_events.subscribe();
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  for (const char* id : {"p1", "c1", "d1"}) {
    insert_queued(id);
    start(id);
  }
  ASSERT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"p1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"c1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"d1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_delete(engine_, db_, R"({"id":"d1"})").ok());
  release_task_slot(engine_.task_slots);

  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == 3; }, BOUND));
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(query(testing::state_marks_query("p1")), "paused,paused");
  EXPECT_EQ(query(testing::state_marks_query("c1")), "cancelled");
  EXPECT_EQ(query("SELECT id, state FROM ude_tasks WHERE id IN ('p1','c1','d1') ORDER BY id;"),
            "c1|cancelled\np1|paused");
  // The routes' events, then each runner's own.
  std::map<std::string, std::vector<std::string>> sent;
  for (;;) {
    BroadcastRecv<UdeTaskEvent> next = events.recv_for(std::chrono::milliseconds(0));
    if (next.status != RecvStatus::Event) break;
    sent[next.event->id].push_back(next.event->state);
  }
  using States = std::vector<std::string>;
  EXPECT_EQ(sent["p1"], (States{"paused", "paused"}));
  EXPECT_EQ(sent["c1"], (States{"cancelled", "cancelled"}));
  EXPECT_EQ(sent["d1"], (States{"cancelled", "cancelled"}));
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
}

// A waiter that takes its slot when no thread can be had, and then cannot even be put back
// on the timer, ends its task as a worker start that cannot spawn does, instead of leaving it
// queued for ever.
TEST_F(QueuedWorkers, WaiterThatCanBeNeitherSpawnedNorKeptWaitingEndsItsTaskFailed) {
  insert_queued("l1");
  TaskEventReceiver events = engine_.task_events.subscribe();
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  // Not counted in started_: its runner never runs.
  start_task_worker(engine_, {"l1", "magnet:?xt=urn:btih:l1", "f", "s", db_, {}});
  engine_.task_slots.fail_spawns_for_test = true;
  ::testing::internal::CaptureStderr();
  release_task_slot(engine_.task_slots);
  const bool ended = wait_until([&] { return state_of("l1") == "failed"; }, BOUND);
  const std::string text = ::testing::internal::GetCapturedStderr();
  engine_.task_slots.fail_spawns_for_test = false;
  ASSERT_TRUE(ended) << state_of("l1");

  const std::string error = "async runtime error: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(text, "tandrel-core: cannot spawn UDE worker l1: " + error + "\n");
  EXPECT_EQ(query("SELECT error_message FROM ude_tasks WHERE id='l1';"), error);
  // Sent right after the row is written.
  BroadcastRecv<UdeTaskEvent> event = events.recv_for(BOUND);
  ASSERT_EQ(event.status, RecvStatus::Event);
  EXPECT_EQ(event.event->id, "l1");
  EXPECT_EQ(event.event->state, "failed");
  // Taken once the failure path has let go of it: nothing of the engine is in use after.
  { const std::lock_guard lock(engine_.running_tasks.mutex); }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
}

}  // namespace
}  // namespace tandrel
