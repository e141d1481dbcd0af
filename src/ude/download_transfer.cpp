// The second half of an HTTP download: the piece workers and the transfer loop, the part
// manifest after every finished piece, the final verification, the promotion onto the
// destination and the final manifest.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "core/runtime.h"
#include "platform/file.h"
#include "ude/digests.h"
#include "ude/download_state.h"
#include "ude/download_worker.h"
#include "ude/manifests.h"

namespace tandrel {
namespace {

// The loop's longest wait: progress is taken and a stop is seen at least this often, even
// while every connection is stalled.
constexpr auto EVENT_POLL = std::chrono::milliseconds(50);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Sends the worker's end once; a worker that unwinds without one (it threw) still ends, so
// the download never waits for a report that cannot come.
class WorkerEndGuard {
 public:
  explicit WorkerEndGuard(PieceChannel& channel) : channel_(channel) {}
  ~WorkerEndGuard() {
    if (!sent_) channel_.send_end(PieceEnd{CoreError::other("piece worker panicked")});
  }
  WorkerEndGuard(const WorkerEndGuard&) = delete;
  WorkerEndGuard& operator=(const WorkerEndGuard&) = delete;
  void send(Result<FinishedPiece> result) {
    sent_ = true;
    channel_.send_end(PieceEnd{std::move(result)});
  }

 private:
  PieceChannel& channel_;
  bool sent_ = false;
};

// Counts a worker task out of its channel when the task ends, whatever way it ends.
class WorkerLife {
 public:
  explicit WorkerLife(PieceChannel& channel) : channel_(channel) {}
  ~WorkerLife() { channel_.worker_ended(); }
  WorkerLife(const WorkerLife&) = delete;
  WorkerLife& operator=(const WorkerLife&) = delete;

 private:
  PieceChannel& channel_;
};

// How long a download that gives up waits for its aborted workers to end. They notice the
// abort within about a second even on a stalled connection; none writes after the abort
// anyway, so the bound only keeps a hung one from holding the download.
constexpr auto ABORTED_WORKERS_WAIT = std::chrono::seconds(3);

// The download's set of running workers: spawn, wait for the next event, abort all. Being
// dropped aborts every worker still running (no worker writes after that) and waits, with a
// bound, for them to end, so that normally no worker outlives the download.
class PieceWorkers {
 public:
  explicit PieceWorkers(std::size_t pieces)
      : channel_(std::make_shared<PieceChannel>(std::max<std::size_t>(pieces, 1))) {}
  ~PieceWorkers() {
    channel_->abort();
    (void)channel_->wait_workers_ended(ABORTED_WORKERS_WAIT);
  }
  PieceWorkers(const PieceWorkers&) = delete;
  PieceWorkers& operator=(const PieceWorkers&) = delete;

  Status spawn(AsyncRuntime& runtime, const HttpDownloadState& s, PieceJob job,
               const DownloadContext& context) {
    // Each worker owns copies of everything it touches: it may outlive the download. It
    // never reports through the callbacks, so it holds none of them (nor what they keep).
    DownloadContext own{context.client, context.stop, context.limiter, {}, {}};
    channel_->worker_started();
    auto spawned = runtime.spawn(
        [channel = channel_, own = std::move(own), url = s.url, part = s.part_path, job] {
          WorkerLife life(*channel);
          WorkerEndGuard guard(*channel);
          guard.send(download_piece_range(own, url, part, *channel, job));
        });
    if (!spawned.ok()) channel_->worker_ended();
    return spawned;
  }
  std::optional<PieceEvent> next(std::chrono::milliseconds timeout) {
    return channel_->next(timeout);
  }
  void abort_all() { channel_->abort(); }

 private:
  std::shared_ptr<PieceChannel> channel_;
};

Status write_manifest_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = temporary_manifest_path(path);
  if (auto written = write_file_bytes(temporary, text); !written.ok()) return written;
  return rename_path(temporary, path);
}

Status write_part_manifest(const HttpDownloadState& s) {
  HttpPartManifest manifest;
  manifest.url = s.url;
  manifest.total_size = s.total;
  manifest.piece_count = s.pieces.size();
  manifest.validator = s.validator;
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    if (s.completed[i] && s.digests[i]) manifest.completed_pieces.push_back({i, *s.digests[i]});
  }
  return write_manifest_file(s.part_manifest_path, write_http_part_manifest(manifest));
}

// The transfer's counters, owned by the download's thread alone.
class TransferProgress {
 public:
  TransferProgress(const HttpDownloadState& s, const ProgressCallback& on_progress)
      : received_(s.pieces.size(), 0), on_progress_(on_progress) {
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
      if (s.completed[i]) received_[i] = piece_length(s.pieces[i]);
      downloaded_ = saturating_add(downloaded_, received_[i]);
    }
  }

  void update(const PieceProgress& p) {
    if (p.index >= received_.size()) return;
    if (p.received > received_[p.index]) {
      downloaded_ = saturating_add(downloaded_, p.received - received_[p.index]);
    }
    received_[p.index] = p.received;
    const std::uint64_t unreported =
        downloaded_ > last_reported_ ? downloaded_ - last_reported_ : 0;
    if (on_progress_ && unreported >= PROGRESS_REPORT_STEP) {
      on_progress_(downloaded_);
      last_reported_ = downloaded_;
    }
  }

 private:
  std::vector<std::uint64_t> received_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_reported_ = 0;
  const ProgressCallback& on_progress_;
};

