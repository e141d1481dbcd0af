#include "ude/download_worker.h"

#include <utility>

#include "ude/digests.h"

namespace tandrel {

PieceChannel::PieceChannel(std::size_t progress_capacity)
    : capacity_(progress_capacity == 0 ? 1 : progress_capacity),
      writer_(std::make_shared<PartFileWriter>()) {}

bool PieceChannel::send_progress(PieceProgress progress) {
  // No wake-up: the download looks at the queue on its own short poll, so a fast body does
  // not cost a thread switch per chunk.
  std::unique_lock lock(mutex_);
  if (aborted()) return false;
  if (auto queued = pending_.find(progress.index); queued != pending_.end()) {
    queued->second = progress.received;
    return true;
  }
  room_ready_.wait(lock, [&] { return aborted() || queued_progress_ < capacity_; });
  if (aborted()) return false;
  pending_[progress.index] = progress.received;
  queue_.emplace_back(PieceProgress{progress.index, 0});
  ++queued_progress_;
  return true;
}

void PieceChannel::send_end(PieceEnd end) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (aborted()) return;
    queue_.emplace_back(std::move(end));
    wake = receiver_waiting_;
  }
  if (wake) event_ready_.notify_one();
}

std::optional<PieceEvent> PieceChannel::next(std::chrono::milliseconds timeout) {
  std::optional<PieceEvent> event;
  bool room = false;
  {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    event_ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    receiver_waiting_ = false;
    if (queue_.empty()) return std::nullopt;
    event.emplace(std::move(queue_.front()));
    queue_.pop_front();
    if (auto* progress = std::get_if<PieceProgress>(&*event)) {
      const auto pending = pending_.find(progress->index);
      progress->received = pending->second;
      pending_.erase(pending);
      --queued_progress_;
      room = true;
    }
  }
  if (room) room_ready_.notify_one();
  return event;
}

void PieceChannel::abort() {
  {
    std::lock_guard lock(mutex_);
    aborted_.store(true, std::memory_order_release);
    queue_.clear();
    pending_.clear();
    queued_progress_ = 0;
  }
  room_ready_.notify_all();
  // Returns once no write is in flight any more.
  writer_->abort();
}

void PieceChannel::worker_started() {
  std::lock_guard lock(mutex_);
  ++live_workers_;
}

void PieceChannel::worker_ended() {
  {
    std::lock_guard lock(mutex_);
    --live_workers_;
  }
  workers_ended_.notify_all();
}

bool PieceChannel::wait_workers_ended(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return workers_ended_.wait_for(lock, bound, [&] { return live_workers_ == 0; });
}

std::string visible_header_text(const HttpHeaders& headers, std::string_view name) {
  const auto value = headers.first(name);
  if (!value) return {};
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return {};
  }
  return std::string(*value);
}

CoreError download_failure(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::Io:
      return CoreError::other(error.message());
    case ErrorKind::Other:
      return error;
    default:
      return CoreError::wrap(error);
  }
}

namespace {

// One worker's state while its request runs; the client's callbacks fill it.
class PieceFetch {
 public:
  PieceFetch(const std::filesystem::path& part_path, PieceChannel& channel, const PieceJob& job,
             const std::optional<BandwidthLimiter>& limiter, const TaskStopFlag& stop)
      : part_path_(part_path),
        channel_(channel),
        job_(job),
        limiter_(limiter),
        stop_(stop),
        expected_(piece_length(job.range)) {}

  HttpGetHandlers handlers() {
    HttpGetHandlers h;
    h.on_head = [this](const HttpResponseHead& head) { return on_head(head); };
    h.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    h.should_abort = [this] { return channel_.aborted() || stopped(); };
    return h;
  }

  // The worker's result once the client has returned.
  Result<FinishedPiece> finish(const Result<HttpTransferEnd>& end);

 private:
  bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
  std::string range_text() const {
    return std::to_string(job_.range.start) + "-" + std::to_string(job_.range.end);
  }
  bool fail(CoreError error) {
    failure_.emplace(std::move(error));
    return false;
  }
  bool on_head(const HttpResponseHead& head);
  bool on_chunk(std::string_view chunk);

