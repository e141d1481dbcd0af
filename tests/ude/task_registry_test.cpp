#include "ude/task_registry.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

bool has_entry(const std::string& id, const TaskStopFlag& flag) {
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  auto entry = tasks.flags.find(id);
  return entry != tasks.flags.end() && entry->second == flag;
}

TEST(PauseRequests, TakeAnswersWhetherThePauseWasMarked) {
  EXPECT_FALSE(take_pause_request("never-marked"));
  mark_pause_requested("twice");
  mark_pause_requested("twice");
  EXPECT_TRUE(take_pause_request("twice"));
  EXPECT_FALSE(take_pause_request("twice"));
}

TEST(PauseRequests, OutliveTheirWorkerUntilTaken) {
  mark_pause_requested("no-worker");
  EXPECT_TRUE(take_pause_request("no-worker"));
}

TEST(RunningTasks, StartReplacesTheEntryAndOnlyTheOwnFlagReleasesIt) {
  const std::string id = "ude-replaced";
  TaskStopFlag older = new_task_stop_flag();
  TaskStopFlag newer = new_task_stop_flag();
  ASSERT_NE(older, newer);  // equal values, different identities
  register_running_task(id, older);
  register_running_task(id, newer);
  EXPECT_TRUE(has_entry(id, newer));

  // The superseded worker winds down: the newer entry stays.
  EXPECT_FALSE(release_running_task(id, older));
  EXPECT_TRUE(has_entry(id, newer));
  // Stopping through the registry reaches only the newer worker.
  newer->store(true);
  EXPECT_FALSE(older->load());

  EXPECT_TRUE(release_running_task(id, newer));
  EXPECT_FALSE(release_running_task(id, newer));
  RunningTasks& tasks = running_tasks();
  std::lock_guard lock(tasks.mutex);
  EXPECT_EQ(tasks.flags.count(id), 0u);
}

TEST(RunningTasks, IsOneProcessWideRegistry) {
  EXPECT_EQ(&running_tasks(), &running_tasks());
  EXPECT_FALSE(release_running_task("ude-never-registered", new_task_stop_flag()));
}

}  // namespace
}  // namespace tandrel
