// core/runtime.h: the process's pool of threads for long-running work: download runners,
// their range workers, and the waits of the event streams. Those tasks block (sqlite3
// children, HTTP transfers, sleeps, condition variables), so the pool grows instead of
// queueing: a spawned task starts at once on an idle thread or on a new one, and never
// waits behind a busy one. Threads above a small core end after a spell of idleness.
// Timers share one thread of their own, started on the first timer: a wait that should hold
// no thread (a task waiting for its turn) goes on a timer and is handed to the pool when due.
// The process-wide runtime must never be built at start-up: the first task start or the
// first event stream builds it, so a service that never downloads starts no threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "base/result.h"

namespace tandrel {

// The kernel keeps 15 bytes of it: the threads show as "tandrel-core-as".
inline constexpr std::string_view ASYNC_RUNTIME_THREAD_NAME = "tandrel-core-async";

struct AsyncRuntimeOptions {
  // Threads that stay when idle; 0 means the number of processors the process may run on, at
  // least 2.
  std::size_t core_threads = 0;
  // How long a thread above the core waits for work before it ends.
  std::chrono::milliseconds idle_timeout{10000};
  std::string thread_name{ASYNC_RUNTIME_THREAD_NAME};
};

class AsyncRuntime {
 public:
  // Starts the core threads. Fails with AsyncRuntime carrying the os error text when a
  // thread cannot be started; the threads already started end again.
  static Result<std::unique_ptr<AsyncRuntime>> build(AsyncRuntimeOptions options = {});

  // Lets every thread end once its current task has returned, and waits for that. Must not
  // run on one of the runtime's own threads.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs task on an idle thread, or on a new thread when none is idle. A task that throws
  // is dropped with its exception; the thread lives on. Fails (AsyncRuntime with the os
  // error text) only when no thread is idle and no new one can be started; the task is then
  // not run.
  Status spawn(std::function<void()> task);

  // Runs task as spawn does once delay has passed; until then it holds no thread. Due tasks
  // never run on the timer thread, so a task may block. Fails (AsyncRuntime with the os
  // error text) only when the timer thread cannot be started; the task is then not run.
  // Tasks still waiting when the runtime is destroyed are dropped without running.
  Status spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  // The threads alive now, busy or idle, the timer thread included.
  std::size_t thread_count() const;

 private:
  struct Pool;
  explicit AsyncRuntime(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  static Status start_thread(const std::shared_ptr<Pool>& pool, std::function<void()> first);
  static void work(const std::shared_ptr<Pool>& pool, std::function<void()> first);
  static Status spawn_on(const std::shared_ptr<Pool>& pool, std::function<void()> task);
  static void run_timers(const std::shared_ptr<Pool>& pool);
  // Spawns a due task; false, task left in place, when the pool could not take it.
  static bool hand_to_pool(const std::shared_ptr<Pool>& pool, std::function<void()>& task);
  std::shared_ptr<Pool> pool_;
};

// A lazily built runtime that is set once and then handed out for the cell's life. A failed
// build is not remembered: the next get() builds again. Concurrent first calls may each
// build; the first to store wins, the others' runtimes are discarded at once (their threads
// end) and every caller receives the stored one. The builder may run on several threads at
// the same time.
class RuntimeCell {
 public:
  using Builder = std::function<Result<std::unique_ptr<AsyncRuntime>>()>;
  explicit RuntimeCell(Builder builder) : builder_(std::move(builder)) {}
  ~RuntimeCell();
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // The stored runtime, building it when there is none. Fails with the builder's error, or
  // with AsyncRuntime "runtime init race" when the store did not take.
  Result<AsyncRuntime*> get();

 private:
  Builder builder_;
  std::atomic<AsyncRuntime*> runtime_{nullptr};
};

// The process's one runtime (default options), built on the first call and never
// destroyed; the pointer stays valid for the rest of the process. Fails like
// RuntimeCell::get, with "async runtime error: {}" and the os error text.
Result<AsyncRuntime*> shared_async_runtime();

}  // namespace tandrel