// Starts a worker for every piece not completed and runs the loop until all have finished.
Status transfer_pieces(HttpDownloadState& s, const DownloadContext& context) {
  const std::size_t n = s.pieces.size();
  if (std::find(s.completed.begin(), s.completed.end(), false) == s.completed.end()) return {};
  auto runtime = shared_async_runtime();
  if (!runtime.ok()) return download_failure(runtime.error());
  TransferProgress progress(s, context.on_progress);
  PieceWorkers workers(n);
  std::size_t running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.completed[i]) continue;
    auto spawned = workers.spawn(**runtime, s, PieceJob{i, s.pieces[i], s.total}, context);
    if (!spawned.ok()) return download_failure(spawned.error());
    ++running;
  }
  while (running > 0) {
    if (context.stop && context.stop->load()) return CoreError::stopped();
    auto event = workers.next(EVENT_POLL);
    if (!event) continue;
    if (const auto* p = std::get_if<PieceProgress>(&*event)) {
      progress.update(*p);
      continue;
    }
    auto& end = std::get<PieceEnd>(*event);
    if (!end.result.ok()) return end.result.error();
    FinishedPiece& piece = end.result.value();
    if (piece.index >= n) return CoreError::other("completed piece index out of range");
    const std::size_t i = static_cast<std::size_t>(piece.index);
    s.completed[i] = true;
    if (!piece.digest) {
      auto digest = sha256_file_range(s.part_path, s.pieces[i].start, s.pieces[i].end);
      if (!digest.ok()) return download_failure(digest.error());
      piece.digest = std::move(digest).value();
    }
    s.digests[i] = std::move(piece.digest);
    if (auto written = write_part_manifest(s); !written.ok()) {
      return download_failure(written.error());
    }
    --running;
  }
  return {};
}

// Renames the part file onto the destination; a destination in the way that the rename
// cannot replace is unlinked (a file only, never a directory) and the rename repeated.
Status promote_part_file(const HttpDownloadState& s) {
  auto renamed = rename_path(s.part_path, s.destination);
  if (renamed.ok()) return {};
  if (!path_exists(s.destination)) return download_failure(renamed.error());
  if (auto removed = unlink_file(s.destination); !removed.ok()) {
    return CoreError::other("failed to replace stale destination after rename error (" +
                            renamed.error().message() + "): " + removed.error().message());
  }
  if (auto again = rename_path(s.part_path, s.destination); !again.ok()) {
    return download_failure(again.error());
  }
  return {};
}

// Best effort: a failure leaves no new final manifest and the download still succeeds.
void write_final_manifest(const HttpDownloadState& s, const std::optional<std::string>& digest) {
  if (!digest) return;
  auto length = file_length(s.destination);
  if (!length.ok() || *length != s.total) return;
  HttpFinalManifest manifest;
  manifest.url = s.url;
  manifest.total_size = s.total;
  manifest.digest = *digest;
  (void)write_manifest_file(s.final_manifest_path, write_http_final_manifest(manifest));
}

}  // namespace

Result<DownloadTotals> complete_http_download(HttpDownloadState s, const DownloadContext& context) {
  if (auto transferred = transfer_pieces(s, context); !transferred.ok()) {
    return transferred.error();
  }
  if (std::find(s.completed.begin(), s.completed.end(), false) != s.completed.end()) {
    return CoreError::other("download did not complete all pieces");
  }
  std::uint64_t downloaded = 0;
  for (const PieceRange& piece : s.pieces) {
    downloaded = saturating_add(downloaded, piece_length(piece));
  }
  if (context.on_progress) context.on_progress(downloaded);

  auto length = file_length(s.part_path);
  if (!length.ok()) return download_failure(length.error());
  if (*length != s.total) {
    return CoreError::other("part file size mismatch before final rename: expected " +
                            std::to_string(s.total) + ", got " + std::to_string(*length));
  }
  // The whole-file digest of this pass is the destination's after the rename: same bytes,
  // same file, so the final manifest needs no third read.
  auto whole_digest = verify_part_file(s.part_path, s.pieces, s.digests);
  if (!whole_digest.ok()) return download_failure(whole_digest.error());
  if (auto promoted = promote_part_file(s); !promoted.ok()) return promoted.error();
  write_final_manifest(s, *whole_digest);
  (void)unlink_file(s.part_manifest_path);
  return DownloadTotals{s.total, downloaded};
}

}  // namespace tandrel
