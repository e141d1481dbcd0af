// archive/zip_maker.h: real ZIP archives for the archive tests, made at test time by the
// zip command, or by python3 for archives that command cannot make (hundreds of entries,
// damaged streams, wrong CRCs, code page 437 names, sizes that lie).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::testing {

// Runs the zip command in dir with args (e.g. {"-q", "out.zip", "a/01.jpg"}); fails the
// test when it does not succeed.
void run_zip_command(const std::filesystem::path& dir, const std::vector<std::string>& args);

// One entry written byte for byte by write_raw_zip: the stored name bytes, the general
// purpose flags, the method (0 stored, 8 deflate), the data as it lies in the file, and
// the CRC-32 and uncompressed size the headers declare. With descriptor, the local header
// carries zeros for the CRC and sizes and flag 3, and a data descriptor (with its
// signature) follows the data. local_extra is the local header's extra field.
struct RawZipEntry {
  std::string name;
  std::string data;
  int method = 0;
  int flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  bool descriptor = false;
  std::string local_extra;
};

// A stored entry whose headers tell the truth.
RawZipEntry stored_entry(const std::string& name, const std::string& data);
// A deflated entry (raw deflate of data by zlib) whose headers tell the truth.
RawZipEntry deflated_entry(const std::string& name, const std::string& data);
// The raw deflate stream of data.
std::string raw_deflate(const std::string& data);
std::uint32_t crc32_of(const std::string& data);

// Writes the entries as one archive, local headers then the central directory.
void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries);

// The bytes write_raw_zip writes, with an archive comment, and every central directory
// record carrying a file comment of record_comment_bytes bytes.
std::string raw_zip_bytes(const std::vector<RawZipEntry>& entries, const std::string& comment = {},
                          std::size_t record_comment_bytes = 0);

// An archive of stored entries (name, payload), in order, written by python3's zipfile
// module.
void write_python_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tandrel::testing
