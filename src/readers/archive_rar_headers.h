// readers/archive_rar_headers.h: our own walk over the file headers of a RAR 4 or RAR 5
// archive, for what libarchive does not tell: whether an entry is encrypted (libarchive
// reads past a RAR 5 encryption record and would hand out the ciphertext), the CRC-32 its
// data must match (libarchive checks none of stored data), and its whole stored name
// (libarchive cuts a name at a NUL, and loses a RAR 4 Unicode name holding an unpaired
// surrogate).
//
// The archive is found where libarchive finds it, also past the stub of a self-extracting
// archive, and the headers are walked as libarchive walks them: a RAR 5 block field by
// field, the next block starting where libarchive's reading of the fields ends, never at
// a declared end that libarchive does not go to. Each file header is keyed by the offset
// where its data begins, which is where libarchive stands when it gives out that entry, so
// an entry is matched to its header by position, never by counting. One file is walked at
// a time: each volume of a set is a walk of its own.
//
// The RAR 4 walk also tells what libarchive cannot read in a sound archive (Rar4Lacks), so
// that such an archive is read through libunarr from the start (readers/archive_rar_unarr.h),
// and checks each block's CRC as the format defines it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/file.h"

namespace tandrel {

struct RarStoredFile {
  bool encrypted = false;
  bool directory = false;
  std::uint64_t unpacked_size = 0;
  std::uint64_t packed_size = 0;
  // Absent when the header has none or the data goes on in the next volume; the last part
  // of a split file carries the whole file's.
  std::optional<std::uint32_t> crc;
  bool continues = false;           // the data goes on in the next volume
  std::uint64_t header_offset = 0;  // where its header starts
  // RAR 4: the header's MS-DOS time, and a Unix symbolic link (its data is the link text).
  std::uint32_t dos_time = 0;
  bool link = false;
  // The whole stored name as UTF-8 (a RAR 4 name with '/' separators, as libarchive gives
  // it), an unpaired surrogate of a RAR 4 Unicode name read as U+FFFD. A RAR 5 file-version
  // record adds ";" and the version, as libarchive names such a file.
  std::string name;
};

// File headers by the offset of their data.
using RarStoredFiles = std::map<std::uint64_t, RarStoredFile>;

// Where a walk met a header that runs past the end of the file. libarchive takes that for
// the end of the archive; it is damage.
enum class RarHeaderDamage { None, ArchiveHeader, FileHeader };

// What a sound RAR 4 archive holds that libarchive cannot read, each refused where
// libarchive meets it: a file (or service) header flagged solid ("RAR solid archive support
// unavailable."); a block whose CRC holds as the format defines it but not over all that
// libarchive takes it over ("Header CRC error"): an old comment, on its own or inside the
// archive header, and old subblocks, recovery records and signatures with data after them;
// and data packed by RAR 1.5 or 2.0, which libarchive decodes as RAR 2.9 data.
struct Rar4Lacks {
  bool solid = false;
  bool narrow_crc = false;
  bool old_method = false;
  bool any() const { return solid || narrow_crc || old_method; }
};

struct RarHeaderWalk {
  RarStoredFiles rar4;  // from the RAR 4 signature libarchive would take, if any
  RarStoredFiles rar5;  // from the RAR 5 signature libarchive would take, if any
  bool rar4_found = false;
  bool rar5_found = false;
  RarHeaderDamage rar4_damage = RarHeaderDamage::None;
  RarHeaderDamage rar5_damage = RarHeaderDamage::None;
  bool rar5_headers_encrypted = false;
  bool volume = false;  // the main header marks the archive as one volume of a set
  Rar4Lacks rar4_lacks;
  // The first RAR 4 block whose CRC fails as the format defines it (libarchive refuses it
  // too: damage, whichever library reads the archive).
  std::optional<std::uint64_t> rar4_bad_crc_at;
};

// Walks the file's headers. A walk that meets something it cannot read stops there: the
// entries after it have no stored file. A header cut by the end of the file is told as
// damage: the archive header when it is the first block, else a file header.
RarHeaderWalk walk_rar_headers(File& file);

}  // namespace tandrel
