// readers/archive_rar.h: RAR archives (RAR4 and RAR5) offered as the few calls the archive
// code makes of a RAR library: open for listing or extraction, walk the headers, skip an
// entry or hand its unpacked data to a callback. Every outcome is one of the library's fixed
// result codes, whose descriptions the failure texts carry.
//
// They are read through libarchive, except RAR 4 archives holding what libarchive cannot
// read though they are sound (Rar4Lacks: solid archives, old comment and subblock headers,
// RAR 1.5 and 2.0 data), which our own walk over the headers finds when the archive is
// opened and which are then read through libunarr (readers/archive_rar_unarr.h), the one
// library or the other for the whole archive. libunarr reads no volume set: a set that
// needs it is refused when it is opened, with a text that says why.
//
// A file's data is checked against the CRC-32 its header stores (RAR 4 file headers, RAR 5
// file headers that carry one), whatever the method: a mismatch is bad data, never good
// bytes. Links and directories are not checked (a hard link's header carries its target's
// CRC). A link's data is its stored link text. Data a library cannot decode fails with that
// library's own text rather than a code. Names come out as UTF-8 whatever the process's
// locale, the whole stored name where our walk lined the entry up with its header.
// Encrypted archives are not supported: whatever step meets the encryption fails with the
// code for a missing password. Nothing here writes a file.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_rar_volumes.h"
#include "platform/file.h"
#include "readers/archive_rar_headers.h"

struct archive;

namespace tandrel {

struct RarVolumeStream;
class UnarrRar;

// The RAR library's result codes.
inline constexpr int RAR_SUCCESS = 0;
inline constexpr int RAR_END_ARCHIVE = 10;
inline constexpr int RAR_NO_MEMORY = 11;
inline constexpr int RAR_BAD_DATA = 12;
inline constexpr int RAR_BAD_ARCHIVE = 13;
inline constexpr int RAR_UNKNOWN_FORMAT = 14;
inline constexpr int RAR_EOPEN = 15;
inline constexpr int RAR_ECREATE = 16;
inline constexpr int RAR_ECLOSE = 17;
inline constexpr int RAR_EREAD = 18;
inline constexpr int RAR_EWRITE = 19;
inline constexpr int RAR_SMALL_BUF = 20;
inline constexpr int RAR_UNKNOWN = 21;
inline constexpr int RAR_MISSING_PASSWORD = 22;
inline constexpr int RAR_EREFERENCE = 23;
inline constexpr int RAR_BAD_PASSWORD = 24;
inline constexpr int RAR_LARGE_DICT = 25;
// Not a code of the RAR library: the reading library failed and told why in its own words
// (data it cannot decode, a header it refuses), which RarArchive::describe gives.
inline constexpr int RAR_LIBRARY_TEXT = -1;
// Not a code of the RAR library: a file header runs past the end of the file, which
// libarchive takes for the end of the archive. It is bad data met while reading a header,
// whatever call met it. (An archive header so cut fails the opening with RAR_BAD_DATA.)
inline constexpr int RAR_HEADER_DAMAGED = -2;
// Not a code of the RAR library: a volume set that only libunarr could read, which reads no
// volume set.
inline constexpr int RAR_SET_UNREADABLE = -3;

// The kind of call that failed: three codes are described by it.
enum class RarCall { Open, Header, Process };

// The library's fixed description of a result code, e.g. "File CRC error" for bad data met
// while processing an entry; "Unmapped DLL error code: {}" for a code it does not know.
std::string rar_result_description(int code, RarCall call);

// The directory bit of a header's flags, as the library reports it.
inline constexpr unsigned RAR_DIRECTORY_FLAG = 0x20;

struct RarHeader {
  // UTF-8, '/' separators as libarchive gives them here; the whole stored name where our
  // own walk over the headers lined this header up with libarchive's entry.
  std::string name;
  // Empty when name is the name as stored; otherwise why it may not be (our walk has no
  // file header where libarchive's entry stands, or its name disagrees with libarchive's).
  std::string stored_name_problem;
  unsigned flags = 0;
  std::uint64_t unpacked_size = 0;  // for a link, the length of its link text
  std::optional<std::int64_t> mtime;
  std::optional<std::string> hard_link;  // RAR 5: the name a hard link names, UTF-8
};

enum class RarOpenMode { List, Extract };

class RarArchive {
 public:
  RarArchive();
  RarArchive(const RarArchive&) = delete;
  RarArchive& operator=(const RarArchive&) = delete;
  ~RarArchive();

  // RAR_SUCCESS, or the code why path cannot be read as a RAR archive (a path holding a
  // NUL gives RAR_EOPEN before anything is opened). When the archive is one volume of a
  // set, the volumes that follow it and lie beside it (named as next_rar_volume_name says)
  // are read after it, up to the first one missing.
  int open(std::string_view path, RarOpenMode mode);
  // Reads the next header into header: RAR_SUCCESS, RAR_END_ARCHIVE after the last one, or
  // a failure code (RAR_HEADER_DAMAGED where the headers end in one cut by the end of the
  // file).
  int read_header(RarHeader& header);
  // Passes the current entry's data over. Data that goes on in a volume that is missing
  // ends the set: the next header read is the end of the archive.
  int skip();
  // Unpacks the current entry and hands every block to on_data (a link: its link text); a
  // block that on_data refuses (false) ends the call with RAR_SMALL_BUF, and nothing more is
  // unpacked. Data that fails the header's CRC-32 ends it with RAR_BAD_DATA once it has all
  // been handed out. Data that goes on in a volume that is missing gives RAR_EOPEN before
  // any of it is handed out, so no cut entry passes as whole.
  int test(const std::function<bool(std::string_view)>& on_data);
  // The failure text of a code this archive returned: the library's own text for
  // RAR_LIBRARY_TEXT, "File header damaged" for RAR_HEADER_DAMAGED, why a set cannot be read
  // for RAR_SET_UNREADABLE ("multi-volume archive not supported: libarchive does not read
  // its solid data and libunarr reads no volumes"), else rar_result_description.
  std::string describe(int code, RarCall call) const;

 private:
  int code_of_failure(RarCall call);
  void join_later_volumes(std::string_view first);
  ::archive* archive_ = nullptr;
  File file_;
  bool data_pending_ = false;
  bool encrypted_ = false;
  bool rar4_ = false;
  // The current entry's link text, and the CRC-32 its data must match.
  std::optional<std::string> link_text_;
  std::optional<std::uint32_t> expected_crc_;
  std::string library_text_;
  // Our own walk over the file headers of every volume, found where their data starts in
  // the volumes read one after another, as libarchive reads them.
  RarHeaderWalk stored_;
  // The later volumes of a set, read after file_ as one stream; none for one archive.
  std::unique_ptr<RarVolumeStream> set_;
  bool continues_missing_ = false;  // the current entry goes on in a missing volume
  bool set_ended_ = false;
  // The reader of an archive libarchive cannot read; every call goes to it when there is one.
  std::unique_ptr<UnarrRar> unarr_;
};

}  // namespace tandrel
