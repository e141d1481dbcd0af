#include "core/runtime.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "platform/error_line.h"
#include "platform/os_error.h"
#include "platform/processors.h"
#include "platform/thread.h"

namespace tandrel {

// Shared by the runtime and its threads, so a thread that is still unwinding after the
// runtime was destroyed never touches freed state.
struct AsyncRuntime::Pool {
  AsyncRuntimeOptions options;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  // Tasks handed to idle threads that have not picked them up yet.
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  // Tasks waiting for their time, earliest first (equal times in the order they were set),
  // and the one thread that hands them to the pool.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::condition_variable timers_changed;
  bool timer_thread = false;
};

namespace {

// A due task that the pool could not take (no thread could be started) waits this long.
constexpr std::chrono::milliseconds TIMER_RESPAWN_DELAY{10};

void run_task(std::function<void()>& task) noexcept {
  // A task that throws must not take its thread, and with it the pool, down.
  try {
    task();
  } catch (...) {
  }
  task = nullptr;  // release the task's captures before the thread goes idle
}

std::size_t default_core_threads() { return std::max<std::size_t>(2, usable_processor_count()); }

}  // namespace

// The caller has already counted the thread in pool->threads; a failed start takes it back.
Status AsyncRuntime::start_thread(const std::shared_ptr<Pool>& pool, std::function<void()> first) {
  Status started;
  try {
    started = spawn_detached_thread(
        pool->options.thread_name,
        [pool, first = std::move(first)]() mutable { work(pool, std::move(first)); });
  } catch (const std::bad_alloc&) {
    // The thread's body could not be built; a count left standing would hold the
    // destructor for ever.
    started = CoreError::io(os_error_text(ENOMEM));
  }
  if (started.ok()) return {};
  {
    std::lock_guard lock(pool->mutex);
    --pool->threads;
  }
  pool->thread_ended.notify_all();
  return CoreError::async_runtime(started.error().message());
}

void AsyncRuntime::work(const std::shared_ptr<Pool>& pool, std::function<void()> first) {
  if (first) run_task(first);
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (!pool->queue.empty()) {
      std::function<void()> task = std::move(pool->queue.front());
      pool->queue.pop_front();
      lock.unlock();
      run_task(task);
      lock.lock();
      continue;
    }
    if (pool->stopping) break;
    ++pool->idle;
    const bool timed_out =
        pool->work_ready.wait_for(lock, pool->options.idle_timeout) == std::cv_status::timeout;
    --pool->idle;
    // A thread leaves only with nothing queued: a spawn may have counted on it meanwhile.
    if (timed_out && pool->queue.empty() && pool->threads > pool->options.core_threads) break;
  }
  --pool->threads;
  pool->thread_ended.notify_all();
}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::build(AsyncRuntimeOptions options) {
  if (options.core_threads == 0) options.core_threads = default_core_threads();
  auto pool = std::make_shared<Pool>();
  pool->options = std::move(options);
  std::unique_ptr<AsyncRuntime> runtime(new AsyncRuntime(pool));
  for (std::size_t i = 0; i < pool->options.core_threads; ++i) {
    {
      std::lock_guard lock(pool->mutex);
      ++pool->threads;
    }
    Status started = start_thread(pool, nullptr);
    if (!started.ok()) return started.error();  // runtime's destructor ends the others
  }
  return runtime;
}

void AsyncRuntime::run_timers(const std::shared_ptr<Pool>& pool) {
  std::unique_lock lock(pool->mutex);
  while (!pool->stopping) {
    if (pool->timers.empty()) {
      pool->timers_changed.wait(lock);
      continue;
    }
    const auto first = pool->timers.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      pool->timers_changed.wait_until(lock, first->first);
      continue;
    }
    // Taken out whole, so that a task the pool cannot take goes back without an allocation.
    auto due = pool->timers.extract(first);
    lock.unlock();
    const bool spawned = hand_to_pool(pool, due.mapped());
    lock.lock();
    if (!spawned) {
      due.key() = std::chrono::steady_clock::now() + TIMER_RESPAWN_DELAY;
      pool->timers.insert(std::move(due));
    }
  }
  auto dropped = std::move(pool->timers);
  pool->timer_thread = false;
  lock.unlock();
  dropped.clear();  // their captures may be large; not under the lock
  pool->thread_ended.notify_all();
}

bool AsyncRuntime::hand_to_pool(const std::shared_ptr<Pool>& pool, std::function<void()>& task) {
  // Shared, so that the task is still at hand when the pool cannot take it.
  std::shared_ptr<std::function<void()>> shared_task;
  try {
    shared_task = std::make_shared<std::function<void()>>(std::move(task));
    if (spawn_on(pool, [shared_task] { (*shared_task)(); }).ok()) return true;
  } catch (const std::bad_alloc&) {
    // Thrown before the pool took the task: it waits for another turn, and the timer
    // thread, with every other task waiting on it, lives on.
    print_error_line("tandrel-core: runtime timer failed: out of memory");
  }
  if (shared_task) task = std::move(*shared_task);
  return false;
}

AsyncRuntime::~AsyncRuntime() {
  std::unique_lock lock(pool_->mutex);
  pool_->stopping = true;
  pool_->work_ready.notify_all();
  pool_->timers_changed.notify_all();
  pool_->thread_ended.wait(lock, [this] { return pool_->threads == 0 && !pool_->timer_thread; });
}

Status AsyncRuntime::spawn_on(const std::shared_ptr<Pool>& pool, std::function<void()> task) {
  {
    std::lock_guard lock(pool->mutex);
    // Each queued task has claimed one idle thread already.
    if (pool->idle > pool->queue.size()) {
      pool->queue.push_back(std::move(task));
      pool->work_ready.notify_one();
      return {};
    }
    ++pool->threads;
  }
  return start_thread(pool, std::move(task));
}

Status AsyncRuntime::spawn(std::function<void()> task) { return spawn_on(pool_, std::move(task)); }

Status AsyncRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto due = std::chrono::steady_clock::now() + delay;
  std::lock_guard lock(pool_->mutex);
  if (!pool_->timer_thread) {
    // Started under the lock, so a failed start leaves no timer that nobody would hand on.
    Status started =
        spawn_detached_thread(pool_->options.thread_name, [pool = pool_] { run_timers(pool); });
    if (!started.ok()) return CoreError::async_runtime(started.error().message());
    pool_->timer_thread = true;
  }
  pool_->timers.emplace(due, std::move(task));
  pool_->timers_changed.notify_one();
  return {};
}

std::size_t AsyncRuntime::thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads + (pool_->timer_thread ? 1 : 0);
}

RuntimeCell::~RuntimeCell() { delete runtime_.load(std::memory_order_acquire); }

Result<AsyncRuntime*> RuntimeCell::get() {
  if (AsyncRuntime* stored = runtime_.load(std::memory_order_acquire)) return stored;
  Result<std::unique_ptr<AsyncRuntime>> built = builder_();
  if (!built.ok()) return built.error();
  std::unique_ptr<AsyncRuntime> fresh = std::move(built).value();
  AsyncRuntime* expected = nullptr;
  if (runtime_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    (void)fresh.release();
  }
  fresh.reset();  // another caller stored first: this build's threads end now
  if (AsyncRuntime* stored = runtime_.load(std::memory_order_acquire)) return stored;
  return CoreError::async_runtime("runtime init race");
}

Result<AsyncRuntime*> shared_async_runtime() {
  // Never destroyed: runtime threads may still be running when static destructors would run.
  static RuntimeCell* const cell = new RuntimeCell([] { return AsyncRuntime::build(); });
  return cell->get();
}

}  // namespace tandrel
