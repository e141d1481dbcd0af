// ude/byte_ranges.h: the small pure functions an HTTP download rests on: the piece plan, the
// readers of the Content-Range and Content-Length answers, and the names of the files kept
// beside a destination (part file, part manifest, final manifest, temporary manifest).
//
// Nothing here touches the network or the disk. Sizes and offsets are unsigned 64-bit and the
// arithmetic never overflows, whatever number a server sends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include "base/result.h"
#include "ude/http_client.h"

namespace tandrel {

// One piece of a download: the offsets of its first and last byte, both inclusive. A
// piece's position in its plan is its index.
struct PieceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const PieceRange&) const = default;
};

// end − start + 1 with saturation: 1 when end lies before start, 2^64 − 1 instead of wrapping.
std::uint64_t piece_length(const PieceRange& range);

// Splits size bytes into min(connections, size) contiguous, non-empty pieces in ascending
// order; the first size % n pieces are one byte longer. Fails with Other "empty file" when
// size is 0 (tested first), or "connections must be >= 1" when connections is 0.
Result<std::vector<PieceRange>> plan_piece_ranges(std::uint64_t size, std::size_t connections);

// (first, last, complete length) of a Content-Range value.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
  bool operator==(const ContentRange&) const = default;
};

// Reads "bytes F-L/N" after trimming white space at both ends: the unit exactly "bytes " in
// lower case, then F, L and N, each trimmed, digits with one optional '+', within 64 bits.
// The numbers are not compared with each other. Nothing for any other form ("*" included).
std::optional<ContentRange> parse_content_range(std::string_view value);

// The first Content-Length of a response as a number: every byte visible ASCII or TAB, then
// digits with one optional '+' and nothing else (no trimming). Nothing when absent or not so.
std::optional<std::uint64_t> response_content_length(const HttpHeaders& headers);

// The side files of a download. Each appends a suffix to the path's file name, through its
// extension: book.cbz gives book.cbz.part, README gives README.part, .cache gives .cache.part,
// data. gives data..part. An extension that is not UTF-8 is written with U+FFFD in its place.
// Trailing separators (and trailing "." components) are dropped first; a path without a file
// name (empty, a root, one ending in "..") comes back unchanged.

// destination + ".part".
std::filesystem::path part_file_path(const std::filesystem::path& destination);
// The part file's path + ".json" (formed from the part path, never from the destination).
std::filesystem::path part_manifest_path(const std::filesystem::path& part_path);
// destination + ".tandrel-ude.json".
std::filesystem::path final_manifest_path(const std::filesystem::path& destination);
// Where a manifest is written before it is moved onto its path: the extension "json"
// replaced by "json.tmp", i.e. ".tmp" appended to a manifest's name.
std::filesystem::path temporary_manifest_path(const std::filesystem::path& manifest_path);

}  // namespace tandrel
