// readers/archive_entries_zip.h: the entries of a ZIP archive, read through libzip (and
// libarchive's zip reader for the methods libzip lacks), every stored name proven by our own
// reading of the central directory.
//
// Stateless like the names beside it: each call opens the file its caller names and closes it
// on every path, or reads an archive its caller holds open. Every failure is a CoreError::other whose text is the message named at each
// function.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_entries.h"
#include "base/result.h"
#include "platform/file.h"
#include "readers/zip_local_headers.h"

// libzip's handles (zip_t, zip_file_t), kept out of the includers of this header.
struct zip;
struct zip_file;

namespace tandrel {

class ZipOtherMethodStream;

// One opened entry of a ZipArchive; it must not outlive the archive. Its data comes from
// libzip, or, for a method libzip lacks and libarchive reads, from libarchive's zip reader.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Appends the entry's data to out until its end, where the reader checks the CRC-32.
  // Never takes in more than limit bytes: data that runs on past it fails with the
  // reader's text for an inconsistent archive. Data that ends before the size the
  // directory declares fails with ENTRY_DATA_SHORT, whatever its CRC says. On failure the
  // error carries the reader's text (for a CRC mismatch "Invalid checksum") and out keeps
  // the bytes read before it.
  Status read_to_end(std::uint64_t limit, std::string& out);
  // read_to_end taking the data piece_bytes at a time (at most 32 KiB): a read that fails
  // loses what it had decoded, so a failure in a small piece loses only that piece.
  Status read_in_pieces(std::uint64_t limit, std::size_t piece_bytes, std::string& out);
  // Hands the data to sink chunk by chunk with read_to_end's limit and failures; a failure
  // of sink is returned as it is.
  Status copy_to(std::uint64_t limit, const std::function<Status(std::string_view)>& sink);

 private:
  Status copy_in_pieces(std::uint64_t limit, std::size_t piece_bytes,
                        const std::function<Status(std::string_view)>& sink);
  // Up to n bytes of the data; 0 at its end.
  Result<std::size_t> read_some(char* buf, std::size_t n);
  friend class ZipArchive;
  ZipEntryReader(::zip_file* file, std::uint64_t declared);
  ZipEntryReader(std::unique_ptr<ZipOtherMethodStream> other, std::uint64_t declared);
  ::zip_file* file_ = nullptr;
  std::unique_ptr<ZipOtherMethodStream> other_;
  std::uint64_t declared_ = 0;
};

// The failure of a zip entry whose data ends before the size its directory declares.
inline constexpr std::string_view ENTRY_DATA_SHORT = "entry data ends before its declared size";

// The stored names of a zip's entries, from our own reading of the central directory libzip
// read, every entry matched with libzip's by index.
class ZipStoredNames {
 public:
  // read: the directories libzip may have read (zip_directories_libzip_read).
  ZipStoredNames(::zip* archive, const std::vector<const ZipDirectoryScan*>& read);
  // The name our reading gives in place of libzip's (a name holding a NUL, a flagged name
  // libzip refuses, a name holding a signature libzip is shown masked), or nullptr.
  const std::string* own_name(std::uint64_t index) const;
  // Empty when the entry's stored name is proven; else why not (no directory read agrees
  // with libzip's, or the ones that do disagree on this entry).
  std::string problem(std::uint64_t index) const;

 private:
  std::map<std::uint64_t, std::string> own_;
  std::map<std::uint64_t, std::string> unproven_;
  std::string all_unproven_;  // for every entry
};

// A ZIP archive opened read-only from a file.
class ZipArchive {
 public:
  ZipArchive(ZipArchive&& other) noexcept
      : archive_(other.archive_),
        names_(std::move(other.names_)),
        local_(std::move(other.local_)),
        file_(std::move(other.file_)) {
    other.archive_ = nullptr;
  }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // Opens the file, reads its central directory and the local header of every entry. Fails
  // with "open failed: {}" (the system's error text; also for a path holding a NUL
  // character, which every C interface would cut short) or "zip open: {}" (the ZIP reader's
  // text, e.g. "invalid Zip archive: Not a zip archive"; for two entries whose bytes cross,
  // "invalid Zip archive: entry {i} "{name}" and entry {j} "{name}" share data (overlapped
  // components, possible zip bomb)", before any entry is read). A name flagged as UTF-8 that is not, for which
  // libzip alone would refuse the whole archive, fails nothing: libzip is shown that record
  // unflagged, and its name comes from our own reading of the directory.
  // Extraction names the two failures "open: {}" and "zip: {}" instead.
  static Result<ZipArchive> open(std::string_view path,
                                 std::string_view file_prefix = "open failed: ",
                                 std::string_view archive_prefix = "zip open: ");

