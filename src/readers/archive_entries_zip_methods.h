// readers/archive_entries_zip_methods.h: the data of zip entries packed with a method that
// libzip lacks here and libarchive reads (LZMA, XZ, Zstandard, PPMd; Debian's libzip has
// only deflate and bzip2). libarchive's zip reader is handed the bytes of that one entry,
// from its local header on, so it never reads the directory: the entry's name, size and
// CRC are the directory's, as libzip and our own scan read it, as for every other entry.
#pragma once
#include <archive.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file.h"

namespace tandrel {

// Whether libarchive's zip reader decodes the method (and libzip, which reads the rest,
// does not).
bool other_zip_method(std::uint16_t method);

// Where one such entry lies and what its data must match.
struct ZipOtherMethodEntry {
  std::uint64_t local_header_at = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint32_t> crc;  // the directory's CRC-32
};

// The entry's decoded data, read through file (which must outlive it) no further than the
// entry's compressed bytes and a data descriptor. libarchive is started at the first read.
class ZipOtherMethodStream {
 public:
  ZipOtherMethodStream(File& file, std::uint64_t file_length, const ZipOtherMethodEntry& entry);
  ZipOtherMethodStream(const ZipOtherMethodStream&) = delete;
  ZipOtherMethodStream& operator=(const ZipOtherMethodStream&) = delete;
  ~ZipOtherMethodStream();
  // Up to n bytes, 0 at the end. Fails with libarchive's text (a damaged stream, a local
  // header that is not one, data that fails the CRC or size of its local header: "ZIP bad
  // CRC: ...", "ZIP uncompressed data is wrong size ..."), or "Invalid checksum" when data
  // libarchive passes does not match the directory's CRC.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  Status start();
  static la_ssize_t source_read(::archive* a, void* data, const void** buffer);

  File& file_;
  std::uint64_t file_length_;
  ZipOtherMethodEntry entry_;
  ::archive* archive_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t end_ = 0;
  std::vector<char> block_;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
};

}  // namespace tandrel
