// The task runner in-process: its outcomes in the row and on the event channel, its
// releases, the silence of a superseded runner, the control routes that meet its end, and
// the pieces it is built from (the file guard, the row writer, the spawn failure path, the
// preview's extension rule). Races are shown by holding one thread at a seam while another
// acts, never by hoping to hit them.
#include "ude/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "app/database_setup.h"
#include "core/json.h"
#include "support/database.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "ude/download_fixture.h"
#include "ude/engine.h"
#include "ude/handlers_ude.h"
#include "ude/task_file_guard.h"
#include "ude/task_row_writer.h"
#include "ude/task_slots.h"
#include "ude/worker_start.h"

namespace tandrel {
namespace {

using testing::HttpFault;
using testing::LoggedRequest;
using testing::TestHttpServer;

constexpr auto BOUND = std::chrono::seconds(30);

// Holds every piece request's body (the size probe passes), so a download stays mid-way
// until it is stopped.
HttpFault hold_pieces(const LoggedRequest& request) {
  return request.method == "GET" && request.header("Range") ? HttpFault::HoldBody : HttpFault::None;
}

// Holds the first thread that arrives until release(); later arrivals pass. Seams share it,
// so an arrival after the test has let go still finds it alive.
class FirstArrival {
 public:
  void arrive() {
    if (came_.exchange(true)) return;
    arrived_.set_value();
    released_future_.wait();
  }
  // Whether a thread arrived within the bound.
  bool arrived() { return arrived_future_.wait_for(BOUND) == std::future_status::ready; }
  void release() {
    std::call_once(once_, [this] { released_.set_value(); });
  }

 private:
  std::atomic<bool> came_{false};
  std::promise<void> arrived_;
  std::future<void> arrived_future_ = arrived_.get_future();
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::once_flag once_;
};

class TaskRunner : public testing::DatabaseTest {
 protected:
  std::string save_path_ = (dir_ / "book.cbz").string();
  std::string body_ = testing::pattern_bytes(3 * 1024 * 1024 + 17);
  TestHttpServer server_{body_};
  DownloadEngine engine_;
  TaskEventReceiver events_ = engine_.task_events.subscribe();

  void SetUp() override {
    init_schema();
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at, "
        "error_message, uploaded_bytes, peer_count) VALUES ('t1', 'u', 'book.cbz', 's', "
        "'queued', 1, 1, 'earlier', 5, 2);");
    install_seam();
  }
  void TearDown() override {
    std::lock_guard lock(engine_.running_tasks.mutex);
    engine_.running_tasks.flags.erase("t1");
    (void)take_pause_request(engine_.pause_requests, "t1");
  }

  std::string row(const std::string& columns) {
    auto out = sqlite_query(db_, "SELECT " + columns + " FROM ude_tasks WHERE id='t1';");
    return out.ok() ? out->value_or("") : "query failed";
  }

  TaskDescription inputs(TaskStopFlag stop) {
    return {&engine_,   "t1", server_.url("/book.cbz"), "book.cbz",
            save_path_, db_,  std::move(stop),          {}};
  }
  // Registers a fresh flag for t1, as the worker start does.
  TaskStopFlag registered() {
    TaskStopFlag stop = new_task_stop_flag();
    register_running_task(engine_.running_tasks, "t1", stop);
    return stop;
  }
  std::future<void> run_async(TaskDescription task) {
    return std::async(std::launch::async, [task = std::move(task)] { run_http_task(task); });
  }
  static void finish(std::future<void>& runner) {
    ASSERT_EQ(runner.wait_for(BOUND), std::future_status::ready) << "runner hung";
  }

  // The events of t1 received so far.
  std::vector<UdeTaskEvent> received() {
    std::vector<UdeTaskEvent> out;
    for (;;) {
      BroadcastRecv<UdeTaskEvent> next = events_.recv_for(std::chrono::milliseconds(0));
      if (next.status != RecvStatus::Event) return out;
      if (next.event->id == "t1") out.push_back(*next.event);
    }
  }
  bool registered_for_t1() {
    std::lock_guard lock(engine_.running_tasks.mutex);
    return engine_.running_tasks.flags.contains("t1");
  }

