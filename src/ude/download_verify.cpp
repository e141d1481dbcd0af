// The final verification of a part file: one sequential read in piece order that checks
// every piece's digest and hashes the whole file on the way. The reading thread hands each
// block to two hashers on runtime threads, one for the pieces and one for the whole file, so
// the pass costs about one SHA-256 of the file rather than two plus the reads.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime.h"
#include "platform/file.h"
#include "ude/digests.h"
#include "ude/download_state.h"

namespace tandrel {
namespace {

// Bytes read per block, and blocks in flight: all the memory the pass holds.
constexpr std::size_t VERIFY_BLOCK = 64 * 1024;
constexpr std::size_t VERIFY_BLOCKS_IN_FLIGHT = 8;

struct Block {
  std::vector<char> bytes;
  std::size_t size = 0;
  std::size_t piece = 0;
  bool ends_piece = false;
};

// The blocks and both hashers' state, shared with the hashing threads (which may still be
// winding down when the pass returns).
struct VerifyPipeline {
  explicit VerifyPipeline(const std::vector<std::optional<std::string>>& expected)
      : digests(expected), blocks(VERIFY_BLOCKS_IN_FLIGHT) {}

  std::mutex mutex;
  // Waiters are counted so that nobody pays for a wake-up that nobody waits for.
  std::condition_variable block_posted;
  std::condition_variable block_done;
  int hashers_waiting = 0;
  bool reader_waiting = false;
  const std::vector<std::optional<std::string>> digests;
  std::vector<Block> blocks;
  std::uint64_t posted = 0;
  std::uint64_t consumed[2] = {0, 0};  // by the piece hasher, by the whole-file hasher
  bool closing = false;
  std::optional<CoreError> failure;  // the first piece that did not match
  int hashers_running = 0;
  // Freed by the reader once the hashers have ended, so that no digest state outlives the
  // pass on a hashing thread.
  std::optional<Sha256> piece_sha{std::in_place};
  std::optional<Sha256> whole_sha{std::in_place};

  std::uint64_t slowest() const { return std::min(consumed[0], consumed[1]); }

  // Hashes block of the piece hasher (0) or the whole-file hasher (1). Called with the lock
  // released; only this hasher touches its own digest state.
  void consume(int hasher, const Block& block) {
    const std::string_view bytes(block.bytes.data(), block.size);
    if (hasher == 1) {
      whole_sha->update(bytes);
      return;
    }
    piece_sha->update(bytes);
    if (!block.ends_piece) return;
    auto digest = piece_sha->finish();
    piece_sha.emplace();
    if (digest.ok() && *digest == *digests[block.piece]) return;
    std::lock_guard lock(mutex);
    if (failure) return;
    failure = digest.ok() ? CoreError::other(
                                "part file digest mismatch before final rename for piece " +
                                std::to_string(block.piece))
                          : digest.error();
  }

  // One hasher's loop: every posted block, in order, until closed.
  void run(int hasher) {
    std::unique_lock lock(mutex);
    for (;;) {
      ++hashers_waiting;
      block_posted.wait(lock, [&] { return closing || consumed[hasher] < posted; });
      --hashers_waiting;
      if (consumed[hasher] == posted) {
        --hashers_running;
        block_done.notify_all();
        return;
      }
      const Block& block = blocks[consumed[hasher] % blocks.size()];
      lock.unlock();
      consume(hasher, block);
      lock.lock();
      ++consumed[hasher];
      // The reader runs ahead; wake it only once half the blocks are free again.
      if (reader_waiting && (posted - slowest() <= blocks.size() / 2 || slowest() == posted)) {
        block_done.notify_one();
      }
    }
  }

