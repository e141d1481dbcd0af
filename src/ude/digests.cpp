/*
 * Computes the "sha256:" and "fnv1a64:" digest texts of whole files and of inclusive byte ranges.
 * Sha256 hides an OpenSSL digest context behind a pointer: update feeds it, and finish emits the
 * hex text once, after which the object is spent. Both range functions go through read_range,
 * which reads the range by positioned reads and passes each full chunk to a callback that advances
 * the hash. sha256_file instead reads from offset 0 until a read returns zero bytes.
 */
#include "ude/digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "platform/file.h"

namespace tandrel {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Once set, by a failed init or update, this stays set: later updates do nothing and finish
  // fails.
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->failed =
      state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!state_ || state_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

Result<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Any digest length other than 32 bytes counts as failure, so a successful text always holds 64
  // hex digits.
  const bool ok = state_ && !state_->failed &&
                  EVP_DigestFinal_ex(state_->ctx, digest, &size) == 1 && size == 32;
  // The state is dropped on success and on failure alike; after this, update returns at once and
  // finish fails.
  state_.reset();
  if (!ok) return CoreError::other("sha256 digest failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0xa3 gives "a3".
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0F];
  }
  return text;
}

std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  constexpr std::uint64_t PRIME = 1099511628211ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= PRIME;
  }
  return hash;
}

namespace {

using ChunkSink = std::function<void(std::string_view)>;

// Feeds the range's bytes to sink in chunks of at most DIGEST_READ_CHUNK.
Status read_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end,
                  const ChunkSink& sink) {
  auto file = File::open_for_read(path);
  if (!file.ok()) return file.error();
  const std::uint64_t span = end >= start ? end - start : 0;
  // Start 10 and end 19 give 10 bytes. An end before the start gives one byte. A span of 2^64 − 1
  // stays at that value instead of wrapping to zero.
  std::uint64_t remaining = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining, DIGEST_READ_CHUNK)));
  std::uint64_t offset = start;
  while (remaining > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    std::size_t filled = 0;
    // A short read does not reach the sink early: each chunk is filled completely first. A
    // zero-byte read means the file ended inside the range.
    while (filled < wanted) {
      auto n = file->pread_some(buffer.data() + filled, wanted - filled, offset + filled);
      if (!n.ok()) return n.error();
      if (*n == 0) return CoreError::io("early eof");
      filled += *n;
    }
    sink(std::string_view(buffer.data(), wanted));
    offset += wanted;
    remaining -= wanted;
  }
  return {};
}

}  // namespace

Result<std::string> sha256_file_range(const std::filesystem::path& path, std::uint64_t start,
                                      std::uint64_t end) {
  Sha256 sha;
  auto read = read_range(path, start, end, [&](std::string_view bytes) { sha.update(bytes); });
  if (!read.ok()) return read.error();
  return sha.finish();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = File::open_for_read(path);
  if (!file.ok()) return file.error();
  Sha256 sha;
  std::vector<char> buffer(DIGEST_READ_CHUNK);
  for (std::uint64_t offset = 0;;) {
    auto n = file->pread_some(buffer.data(), buffer.size(), offset);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  return sha.finish();
}

Result<std::string> fnv1a64_file_range(const std::filesystem::path& path, std::uint64_t start,
                                       std::uint64_t end) {
  std::uint64_t hash = FNV1A64_OFFSET_BASIS;
  auto read = read_range(path, start, end,
                         [&](std::string_view bytes) { hash = fnv1a64_update(hash, bytes); });
  if (!read.ok()) return read.error();
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "fnv1a64:";
  // Sixteen nibbles, most significant first and zero-padded, so a hash of 1 gives fifteen zeros
  // and then "1".
  for (int shift = 60; shift >= 0; shift -= 4) text += HEX[(hash >> shift) & 0x0F];
  return text;
}

}  // namespace tandrel
