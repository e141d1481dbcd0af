/*
 * Gathers each stream's bytes into pooled blocks and writes them from one background task, in the
 * order they were handed over. A WriteStream fills a block in append, and hand_over queues it as a
 * WriteJob. run pops each job, writes it outside the mutex and calls finish, which returns the
 * block to the pool and lowers the stream's pending count. Shared::mutex guards the queue, the
 * pool and every Progress. flush waits on block_freed for that count to reach zero, and abort
 * empties the queue and then waits on write_gate for a write still under way.
 */
#include "ude/part_file_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.h"

namespace tandrel {

// Shared by a stream and each of its queued jobs, so it outlives a stream whose blocks are still
// waiting; both fields change only under Shared::mutex.
struct WriteStream::Progress {
  std::size_t pending = 0;  // blocks handed over and not yet written or dropped
  std::optional<CoreError> error;
};

namespace {

constexpr auto GIVE_UP_POLL = std::chrono::milliseconds(50);

struct WriteJob {
  std::shared_ptr<WriteStream::Progress> progress;
  std::shared_ptr<File> file;
  std::unique_ptr<char[]> block;
  std::size_t size = 0;
  std::uint64_t offset = 0;
};

}  // namespace

// Held by the writer, by each stream through it, and by the spawned task, so the task can go on
// draining the queue after the PartFileWriter itself is gone.
struct PartFileWriter::Shared {
  // A size or count of zero becomes one, so a block always holds a byte and the pool always has a
  // block to give.
  Shared(std::size_t bytes, std::size_t blocks)
      : block_bytes(std::max<std::size_t>(bytes, 1)),
        max_blocks(std::max<std::size_t>(blocks, 1)) {}

  const std::size_t block_bytes;
  const std::size_t max_blocks;
  std::atomic<bool> aborted{false};
  mutable std::mutex mutex;
  std::condition_variable work_ready;   // the writing task waits here
  std::condition_variable block_freed;  // streams wait here for a block or their writes
  std::deque<WriteJob> queue;
  std::vector<std::unique_ptr<char[]>> free_blocks;
  // Blocks ever allocated; it is never lowered, because blocks only go back to free_blocks, so the
  // pool stays at max_blocks or fewer.
  std::size_t allocated = 0;
  bool closed = false;
  bool writer_started = false;
  // Lets submit skip the notify while the task is busy; a busy task still finds the new job,
  // because its wait predicate checks the queue first.
  bool writer_waiting = false;
  // Held by every write; abort takes it to know that none is in flight.
  std::mutex write_gate;

  // Writes one job unless aborted; the caller holds no lock.
  Status write(const WriteJob& job) {
    std::lock_guard gate(write_gate);
    // A job that reaches the gate after abort is dropped here with success, so the stream records
    // no error for it.
    if (aborted.load(std::memory_order_acquire)) return {};
    return job.file->pwrite_all(std::string_view(job.block.get(), job.size), job.offset);
  }

  // Accounts for a job written (or dropped) and gives its block back; mutex held.
  void finish(WriteJob& job, Status written) {
    if (!written.ok() && !job.progress->error) job.progress->error = written.error();
    --job.progress->pending;
    free_blocks.push_back(std::move(job.block));
  }

  static void run(const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->writer_waiting = true;
      self->work_ready.wait(lock, [&] { return self->closed || !self->queue.empty(); });
      self->writer_waiting = false;
      // Woken with an empty queue can only mean closed, so the task ends only after every queued
      // job has been written.
      if (self->queue.empty()) return;
      WriteJob job = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      // A stream whose earlier block failed writes nothing more: its piece is lost anyway.
      Status written = job.progress->error ? Status{} : self->write(job);
      lock.lock();
      self->finish(job, std::move(written));
      self->block_freed.notify_all();
    }
  }

  // Queues a job and makes sure a writing task runs; without one (no thread could be
  // started) the job is written here. mutex held through lock.
  void submit(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Shared>& self,
              WriteJob job) {
    // Counted before the job can be written, so flush never sees zero while this block is still on
    // its way.
    ++job.progress->pending;
    if (!writer_started) {
      writer_started = true;
      auto runtime = shared_async_runtime();
      if (!runtime.ok() || !(*runtime)->spawn([self] { run(self); }).ok()) {
        writer_started = false;
      }
    }
    // Without a task the block is written on the caller's thread, with the mutex let go, and is
    // already back in the pool when submit returns.
    if (!writer_started) {
      lock.unlock();
      Status written = write(job);
      lock.lock();
      finish(job, std::move(written));
      block_freed.notify_all();
      return;
    }
    queue.push_back(std::move(job));
    if (writer_waiting) work_ready.notify_one();
  }
};

