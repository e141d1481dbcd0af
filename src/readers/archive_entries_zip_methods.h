// readers/archive_entries_zip_methods.h: the data of zip entries packed with a method that
// libzip lacks here and libarchive reads (LZMA, XZ, Zstandard, PPMd; Debian's libzip has
// only deflate and bzip2). libarchive's zip reader is handed that one entry as the central
// directory describes it, as bsdtar's reader of a whole file takes it: a local header
// written from the directory's method, CRC and sizes (so an entry whose sizes follow its
// data in a data descriptor is read by its known size), then the entry's data. The
// directory is read by libzip and our own scan, never by libarchive, the local header
// checked against it (zip_local_headers.h), and the entry's name, size and CRC are the
// directory's as for every other entry.
#pragma once
#include <archive.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace tandrel {

// Whether libarchive's zip reader decodes the method (and libzip, which reads the rest,
// does not).
bool other_zip_method(std::uint16_t method);

// Where one such entry's data lies and what the directory says of it.
struct ZipOtherMethodEntry {
  std::uint64_t data_at = 0;  // past its local header
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // the local header's general purpose flags
  std::uint16_t version_needed = 0;
};

// The entry's decoded data, read through file (which must outlive it) no further than the
// entry's compressed bytes. libarchive is started at the first read. An entry the directory
// declares empty is not decoded, as bsdtar does not decode it (libarchive's LZMA reader has
// no room to decode into): it is empty when its CRC is that of no bytes.
class ZipOtherMethodStream {
 public:
  ZipOtherMethodStream(File& file, const ZipOtherMethodEntry& entry);
  ZipOtherMethodStream(const ZipOtherMethodStream&) = delete;
  ZipOtherMethodStream& operator=(const ZipOtherMethodStream&) = delete;
  ~ZipOtherMethodStream();
  // Up to n bytes, 0 at the end. Fails with libarchive's text (a damaged stream, data that
  // fails the directory's CRC or sizes, which it was handed: "ZIP bad CRC: ...", "ZIP
  // uncompressed data is wrong size ..."), or, for an empty entry whose CRC is not that of no
  // bytes, "Invalid checksum".
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  Status start();
  static la_ssize_t source_read(::archive* a, void* data, const void** buffer);

  File& file_;
  ZipOtherMethodEntry entry_;
  ::archive* archive_ = nullptr;
  std::string header_;  // the local header libarchive is handed
  std::size_t header_sent_ = 0;
  std::uint64_t position_ = 0;  // in the file, past the header
  std::uint64_t end_ = 0;
  std::vector<char> block_;
  bool ended_ = false;
};

}  // namespace tandrel