  // Holds the first thread that reaches point from now on; earlier holds stay.
  FirstArrival& hold_at(EngineSeam point) {
    std::lock_guard lock(holds_mutex_);
    std::shared_ptr<FirstArrival>& hold = holds_[point];
    hold = std::make_shared<FirstArrival>();
    return *hold;
  }
  void release_holds() {
    std::lock_guard lock(holds_mutex_);
    for (const auto& [point, hold] : holds_) hold->release();
    holds_.clear();
  }

 private:
  // Installed before any runner starts; the holds change under their own lock.
  void install_seam() {
    engine_.test_seam = [this](EngineSeam at, const std::string&) {
      std::shared_ptr<FirstArrival> hold;
      {
        std::lock_guard lock(holds_mutex_);
        if (const auto found = holds_.find(at); found != holds_.end()) hold = found->second;
      }
      if (hold) hold->arrive();
    };
  }
  std::mutex holds_mutex_;
  std::map<EngineSeam, std::shared_ptr<FirstArrival>> holds_;
};

TEST_F(TaskRunner, SuccessCompletesTheRowSendsItsEventsAndGivesEverythingBack) {
  const std::size_t slots_before = engine_.task_slots.slots_in_use->load();
  run_http_task(inputs(registered()));

  const std::string size = std::to_string(body_.size());
  EXPECT_EQ(row("state, total_bytes, received_bytes, error_message"),
            "completed|" + size + "|" + size + "|earlier");
  EXPECT_EQ(testing::read_file(save_path_), body_);
  const std::vector<UdeTaskEvent> events = received();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().state, "running");
  EXPECT_EQ(events.front().total_bytes, body_.size());
  const UdeTaskEvent& last = events.back();
  EXPECT_EQ(write_task_event_json(last),
            "{\"id\":\"t1\",\"state\":\"completed\",\"received_bytes\":" + size +
                ",\"total_bytes\":" + size + ",\"uploaded_bytes\":5,\"peer_count\":2," +
                "\"updated_at\":" + std::to_string(last.updated_at) + "}");
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].state, "running");
    EXPECT_EQ(events[i].uploaded_bytes, 0u);
    EXPECT_EQ(events[i].peer_count, 0u);
  }
  EXPECT_FALSE(registered_for_t1());
  EXPECT_EQ(engine_.task_slots.slots_in_use->load(), slots_before);
  EXPECT_EQ(engine_.file_guards.in_use(), 0u);
  EXPECT_FALSE(std::filesystem::exists(save_path_ + ".ude-preview.json"));
}

TEST_F(TaskRunner, FailureStoresTheDownloadsTextAndSendsTheStoredCounters) {
  server_.set_body("");
  run_http_task(inputs(registered()));
  EXPECT_EQ(row("state, error_message, uploaded_bytes"), "failed|empty file|5");
  const std::vector<UdeTaskEvent> events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, "failed");
  EXPECT_EQ(events[0].uploaded_bytes, 5u);
  EXPECT_EQ(events[0].peer_count, 2u);
  EXPECT_FALSE(registered_for_t1());
}

TEST_F(TaskRunner, StopEndsPausedWithAPauseRequestAndCancelledWithout) {
  struct Case {
    bool pause_requested;
    std::string stored;
  };
  const Case cases[] = {{true, "paused|"}, {false, "cancelled|cancelled"}};
  server_.set_fault_rule(hold_pieces);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::size_t held_before = server_.held_count();
    TaskStopFlag stop = registered();
    std::future<void> runner = run_async(inputs(stop));
    ASSERT_TRUE(
        testing::wait_until([&] { return server_.held_count() >= held_before + 8; }, BOUND));
    EXPECT_EQ(row("state"), "running");
    if (c.pause_requested) {
      mark_pause_requested(engine_.pause_requests, "t1");
    } else {
      std::lock_guard lock(engine_.running_tasks.mutex);
      engine_.running_tasks.flags.erase("t1");  // what cancel does
    }
    stop->store(true);
    finish(runner);
    EXPECT_EQ(row("state, error_message"), c.stored);
    const std::vector<UdeTaskEvent> events = received();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, c.pause_requested ? "paused" : "cancelled");
    EXPECT_FALSE(take_pause_request(engine_.pause_requests, "t1"));
    EXPECT_FALSE(registered_for_t1());
  }
}

