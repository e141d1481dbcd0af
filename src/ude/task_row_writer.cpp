#include "ude/task_row_writer.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/db.h"
#include "core/runtime.h"

namespace tandrel {

struct TaskRowWriter::Shared {
  std::filesystem::path db;
  std::function<bool()> may_write;
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<std::string> pending;
  bool busy = false;             // a writing loop runs or is about to
  std::condition_variable wake;  // ends the pause between statements
  int draining = 0;              // drains waiting: no pause while any does
};

namespace {

// Marks the writer idle when the loop ends, also when a statement threw, so that a drain
// never waits for a loop that is gone.
class IdleOnExit {
 public:
  explicit IdleOnExit(TaskRowWriter::Shared& shared) : shared_(shared) {}
  ~IdleOnExit() {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.busy = false;
      if (std::uncaught_exceptions() > 0) shared_.pending.reset();
    }
    shared_.idle.notify_all();
  }
  IdleOnExit(const IdleOnExit&) = delete;
  IdleOnExit& operator=(const IdleOnExit&) = delete;

 private:
  TaskRowWriter::Shared& shared_;
};

void write_pending(const std::shared_ptr<TaskRowWriter::Shared>& shared) {
  IdleOnExit on_exit(*shared);
  for (;;) {
    std::string sql;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->pending) return;
      sql = std::move(*shared->pending);
      shared->pending.reset();
    }
    if (!shared->may_write || shared->may_write()) (void)sqlite_exec(shared->db, sql);
    // Back-to-back children would keep a processor busy for the whole transfer; the newest
    // values land after a short pause instead, or at once when the runner drains.
    std::unique_lock lock(shared->mutex);
    shared->wake.wait_for(lock, ROW_WRITE_PAUSE, [&] { return shared->draining > 0; });
  }
}

}  // namespace

TaskRowWriter::TaskRowWriter(std::filesystem::path db, std::function<bool()> may_write)
    : shared_(std::make_shared<Shared>()) {
  shared_->db = std::move(db);
  shared_->may_write = std::move(may_write);
}

TaskRowWriter::~TaskRowWriter() { drain(); }

void TaskRowWriter::submit(std::string sql) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending = std::move(sql);
    if (shared_->busy) return;
    shared_->busy = true;
  }
  Result<AsyncRuntime*> runtime = shared_async_runtime();
  if (runtime.ok() && (*runtime)->spawn([shared = shared_] { write_pending(shared); }).ok()) {
    return;
  }
  write_pending(shared_);  // no task to hand it to: the statement still lands, in order
}

void TaskRowWriter::drain() {
  std::unique_lock lock(shared_->mutex);
  ++shared_->draining;
  shared_->wake.notify_all();
  shared_->idle.wait(lock, [this] { return !shared_->busy && !shared_->pending; });
  --shared_->draining;
}

}  // namespace tandrel
