// readers/archive_reader.h: one reader over every archive format the service opens (zip,
// rar, 7z, tar, gzip-compressed tar), so that listing, reading one entry and extraction
// are written once. Each format keeps its own order of entries, its own rule for finding an
// entry by name and its own failure texts, which the route that opens a reader fixes
// through ReaderTexts.
//
// A reader only reads: it never writes and uses no process-wide state. Between two calls it
// keeps only its open file and its place in it, so that a reading session (readers/
// reading_session.h) reads the next entry of a stream format (rar, 7z) without decoding again
// what lies before it. Data is never taken in past the size an entry declares.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_entries.h"
#include "base/result.h"
#include "readers/archive_stored_names.h"

namespace tandrel {

struct ArchiveEntry {
  std::string name;  // zip: the decoded stored name; rar: the converted name; else as stored
  bool name_readable = true;  // false when the reader could not give the name as text
  // Empty when name is the entry's name as the archive stores it, proven by the kind's own
  // reading of its headers (judge_stored_name); otherwise why it is not, and name is the
  // library's. Listing and reading use name either way; extraction refuses the entry.
  std::string stored_name_problem;
  std::uint64_t size = 0;             // the declared uncompressed size
  bool directory = false;             // zip: a name ending in '/' or '\'; others: the entry's type
  std::optional<std::int64_t> mtime;  // seconds since 1970, when the entry stores one
  // tar and RAR 5: the name a hard link names, as stored; nullopt for every other entry.
  std::optional<std::string> hard_link;
};

// The failure text of a read that runs past its limit (zip says "Zip archive inconsistent").
inline constexpr std::string_view ENTRY_DATA_OVERRUN = "entry data runs past its declared size";

// The data of the entry being visited; usable only inside that visit. A 7z or rar link's
// data is its stored link text; a tar link has none.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Appends the data to out. Takes in at most limit bytes: data that runs on past it fails
  // (zip: "Zip archive inconsistent"; others: "entry data runs past its declared size").
  // Other failures carry the reader's bare text (a CRC mismatch: "Invalid checksum" for
  // zip). out keeps what was read before a failure.
  virtual Status read(std::uint64_t limit, std::string& out) = 0;
  // Hands the data to sink chunk by chunk, at most limit bytes, with read's failures; a
  // failure of sink is returned as it is.
  virtual Status copy(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) = 0;
  // Hands the data to sink as pieces at their offsets in the entry, in order, with copy's
  // limit and failures. A sparse tar entry leaves its holes out: its pieces may skip ahead,
  // and the last may end before the entry's declared size. Other data comes as one run from
  // offset 0.
  virtual Status copy_placed(std::uint64_t limit,
                             const std::function<Status(std::uint64_t, std::string_view)>& sink) {
    std::uint64_t offset = 0;
    return copy(limit, [&](std::string_view chunk) -> Status {
      Status placed = sink(offset, chunk);
      offset += chunk.size();
      return placed;
    });
  }
};

enum class WalkStep { Continue, Stop };
using EntryVisitor = std::function<Result<WalkStep>(const ArchiveEntry&, EntryData&)>;

// The prefixes of a reader's failures, fixed by the caller (each ends with ": ").
struct ReaderTexts {
  std::string_view file_open;     // the file cannot be opened (followed by the system's text)
  std::string_view archive_open;  // the file is not an archive of the format
  std::string_view entry;         // an entry cannot be opened or its header read
  std::string_view visitor;       // put before a visitor's failure; empty: returned as it is
  // RAR: describe a header that cannot be read as a failure of processing, since
  // extraction is one call of the RAR library.
  bool headers_as_processing = false;
};

// The bytes of one entry with the name the reply gives it.
struct NamedEntryBytes {
  std::string name;
  std::string bytes;
};

class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // Visits every entry in the format's order until the visitor answers Stop or fails: zip
  // in index order, opening each entry (one that cannot be opened fails the walk); rar and
  // tar in stream order; 7z entries with data first, then those without. Returns the total:
  // the archive's entry count for zip, else the entries visited. A stream reader that has
  // moved from its first entry starts again from it (it opens its file again).
  virtual Result<std::uint64_t> walk(const EntryVisitor& visit) = 0;
  // The entry the format's rule finds for name, read whole when its declared size is at
  // most cap (zip: exact stored name; rar: exact converted name; 7z: separators and case
  // aside, replying with the stored name in '/' form). Failures are those of the format's
  // entry read for GET /ude/archive/read. May be called again and again: a stream reader
  // goes on from where it stands when the entry lies ahead, and starts again from the
  // first entry only when the rule's entry lies behind (or it cannot tell), so entries read
  // in order are decoded once.
  virtual Result<NamedEntryBytes> read_entry(std::string_view name, std::uint64_t cap) = 0;
  // How often the reader has started at the first entry: 1 once opened, and one more for
  // each start again. A zip reader reads by its directory and never starts again.
  virtual std::uint64_t starts() const { return 1; }
};

// Opens path as an archive of format (Zip, Rar, SevenZip, Tar or TarGzip). A path holding
// a NUL is refused before any library sees it, as a file that cannot be opened.
Result<std::unique_ptr<ArchiveReader>> open_archive_reader(ArchiveFormat format,
                                                           std::string_view path,
                                                           const ReaderTexts& texts);

// The reading routes' texts for a reading kind ("open failed: ", "zip open: ", ...).
ReaderTexts reading_texts(ArchiveKind kind);
ArchiveFormat format_of_kind(ArchiveKind kind);

}  // namespace tandrel