TEST_F(TaskRunner, SupersededRunnerEndsWithoutWritingSendingOrTakingThePauseRequest) {
  server_.set_fault_rule(hold_pieces);
  TaskStopFlag first = registered();
  std::future<void> runner = run_async(inputs(first));
  ASSERT_TRUE(testing::wait_until([&] { return server_.held_count() >= 8; }, BOUND));
  // Pause, resume and pause again, as the routes do. The first runner sees its stop only
  // once the second is registered, so it cannot finish before it is superseded.
  mark_pause_requested(engine_.pause_requests, "t1");
  (void)take_pause_request(engine_.pause_requests, "t1");
  exec("UPDATE ude_tasks SET state='queued' WHERE id='t1';");
  TaskStopFlag second = registered();
  mark_pause_requested(engine_.pause_requests, "t1");
  (void)received();
  first->store(true);

  finish(runner);
  EXPECT_EQ(row("state, error_message"), "queued|earlier");
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(take_pause_request(engine_.pause_requests, "t1"));
  std::lock_guard lock(engine_.running_tasks.mutex);
  EXPECT_EQ(engine_.running_tasks.flags.at("t1"), second);
}

// Also when the worker start took its slot for it: the slot goes back, and the registry
// keeps nothing of the superseded runner.
TEST_F(TaskRunner, RunnerThatLostItsSlotWaitToANewerStartNeverDownloadsAndLetsGoOfItsFlag) {
  for (const bool slot_held : {false, true}) {
    SCOPED_TRACE(slot_held ? "slot taken by the worker start" : "waiting for a slot itself");
    TaskStopFlag first = registered();
    TaskStopFlag second = registered();
    TaskDescription task = inputs(first);
    task.slot_held = slot_held;
    if (slot_held) wait_for_task_slot(engine_.task_slots);
    run_http_task(task);
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(row("state"), "queued");
    EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
    std::lock_guard lock(engine_.running_tasks.mutex);
    EXPECT_EQ(engine_.running_tasks.flags.at("t1"), second);
    EXPECT_FALSE(engine_.running_tasks.retired.contains(first));
  }
}

TEST_F(TaskRunner, RunnerSupersededBeforeItsRunningMarkLeavesTheResumedRowQueued) {
  FirstArrival& at_mark = hold_at(EngineSeam::RunnerBeforeRunningMark);
  std::future<void> runner = run_async(inputs(registered()));
  EXPECT_TRUE(at_mark.arrived());
  // A pause, then what a resume does up to its new registration, while the runner stands
  // between its slot and its running mark.
  EXPECT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"t1"})").ok());
  (void)take_pause_request(engine_.pause_requests, "t1");
  const TaskStopFlag newer = new_task_stop_flag();
  {
    std::lock_guard lock(engine_.running_tasks.mutex);
    exec("UPDATE ude_tasks SET state='queued', error_message=NULL WHERE id='t1';");
    engine_.running_tasks.flags.insert_or_assign("t1", newer);
  }
  (void)received();
  release_holds();

  finish(runner);
  EXPECT_EQ(row("state"), "queued");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(received().empty());
  std::lock_guard lock(engine_.running_tasks.mutex);
  EXPECT_EQ(engine_.running_tasks.flags.at("t1"), newer);
}

using ControlRoute = Result<std::string> (*)(DownloadEngine&, const std::filesystem::path&,
                                             std::string_view);

