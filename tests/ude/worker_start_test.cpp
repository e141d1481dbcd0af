// Workers queued behind the task slots: they hold no thread while they wait, each still
// runs once a slot frees, a worker superseded while it waited gives its slot straight back,
// and one paused or cancelled while it waits ends as that stop at once. Whatever way a
// worker ends, its flag leaves the registry. The runners are the real runner steps around a
// download of the test's own; the gate's seam makes its spawns fail or holds them.
#include "ude/worker_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

// Holds the first thread that arrives, once armed, until released; later ones pass.
class FirstHold {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    if (arrived_) return;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, BOUND, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// What the gate's seam does, shared with gate threads that may outlive a failed test.
struct GateFaults {
  std::atomic<bool> fail{false};  // spawns and requeues fail as with no thread to be had
  std::atomic<int> rounds{0};     // attempt rounds begun
  std::mutex mutex;
  std::shared_ptr<FirstHold> spawn_hold;  // holds the next spawn

  std::shared_ptr<FirstHold> hold_next_spawn() {
    std::lock_guard lock(mutex);
    spawn_hold = std::make_shared<FirstHold>();
    return spawn_hold;
  }
  void release_holds() {
    std::lock_guard lock(mutex);
    if (spawn_hold) spawn_hold->release();
    spawn_hold.reset();
  }
  bool at(TaskSlotSeam point) {
    if (point == TaskSlotSeam::RoundAllocation) {
      ++rounds;
      return false;
    }
    if (point == TaskSlotSeam::Spawn) {
      std::shared_ptr<FirstHold> hold;
      {
        std::lock_guard lock(mutex);
        hold = spawn_hold;
      }
      if (hold) hold->arrive();
    }
    return fail.load();
  }
};

using ControlRoute = Result<std::string> (*)(DownloadEngine&, const std::filesystem::path&,
                                             std::string_view);

class QueuedWorkers : public testing::DatabaseTest {
 protected:
  DownloadEngine engine_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::shared_ptr<GateFaults> faults_ = std::make_shared<GateFaults>();

  // Every url is a task for the test's runner: the real steps, a download that records
  // itself (and waits while hold_downloads is set), a completion that writes nothing.
  void SetUp() override {
    init_schema();
    engine_.task_slots.test_seam = [faults = faults_](TaskSlotSeam point) {
      return faults->at(point);
    };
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
    faults_->fail = false;
    faults_->release_holds();
    runs_->hold_downloads = false;
    store_max_concurrent_tasks(engine_.task_slots, 16);
    release_task_slot(engine_.task_slots);
    // The runners use the engine until they return.
    EXPECT_TRUE(wait_until([&] { return runs_->finished.load() == started_; }, BOUND));
  }

