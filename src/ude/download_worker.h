// ude/download_worker.h: the range worker of an HTTP download and the channel through which
// workers talk to their download. A worker fetches exactly one piece with one range request,
// insists on a 206 answer naming exactly that piece of exactly the expected file, hashes the
// bytes as they arrive and hands them, in blocks, to the download's one writer of the part
// file (ude/part_file_writer.h), which writes them at the piece's place.
//
// What a worker must never do: create or truncate the part file, write past its own piece,
// write the chunk that would overflow the piece, retry, report its piece finished before all
// of its bytes are in the file, or write anything once its download has aborted it
// (PieceChannel::abort returns only when no write is in flight any more).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include "base/result.h"
#include "platform/file.h"
#include "ude/bandwidth_limiter.h"
#include "ude/byte_ranges.h"
#include "ude/download.h"
#include "ude/http_client.h"
#include "ude/part_file_writer.h"
#include "ude/task_registry.h"

namespace tandrel {

// A worker's report after each chunk it took: the piece and the bytes of it received so far
// (handed to the writer; they are all in the file once the worker ends with success).
struct PieceProgress {
  std::uint64_t index = 0;
  std::uint64_t received = 0;
  bool operator==(const PieceProgress&) const = default;
};

// A piece written whole. digest is the SHA-256 text of exactly the bytes written, in order
// from the piece's first byte, so it equals sha256_file_range of the piece; nothing when the
// digest library failed (the download then reads the piece back).
struct FinishedPiece {
  std::uint64_t index = 0;
  std::optional<std::string> digest;
};

// How one worker ended.
struct PieceEnd {
  Result<FinishedPiece> result;
};

using PieceEvent = std::variant<PieceProgress, PieceEnd>;

// Shared by one download and all of its workers; each holds it in shared ownership, because
// the download may return before an aborted worker has ended. Events form one FIFO queue.
// A piece has at most one progress message queued: a newer one updates it in place (it
// supersedes the older one anyway), so a worker does not wait for the download to take
// every chunk's message. Progress messages are bounded (a sender waits while the queue holds
// `capacity` of them); ends never wait, so a worker's end is never held back behind progress.
// Only ends wake a waiting download; it takes progress on its own poll (next's timeout).
class PieceChannel {
 public:
  explicit PieceChannel(std::size_t progress_capacity);

  // Worker side. Queues a progress message (or updates the piece's queued one), waiting
  // while the queue is full. Answers false, without queueing, once the channel is aborted.
  bool send_progress(PieceProgress progress);
  // Queues a worker's end; never waits.
  void send_end(PieceEnd end);
  // The one writer of the download's part file, shared by its workers.
  const std::shared_ptr<PartFileWriter>& part_writer() const { return writer_; }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  const std::atomic<bool>& abort_flag() const { return aborted_; }

  // Download side. The next event, waiting at most timeout; nothing when none came.
  std::optional<PieceEvent> next(std::chrono::milliseconds timeout);
  // Tells every worker to stop where it waits, and returns once no write is in flight: no
  // worker writes to the part file after this. Queued and later events are dropped.
  void abort();

  // Counts the workers whose tasks have not ended yet (the spawner counts each one in, the
  // task counts itself out as its very last step).
  void worker_started();
  void worker_ended();
  // Waits until every counted worker has ended, at most bound; answers whether they had.
  bool wait_workers_ended(std::chrono::milliseconds bound);

 private:
  const std::size_t capacity_;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::condition_variable event_ready_;
  std::condition_variable room_ready_;
  std::deque<PieceEvent> queue_;  // a queued PieceProgress takes its count from pending_
  std::unordered_map<std::uint64_t, std::uint64_t> pending_;  // piece index → newest count
  std::size_t queued_progress_ = 0;
  bool receiver_waiting_ = false;
  std::size_t live_workers_ = 0;
  std::condition_variable workers_ended_;
  std::shared_ptr<PartFileWriter> writer_;
};

// What a worker fetches: the piece's index and inclusive range, and the size of the whole
// file that its Content-Range must name.
struct PieceJob {
  std::uint64_t index = 0;
  PieceRange range;
  std::uint64_t total_size = 0;
};

// Fetches one piece into the existing part file, blocking until it ends. Sends a
// PieceProgress after every chunk taken (one limiter payment and one message per chunk the
// client delivers; the bytes go to the writer in blocks, and on every end but an abort the
// worker waits until all it handed over is written, a failed piece included). Returns the finished piece, or an Other error:
//   "server did not honor range request for bytes {}-{} (status {})" for any status but 206,
//   "server returned invalid Content-Range for bytes {}-{}: {}" unless it names exactly the
//     piece and total_size,
//   "range bytes {}-{} returned more than {} bytes" (the crossing chunk is not written),
//   "range bytes {}-{} returned {} bytes, expected {}" when the body ends early,
//   "cancelled" when stop is set (tested before every chunk, and while the request waits),
//   the HTTP client's error text, or the os error text of opening or writing the part file.
// When the channel is aborted the worker stops at once; what it returns then is of no
// interest to anyone.
// Only the client, the stop flag and the limiter of context are used.
Result<FinishedPiece> download_piece_range(const DownloadContext& context, const std::string& url,
                                           const std::filesystem::path& part_path,
                                           PieceChannel& channel, const PieceJob& job);

// The first value of a response header when every byte of it is visible ASCII (0x20 to
// 0x7E) or TAB; the empty text when it is absent or holds any other byte.
std::string visible_header_text(const HttpHeaders& headers, std::string_view name);

// An I/O error as a download failure: Other with the bare os text. Other errors pass
// unchanged; any other kind is wrapped, keeping its display text.
CoreError download_failure(const CoreError& error);

}  // namespace tandrel