// A runner that waits for its slot on its own thread, while the task is paused, cancelled,
// or cancelled and deleted: it ends as that stop while the slot is still taken, without a
// running mark, a request to the server or a file.
TEST_F(TaskRunner, TaskStoppedWhileItsRunnerWaitedForTheSlotEndsAsThatStopAtOnce) {
  struct Case {
    std::string name;
    std::vector<ControlRoute> routes;
    // Every state written to the row after the routes began; none when the runner may write
    // before or after the delete.
    std::optional<std::string> marks;
    std::string stored;  // state and error_message at the end; "" for a deleted row
    std::string event;   // the route's event, then the runner's
  };
  const Case cases[] = {
      {"paused", {handle_ude_tasks_pause}, "paused,paused", "paused|", "paused"},
      {"cancelled", {handle_ude_tasks_cancel}, "cancelled", "cancelled|cancelled", "cancelled"},
      {"deleted",
       {handle_ude_tasks_cancel, handle_ude_tasks_delete},
       std::nullopt,
       "",
       "cancelled"},
  };
  exec(testing::STATE_MARKS_SQL);
  store_max_concurrent_tasks(engine_.task_slots, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM state_marks; INSERT OR REPLACE INTO ude_tasks (id, url, filename, "
        "save_path, state, created_at, updated_at) VALUES ('t1', 'u', 'book.cbz', 's', "
        "'queued', 1, 1);");
    wait_for_task_slot(engine_.task_slots);  // the one slot, held by the test
    (void)received();
    std::future<void> runner = run_async(inputs(registered()));
    // It holds the task's files from before its wait for the slot.
    ASSERT_TRUE(testing::wait_until([&] { return engine_.file_guards.in_use() == 1; }, BOUND));
    for (ControlRoute route : c.routes) ASSERT_TRUE(route(engine_, db_, R"({"id":"t1"})").ok());
    finish(runner);
    EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 1u);  // the test's own
    release_task_slot(engine_.task_slots);

    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(save_path_ + ".part"));
    EXPECT_FALSE(std::filesystem::exists(save_path_));
    if (c.marks) {
      EXPECT_EQ(query(testing::state_marks_query("t1")), *c.marks);
    }
    EXPECT_EQ(row("state, error_message"), c.stored);
    const std::vector<UdeTaskEvent> events = received();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].state, c.event);
    EXPECT_EQ(events[1].state, c.event);
    EXPECT_EQ(engine_.task_slots.slots_in_use->load(), 0u);
    EXPECT_EQ(engine_.file_guards.in_use(), 0u);
    EXPECT_FALSE(take_pause_request(engine_.pause_requests, "t1"));
    EXPECT_FALSE(registered_for_t1());
  }
}

TEST_F(TaskRunner, ControlRouteThatReadTheTaskBeforeTheRunnersOutcomeAnswersForTheOutcome) {
  struct Case {
    std::string name;
    bool download_fails;  // an empty body: the download ends "empty file"
    bool paused_first;    // the task was paused after its download ended by itself
    ControlRoute route;
    std::string refusal;
    std::string stored;
  };
  const Case cases[] = {
      {"pause-after-success", false, false, handle_ude_tasks_pause,
       "only queued or running tasks can be paused", "completed|earlier"},
      {"pause-after-failure", true, false, handle_ude_tasks_pause,
       "only queued or running tasks can be paused", "failed|empty file"},
      {"resume-after-success", false, true, handle_ude_tasks_resume,
       "only paused tasks can be resumed", "completed|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE ude_tasks SET state='queued', error_message='earlier' WHERE id='t1';");
    server_.set_body(c.download_fails ? "" : body_);
    TaskDescription task = inputs(registered());
    task.url = server_.url("/" + c.name);  // no earlier case's finished file is reused
    FirstArrival& runner_at_end = hold_at(EngineSeam::RunnerBeforeOutcome);
    std::future<void> runner = run_async(task);
    EXPECT_TRUE(runner_at_end.arrived());
    EXPECT_EQ(row("state"), "running");
    if (c.paused_first) {
      EXPECT_TRUE(handle_ude_tasks_pause(engine_, db_, R"({"id":"t1"})").ok());
    }

    // The route starts while the row still shows the state it accepts, and waits at the
    // registry while the runner writes its outcome.
    FirstArrival& route_at_registry = hold_at(EngineSeam::RouteBeforeRegistryLock);
    std::future<Result<std::string>> route =
        std::async(std::launch::async, [&] { return c.route(engine_, db_, R"({"id":"t1"})"); });
    EXPECT_TRUE(route_at_registry.arrived());
    runner_at_end.release();
    finish(runner);
    EXPECT_EQ(row("state, error_message"), c.stored);
    (void)received();
    release_holds();

    ASSERT_EQ(route.wait_for(BOUND), std::future_status::ready) << "route hung";
    const Result<std::string> reply = route.get();
    EXPECT_FALSE(reply.ok());
    if (!reply.ok()) {
      EXPECT_EQ(reply.error().display(), c.refusal);
    }
    EXPECT_EQ(row("state, error_message"), c.stored);
    EXPECT_TRUE(received().empty());
    // The route took no pause request and made none: only the earlier pause's is left.
    EXPECT_EQ(take_pause_request(engine_.pause_requests, "t1"), c.paused_first);
    // A runner the route wrongly started must end before the engine does.
    EXPECT_TRUE(testing::wait_until([&] { return !registered_for_t1(); }, BOUND));
  }
}