  const std::filesystem::path& part_path_;
  PieceChannel& channel_;
  const PieceJob& job_;
  const std::optional<BandwidthLimiter>& limiter_;
  const TaskStopFlag& stop_;
  const std::uint64_t expected_;
  std::uint64_t received_ = 0;
  std::optional<WriteStream> stream_;
  Sha256 sha_;
  std::optional<CoreError> failure_;
};

// Status and Content-Range are checked before any body byte, so a server that ignores the
// range never streams the whole file to us.
bool PieceFetch::on_head(const HttpResponseHead& head) {
  if (head.status != 206) {
    return fail(CoreError::other("server did not honor range request for bytes " + range_text() +
                                 " (status " + http_status_text(head.status) + ")"));
  }
  const std::string content_range = visible_header_text(head.headers, "Content-Range");
  const auto parsed = parse_content_range(content_range);
  if (!parsed || *parsed != ContentRange{job_.range.start, job_.range.end, job_.total_size}) {
    return fail(CoreError::other("server returned invalid Content-Range for bytes " + range_text() +
                                 ": " + content_range));
  }
  auto file = File::open_existing_for_write(part_path_);
  if (!file.ok()) return fail(download_failure(file.error()));
  stream_.emplace(channel_.part_writer(), std::make_shared<File>(std::move(file).value()),
                  job_.range.start);
  return true;
}

bool PieceFetch::on_chunk(std::string_view chunk) {
  if (stopped()) return fail(CoreError::stopped());
  if (chunk.size() > expected_ - received_) {
    return fail(CoreError::other("range bytes " + range_text() + " returned more than " +
                                 std::to_string(expected_) + " bytes"));
  }
  if (limiter_) throttle_bandwidth(*limiter_, chunk.size(), &channel_.abort_flag());
  auto taken = stream_->append(chunk, [this] { return channel_.aborted() || stopped(); });
  if (!taken.ok()) return fail(download_failure(taken.error()));
  if (!*taken) return stopped() ? fail(CoreError::stopped()) : false;
  received_ += chunk.size();
  sha_.update(chunk);
  return channel_.send_progress(PieceProgress{job_.index, received_});
}

Result<FinishedPiece> PieceFetch::finish(const Result<HttpTransferEnd>& end) {
  // Whatever was taken goes into the file before the worker reports, even for a failed
  // piece: the piece is then fetched again whole, but the bytes are where they belong.
  std::optional<CoreError> write_failure;
  if (stream_ && !channel_.aborted()) {
    if (auto flushed = stream_->flush(); !flushed.ok()) write_failure = flushed.error();
  }
  if (failure_) return *failure_;
  if (channel_.aborted()) return CoreError::other("piece worker aborted");
  if (write_failure) return download_failure(*write_failure);
  // A stop check that cut the request ends it as Aborted, never as an error: a transport
  // error (a refused or dropped connection) is a failure even while a stop is pending.
  if (!end.ok()) return download_failure(end.error());
  if (*end != HttpTransferEnd::Complete) return CoreError::stopped();
  if (received_ != expected_) {
    return CoreError::other("range bytes " + range_text() + " returned " +
                            std::to_string(received_) + " bytes, expected " +
                            std::to_string(expected_));
  }
  // flush above waited for every block: the bytes are in the file, visible to any reader.
  FinishedPiece piece{job_.index, std::nullopt};
  if (auto digest = sha_.finish(); digest.ok()) piece.digest = std::move(digest).value();
  return piece;
}

}  // namespace

Result<FinishedPiece> download_piece_range(const DownloadContext& context, const std::string& url,
                                           const std::filesystem::path& part_path,
                                           PieceChannel& channel, const PieceJob& job) {
  PieceFetch fetch(part_path, channel, job, context.limiter, context.stop);
  const HttpHeaderPairs range{
      {"Range", "bytes=" + std::to_string(job.range.start) + "-" + std::to_string(job.range.end)}};
  const auto end = context.client.get(url, range, fetch.handlers());
  return fetch.finish(end);
}

}  // namespace tandrel
