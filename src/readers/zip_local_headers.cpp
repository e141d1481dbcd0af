#include "readers/zip_local_headers.h"

#include <algorithm>
#include <string_view>

#include "readers/archive_byte_cursor.h"

namespace tandrel {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t LOCAL_HEADER_BYTES = 30;
constexpr std::uint64_t MARK = 0xFFFFFFFF;
constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 0x0008;
constexpr std::uint16_t ZIP64_EXTRA_FIELD = 0x0001;
// Local headers are read in pieces of up to this size, a piece serving every header in it:
// an archive of many small entries costs a read per piece, not per entry.
constexpr std::size_t PIECE_BYTES = 64 * 1024;
// What a local header usually holds past its name (a time and an owner field), read with it.
constexpr std::size_t EXTRA_GUESS_BYTES = 64;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The file's bytes, read in pieces as the headers are visited in file order.
class LocalPieces {
 public:
  explicit LocalPieces(const ZipByteReader& read_at) : read_at_(read_at) {}
  // The n bytes at at, or nothing when the file holds fewer; a new piece reaches to reach
  // when that is not too far ahead.
  std::optional<std::string_view> get(std::uint64_t at, std::size_t n, std::uint64_t reach) {
    if (at < piece_at_ || at - piece_at_ + n > piece_.size()) {
      const std::uint64_t wanted =
          reach > at ? std::min<std::uint64_t>(reach - at, PIECE_BYTES) : 0;
      piece_at_ = at;
      piece_ = read_at_(at, std::max<std::size_t>(n, static_cast<std::size_t>(wanted)));
      if (piece_.size() < n) return std::nullopt;
    }
    return std::string_view(piece_).substr(static_cast<std::size_t>(at - piece_at_), n);
  }

 private:
  const ZipByteReader& read_at_;
  std::uint64_t piece_at_ = 0;
  std::string piece_;
};

// One entry's local header as read in one directory: what it gives a reader, or why not, and
// the bytes the entry takes.
struct Reading {
  std::optional<ZipLocalEntry> entry;
  std::string problem;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

std::string entry_problem(std::uint64_t index, std::string_view detail) {
  return "entry " + std::to_string(index) + ": " + std::string(detail);
}

std::string mismatch(std::uint64_t index, std::string_view what) {
  return entry_problem(index, "local and central headers do not match (" + std::string(what) + ")");
}

// The local extra fields walked as libzip walks them: a field running past the end, or
// trailing bytes other than up to three zeros (Android's alignment), are damage. Sets
// zip64 to the zip64 field; more than one is damage too, since readers would differ on which
// sizes count.
std::string walk_extra(std::string_view extra, std::optional<std::string_view>& zip64) {
  ByteCursor cursor(extra);
  int zip64_fields = 0;
  while (cursor.left() >= 4) {
    const std::uint16_t id = cursor.le16();
    const std::uint16_t size = cursor.le16();
    if (size > cursor.left()) return "extra field length is invalid";
    const std::string_view data = cursor.take(size);
    if (id == ZIP64_EXTRA_FIELD && zip64_fields++ == 0) zip64 = data;
  }
  const std::string_view rest = extra.substr(cursor.position());
  if (rest.find_first_not_of('\0') != std::string_view::npos) {
    return "garbage at end of extra fields";
  }
  if (zip64_fields > 1) return "duplicated Zip64 extra field";
  return {};
}

struct LocalFields {
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::size_t name_bytes = 0;
  std::size_t extra_bytes = 0;
};

// The local sizes from the zip64 field where the header marks them: the uncompressed size
// first, its place kept when unmarked, as libzip reads a local field. Beside a data
// descriptor a marked size with no field is a placeholder, as a zero is.
std::string local_zip64_sizes(LocalFields& local, std::optional<std::string_view> zip64) {
  if (local.size != MARK && local.compressed_size != MARK) return {};
  if (!zip64) {
    if ((local.flags & DATA_DESCRIPTOR_FLAG) == 0) return "missing Zip64 extra field";
    if (local.size == MARK) local.size = 0;
    if (local.compressed_size == MARK) local.compressed_size = 0;
    return {};
  }
  ByteCursor field(*zip64);
  const std::uint64_t size = field.le64();
  if (local.size == MARK) local.size = size;
  if (local.compressed_size == MARK) local.compressed_size = field.le64();
  if (!field.ok()) return "invalid Zip64 extra field";
  return {};
}

// The local header compared with its central record as libzip compares them, where the local
// header carries a value: beside a data descriptor (general purpose flag 3) a zero CRC or size
// stands for one that follows the data (bsdtar and Info-ZIP write the sizes they know and
// zeros for the rest). The version needed and the modification time are not compared: the
// zip tools do not keep them alike (Info-ZIP's zip64 directories) and no reader relies on
// them. Empty when they agree, else what differs.
std::string compare_headers(const ZipDirectoryRecord& central, const LocalFields& local,
                            std::string_view local_name) {
  if (central.method != local.method) return "compression method";
  if (central.name_bytes() != local_name) return "file name";
  const bool described = (local.flags & DATA_DESCRIPTOR_FLAG) != 0;
  const auto carried = [described](std::uint64_t value) { return !described || value != 0; };
  if (carried(local.crc) && central.crc != local.crc) return "CRC";
  if (carried(local.compressed_size) && central.compressed_size != local.compressed_size) {
    return "compressed size";
  }
  if (carried(local.size) && central.size != local.size) return "uncompressed size";
  return {};
}

Reading read_one(const ZipDirectoryRecord& record, std::uint64_t index, std::uint64_t directory_at,
                 std::uint64_t reach, LocalPieces& pieces) {
  Reading reading;
  if (!record.local_header_at) {
    reading.problem = entry_problem(index, "local header offset missing");
    return reading;
  }
  const std::uint64_t at = *record.local_header_at;
  reading.begin = at;
  reading.end = saturating_add(at, LOCAL_HEADER_BYTES);
  const auto fixed = pieces.get(at, LOCAL_HEADER_BYTES, reach);
  if (!fixed) {
    reading.problem = entry_problem(index, "local header runs past the end of the file");
    return reading;
  }
  ByteCursor cursor(*fixed);
  if (cursor.le32() != LOCAL_SIGNATURE) {
    reading.problem = entry_problem(index, "local header signature incorrect");
    return reading;
  }
  LocalFields local;
  local.version_needed = cursor.le16();
  local.flags = cursor.le16();
  local.method = cursor.le16();
  cursor.skip(4);  // the modification time and date
  local.crc = cursor.le32();
  local.compressed_size = cursor.le32();
  local.size = cursor.le32();
  local.name_bytes = cursor.le16();
  local.extra_bytes = cursor.le16();
  const std::uint64_t name_at = at + LOCAL_HEADER_BYTES;
  const auto variable = pieces.get(name_at, local.name_bytes + local.extra_bytes, reach);
  if (!variable) {
    reading.problem = entry_problem(index, "local header runs past the end of the file");
    return reading;
  }
  const std::string_view name = variable->substr(0, local.name_bytes);
  const std::string_view extra = variable->substr(local.name_bytes);
  std::optional<std::string_view> zip64;
  std::string problem = walk_extra(extra, zip64);
  if (problem.empty()) problem = local_zip64_sizes(local, zip64);
  if (!problem.empty()) {
    reading.problem = entry_problem(index, problem);
    return reading;
  }
  const std::string differs = compare_headers(record, local, name);
  if (!differs.empty()) {
    reading.problem = mismatch(index, differs);
    return reading;
  }
  const std::uint64_t data_at = name_at + local.name_bytes + local.extra_bytes;
  reading.end = saturating_add(data_at, record.compressed_size);
  if (reading.end > directory_at) {
    reading.problem = entry_problem(index, "data runs into the central directory");
    return reading;
  }
  reading.entry = ZipLocalEntry{data_at, local.flags, local.version_needed};
  return reading;
}

// Every entry's reading in one directory, visited in file order so that one piece serves the
// headers lying in it.
std::vector<Reading> read_directory(const ZipDirectoryScan& directory,
                                    const ZipByteReader& read_at) {
  const std::vector<ZipDirectoryRecord>& records = directory.records;
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto place = [&](std::size_t i) { return records[i].local_header_at.value_or(0); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
  const auto guessed_end = [&](std::size_t i) {
    return saturating_add(place(i),
                          LOCAL_HEADER_BYTES + records[i].name_bytes().size() + EXTRA_GUESS_BYTES);
  };
  std::vector<Reading> readings(records.size());
  LocalPieces pieces(read_at);
  std::size_t ahead = 0;  // the furthest header a piece read at the current one takes in
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    ahead = std::max(ahead, k);
    while (ahead + 1 < order.size() && guessed_end(order[ahead + 1]) - place(i) <= PIECE_BYTES) {
      ++ahead;
    }
    readings[i] =
        read_one(records[i], i, directory.directory_at, guessed_end(order[ahead]), pieces);
  }
  return readings;
}

// Two entries of one directory whose bytes cross, from their spans sorted once.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_overlap(
    const std::vector<Reading>& readings) {
  std::vector<std::size_t> order;
  order.reserve(readings.size());
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (readings[i].end > readings[i].begin) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return readings[a].begin < readings[b].begin;
  });
  std::optional<std::size_t> furthest;
  for (std::size_t i : order) {
    if (furthest && readings[i].begin < readings[*furthest].end) {
      return std::pair<std::uint64_t, std::uint64_t>{std::min(*furthest, i),
                                                     std::max(*furthest, i)};
    }
    if (!furthest || readings[i].end > readings[*furthest].end) furthest = i;
  }
  return std::nullopt;
}

}  // namespace