TEST_F(TaskRunner, DownloadWaitsWhileAnotherRunnerOfTheTaskHoldsItsFiles) {
  std::future<void> runner;
  {
    TaskFileGuard earlier(engine_.file_guards, "t1");  // an earlier runner still winding down
    runner = run_async(inputs(registered()));
    EXPECT_EQ(runner.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(row("state"), "queued");
  }
  finish(runner);
  EXPECT_EQ(row("state"), "completed");
}

TEST(TaskFileGuard, SecondHolderOfOneTaskWaitsAndOtherTasksDoNot) {
  std::promise<void> acquired;
  std::future<void> acquired_future = acquired.get_future();
  std::thread waiter;
  TaskFileGuards guards;
  {
    TaskFileGuard first(guards, "g1");
    { TaskFileGuard other(guards, "g2"); }  // another task is not held up
    waiter = std::thread([&] {
      TaskFileGuard second(guards, "g1");
      acquired.set_value();
    });
    EXPECT_EQ(acquired_future.wait_for(std::chrono::milliseconds(200)),
              std::future_status::timeout);
    EXPECT_EQ(guards.in_use(), 1u);
  }
  EXPECT_EQ(acquired_future.wait_for(BOUND), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(guards.in_use(), 0u);
}

class RowWriter : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    init_schema();
    exec(
        "INSERT INTO ude_tasks (id, url, filename, save_path, state, created_at, updated_at) "
        "VALUES ('w', 'u', 'f', 's', 'running', 1, 1);");
  }
  std::string received() {
    auto out = sqlite_query(db_, "SELECT received_bytes FROM ude_tasks WHERE id='w';");
    return out.ok() ? out->value_or("") : "query failed";
  }
  static std::string update(int n) {
    return "UPDATE ude_tasks SET received_bytes = " + std::to_string(n) + " WHERE id = 'w'";
  }
};

TEST_F(RowWriter, DrainLeavesTheNewestStatementWritten) {
  TaskRowWriter writer(db_, nullptr);
  for (int n = 1; n <= 200; ++n) writer.submit(update(n));
  writer.drain();
  EXPECT_EQ(received(), "200");
  writer.submit(update(7));
  writer.drain();
  EXPECT_EQ(received(), "7");
}

TEST_F(RowWriter, AStatementSubmittedAsTheLoopEndsIsWrittenAndTheDrainReturns) {
  auto at_exit = std::make_shared<FirstArrival>();
  TaskRowWriter writer(db_, nullptr);
  writer.set_loop_exit_seam([at_exit] { at_exit->arrive(); });
  writer.submit(update(1));
  EXPECT_TRUE(at_exit->arrived());  // the loop wrote 1, found nothing more and is leaving
  writer.submit(update(2));
  at_exit->release();
  std::future<void> drained = std::async(std::launch::async, [&writer] { writer.drain(); });
  const bool returned = drained.wait_for(BOUND) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the drain waits for a statement that no loop took";
  if (!returned) writer.submit(update(3));  // a later statement starts a loop: the drain ends
  drained.wait();
  EXPECT_EQ(received(), "2");
}

TEST_F(RowWriter, StatementsItMayNotWriteAreDropped) {
  {
    TaskRowWriter writer(db_, [](const std::function<void()>&) {});
    writer.submit(update(9));
  }  // the destructor drains
  EXPECT_EQ(received(), "0");
}

