/*
 * Reads a zip's central directory straight from bytes fetched through a caller-supplied reader.
 * find_directory searches the file's tail backwards for the end record, follows the zip64 locator
 * when a field is saturated, and bounds-checks the place it finds. scan_zip_directory reads the
 * whole directory in one call and walks its records. It keeps only the records whose name holds a
 * NUL or whose UTF-8-flagged name or comment libzip would refuse. refused_flag_offsets turns those
 * records into sorted file offsets of their flag fields.
 */
#include "archive/zip_directory.h"

#include <algorithm>

#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t RECORD_SIGNATURE = 0x02014b50;
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t ZIP64_LOCATOR_BYTES = 20;
constexpr std::size_t ZIP64_END_BYTES = 56;
constexpr std::size_t RECORD_BYTES = 46;
constexpr std::size_t COMMENT_MAX_BYTES = 0xFFFF;
constexpr unsigned UTF8_FLAG = 0x800;

// Little-endian read of one to eight bytes, which the caller has bounds-checked; for example the
// bytes 50 4b 05 06 give 0x06054b50.
std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

struct DirectoryPlace {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::optional<DirectoryPlace> find_directory(std::uint64_t file_length,
                                             const ZipByteReader& read_at) {
  if (file_length < END_BYTES) return std::nullopt;
  // The end record is 22 bytes plus a comment of up to 65535 bytes, so this tail covers every
  // place the record can start; a shorter file is read whole.
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_length, END_BYTES + COMMENT_MAX_BYTES);
  const std::string tail = read_at(file_length - tail_size, static_cast<std::size_t>(tail_size));
  if (tail.size() != tail_size) return std::nullopt;
  std::size_t end = std::string::npos;
  // The loop starts at the last offset where a whole 22-byte record fits, for example 78 in a
  // 100-byte tail, and walks back, so the last signature wins.
  for (std::size_t i = tail.size() - END_BYTES + 1; i-- > 0;) {
    if (le(tail, i, 4) == END_SIGNATURE) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return std::nullopt;
  // Offsets 10, 12 and 16 hold the total entry count, the directory size and the directory offset.
  DirectoryPlace place{le(tail, end + 10, 2), le(tail, end + 12, 4), le(tail, end + 16, 4)};
  const bool saturated =
      place.entries == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF;
  // The zip64 locator sits directly before the end record; when it is absent, the saturated values
  // are used as they stand.
  if (saturated && end >= ZIP64_LOCATOR_BYTES &&
      le(tail, end - ZIP64_LOCATOR_BYTES, 4) == ZIP64_LOCATOR_SIGNATURE) {
    const std::uint64_t at = le(tail, end - ZIP64_LOCATOR_BYTES + 8, 8);
    if (at > file_length) return std::nullopt;
    const std::string record = read_at(at, ZIP64_END_BYTES);
    if (record.size() != ZIP64_END_BYTES || le(record, 0, 4) != ZIP64_END_SIGNATURE) {
      return std::nullopt;
    }
    // Offsets 32, 40 and 48 of the zip64 end record hold the 64-bit count, size and offset.
    place = {le(record, 32, 8), le(record, 40, 8), le(record, 48, 8)};
  }
  // The size is compared with the space left after the offset rather than with offset plus size,
  // so the check cannot overflow.
  if (place.size > ZIP_DIRECTORY_SCAN_MAX_BYTES || place.offset > file_length ||
      place.size > file_length - place.offset) {
    return std::nullopt;
  }
  return place;
}

}  // namespace

bool zip_accepts_flagged_text(std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // A NUL passes, as do tab, LF and CR, but every other byte below 0x20 is refused.
    if (byte != 0 && byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
  }
  return is_valid_utf8(bytes);
}

std::optional<ZipDirectoryScan> scan_zip_directory(std::uint64_t file_length,
                                                   const ZipByteReader& read_at) {
  const auto place = find_directory(file_length, read_at);
  if (!place) return std::nullopt;
  const std::string dir = read_at(place->offset, static_cast<std::size_t>(place->size));
  if (dir.size() != place->size) return std::nullopt;
  ZipDirectoryScan scan;
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < place->entries; ++index) {
    // Each record has a fixed 46-byte part; running out of bytes before the counted records end
    // makes the whole scan fail.
    if (dir.size() - at < RECORD_BYTES || le(dir, at, 4) != RECORD_SIGNATURE) return std::nullopt;
    const auto flags = static_cast<unsigned>(le(dir, at + 8, 2));
    const std::size_t name_length = le(dir, at + 28, 2);
    const std::size_t extra_length = le(dir, at + 30, 2);
    const std::size_t comment_length = le(dir, at + 32, 2);
    // Three 16-bit lengths cannot overflow their sum, which is checked against the bytes left
    // after the fixed part.
    if (name_length + extra_length + comment_length > dir.size() - at - RECORD_BYTES) {
      return std::nullopt;
    }
    const std::string_view name = std::string_view(dir).substr(at + RECORD_BYTES, name_length);
    const std::string_view comment = std::string_view(dir).substr(
        at + RECORD_BYTES + name_length + extra_length, comment_length);
    const bool flagged = (flags & UTF8_FLAG) != 0;
    const bool refused =
        flagged && !(zip_accepts_flagged_text(name) && zip_accepts_flagged_text(comment));
    if (refused || name.find('\0') != std::string_view::npos) {
      ZipDirectoryRecord record{std::string(name), flagged, std::nullopt};
      // The flags lie 8 bytes into the record, so adding the directory offset gives their place in
      // the file.
      if (refused) record.refused_flags_at = place->offset + at + 8;
      scan.records.emplace(index, std::move(record));
    }
    at += RECORD_BYTES + name_length + extra_length + comment_length;
  }
  // The count is set only after every record has been walked.
  scan.entries = place->entries;
  return scan;
}

std::vector<std::uint64_t> refused_flag_offsets(const ZipDirectoryScan& scan) {
  std::vector<std::uint64_t> offsets;
  for (const auto& [index, record] : scan.records) {
    if (record.refused_flags_at) offsets.push_back(*record.refused_flags_at);
  }
  // The map is ordered by index, and sorting makes the result follow file order.
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

}  // namespace tandrel