  // A queued row whose url a resume or retry starts the test's runner for.
  void insert_queued(const std::string& id) {
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
        "VALUES ('" +
        id + "', '" + url_of(id) + "', 'f', 's', 'queued', 1, 1);");
  }
  static std::string url_of(const std::string& id) { return "magnet:?xt=urn:btih:" + id; }
  std::string state_of(const std::string& id) {
    return query("SELECT state FROM ude_tasks WHERE id='" + id + "';");
  }
  void start(const std::string& id) {
    start_task_worker(engine_, {id, url_of(id), "f", "s", db_, {}});
    ++started_;
  }
  // The flags the registry keeps, of every kind, for any task.
  std::size_t registry_flags() {
    std::lock_guard lock(engine_.running_tasks.mutex);
    const RunningTasks& tasks = engine_.running_tasks;
    return tasks.flags.size() + tasks.cancelled.size() + tasks.retired.size() +
           tasks.never_run.size();
  }
  // The states of the events of id received so far.
  std::vector<std::string> states_sent(TaskEventReceiver& events, const std::string& id) {
    for (;;) {
      BroadcastRecv<UdeTaskEvent> next = events.recv_for(std::chrono::milliseconds(0));
      if (next.status != RecvStatus::Event) break;
      sent_[next.event->id].push_back(next.event->state);
    }
    return sent_[id];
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
  std::map<std::string, std::vector<std::string>> sent_;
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

// Tasks paused, cancelled, or cancelled and deleted while their workers wait on the
// runtime's timer: each ends as its stop at once, while the slot is still taken, without
// downloading or marking its task running, and lets go of its flag.
TEST_F(QueuedWorkers, TasksStoppedWhileTheyWaitEndAsThoseStopsAtOnceWithoutDownloading) {
  exec(testing::STATE_MARKS_SQL);
  TaskEventReceiver events = engine_.task_events.subscribe();
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);  // the one slot, held by the test throughout
  for (const char* id : {"p1", "c1", "d1"}) {
    insert_queued(id);
    start(id);
  }
  ASSERT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"p1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"c1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"d1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_delete(engine_, db_, R"({"id":"d1"})").ok());

  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == 3; }, BOUND));
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 1u);  // the test's own
  EXPECT_EQ(query(testing::state_marks_query("p1")), "paused,paused");
  EXPECT_EQ(query(testing::state_marks_query("c1")), "cancelled");
  EXPECT_EQ(query("SELECT id, state FROM ude_tasks WHERE id IN ('p1','c1','d1') ORDER BY id;"),
            "c1|cancelled\np1|paused");
  // The routes' events, then each runner's own.
  using States = std::vector<std::string>;
  EXPECT_EQ(states_sent(events, "p1"), (States{"paused", "paused"}));
  EXPECT_EQ(states_sent(events, "c1"), (States{"cancelled", "cancelled"}));
  EXPECT_EQ(states_sent(events, "d1"), (States{"cancelled", "cancelled"}));
  EXPECT_EQ(registry_flags(), 0u);
  release_task_slot(engine_.task_slots);
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
}

// Paused and resumed over and over while it waits: each stopped worker ends at once (without
// a word when the resume came first) and lets go of its flag; the last one downloads once.
TEST_F(QueuedWorkers, TaskPausedAndResumedWhileItWaitsLeavesOneDownloadAndNoFlagBehind) {
  constexpr int CYCLES = 20;
  insert_queued("r1");
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  start("r1");
  for (int i = 0; i < CYCLES; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"r1"})").ok());
    ASSERT_TRUE(handle_ude_tasks_resume(engine_, db_, R"({"id":"r1"})").ok());
    ++started_;
  }
  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == CYCLES; }, BOUND));
  EXPECT_EQ(registry_flags(), 1u);  // the waiting one's
  release_task_slot(engine_.task_slots);
  ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == started_; }, BOUND));
  EXPECT_EQ(downloads_of("r1"), 1u);
  EXPECT_EQ(registry_flags(), 0u);
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
}

// A waiter that takes its slot when no thread can be had, and then cannot even be put back
// on the timer, ends its task as a worker start that cannot spawn does, instead of leaving it
// queued for ever; its entry stays until a cancel, and then nothing of it. The slot frees
// after the waiter's first attempt found the gate full, whenever that was.
TEST_F(QueuedWorkers, WaiterThatCanBeNeitherSpawnedNorKeptWaitingEndsItsTaskFailed) {
  insert_queued("l1");
  TaskEventReceiver events = engine_.task_events.subscribe();
  store_max_concurrent_tasks(engine_.task_slots, 1);
  wait_for_task_slot(engine_.task_slots);
  // Not counted in started_: its runner never runs.
  start_task_worker(engine_, {"l1", url_of("l1"), "f", "s", db_, {}});
  ASSERT_TRUE(wait_until([&] { return faults_->rounds.load() >= 1; }, BOUND));
  faults_->fail = true;
  ::testing::internal::CaptureStderr();
  release_task_slot(engine_.task_slots);
  const bool ended = wait_until([&] { return state_of("l1") == "failed"; }, BOUND);
  const std::string text = ::testing::internal::GetCapturedStderr();
  faults_->fail = false;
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
  EXPECT_FALSE(handle_ude_tasks_delete(engine_, db_, R"({"id":"l1"})").ok());
  ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, R"({"id":"l1"})").ok());
  EXPECT_EQ(state_of("l1"), "failed");
  EXPECT_EQ(registry_flags(), 0u);
}

