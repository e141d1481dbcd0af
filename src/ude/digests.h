// ude/digests.h: digest texts of files and byte ranges, as the HTTP download records and
// checks them: "sha256:" and 64 lower-case hexadecimal digits, or "fnv1a64:" and 16.
//
// These functions block: they read the file in chunks of at most 8192 bytes through one
// buffer, never larger than the range. They only read, keep no state between calls and may
// run while other handles write the same file. Errors are Io errors whose message is the
// operating system's text, or "early eof" when a range reaches past the end of the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include "base/result.h"

namespace tandrel {

inline constexpr std::size_t DIGEST_READ_CHUNK = 8192;

// SHA-256 over bytes given piece by piece, for hashing a body as it streams in.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest text of everything given so far. Fails (Other) only when the digest library
  // failed; the object is spent afterwards.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest text of bytes start..end (both inclusive) of the file. The range holds
// end − start + 1 bytes, with end − start taken as 0 when end < start and the sum stopping
// at 2^64 − 1. Fails with the os error text when the file cannot be opened or read, and
// with "early eof" when the file ends before the range does (a start at or past the end
// included).
Result<std::string> sha256_file_range(const std::filesystem::path& path, std::uint64_t start,
                                      std::uint64_t end);

// The digest text of the whole file; fails with the os error text.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The 64-bit FNV-1a digest text of bytes start..end, read exactly as sha256_file_range
// reads them and failing the same ways.
Result<std::string> fnv1a64_file_range(const std::filesystem::path& path, std::uint64_t start,
                                       std::uint64_t end);

// FNV-1a 64: offset basis 14695981039346656037, then (hash ^ byte) × 1099511628211 per byte.
inline constexpr std::uint64_t FNV1A64_OFFSET_BASIS = 14695981039346656037ULL;
std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes);

}  // namespace tandrel
