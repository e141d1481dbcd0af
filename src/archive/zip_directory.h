// archive/zip_directory.h: our own reading of the names in a zip file's central directory,
// for the two things libzip cannot give. libzip hands a name out as a C string, with each
// NUL turned into a space, so a stored name holding a NUL cannot be seen through it; and
// libzip refuses the whole archive as inconsistent when one name (or file comment) flagged
// as UTF-8 is not UTF-8 or holds a control character, names that bsdtar writes and unzip
// and 7z read.
//
// A pure function of bytes: the caller hands in the reads, nothing here opens a file.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The largest central directory read here; a bigger one is left to libzip alone.
inline constexpr std::uint64_t ZIP_DIRECTORY_SCAN_MAX_BYTES = 64 * 1024 * 1024;

// A central directory record whose name libzip cannot give as it is stored.
struct ZipDirectoryRecord {
  std::string stored_name;  // the name's bytes
  bool utf8_flag = false;
  // Where the record's general purpose flags lie in the file, when the record is flagged as
  // UTF-8 and libzip would refuse its name or comment under that flag.
  std::optional<std::uint64_t> refused_flags_at;
};

struct ZipDirectoryScan {
  std::uint64_t entries = 0;  // the records of the directory, all of which were read
  std::map<std::uint64_t, ZipDirectoryRecord> records;  // by index, only those libzip mistakes
};

// Reads up to size bytes at offset; fewer at the end of the file or on a failure.
using ZipByteReader = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// The records of the central directory that the last end-of-directory record names (through
// the zip64 locator when its fields are saturated). nullopt when no directory can be read:
// no end record, a directory beyond the file or above ZIP_DIRECTORY_SCAN_MAX_BYTES, or fewer
// whole records than the end record counts; libzip then reports the damage itself.
std::optional<ZipDirectoryScan> scan_zip_directory(std::uint64_t file_length,
                                                   const ZipByteReader& read_at);

// Whether libzip takes bytes as the text of a record flagged as UTF-8: well-formed UTF-8
// without control characters other than tab, line feed and carriage return (a NUL counts
// as the space libzip puts in its place). Stricter than libzip where they differ, never
// looser.
bool zip_accepts_flagged_text(std::string_view bytes);

// The offsets of the flags of every record that libzip would refuse, in file order.
std::vector<std::uint64_t> refused_flag_offsets(const ZipDirectoryScan& scan);

}  // namespace tandrel