// A pause or cancel that comes while the gate hands a waiter its slot (held at its spawn)
// ends the task as that stop exactly once, whether the runner is then spawned holding the
// slot (which it gives back) or no thread can be had for it: never "failed".
TEST_F(QueuedWorkers, WaiterStoppedAsItTakesItsSlotEndsAsThatStopOnce) {
  struct Case {
    std::string id;
    bool no_thread;
    ControlRoute route;
    std::string state;
  };
  const Case cases[] = {
      {"paused-spawned", false, handle_ude_tasks_pause, "paused"},
      {"cancelled-spawned", false, handle_ude_tasks_cancel, "cancelled"},
      {"paused-lost", true, handle_ude_tasks_pause, "paused"},
      {"cancelled-lost", true, handle_ude_tasks_cancel, "cancelled"},
  };
  TaskEventReceiver events = engine_.task_events.subscribe();
  store_max_concurrent_tasks(engine_.task_slots, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    insert_queued(c.id);
    wait_for_task_slot(engine_.task_slots);
    start(c.id);
    const std::shared_ptr<FirstHold> at_spawn = faults_->hold_next_spawn();
    faults_->fail = c.no_thread;
    ::testing::internal::CaptureStderr();
    release_task_slot(engine_.task_slots);  // the gate's round takes it for the waiter
    ASSERT_TRUE(at_spawn->arrived());
    ASSERT_TRUE(c.route(engine_, db_, "{\"id\":\"" + c.id + "\"}").ok());
    faults_->release_holds();
    const bool ended = wait_until([&] { return runs_->finished.load() == started_; }, BOUND);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    faults_->fail = false;
    ASSERT_TRUE(ended);

    EXPECT_EQ(state_of(c.id), c.state);
    EXPECT_EQ(states_sent(events, c.id), (std::vector<std::string>{c.state, c.state}));
    EXPECT_EQ(downloads_of(c.id), 0u);
    EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
    EXPECT_EQ(registry_flags(), 0u);
  }
}

// A worker whose runner could not be started keeps its entry, as a started one does, until
// a cancel or a newer start takes it out; then nothing of it stays in the registry.
TEST_F(QueuedWorkers, WorkerThatCouldNotStartLeavesNoFlagOnceCancelledOrStartedAgain) {
  for (const bool retried : {false, true}) {
    const std::string id = retried ? "retried" : "cancelled";
    SCOPED_TRACE(id);
    const std::string target = "{\"id\":\"" + id + "\"}";
    insert_queued(id);
    faults_->fail = true;
    ::testing::internal::CaptureStderr();
    start_task_worker(engine_, {id, url_of(id), "f", "s", db_, {}});  // a free slot, no thread
    const std::string text = ::testing::internal::GetCapturedStderr();
    faults_->fail = false;
    EXPECT_NE(text.find("cannot spawn UDE worker " + id), std::string::npos) << text;
    EXPECT_EQ(state_of(id), "failed");
    EXPECT_FALSE(handle_ude_tasks_delete(engine_, db_, target).ok());
    if (retried) {
      ASSERT_TRUE(handle_ude_tasks_retry(engine_, db_, target).ok());
      ++started_;
      ASSERT_TRUE(wait_until([&] { return runs_->finished.load() == started_; }, BOUND));
      EXPECT_EQ(downloads_of(id), 1u);
    } else {
      ASSERT_TRUE(handle_ude_tasks_cancel(engine_, db_, target).ok());
      EXPECT_EQ(state_of(id), "failed");
    }
    EXPECT_EQ(registry_flags(), 0u);
  }
}

}  // namespace
}  // namespace tandrel