  std::uint64_t entry_count() const;
  // The stored name as text, the one decoding of zip names that every listing, read and
  // extraction uses: bytes that are valid UTF-8 as they stand, whether or not the entry is
  // flagged as UTF-8; other bytes as IBM code page 437 when unflagged, and as UTF-8 with
  // U+FFFD for each bad sequence when flagged. The empty text when the reader cannot give
  // it. A stored name holding a NUL (which libzip would cut or replace) comes back whole,
  // NUL included, its bytes read as UTF-8, so that the callers' tests see it.
  std::string entry_name(std::uint64_t index) const;
  // Whether the entry is a directory: its stored name ends with '/' or '\', or its external
  // attributes mark it as one (a Unix directory mode when the host is Unix, else the MS-DOS
  // directory attribute), as unzip, 7z and bsdtar read it, so the entries inside it extract.
  bool is_directory(std::uint64_t index) const;
  // The uncompressed size that the central directory declares (0 when unknown).
  std::uint64_t declared_size(std::uint64_t index) const;
  // Opens the entry for reading without a password. An entry whose local header disagrees
  // with its central record is damage: "invalid Zip archive: Zip archive inconsistent: entry
  // {index}: local and central headers do not match ({what})" (or another of libzip's words
  // for a local header, zip_local_headers.h). An entry packed with LZMA, XZ, Zstandard or
  // PPMd, which libzip here lacks, is read by libarchive's zip reader as the directory
  // libzip read describes it: its name, size and CRC are the directory's, as for every
  // other entry. The error carries the reader's bare text (for an encrypted entry
  // "unsupported Zip archive: Password required to decrypt file"; for a method neither
  // library reads "unsupported Zip archive: Compression method not supported"); callers add
  // their prefix.
  Result<ZipEntryReader> open_entry(std::uint64_t index);
  // Index of the first entry whose entry_name equals name exactly (a name holding a NUL
  // included); failing that, of the first whose strict_name does, so that a name kept from
  // a listing of before still finds its entry.
  std::optional<std::uint64_t> find_exact(std::string_view name) const;
  // Empty when entry_name is proven to be the name as stored (our reading of the directory
  // libzip read agrees with libzip on this entry); otherwise why it is not. Extraction
  // refuses such an entry.
  std::string stored_name_problem(std::uint64_t index) const { return names_.problem(index); }
  // Whether the entry's local header disagrees with its central record (open_entry fails).
  bool local_header_problem(std::uint64_t index) const { return local_.problems.count(index) != 0; }

 private:
  // libzip's strict decoding of the stored name: UTF-8 only when flagged, code page 437
  // for every other entry, as zip names were once listed.
  std::string strict_name(std::uint64_t index) const;

  ZipArchive(::zip* archive, ZipStoredNames names, ZipLocalHeaders local, File file)
      : archive_(archive),
        names_(std::move(names)),
        local_(std::move(local)),
        file_(std::move(file)) {}
  ::zip* archive_;
  ZipStoredNames names_;
  ZipLocalHeaders local_;
  // The file as this archive opened it, for the entries libarchive reads.
  File file_;
};

// The bytes of the first entry, in index order, whose name matches name once both have '\'
// turned into '/': equal bytes, or else equal lower-cased forms. Entries the reader refuses
// to open (encrypted, unknown method) are passed over, so an encrypted target is "not
// found". Fails with "open failed: {}", "zip open: {}", "zip entry not found: {}" (name as
// given), "entry is a directory" (ZipArchive::is_directory), "entry exceeds size limit"
// (declared size above cap, before anything is read) or "read entry: {}" (a CRC mismatch
// included).
Result<std::string> read_zip_entry_bytes(std::string_view path, std::string_view name,
                                         std::uint64_t cap);
// The same in an archive already open (its opening's failures are the caller's).
Result<std::string> read_zip_entry_bytes(ZipArchive& archive, std::string_view name,
                                         std::uint64_t cap);

}  // namespace tandrel
