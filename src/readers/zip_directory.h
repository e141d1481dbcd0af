// readers/zip_directory.h: our own reading of the names in a zip file's central directory,
// for the two things libzip cannot give. libzip hands a name out as a C string, with each
// NUL turned into a space, so a stored name holding a NUL cannot be seen through it; and
// libzip refuses the whole archive as inconsistent when one name (or file comment) flagged
// as UTF-8 is not UTF-8 or holds a control character, names that bsdtar writes and unzip
// and 7z read.
//
// A name may hold the bytes of a record signature. libzip takes a zip64 locator signature
// just before the end record for a locator and refuses the archive when no zip64 record
// follows, while the plain end record names a directory holding those bytes in a name, which
// bsdtar and 7z read. Such a directory is read here with that signature marked, and libzip is
// shown the file with one byte of it changed (see ZIP_MASKED_BYTE), so it reads the
// directory too; the names are then ours, not libzip's.
//
// The directories read are the ones libzip may take: every end record in the file's last
// 64 KiB that libzip would read (a record naming another disk, a directory that does not end
// before it, a comment that runs past the file are passed over, as libzip passes them over),
// each directory read whole, whatever its size, in bounded pieces. Which of them libzip took
// is told by comparing them with what libzip gives, entry by entry.
//
// A pure function of bytes: the caller hands in the reads, nothing here opens a file.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// One central directory record.
struct ZipDirectoryRecord {
  // The name as libzip takes it: the name's bytes, or the UTF-8 name of an Info-ZIP Unicode
  // path field that libzip takes in their place.
  std::string stored_name;
  bool utf8_flag = false;
  // Where the record's general purpose flags lie in the file, when the record is flagged as
  // UTF-8 and libzip would refuse its name or comment under that flag.
  std::optional<std::uint64_t> refused_flags_at;
  // Where in the name the byte lies that libzip is shown as ZIP_MASKED_BYTE, if any.
  std::optional<std::size_t> masked_at;
  std::uint16_t method = 0;  // the compression method
  // Where the entry's local header lies (from the zip64 extra field where the record says
  // so); nullopt when that field does not hold it.
  std::optional<std::uint64_t> local_header_at;
  // The fields the local header is checked against (zip_local_headers.h), the sizes from the
  // zip64 extra field where the record says so, as libzip reads them.
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // The name's bytes as the record stores them, when stored_name is a Unicode path field's.
  std::optional<std::string> unicode_replaced;
  // The name's bytes as the record stores them.
  const std::string& name_bytes() const {
    return unicode_replaced ? *unicode_replaced : stored_name;
  }
};

// The byte libzip is shown in place of the first byte of a signature inside a name.
inline constexpr char ZIP_MASKED_BYTE = '_';

// A central directory that libzip may read: every record, in index order.
struct ZipDirectoryScan {
  std::uint64_t end_record_at = 0;  // where its end record lies in the file
  std::uint64_t directory_at = 0;   // where its first record lies
  std::vector<ZipDirectoryRecord> records;
  // Where the byte lies in the file that libzip must be shown as ZIP_MASKED_BYTE to read this
  // directory, if any.
  std::optional<std::uint64_t> masked_at;
};

// The name libzip gives the record when it reads the directory through the masked view.
std::string libzip_sees(const ZipDirectoryRecord& record);

// Reads up to size bytes at offset; fewer at the end of the file or on a failure.
using ZipByteReader = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// The directories of every end record libzip would read, in the order libzip meets them
// (through the zip64 locator when one stands before the end record). Empty when there is
// none: libzip then reports the damage itself.
std::vector<ZipDirectoryScan> scan_zip_directory(std::uint64_t file_length,
                                                 const ZipByteReader& read_at);

// Whether libzip takes bytes as the text of a record flagged as UTF-8: well-formed UTF-8
// without control characters other than tab, line feed and carriage return (a NUL counts
// as the space libzip puts in its place). Stricter than libzip where they differ, never
// looser.
bool zip_accepts_flagged_text(std::string_view bytes);

// The offsets of the flags of every record that libzip would refuse, in file order, over
// all the directories.
std::vector<std::uint64_t> refused_flag_offsets(const std::vector<ZipDirectoryScan>& scans);

// The offsets of every byte libzip is to be shown masked, in file order.
std::vector<std::uint64_t> masked_offsets(const std::vector<ZipDirectoryScan>& scans);

}  // namespace tandrel
