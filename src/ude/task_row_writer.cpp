#include "ude/task_row_writer.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/db.h"
#include "core/runtime.h"

namespace tandrel {

// The state of the invariant in the header. A statement taken by the writing task may still
// be written by a flush first: the task then skips it, so an older statement never lands
// after a newer one.
struct TaskRowWriter::Shared {
  std::filesystem::path db;
  TaskRowWriter::WriteGate gate;
  std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  std::string newest;
  std::uint64_t submitted = 0;
  std::uint64_t taken = 0;    // the newest one a writing task or a flush has taken
  std::uint64_t written = 0;  // the newest one written
  bool busy = false;          // a writing loop runs and will take what is submitted
  int draining = 0;           // drains waiting: no pause while any does
  bool held = false;          // a Hold holds submits back
  std::function<void()> loop_exit_seam;
  std::mutex statement;  // one statement of this writer at a time
};

namespace {

using Shared = TaskRowWriter::Shared;

// A loop that ends by an exception leaves the writer idle and drops what is pending, so
// that a drain never waits for a loop that is gone. A loop that ends normally marks the
// writer idle itself, where it finds nothing pending.
class IdleOnThrow {
 public:
  explicit IdleOnThrow(Shared& shared) : shared_(shared), exceptions_(std::uncaught_exceptions()) {}
  ~IdleOnThrow() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.busy = false;
      shared_.taken = shared_.submitted;
    }
    shared_.changed.notify_all();
  }
  IdleOnThrow(const IdleOnThrow&) = delete;
  IdleOnThrow& operator=(const IdleOnThrow&) = delete;

 private:
  Shared& shared_;
  int exceptions_;
};

// Runs statement number `number` unless a newer or the same one was written already.
void write_numbered(Shared& shared, std::uint64_t number, const std::string& sql) {
  std::lock_guard one(shared.statement);
  {
    std::lock_guard lock(shared.mutex);
    if (number <= shared.written) return;
  }
  (void)sqlite_exec(shared.db, sql);
  std::lock_guard lock(shared.mutex);
  shared.written = number;
}

void write_pending(const std::shared_ptr<Shared>& shared) {
  const IdleOnThrow on_throw(*shared);
  std::function<void()> exit_seam;
  for (;;) {
    std::string sql;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->taken == shared->submitted) {
        // Idle in the same section that found nothing pending: a statement submitted once
        // it is left starts a loop of its own.
        shared->busy = false;
        exit_seam = shared->loop_exit_seam;
        break;
      }
      number = shared->submitted;
      sql = shared->newest;
      shared->taken = number;
    }
    const auto write = [&] { write_numbered(*shared, number, sql); };
    if (shared->gate) {
      shared->gate(write);
    } else {
      write();
    }
    // Back-to-back children would keep a processor busy for the whole transfer; the newest
    // values land after a short pause instead, or at once when the runner drains.
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, ROW_WRITE_PAUSE, [&] { return shared->draining > 0; });
  }
  shared->changed.notify_all();
  if (exit_seam) exit_seam();
}

}  // namespace

TaskRowWriter::TaskRowWriter(std::filesystem::path db, WriteGate gate)
    : shared_(std::make_shared<Shared>()) {
  shared_->db = std::move(db);
  shared_->gate = std::move(gate);
}

TaskRowWriter::~TaskRowWriter() { drain(); }

void TaskRowWriter::submit(std::string sql) {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return !shared_->held; });
    shared_->newest = std::move(sql);
    ++shared_->submitted;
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
  shared_->changed.notify_all();
  shared_->changed.wait(lock,
                        [this] { return !shared_->busy && shared_->taken == shared_->submitted; });
  --shared_->draining;
}

void TaskRowWriter::set_loop_exit_seam(std::function<void()> seam) {
  std::lock_guard lock(shared_->mutex);
  shared_->loop_exit_seam = std::move(seam);
}

TaskRowWriter::Hold::Hold(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TaskRowWriter::Hold::~Hold() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->held = false;
  }
  shared_->changed.notify_all();
}

std::unique_ptr<TaskRowWriter::Hold> TaskRowWriter::write_newest_and_hold() {
  std::string sql;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->held = true;
    number = shared_->submitted;
    sql = shared_->newest;
    if (shared_->taken < number) shared_->taken = number;
  }
  std::unique_ptr<Hold> hold(new Hold(shared_));
  shared_->changed.notify_all();  // a drain may be waiting for what was just taken
  if (number > 0) write_numbered(*shared_, number, sql);
  return hold;
}

TaskRowWriters::Listing::Listing(TaskRowWriters& writers, const TaskStopFlag& flag,
                                 const std::shared_ptr<TaskRowWriter>& writer)
    : writers_(writers), key_(flag.get()) {
  std::lock_guard lock(writers_.mutex_);
  writers_.writers_.insert_or_assign(key_, writer);
}

TaskRowWriters::Listing::~Listing() {
  std::lock_guard lock(writers_.mutex_);
  writers_.writers_.erase(key_);
}

std::shared_ptr<TaskRowWriter> TaskRowWriters::find(const TaskStopFlag& flag) {
  std::lock_guard lock(mutex_);
  const auto entry = writers_.find(flag.get());
  return entry == writers_.end() ? nullptr : entry->second.lock();
}

}  // namespace tandrel
