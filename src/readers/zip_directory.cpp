#include "readers/zip_directory.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tandrel {

namespace {

constexpr char END_SIGNATURE_BYTES[] = "PK\x05\x06";
constexpr char END_SIGNATURE_FIRST = 'P';
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t RECORD_SIGNATURE = 0x02014b50;
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t ZIP64_LOCATOR_BYTES = 20;
constexpr std::size_t ZIP64_END_BYTES = 56;
constexpr std::size_t RECORD_BYTES = 46;
constexpr std::size_t COMMENT_MAX_BYTES = 0xFFFF;
// libzip looks for end records in this much of the file's end.
constexpr std::size_t TAIL_BYTES = COMMENT_MAX_BYTES + END_BYTES + ZIP64_LOCATOR_BYTES;
// The directory is read in pieces of this size (a record is at most 46 + 3 * 65,535 bytes).
constexpr std::size_t PIECE_BYTES = 1024 * 1024;
// Without zip64, Info-ZIP writes a count of 65,536 entries or more modulo 65,536.
constexpr std::uint64_t COUNT_WRAP = 0x10000;
constexpr unsigned UTF8_FLAG = 0x800;
constexpr std::uint16_t UNICODE_PATH_FIELD = 0x7075;
constexpr std::uint16_t ZIP64_EXTRA_FIELD = 0x0001;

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
  bool zip64 = false;
};

// The directory an end record names, when libzip reads that end record: it and the zip64
// record it points to name disk 0 alone, count the same entries on this disk as in all, and
// place a directory that ends before them; its comment lies inside the file.
bool locator_before(std::string_view tail, std::size_t at) {
  return at >= ZIP64_LOCATOR_BYTES &&
         le(tail, at - ZIP64_LOCATOR_BYTES, 4) == ZIP64_LOCATOR_SIGNATURE;
}

// With plain_only, the end record's own fields are read whatever stands before it.
std::optional<DirectoryPlace> read_end_record(std::string_view tail, std::size_t at,
                                              std::uint64_t tail_at, std::uint64_t file_length,
                                              const ZipByteReader& read_at, bool plain_only) {
  const std::uint64_t end_at = tail_at + at;
  if (le(tail, at + 20, 2) > tail.size() - at - END_BYTES) return std::nullopt;  // the comment
  DirectoryPlace place;
  if (!plain_only && locator_before(tail, at)) {
    const std::size_t locator = at - ZIP64_LOCATOR_BYTES;
    const std::uint64_t record_at = le(tail, locator + 8, 8);
    if (le(tail, locator + 4, 4) != 0 || le(tail, locator + 16, 4) > 1 || record_at > file_length ||
        file_length - record_at < ZIP64_END_BYTES) {
      return std::nullopt;
    }
    const std::string record = read_at(record_at, ZIP64_END_BYTES);
    if (record.size() != ZIP64_END_BYTES || le(record, 0, 4) != ZIP64_END_SIGNATURE ||
        le(record, 16, 4) != 0 || le(record, 20, 4) != 0 ||
        le(record, 24, 8) != le(record, 32, 8)) {
      return std::nullopt;
    }
    place = {le(record, 32, 8), le(record, 40, 8), le(record, 48, 8), true};
    if (place.offset > record_at || place.size > record_at - place.offset) return std::nullopt;
  } else {
    if (le(tail, at + 4, 2) != 0 || le(tail, at + 6, 2) != 0 ||
        le(tail, at + 8, 2) != le(tail, at + 10, 2)) {
      return std::nullopt;
    }
    place = {le(tail, at + 10, 2), le(tail, at + 12, 4), le(tail, at + 16, 4), false};
  }
  if (place.offset > end_at || place.size > end_at - place.offset) return std::nullopt;
  return place;
}

// The directory's bytes, read in pieces as the records are walked.
class DirectoryPieces {
 public:
  DirectoryPieces(const ZipByteReader& read_at, std::uint64_t begin, std::uint64_t end)
      : read_at_(read_at), at_(begin), end_(end) {}
  std::uint64_t position() const { return at_; }
  std::uint64_t left() const { return end_ - at_; }
  // The next n bytes, or nothing when the directory or the file holds fewer.
  std::optional<std::string_view> next(std::size_t n) {
    if (n > left()) return std::nullopt;
    if (at_ < piece_at_ || at_ - piece_at_ + n > piece_.size()) {
      piece_at_ = at_;
      const auto size = static_cast<std::size_t>(
          std::min<std::uint64_t>(left(), std::max<std::size_t>(n, PIECE_BYTES)));
      piece_ = read_at_(at_, size);
      if (piece_.size() < n) return std::nullopt;
    }
    const std::string_view bytes =
        std::string_view(piece_).substr(static_cast<std::size_t>(at_ - piece_at_), n);
    at_ += n;
    return bytes;
  }

