/*
 * Exercises the task runtime. AsyncRuntime::build makes a pool with a fixed core of threads that
 * grows while tasks block and shrinks back after an idle timeout, plus a timer thread that the
 * first spawn_after starts. shared_async_runtime hands out one process-wide runtime built on first
 * use. RuntimeCell builds a runtime lazily from a factory and keeps it. Thread counts are read
 * from /proc by kernel thread name. Blocking tasks wait on a Gate that each test opens on exit, so
 * a failed assertion never leaves tasks stuck while the runtime is torn down.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/affinity.h"
#include "support/service.h"

namespace tandrel {
namespace {

using testing::wait_until;
using namespace std::chrono_literals;

// Threads of this process whose kernel name is name (the 15-byte cut form).
int threads_named(const std::string& name) {
  int count = 0;
  std::error_code ec;
  // The error_code form makes a missing /proc yield a count of zero instead of throwing. A task
  // that exits mid-scan just fails its getline and is not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // getline strips the newline from comm, so an exact compare works.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Tasks wait here until the last expected one arrives; open() frees them all early, so a
// failing test never leaves a runtime waiting for tasks that cannot end.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  // Arriving counts first. The arrival that reaches expected opens the gate, and notify_all lets
  // earlier waiters recheck the predicate. Every later caller passes straight through, since
  // nothing resets open_.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= expected_) open_ = true;
    opened_.notify_all();
    opened_.wait(lock, [this] { return open_; });
  }
  // Read under the lock so a test may poll it while tasks are still arriving.
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Opens whatever the number of arrivals, waking every waiter.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int expected_;
  int arrived_ = 0;
  bool open_ = false;
};

// Declared after the runtime in each test, so it is destroyed first. It releases every blocked
// task before the runtime goes away, even when an ASSERT returns early.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// Turns a build failure into a recorded test failure and nullptr, so callers need only ASSERT_NE
// against nullptr.
std::unique_ptr<AsyncRuntime> build_runtime(AsyncRuntimeOptions options) {
  Result<std::unique_ptr<AsyncRuntime>> built = AsyncRuntime::build(std::move(options));
  if (!built.ok()) {
    ADD_FAILURE() << built.error().display();
    return nullptr;
  }
  return std::move(built).value();
}

TEST(SharedAsyncRuntimeDeathTest, StartsNoThreadBeforeItsFirstUseAndOneRuntimeAfter) {
  // A fresh process: nothing else in it has asked for the runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a re-executed child under the threadsafe style, so no earlier test's runtime exists
  // there. Each distinct exit code tells which check failed. std::_Exit skips destructors, so the
  // runtime's threads are never torn down in the child.
  auto check = [] {
    if (threads_named("tandrel-core-as") != 0) std::_Exit(2);
    Result<AsyncRuntime*> first = shared_async_runtime();
    if (!first.ok()) std::_Exit(3);
    // The core: one thread per processor the process may run on, at least 2; each names
    // itself as it starts.
    const int core = static_cast<int>(std::max<std::size_t>(2, testing::allowed_processors()));
    if (!wait_until([core] { return threads_named("tandrel-core-as") == core; })) std::_Exit(4);
    Result<AsyncRuntime*> second = shared_async_runtime();
    // The second call must return the same pointer and start no further threads.
    if (!second.ok() || second.value() != first.value()) std::_Exit(5);
    if (threads_named("tandrel-core-as") != core) std::_Exit(6);
    std::_Exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(SharedAsyncRuntimeDeathTest, KeepsOneCoreThreadPerProcessorOfANarrowedAffinity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Three where the machine has them: below two the floor of two would hide the count.
  const std::size_t narrowed = std::min<std::size_t>(3, testing::allowed_processors());
  // The affinity is narrowed only inside the child, leaving the parent as it was. Because the
  // shared runtime is built on first use, this first call sees the narrowed set.
  auto check = [narrowed] {
    if (!testing::restrict_to_processors(narrowed)) std::_Exit(2);
    Result<AsyncRuntime*> runtime = shared_async_runtime();
    if (!runtime.ok()) std::_Exit(3);
    // Counted as the build starts them, before any has named itself.
    std::_Exit(runtime.value()->thread_count() == std::max<std::size_t>(2, narrowed) ? 0 : 4);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(SharedAsyncRuntime, NamesItsThreadsTandrelCoreAsync) {
  Result<AsyncRuntime*> runtime = shared_async_runtime();
  ASSERT_TRUE(runtime.ok()) << runtime.error().display();
  // Shared pointers keep the results alive inside the task even if the test stops waiting and
  // returns.
  auto name = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(runtime.value()
                  ->spawn([name, done] {
                    // /proc/thread-self names the thread running the task, not the test's own
                    // thread.
                    std::ifstream comm("/proc/thread-self/comm");
                    std::getline(comm, *name);
                    done->store(true);
                  })
                  .ok());
  ASSERT_TRUE(wait_until([&] { return done->load(); }));
  EXPECT_EQ(*name, "tandrel-core-as");
}

TEST(RuntimeCell, BuildsOnFirstUseAndHandsOutTheSameRuntime) {
  int builds = 0;
  // The factory counts its calls; constructing the cell must not run it.
  RuntimeCell cell([&] {
    ++builds;
    return AsyncRuntime::build({.core_threads = 1});
  });
  EXPECT_EQ(builds, 0);
  Result<AsyncRuntime*> first = cell.get();
  ASSERT_TRUE(first.ok()) << first.error().display();
  Result<AsyncRuntime*> second = cell.get();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(builds, 1);
}

TEST(RuntimeCell, DoesNotRememberAFailedBuild) {
  int builds = 0;
  RuntimeCell cell([&]() -> Result<std::unique_ptr<AsyncRuntime>> {
    if (++builds == 1) {
      // The first build fails, so the next get must call the factory again rather than return the
      // stored error.
      return CoreError::async_runtime("Resource temporarily unavailable (os error 11)");
    }
    return AsyncRuntime::build({.core_threads = 1});
  });
  Result<AsyncRuntime*> failed = cell.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "async runtime error: Resource temporarily unavailable (os error 11)");
  Result<AsyncRuntime*> built = cell.get();
  ASSERT_TRUE(built.ok()) << built.error().display();
  Result<AsyncRuntime*> again = cell.get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), built.value());
  EXPECT_EQ(builds, 2);
}

TEST(RuntimeCell, RacingFirstCallsEndWithOneRuntimeAndDiscardTheOthers) {
  constexpr int CALLERS = 6;
  // The latch holds every factory call until all six are inside. Each caller therefore builds its
  // own runtime, and all but one must be thrown away.
  std::latch all_building(CALLERS);
  std::atomic<int> builds = 0;
  RuntimeCell cell([&] {
    ++builds;
    all_building.arrive_and_wait();  // every caller builds before any stores
    return AsyncRuntime::build({.core_threads = 1, .thread_name = "race-pool"});
  });
  std::vector<AsyncRuntime*> got(CALLERS, nullptr);
  {
    // The jthreads join when this block ends, so got is complete before it is read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < CALLERS; ++i) {
      callers.emplace_back([&cell, &got, i] {
        Result<AsyncRuntime*> runtime = cell.get();
        if (runtime.ok()) got[i] = runtime.value();
      });
    }
  }
  EXPECT_EQ(builds.load(), CALLERS);
  ASSERT_NE(got[0], nullptr);
  for (AsyncRuntime* runtime : got) EXPECT_EQ(runtime, got[0]);
  // The losing builds were shut down: only the stored runtime's one thread is left.
  EXPECT_TRUE(wait_until([] { return threads_named("race-pool") == 1; }))
      << threads_named("race-pool");
}

TEST(AsyncRuntime, RunsManyTasksThatAllBlockAtOnce) {
  // Forty tasks on a two-thread core can only all reach the gate if the pool adds a thread for
  // each blocked task. Otherwise none is freed and the 30 s wait fails, with the message showing
  // how many started.
  constexpr int TASKS = 40;
  std::unique_ptr<AsyncRuntime> runtime = build_runtime({.core_threads = 2});
  ASSERT_NE(runtime, nullptr);
  auto gate = std::make_shared<Gate>(TASKS);  // the 40th arrival frees them all
  OpenOnExit open_on_exit{gate};
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(runtime
                    ->spawn([gate, finished] {
                      gate->arrive_and_wait();
                      ++*finished;
                    })
                    .ok());
  }
  EXPECT_TRUE(wait_until([&] { return finished->load() == TASKS; }, 30s))
      << gate->arrived() << " of " << TASKS << " tasks started";
}

TEST(AsyncRuntime, KeepsItsThreadWhenATaskThrows) {
  std::unique_ptr<AsyncRuntime> runtime =
      build_runtime({.core_threads = 1, .idle_timeout = std::chrono::milliseconds(50)});
  ASSERT_NE(runtime, nullptr);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The pool drops a task's captures once the task has ended, thrown or not.
  auto thrower_alive = std::make_shared<int>(0);
  // The throw must end neither the worker nor the process. use_count falling back to one shows the
  // task object is gone, since only the test still owns the int.
  ASSERT_TRUE(runtime
                  ->spawn([thrower_alive] {
                    (void)thrower_alive;
                    throw std::runtime_error("task failed");
                  })
                  .ok());
  ASSERT_TRUE(wait_until([&] { return thrower_alive.use_count() == 1; }));
  // This second task shows the pool still takes and runs work after the throw.
  ASSERT_TRUE(runtime->spawn([ran] { ran->store(true); }).ok());
  EXPECT_TRUE(wait_until([&] { return ran->load(); }));
  // A thread started while the first was still winding down leaves after its idle time.
  EXPECT_TRUE(wait_until([&] { return runtime->thread_count() == 1; }))
      << runtime->thread_count() << " threads";
}

TEST(AsyncRuntime, EndsThreadsAboveTheCoreAfterIdlingAndReusesIdleOnes) {
  constexpr int TASKS = 5;
  std::unique_ptr<AsyncRuntime> runtime =
      build_runtime({.core_threads = 1, .idle_timeout = std::chrono::milliseconds(50)});
  ASSERT_NE(runtime, nullptr);
  auto gate = std::make_shared<Gate>(TASKS + 1);  // opened by the test itself
  OpenOnExit open_on_exit{gate};
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(runtime->spawn([gate] { gate->arrive_and_wait(); }).ok());
  }
  // All five are blocked at the same time, so the pool had to hold at least five threads.
  ASSERT_TRUE(wait_until([&] { return gate->arrived() == TASKS; }));
  EXPECT_GE(runtime->thread_count(), static_cast<std::size_t>(TASKS));
  gate->open();
  // After the gate opens, the threads above the core of one idle past 50 ms and end, leaving one.
  EXPECT_TRUE(wait_until([&] { return runtime->thread_count() == 1; }));

  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(runtime->spawn([ran] { ran->store(true); }).ok());
  EXPECT_TRUE(wait_until([&] { return ran->load(); }));
  // The remaining idle core thread takes the new task, so no thread is added.
  EXPECT_EQ(runtime->thread_count(), 1u);
}

TEST(AsyncRuntime, TimersStartTheirThreadOnFirstUseAndHandTheirTasksToThePool) {
  std::unique_ptr<AsyncRuntime> runtime = build_runtime({.core_threads = 1});
  ASSERT_NE(runtime, nullptr);
  // No timer thread before the first timer.
  EXPECT_EQ(runtime->thread_count(), 1u);
  ASSERT_TRUE(runtime->spawn_after(std::chrono::hours(1), [] {}).ok());
  EXPECT_EQ(runtime->thread_count(), 2u);  // the core and the timer
  struct Ran {
    std::mutex mutex;
    std::vector<std::string> order;
  };
  auto ran = std::make_shared<Ran>();
  auto task = [ran](std::string name) {
    return [ran, name] {
      std::lock_guard lock(ran->mutex);
      ran->order.push_back(name);
    };
  };
  // A due task that blocks holds a pool thread, never the timer: the later ones still run.
  auto gate = std::make_shared<Gate>(2);
  OpenOnExit open_on_exit{gate};
  // Gate(2) gets only this one arrival, so the due task blocks until the test opens the gate at
  // its end, holding a pool thread throughout.
  ASSERT_TRUE(runtime->spawn_after(0ms, [gate] { gate->arrive_and_wait(); }).ok());
  // Scheduled out of due order; the two 40 ms tasks come due before the 120 ms one.
  ASSERT_TRUE(runtime->spawn_after(120ms, task("late")).ok());
  ASSERT_TRUE(runtime->spawn_after(40ms, task("early")).ok());
  ASSERT_TRUE(runtime->spawn_after(40ms, task("early, same time")).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(ran->mutex);
    return ran->order.size() == 3;
  }));
  // The two 40 ms tasks may run in either order on different pool threads, so the names are sorted
  // before comparing. The check is that all three ran while the blocker held its thread.
  std::sort(ran->order.begin(), ran->order.end());
  EXPECT_EQ(ran->order, (std::vector<std::string>{"early", "early, same time", "late"}));
  gate->open();
}

TEST(AsyncRuntime, TimersStillWaitingWhenTheRuntimeEndsAreDropped) {
  std::unique_ptr<AsyncRuntime> runtime = build_runtime({.core_threads = 1});
  ASSERT_NE(runtime, nullptr);
  auto captured = std::make_shared<int>(0);
  ASSERT_TRUE(runtime->spawn_after(std::chrono::hours(1), [captured] { (void)captured; }).ok());
  // Two owners: the test and the stored task of the pending timer.
  EXPECT_EQ(captured.use_count(), 2);
  runtime.reset();
  // Destroying the runtime dropped the unfired task rather than keeping it alive.
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace tandrel
