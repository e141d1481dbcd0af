// support/seven_zip_maker.h: small 7z archives for the tests, written from the published
// 7z format, for names the 7z program cannot be given (a file name on Linux is bytes, and
// no byte string names a UTF-16 surrogate half that is not part of a pair). Each entry is
// a file stored with the copy method in a folder of its own, with its CRC-32. The header
// is written as it is, or packed with LZMA as the 7z program packs it (or with Deflate). A
// test checks that the 7z program tests what they make as sound.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

struct SevenZipFile {
  std::u16string name;  // any UTF-16 code units but NUL
  std::string data;     // not empty
};

enum class SevenZipHeader { Plain, Lzma, Deflate };

// The odd shapes a header may take that libarchive still reads.
struct SevenZipLayout {
  SevenZipHeader header = SevenZipHeader::Plain;
  std::string stub;                               // bytes before the signature (an executable)
  std::vector<std::u16string> extra_names;        // names after the files' own in the names field
  std::uint64_t padding = 0;                      // bytes of a dummy property in the header
  std::optional<std::uint64_t> next_header_size;  // what the start header claims instead
  // Unpack streams the header claims in each folder instead of one, with no sizes or CRCs.
  std::optional<std::uint64_t> declared_streams_per_folder;
  // The CRC-32 of every packed stream in the pack information (of the files and of a packed
  // header), as 7-Zip writes them when asked to.
  bool pack_digests = false;
};

// Appends v as a 7z number: as many leading one bits in the first byte as bytes follow,
// low byte first.
void put_7z_number(std::string& out, std::uint64_t v);

std::string make_7z(const std::vector<SevenZipFile>& files, SevenZipHeader header);
std::string make_7z(const std::vector<SevenZipFile>& files, const SevenZipLayout& layout);
void write_7z(const std::filesystem::path& path, const std::vector<SevenZipFile>& files,
              SevenZipHeader header);

}  // namespace tandrel::testing