  // The reader's wait: until cond holds, woken by the hashers' progress.
  template <class Cond>
  void wait_for_hashers(std::unique_lock<std::mutex>& lock, Cond cond) {
    reader_waiting = true;
    block_done.wait(lock, cond);
    reader_waiting = false;
  }
};

class VerifyPass {
 public:
  explicit VerifyPass(const std::vector<std::optional<std::string>>& digests)
      : p_(std::make_shared<VerifyPipeline>(digests)) {
    auto runtime = shared_async_runtime();
    if (!runtime.ok()) return;
    for (int hasher = 0; hasher < 2; ++hasher) {
      {
        std::lock_guard lock(p_->mutex);
        ++p_->hashers_running;
      }
      if (!(*runtime)->spawn([p = p_, hasher] { p->run(hasher); }).ok()) {
        std::lock_guard lock(p_->mutex);
        --p_->hashers_running;
        break;
      }
    }
    threaded_ = p_->hashers_running == 2;
    if (threaded_) return;
    end_hashers();  // one hasher alone cannot keep up: hash inline instead
    p_ = std::make_shared<VerifyPipeline>(digests);
  }
  ~VerifyPass() { end_hashers(); }
  VerifyPass(const VerifyPass&) = delete;
  VerifyPass& operator=(const VerifyPass&) = delete;

  // The buffer of the next block, once both hashers are done with its last use.
  Block& next_block() {
    std::unique_lock lock(p_->mutex);
    if (p_->posted - p_->slowest() == p_->blocks.size()) {
      p_->wait_for_hashers(lock,
                           [&] { return p_->posted - p_->slowest() <= p_->blocks.size() / 2; });
    }
    return p_->blocks[p_->posted % p_->blocks.size()];
  }
  void post() {
    if (!threaded_) {
      Block& block = p_->blocks[p_->posted % p_->blocks.size()];
      p_->consume(0, block);
      p_->consume(1, block);
      ++p_->posted;
      ++p_->consumed[0];
      ++p_->consumed[1];
      return;
    }
    std::lock_guard lock(p_->mutex);
    ++p_->posted;
    if (p_->hashers_waiting > 0) p_->block_posted.notify_all();
  }
  // Waits until every posted block is hashed; a mismatch found so far wins over what the
  // caller is about to report, since it belongs to an earlier piece.
  std::optional<CoreError> drain() {
    std::unique_lock lock(p_->mutex);
    p_->wait_for_hashers(lock, [&] { return p_->slowest() == p_->posted; });
    return p_->failure;
  }
  bool failed() {
    std::lock_guard lock(p_->mutex);
    return p_->failure.has_value();
  }
  Result<std::string> whole_digest() { return p_->whole_sha->finish(); }

 private:
  // Lets the hashers end once they are idle, waits for that, and frees the digest state.
  void end_hashers() {
    std::unique_lock lock(p_->mutex);
    p_->closing = true;
    p_->block_posted.notify_all();
    p_->block_done.wait(lock, [&] { return p_->hashers_running == 0; });
    p_->piece_sha.reset();
    p_->whole_sha.reset();
  }
  std::shared_ptr<VerifyPipeline> p_;
  bool threaded_ = false;
};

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

}  // namespace

Result<std::optional<std::string>> verify_part_file(
    const std::filesystem::path& part_path, const std::vector<PieceRange>& pieces,
    const std::vector<std::optional<std::string>>& digests) {
  auto file = File::open_for_read(part_path);
  if (!file.ok()) return file.error();
  VerifyPass pass(digests);
  for (std::size_t i = 0; i < pieces.size() && !pass.failed(); ++i) {
    if (!digests[i]) {
      if (auto earlier = pass.drain()) return *earlier;
      return CoreError::other("missing digest for completed piece " + std::to_string(i));
    }
    std::uint64_t offset = pieces[i].start;
    for (std::uint64_t remaining = piece_length(pieces[i]); remaining > 0 && !pass.failed();) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, VERIFY_BLOCK));
      Block& block = pass.next_block();
      if (block.bytes.size() < n) block.bytes.resize(n);
      if (auto read = read_exact(*file, block.bytes.data(), n, offset); !read.ok()) {
        if (auto earlier = pass.drain()) return *earlier;
        return read.error();
      }
      offset += n;
      remaining -= n;
      block.size = n;
      block.piece = i;
      block.ends_piece = remaining == 0;
      pass.post();
    }
  }
  if (auto mismatch = pass.drain()) return *mismatch;
  auto digest = pass.whole_digest();
  if (!digest.ok()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(digest).value());
}

}  // namespace tandrel