ZipLocalHeaders read_zip_local_headers(const std::vector<const ZipDirectoryScan*>& directories,
                                       const ZipByteReader& read_at) {
  ZipLocalHeaders headers;
  if (directories.empty()) return headers;
  const std::size_t count = directories.front()->records.size();
  headers.entries.resize(count);
  std::vector<std::vector<Reading>> all;
  for (const ZipDirectoryScan* directory : directories) {
    all.push_back(read_directory(*directory, read_at));
  }
  // Of several directories libzip takes one whose every local header agrees with it (it
  // weighs them so and refuses the archive when none does): only those stand.
  const auto agrees = [](const std::vector<Reading>& readings) {
    return std::all_of(readings.begin(), readings.end(),
                       [](const Reading& reading) { return reading.problem.empty(); });
  };
  if (all.size() > 1 && std::any_of(all.begin(), all.end(), agrees)) {
    all.erase(
        std::remove_if(all.begin(), all.end(),
                       [&](const std::vector<Reading>& readings) { return !agrees(readings); }),
        all.end());
  }
  for (const std::vector<Reading>& readings : all) {
    if (!headers.overlap) headers.overlap = find_overlap(readings);
  }
  for (std::size_t index = 0; index < count; ++index) {
    const Reading& first = all.front()[index];
    bool agreed = true;
    for (const std::vector<Reading>& readings : all) {
      const Reading& reading = readings[index];
      if (!reading.problem.empty()) {
        headers.problems.emplace(index, reading.problem);
        agreed = false;
        break;
      }
      agreed =
          agreed && reading.entry && first.entry && reading.entry->data_at == first.entry->data_at;
    }
    if (agreed) headers.entries[index] = first.entry;
  }
  return headers;
}

}  // namespace tandrel