PartFileWriter::PartFileWriter(std::size_t block_bytes, std::size_t max_blocks)
    : shared_(std::make_shared<Shared>(block_bytes, max_blocks)) {}

PartFileWriter::~PartFileWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->work_ready.notify_all();
}

void PartFileWriter::abort() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->aborted.store(true, std::memory_order_release);
    // Dropped jobs finish with success: their blocks return and pending falls, so a waiting flush
    // wakes and answers false from aborted rather than an error.
    for (WriteJob& job : shared_->queue) shared_->finish(job, {});
    shared_->queue.clear();
  }
  shared_->block_freed.notify_all();
  // A write that saw the writer open may still be running; wait for it to end.
  std::lock_guard gate(shared_->write_gate);
}

bool PartFileWriter::aborted() const { return shared_->aborted.load(std::memory_order_acquire); }

std::size_t PartFileWriter::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

WriteStream::WriteStream(std::shared_ptr<PartFileWriter> writer, std::shared_ptr<File> file,
                         std::uint64_t offset)
    : writer_(std::move(writer)),
      file_(std::move(file)),
      block_offset_(offset),
      progress_(std::make_shared<Progress>()) {}

WriteStream::~WriteStream() {
  if (!block_) return;
  std::lock_guard lock(writer_->shared_->mutex);
  writer_->shared_->free_blocks.push_back(std::move(block_));
  writer_->shared_->block_freed.notify_all();
}

Result<bool> WriteStream::append(std::string_view bytes, const std::function<bool()>& give_up) {
  PartFileWriter::Shared& s = *writer_->shared_;
  while (!bytes.empty()) {
    if (!block_) {
      std::unique_lock lock(s.mutex);
      for (;;) {
        if (s.aborted.load(std::memory_order_acquire)) return false;
        if (progress_->error) return *progress_->error;
        if (!s.free_blocks.empty()) {
          block_ = std::move(s.free_blocks.back());
          s.free_blocks.pop_back();
          break;
        }
        // The count is raised before the mutex is let go for the allocation, so no other stream
        // can pass the cap in the meantime.
        if (s.allocated < s.max_blocks) {
          ++s.allocated;
          lock.unlock();
          block_ = std::make_unique_for_overwrite<char[]>(s.block_bytes);
          break;
        }
        s.block_freed.wait_for(lock, GIVE_UP_POLL);
        if (give_up && give_up()) return false;
      }
    }
    // Copies what fits. With 1 MiB blocks, fill_ at 900 KiB and 300 KiB appended, 124 KiB complete
    // this block, which is handed over, and the other 176 KiB start the next one.
    const std::size_t n = std::min(bytes.size(), s.block_bytes - fill_);
    std::memcpy(block_.get() + fill_, bytes.data(), n);
    fill_ += n;
    bytes.remove_prefix(n);
    if (fill_ == s.block_bytes) {
      auto handed = hand_over();
      if (!handed.ok() || !*handed) return handed;
    }
  }
  return true;
}

Result<bool> WriteStream::hand_over() {
  PartFileWriter::Shared& s = *writer_->shared_;
  std::unique_lock lock(s.mutex);
  if (s.aborted.load(std::memory_order_acquire)) return false;
  if (progress_->error) return *progress_->error;
  const std::size_t size = fill_;
  const std::uint64_t offset = block_offset_;
  // A stream that starts at 5,000,000 with 1 MiB blocks queues them at 5,000,000, then 6,048,576,
  // and so on.
  block_offset_ += size;
  fill_ = 0;
  s.submit(lock, writer_->shared_, WriteJob{progress_, file_, std::move(block_), size, offset});
  return true;
}

Result<bool> WriteStream::flush() {
  if (block_ && fill_ > 0) {
    auto handed = hand_over();
    if (!handed.ok() || !*handed) return handed;
  }
  PartFileWriter::Shared& s = *writer_->shared_;
  std::unique_lock lock(s.mutex);
  s.block_freed.wait(
      lock, [&] { return s.aborted.load(std::memory_order_acquire) || progress_->pending == 0; });
  // An error recorded before an abort is reported ahead of the abort's false.
  if (progress_->error) return *progress_->error;
  return !s.aborted.load(std::memory_order_acquire);
}

}  // namespace tandrel
