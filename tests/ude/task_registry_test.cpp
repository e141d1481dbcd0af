#include "ude/task_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace tandrel {
namespace {

bool has_entry(RunningTasks& tasks, const std::string& id, const TaskStopFlag& flag) {
  std::lock_guard lock(tasks.mutex);
  auto entry = tasks.flags.find(id);
  return entry != tasks.flags.end() && entry->second == flag;
}

TEST(PauseRequests, TakeAnswersWhetherThePauseWasMarked) {
  PauseRequests requests;
  EXPECT_FALSE(take_pause_request(requests, "never-marked"));
  mark_pause_requested(requests, "twice");
  mark_pause_requested(requests, "twice");
  EXPECT_TRUE(take_pause_request(requests, "twice"));
  EXPECT_FALSE(take_pause_request(requests, "twice"));
}

TEST(PauseRequests, OutliveTheirWorkerUntilTaken) {
  PauseRequests requests;
  mark_pause_requested(requests, "no-worker");
  EXPECT_TRUE(take_pause_request(requests, "no-worker"));
}

// A runner that a newer worker superseded (a resume replaced its entry, or a retry came
// after a cancel took it out) stays superseded after the newer runner has ended and removed
// its entry; a runner a cancel took out is not superseded until then.
TEST(RunningTasks, SupersededRunnerStaysSoAfterTheNewerOneHasGone) {
  struct Case {
    std::string name;
    bool cancelled_first;
  };
  for (const Case& c : {Case{"resumed", false}, Case{"cancelled then retried", true}}) {
    SCOPED_TRACE(c.name);
    RunningTasks tasks;
    const std::string id = "ude-1";
    TaskStopFlag older = new_task_stop_flag();
    register_running_task(tasks, id, older);
    if (c.cancelled_first) {
      std::lock_guard lock(tasks.mutex);
      EXPECT_EQ(take_running_task_for_cancel_locked(tasks, id), older);
    }
    EXPECT_FALSE(runner_superseded(tasks, id, older));
    TaskStopFlag newer = new_task_stop_flag();
    register_running_task(tasks, id, newer);
    EXPECT_TRUE(runner_superseded(tasks, id, older));
    EXPECT_TRUE(release_running_task(tasks, id, newer));
    EXPECT_TRUE(runner_superseded(tasks, id, older));
    EXPECT_FALSE(run_while_registered(tasks, id, older, [] {}));
    EXPECT_FALSE(release_running_task(tasks, id, older));
    std::lock_guard lock(tasks.mutex);
    EXPECT_TRUE(tasks.retired.empty());
    EXPECT_TRUE(tasks.cancelled.empty());
  }
}

TEST(RunningTasks, StartReplacesTheEntryAndOnlyTheOwnFlagReleasesIt) {
  RunningTasks tasks;
  const std::string id = "ude-replaced";
  TaskStopFlag older = new_task_stop_flag();
  TaskStopFlag newer = new_task_stop_flag();
  ASSERT_NE(older, newer);  // equal values, different identities
  register_running_task(tasks, id, older);
  register_running_task(tasks, id, newer);
  EXPECT_TRUE(has_entry(tasks, id, newer));

  // The superseded worker winds down: the newer entry stays.
  EXPECT_FALSE(release_running_task(tasks, id, older));
  EXPECT_TRUE(has_entry(tasks, id, newer));
  // Stopping through the registry reaches only the newer worker.
  newer->store(true);
  EXPECT_FALSE(older->load());

  EXPECT_TRUE(release_running_task(tasks, id, newer));
  EXPECT_FALSE(release_running_task(tasks, id, newer));
  std::lock_guard lock(tasks.mutex);
  EXPECT_EQ(tasks.flags.count(id), 0u);
}

TEST(RunningTasks, SupersededOnlyByAnotherRegisteredFlag) {
  RunningTasks tasks;
  const TaskStopFlag own = new_task_stop_flag();
  EXPECT_FALSE(runner_superseded(tasks, "t", own));  // no entry: a cancel removed it
  register_running_task(tasks, "t", own);
  EXPECT_FALSE(runner_superseded(tasks, "t", own));
  register_running_task(tasks, "t", new_task_stop_flag());
  EXPECT_TRUE(runner_superseded(tasks, "t", own));
  EXPECT_FALSE(release_running_task(tasks, "ude-never-registered", new_task_stop_flag()));
}

TEST(RunningTasks, RunnersWriteRunsUnderTheLockUnlessAnotherFlagIsRegistered) {
  struct Case {
    std::string name;
    bool register_own;
    bool register_newer;
    bool runs;
  };
  const Case cases[] = {
      {"cancelled: no entry", false, false, true},
      {"registered", true, false, true},
      {"superseded", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTasks tasks;
    const TaskStopFlag own = new_task_stop_flag();
    if (c.register_own) register_running_task(tasks, "t", own);
    if (c.register_newer) register_running_task(tasks, "t", new_task_stop_flag());
    bool ran = false;
    bool locked = false;
    const bool answered = run_while_registered(tasks, "t", own, [&] {
      ran = true;
      // Another thread cannot take the lock while the write runs.
      locked = !std::async(std::launch::async, [&] {
                  if (!tasks.mutex.try_lock()) return false;
                  tasks.mutex.unlock();
                  return true;
                }).get();
    });
    EXPECT_EQ(answered, c.runs);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(locked, c.runs);
  }
}

}  // namespace
}  // namespace tandrel
