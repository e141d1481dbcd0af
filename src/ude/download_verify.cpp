// The final verification of a part file: every piece against its digest, and the whole
// file's digest. The pieces are checked side by side, each by a reader of its own on a
// runtime thread, while the calling thread hashes the whole file from its first byte; so the
// pass costs about one sequential SHA-256 of the file instead of two. Of several failures
// the one of the earliest piece is reported, as a pass in piece order would.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "platform/file.h"
#include "ude/digests.h"
#include "ude/download_state.h"

namespace tandrel {
namespace {

// Bytes read per call, and the piece readers run at once: the pass holds one block per
// reader and one for the whole-file digest.
constexpr std::size_t VERIFY_BLOCK = 256 * 1024;
constexpr std::size_t VERIFY_PIECE_READERS = 8;

constexpr std::size_t NO_FAILURE = std::numeric_limits<std::size_t>::max();

// Reads exactly n bytes at offset; the file ending first is "early eof".
Status read_exact(File& file, char* buffer, std::size_t n, std::uint64_t offset) {
  for (std::size_t filled = 0; filled < n;) {
    auto got = file.pread_some(buffer + filled, n - filled, offset + filled);
    if (!got.ok()) return got.error();
    if (*got == 0) return CoreError::io("early eof");
    filled += *got;
  }
  return {};
}

// What the piece readers share; a reader may still be ending when the pass has its answer,
// so it holds the state in shared ownership.
struct PieceChecks {
  PieceChecks(std::filesystem::path path, std::vector<PieceRange> ranges,
              std::vector<std::optional<std::string>> expected, std::size_t checked)
      : part_path(std::move(path)),
        pieces(std::move(ranges)),
        digests(std::move(expected)),
        count(checked),
        results(checked) {}

  const std::filesystem::path part_path;
  const std::vector<PieceRange> pieces;
  const std::vector<std::optional<std::string>> digests;
  const std::size_t count;  // pieces 0..count-1 are checked
  std::atomic<std::size_t> next{0};
  // The earliest failing piece so far: later pieces need no check any more.
  std::atomic<std::size_t> first_failure{NO_FAILURE};

  std::mutex mutex;
  std::condition_variable readers_done;
  std::size_t readers_running = 0;
  std::vector<std::optional<CoreError>> results;  // per piece; set under mutex

  void record(std::size_t i, CoreError error) {
    std::lock_guard lock(mutex);
    results[i] = std::move(error);
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  }

  // The failure of piece i, if any.
  void check(std::size_t i, File& file, std::vector<char>& buffer) {
    Sha256 sha;
    std::uint64_t offset = pieces[i].start;
    for (std::uint64_t remaining = piece_length(pieces[i]); remaining > 0;) {
      if (first_failure.load(std::memory_order_relaxed) < i) return;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      if (auto read = read_exact(file, buffer.data(), n, offset); !read.ok()) {
        return record(i, read.error());
      }
      sha.update(std::string_view(buffer.data(), n));
      offset += n;
      remaining -= n;
    }
    auto digest = sha.finish();
    if (!digest.ok()) return record(i, digest.error());
    if (*digest != *digests[i]) {
      record(i, CoreError::other("part file digest mismatch before final rename for piece " +
                                 std::to_string(i)));
    }
  }

  // One reader: pieces in turn until none is left.
  void read_pieces() {
    auto file = File::open_for_read(part_path);
    std::vector<char> buffer(VERIFY_BLOCK);
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      if (first_failure.load() < i) break;
      if (!file.ok()) {
        record(i, file.error());
        continue;
      }
      check(i, *file, buffer);
    }
  }
};

// Runs the piece readers on runtime threads (or here, when none can be started) and waits
// for all of them.
void check_pieces(const std::shared_ptr<PieceChecks>& checks, const std::function<void()>& beside) {
  std::size_t readers = std::min(checks->count, VERIFY_PIECE_READERS);
  auto runtime = shared_async_runtime();
  std::size_t started = 0;
  for (; runtime.ok() && started < readers; ++started) {
    {
      std::lock_guard lock(checks->mutex);
      ++checks->readers_running;
    }
    auto spawned = (*runtime)->spawn([checks] {
      checks->read_pieces();
      std::lock_guard lock(checks->mutex);
      if (--checks->readers_running == 0) checks->readers_done.notify_all();
    });
    if (!spawned.ok()) {
      std::lock_guard lock(checks->mutex);
      --checks->readers_running;
      break;
    }
  }
  beside();
  if (started == 0) checks->read_pieces();
  std::unique_lock lock(checks->mutex);
  checks->readers_done.wait(lock, [&] { return checks->readers_running == 0; });
}

// The whole file's digest, read from its first byte; nothing when it cannot be had (the
// final manifest is then skipped) or once a piece has failed.
std::optional<std::string> whole_file_digest(const std::filesystem::path& path, std::uint64_t total,
                                             const std::atomic<std::size_t>& failed) {
  auto file = File::open_for_read(path);
  if (!file.ok()) return std::nullopt;
  std::vector<char> buffer(VERIFY_BLOCK);
  Sha256 sha;
  for (std::uint64_t offset = 0; offset < total;) {
    if (failed.load(std::memory_order_relaxed) != NO_FAILURE) return std::nullopt;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - offset, buffer.size()));
    if (!read_exact(*file, buffer.data(), n, offset).ok()) return std::nullopt;
    sha.update(std::string_view(buffer.data(), n));
    offset += n;
  }
  auto digest = sha.finish();
  if (!digest.ok()) return std::nullopt;
  return std::move(digest).value();
}

}  // namespace

Result<std::optional<std::string>> verify_part_file(
    const std::filesystem::path& part_path, const std::vector<PieceRange>& pieces,
    const std::vector<std::optional<std::string>>& digests) {
  if (auto file = File::open_for_read(part_path); !file.ok()) return file.error();
  // Pieces after the first one without a digest need no check: that piece fails the pass
  // unless an earlier one does.
  std::size_t missing = 0;
  while (missing < pieces.size() && digests[missing]) ++missing;
  auto checks = std::make_shared<PieceChecks>(part_path, pieces, digests, missing);
  std::uint64_t total = 0;
  for (const PieceRange& piece : pieces) total += piece_length(piece);

  std::optional<std::string> whole;
  check_pieces(checks, [&] {
    if (missing == pieces.size())
      whole = whole_file_digest(part_path, total, checks->first_failure);
  });

  if (const std::size_t i = checks->first_failure.load(); i != NO_FAILURE) {
    std::lock_guard lock(checks->mutex);
    return *checks->results[i];
  }
  if (missing < pieces.size()) {
    return CoreError::other("missing digest for completed piece " + std::to_string(missing));
  }
  return whole;
}

}  // namespace tandrel