 private:
  const ZipByteReader& read_at_;
  std::uint64_t at_;
  std::uint64_t end_;
  std::uint64_t piece_at_ = 0;
  std::string piece_;
};

// The first extra field of that id, walked as libzip walks them (a field that runs past the
// end ends the walk).
std::optional<std::string_view> extra_field(std::string_view extra, std::uint16_t wanted) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = static_cast<std::uint16_t>(le(extra, at, 2));
    const std::size_t size = le(extra, at + 2, 2);
    if (size > extra.size() - at - 4) break;
    if (id == wanted) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// The UTF-8 name of an Info-ZIP Unicode path field, when libzip takes it for the record's
// name: a field of version 1 whose CRC is that of the name as libzip holds it (each NUL a
// space), holding text libzip accepts as UTF-8.
std::optional<std::string> unicode_path(std::string_view extra, std::string_view name) {
  if (const std::optional<std::string_view> found = extra_field(extra, UNICODE_PATH_FIELD)) {
    const std::string_view field = *found;
    if (field.size() < 5 || field[0] != 1) return std::nullopt;
    std::string spaced(name);
    std::replace(spaced.begin(), spaced.end(), '\0', ' ');
    const auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(spaced.data()), static_cast<uInt>(spaced.size())));
    const std::string_view text = field.substr(5);
    if (crc != le(field, 1, 4) || text.find('\0') != std::string_view::npos ||
        !zip_accepts_flagged_text(text)) {
      return std::nullopt;
    }
    return std::string(text);
  }
  return std::nullopt;
}

// The record's sizes and the place of its local header: the record's own fields, or the
// zip64 extra field's where the record holds 0xFFFFFFFF (the field lists them in this order,
// each only when its own record field is so marked, as libzip reads it). A place the field
// lacks is nullopt; a size it lacks stays marked.
struct RecordPlaceFields {
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint64_t> offset;
};

RecordPlaceFields resolve_zip64(RecordPlaceFields fixed, std::string_view extra) {
  constexpr std::uint64_t MARK = 0xFFFFFFFF;
  if (fixed.size != MARK && fixed.compressed_size != MARK && fixed.offset != MARK) return fixed;
  const std::optional<std::string_view> field = extra_field(extra, ZIP64_EXTRA_FIELD);
  std::size_t at = 0;
  // Each marked value takes the next 8 bytes of the field; one the field lacks stays as it is.
  const auto next = [&](std::uint64_t value) -> std::optional<std::uint64_t> {
    if (value != MARK) return value;
    const std::size_t from = at;
    at += 8;
    if (!field || field->size() < from + 8) return std::nullopt;
    return le(*field, from, 8);
  };
  fixed.size = next(fixed.size).value_or(MARK);
  fixed.compressed_size = next(fixed.compressed_size).value_or(MARK);
  fixed.offset = next(*fixed.offset);
  return fixed;
}

