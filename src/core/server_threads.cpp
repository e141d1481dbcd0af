// The connection threads: created on demand, kept, and handed one connection at a time.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/server.h"
#include "platform/thread.h"

namespace tandrel {

struct ConnectionThreads::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;  // alive, busy or idle
  std::size_t idle = 0;     // waiting for a job
  bool stopping = false;
};

namespace {

// The body of one connection thread: its first job, then every job it is handed, until
// the pool stops and nothing is left to run.
void serve_jobs(const std::shared_ptr<ConnectionThreads::Shared>& shared,
                std::function<void()> job) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    lock.unlock();
    job();
    job = nullptr;  // the connection's last handles go before the thread waits
    lock.lock();
    ++shared->idle;
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
    --shared->idle;
    if (shared->jobs.empty()) break;
    job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
  }
  --shared->threads;
}

}  // namespace

ConnectionThreads::ConnectionThreads(std::size_t max_threads)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads) {}

ConnectionThreads::~ConnectionThreads() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

Status ConnectionThreads::run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    // An idle thread not yet claimed by a queued job takes it; at the maximum, the first
    // thread that comes free does.
    if (shared_->idle > shared_->jobs.size() || shared_->threads >= max_threads_) {
      shared_->jobs.push_back(std::move(job));
      shared_->wake.notify_one();
      return {};
    }
    ++shared_->threads;
  }
  Status spawned = spawn_detached_thread(
      std::string(CONNECTION_THREAD_NAME),
      [shared = shared_, job = std::move(job)]() mutable { serve_jobs(shared, std::move(job)); });
  if (!spawned.ok()) {
    std::lock_guard lock(shared_->mutex);
    --shared_->threads;
  }
  return spawned;
}

std::size_t ConnectionThreads::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t ConnectionThreads::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

}  // namespace tandrel