TEST_F(RowWriter, AHoldWritesTheNewestStatementAtOnceAndHoldsLaterOnesBack) {
  TaskRowWriter writer(db_, [](const std::function<void()>& write) { write(); });
  for (int n = 1; n <= 5; ++n) writer.submit(update(n));
  std::future<void> later;
  {
    const std::unique_ptr<TaskRowWriter::Hold> hold = writer.write_newest_and_hold();
    EXPECT_EQ(received(), "5");  // without a drain: written on this thread
    later = std::async(std::launch::async, [&] { writer.submit(update(6)); });
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(received(), "5");
  }
  EXPECT_EQ(later.wait_for(BOUND), std::future_status::ready);
  writer.drain();
  EXPECT_EQ(received(), "6");
  // Nothing newer pending: a hold writes nothing, and the writer stays usable.
  { const auto hold = writer.write_newest_and_hold(); }
  writer.submit(update(7));
  writer.drain();
  EXPECT_EQ(received(), "7");
}

TEST(TaskRowWriters, FindTheWriterListedUnderAFlagOnlyWhileItIsListed) {
  TaskRowWriters writers;
  const TaskStopFlag flag = new_task_stop_flag();
  const TaskStopFlag other = new_task_stop_flag();
  auto writer = std::make_shared<TaskRowWriter>("/nowhere/db", nullptr);
  {
    const TaskRowWriters::Listing listed(writers, flag, writer);
    EXPECT_EQ(writers.find(flag), writer);
    EXPECT_EQ(writers.find(other), nullptr);
  }
  EXPECT_EQ(writers.find(flag), nullptr);
}

// The worker start's failure path, on the same one-task database.
using WorkerStart = RowWriter;

TEST_F(WorkerStart, SpawnFailureMarksTheTaskFailedAndLeavesItsEntry) {
  DownloadEngine engine;
  TaskStopFlag stop = new_task_stop_flag();
  register_running_task(engine.running_tasks, "w", stop);
  TaskEventReceiver events = engine.task_events.subscribe();
  bool ran = false;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(spawn_task_runner(engine, CoreError::async_runtime("no thread (os error 11)"), "w",
                                 db_, stop, [&](bool) { ran = true; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tandrel-core: cannot spawn UDE worker w: async runtime error: no thread (os error "
            "11)\n");
  EXPECT_FALSE(ran);
  auto stored = sqlite_query(db_, "SELECT state, error_message FROM ude_tasks WHERE id='w';");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->value_or(""), "failed|async runtime error: no thread (os error 11)");
  BroadcastRecv<UdeTaskEvent> event = events.recv_for(std::chrono::milliseconds(0));
  ASSERT_EQ(event.status, RecvStatus::Event);
  EXPECT_EQ(write_task_event_json(*event.event),
            "{\"id\":\"w\",\"state\":\"failed\",\"received_bytes\":0,\"total_bytes\":null,"
            "\"uploaded_bytes\":0,\"peer_count\":0,\"updated_at\":" +
                std::to_string(event.event->updated_at) + "}");
  EXPECT_FALSE(release_running_task(engine.running_tasks, "w", new_task_stop_flag()));
  EXPECT_TRUE(release_running_task(engine.running_tasks, "w", stop));
}

TEST(ArchivePreview, WantedForZip7zAndRarNamesInAnyCase) {
  struct Case {
    std::string name;
    bool wanted;
  };
  const Case cases[] = {
      {"book.zip", true},     {"BOOK.ZIP", true},    {"a.b.7Z", true},  {"x.rar", true},
      {"dir/x.Rar", true},    {"dir\\x.zip", true},  {"..zip", true},   {"book.cbz", false},
      {"book.tar.gz", false}, {".zip", false},       {"zip", false},    {"", false},
      {"x.zip/", false},      {"x.zip\\y", false},   {"x.zipx", false}, {"x.\u017fip", false},
      {"x.", false},          {"a.zip/.rar", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archive_preview_wanted(c.name), c.wanted);
  }
}

}  // namespace
}  // namespace tandrel