// Every record of the directory at place, read as libzip reads them: by the directory's
// size, and the count then matching the end record's (or, without zip64, the count modulo
// 65,536). nullopt when libzip would not take the directory.
// With masked_at, that byte of the file must lie in a name, which libzip is shown with the
// byte masked.
std::optional<ZipDirectoryScan> read_directory(const DirectoryPlace& place,
                                               const ZipByteReader& read_at,
                                               std::optional<std::uint64_t> masked_at = {}) {
  DirectoryPieces pieces(read_at, place.offset, place.offset + place.size);
  ZipDirectoryScan scan;
  scan.directory_at = place.offset;
  std::uint64_t expected = place.entries;
  while (pieces.left() > 0) {
    if (scan.records.size() == expected) {
      if (place.zip64 || pieces.left() < RECORD_BYTES) break;
      expected += COUNT_WRAP;
    }
    const std::uint64_t record_at = pieces.position();
    const auto fixed = pieces.next(RECORD_BYTES);
    if (!fixed || le(*fixed, 0, 4) != RECORD_SIGNATURE) return std::nullopt;
    const auto flags = static_cast<unsigned>(le(*fixed, 8, 2));
    const std::size_t name_length = le(*fixed, 28, 2);
    const std::size_t extra_length = le(*fixed, 30, 2);
    const std::size_t comment_length = le(*fixed, 32, 2);
    const auto method = static_cast<std::uint16_t>(le(*fixed, 10, 2));
    const RecordPlaceFields place_fields{le(*fixed, 24, 4), le(*fixed, 20, 4), le(*fixed, 42, 4)};
    ZipDirectoryRecord record;
    record.crc = static_cast<std::uint32_t>(le(*fixed, 16, 4));
    // (The next read may replace the piece fixed lies in.)
    const auto rest = pieces.next(name_length + extra_length + comment_length);
    if (!rest) return std::nullopt;
    const std::string_view name = rest->substr(0, name_length);
    const std::string_view extra = rest->substr(name_length, extra_length);
    const std::string_view comment = rest->substr(name_length + extra_length);
    record.utf8_flag = (flags & UTF8_FLAG) != 0;
    if (record.utf8_flag &&
        !(zip_accepts_flagged_text(name) && zip_accepts_flagged_text(comment))) {
      record.refused_flags_at = record_at + 8;
    }
    if (std::optional<std::string> unicode = unicode_path(extra, name)) {
      record.stored_name = std::move(*unicode);
      record.unicode_replaced = std::string(name);
    } else {
      record.stored_name = std::string(name);
    }
    record.method = method;
    const RecordPlaceFields resolved = resolve_zip64(place_fields, extra);
    record.size = resolved.size;
    record.compressed_size = resolved.compressed_size;
    record.local_header_at = resolved.offset;
    const std::uint64_t name_at = record_at + RECORD_BYTES;
    if (masked_at && *masked_at >= name_at && *masked_at - name_at < name_length) {
      // libzip checks a Unicode path field against the name it is shown: such names are
      // not read here.
      if (unicode_path(extra, name)) return std::nullopt;
      record.masked_at = static_cast<std::size_t>(*masked_at - name_at);
      if (unicode_path(extra, libzip_sees(record))) return std::nullopt;
      scan.masked_at = masked_at;
    }
    scan.records.push_back(std::move(record));
  }
  if (scan.records.size() != expected || pieces.left() > 0) return std::nullopt;
  if (masked_at && !scan.masked_at) return std::nullopt;  // the signature lies in no name
  return scan;
}

}  // namespace

bool zip_accepts_flagged_text(std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0 && byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
  }
  return is_valid_utf8(bytes);
}

std::vector<ZipDirectoryScan> scan_zip_directory(std::uint64_t file_length,
                                                 const ZipByteReader& read_at) {
  std::vector<ZipDirectoryScan> scans;
  if (file_length < END_BYTES) return scans;
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_length, TAIL_BYTES);
  const std::uint64_t tail_at = file_length - tail_size;
  const std::string tail = read_at(tail_at, static_cast<std::size_t>(tail_size));
  if (tail.size() != tail_size) return scans;
  // libzip leaves room for a zip64 locator before the first end record it looks at. Every
  // end record in the tail counts (libzip weighs them all), so the whole tail is searched,
  // by memchr for the signature's first byte rather than a compare at every byte.
  const std::size_t first = tail_size == TAIL_BYTES ? ZIP64_LOCATOR_BYTES : 0;
  const std::size_t last = tail.size() - END_BYTES;  // the last place an end record fits
  for (std::size_t at = first; at <= last; ++at) {
    const void* found = std::memchr(tail.data() + at, END_SIGNATURE_FIRST, last - at + 1);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - tail.data());
    if (std::memcmp(tail.data() + at, END_SIGNATURE_BYTES, 4) != 0) continue;
    std::optional<ZipDirectoryScan> scan;
    if (const auto place = read_end_record(tail, at, tail_at, file_length, read_at, false)) {
      scan = read_directory(*place, read_at);
    } else if (locator_before(tail, at)) {
      // No zip64 record behind the locator signature: it may be part of a name in the
      // directory the end record itself names.
      const auto plain = read_end_record(tail, at, tail_at, file_length, read_at, true);
      if (plain) scan = read_directory(*plain, read_at, tail_at + at - ZIP64_LOCATOR_BYTES);
    }
    if (!scan) continue;
    scan->end_record_at = tail_at + at;
    scans.push_back(std::move(*scan));
  }
  return scans;
}

std::string libzip_sees(const ZipDirectoryRecord& record) {
  std::string name = record.stored_name;
  if (record.masked_at && *record.masked_at < name.size())
    name[*record.masked_at] = ZIP_MASKED_BYTE;
  return name;
}

std::vector<std::uint64_t> masked_offsets(const std::vector<ZipDirectoryScan>& scans) {
  std::vector<std::uint64_t> offsets;
  for (const ZipDirectoryScan& scan : scans) {
    if (scan.masked_at) offsets.push_back(*scan.masked_at);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

std::vector<std::uint64_t> refused_flag_offsets(const std::vector<ZipDirectoryScan>& scans) {
  std::vector<std::uint64_t> offsets;
  for (const ZipDirectoryScan& scan : scans) {
    for (const ZipDirectoryRecord& record : scan.records) {
      if (record.refused_flags_at) offsets.push_back(*record.refused_flags_at);
    }
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

}  // namespace tandrel
