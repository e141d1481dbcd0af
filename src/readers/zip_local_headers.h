// readers/zip_local_headers.h: every zip entry's local header read beside its central
// directory record, so that an entry is read only as both say, and the bytes each entry
// takes placed, so that entries sharing bytes are found before any entry is read.
//
// libzip checks local headers only for an archive opened with ZIP_CHECKCONS, and then all of
// them at open: one bad entry refuses the whole archive, and libzip 1.7 refuses there what
// real tools write (bsdtar's and Info-ZIP's zeros beside a data descriptor, Info-ZIP's zip64
// versions) and names unzip and 7z read (a name flagged as UTF-8 that is not). The checks
// here are the ones of ZIP_CHECKCONS that tell where an entry's data lies and what it holds,
// made for each entry alone, so that the entry is damage when it is read: the signature; the
// local header and its extra fields whole inside the file; the method and the name (as stored
// bytes) as the record gives them; the CRC and sizes where the local header carries them; a
// zip64 extra field where the local sizes call for one, and never two; the data ending before
// the central directory.
//
// An entry takes the bytes from its local header to the end of its data. Two entries whose
// bytes cross (two records naming one local header, or data running into another entry) would
// have each byte written once per entry: unzip refuses such a file as "overlapped components,
// possible zip bomb".
//
// A pure function of bytes: the caller hands in the reads, nothing here opens a file.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "readers/zip_directory.h"

namespace tandrel {

// What a reader of an entry's data takes from its local header.
struct ZipLocalEntry {
  std::uint64_t data_at = 0;  // where the data begins
  std::uint16_t flags = 0;    // the local header's general purpose flags
  std::uint16_t version_needed = 0;
};

struct ZipLocalHeaders {
  // By entry index: the local header, when it agrees with the entry's record in every
  // directory read and all of them place it alike.
  std::vector<std::optional<ZipLocalEntry>> entries;
  // By entry index: why the local header does not agree, in libzip's words ("entry 3: local
  // and central headers do not match (compression method)").
  std::map<std::uint64_t, std::string> problems;
  // Two entries whose bytes cross (the lower index first), when some do.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> overlap;
};

// The local headers of the entries of directories, which must all hold the same number of
// records (directories libzip may have read). Of several, those whose every local header
// agrees stand when there are any (libzip takes one of them). Each directory standing is
// checked for shared bytes once, its entries sorted by place.
ZipLocalHeaders read_zip_local_headers(const std::vector<const ZipDirectoryScan*>& directories,
                                       const ZipByteReader& read_at);

}  // namespace tandrel
