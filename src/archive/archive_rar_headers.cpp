// The walks over RAR headers, block by block as libarchive takes them.
#include "archive/archive_rar_headers.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "archive/archive_byte_cursor.h"
#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::string_view RAR5_SIGNATURE("Rar!\x1A\x07\x01\x00", 8);
constexpr std::string_view RAR4_SIGNATURE("Rar!\x1A\x07\x00", 7);
// libarchive looks past an executable stub, at offsets that are a multiple of 16, no
// further than 128 KiB (RAR 4) or 512 KiB (RAR 5); this walk looks a little further, so
// that every archive libarchive finds is found here too.
constexpr std::uint64_t SFX_SEARCH_BYTES = 1024 * 1024;
constexpr std::size_t SFX_STEP = 16;
constexpr std::uint64_t RAR5_MAX_HEADER_BYTES = 2 * 1024 * 1024;

// --- RAR 5 -------------------------------------------------------------------------------

// True when a file header's extra area holds a file encryption record.
bool rar5_extra_has_encryption(std::string_view extra) {
  ByteCursor cursor(extra);
  while (cursor.ok() && cursor.left() > 0) {
    const std::uint64_t size = cursor.rar5_number();
    if (!cursor.ok() || size == 0 || size > cursor.left()) return false;
    ByteCursor record(cursor.take(size));
    if (record.rar5_number() == 1 && record.ok()) return true;
  }
  return false;
}

// The fields of a RAR 5 file header after its data size: file flags, unpacked size,
// attributes, then the time and the data CRC when the flags say so, the compression, the
// host and the name.
std::optional<RarStoredFile> rar5_stored_file(ByteCursor& cursor, std::uint64_t header_flags,
                                              std::string_view extra) {
  RarStoredFile file;
  file.encrypted = rar5_extra_has_encryption(extra);
  const std::uint64_t file_flags = cursor.rar5_number();
  file.directory = (file_flags & 0x01) != 0;
  file.unpacked_size = cursor.rar5_number();
  (void)cursor.rar5_number();                         // attributes
  if ((file_flags & 0x02) != 0) (void)cursor.le32();  // modification time
  const std::uint32_t crc = (file_flags & 0x04) != 0 ? cursor.le32() : 0;
  (void)cursor.rar5_number();  // compression information
  (void)cursor.rar5_number();  // host system
  const std::string_view name = cursor.take(cursor.rar5_number());
  if (!cursor.ok()) return std::nullopt;
  // Data that goes on into another volume is not whole here; the last part's CRC is that of
  // the whole file.
  if ((file_flags & 0x04) != 0 && (header_flags & 0x10) == 0) file.crc = crc;
  file.continues = (header_flags & 0x10) != 0;
  file.name = utf8_lossy(name);
  return file;
}

void walk_rar5(File& file, std::uint64_t offset, RarHeaderWalk& walk) {
  for (;;) {
    const std::string head = file.pread_up_to(offset, 16);
    ByteCursor prefix(head);
    (void)prefix.le32();  // the header's CRC
    const std::uint64_t size = prefix.rar5_number();
    if (!prefix.ok() || size < 3 || size > RAR5_MAX_HEADER_BYTES) return;
    const std::uint64_t start = offset + prefix.position();
    const std::string header = file.pread_up_to(start, static_cast<std::size_t>(size));
    if (header.size() != size) return;
    ByteCursor cursor(header);
    const std::uint64_t type = cursor.rar5_number();
    const std::uint64_t flags = cursor.rar5_number();
    const std::uint64_t extra = (flags & 0x01) != 0 ? cursor.rar5_number() : 0;
    const std::uint64_t data = (flags & 0x02) != 0 ? cursor.rar5_number() : 0;
    if (!cursor.ok() || extra > header.size()) return;
    const std::uint64_t data_offset = start + size;
    switch (type) {
      case 1:  // main archive header
        walk.volume = (cursor.rar5_number() & 0x01) != 0;
        break;
      case 3:  // service header
        break;
      case 2: {  // file header
        auto stored = rar5_stored_file(
            cursor, flags,
            std::string_view(header).substr(header.size() - static_cast<std::size_t>(extra)));
        if (!stored) return;
        stored->packed_size = data;
        walk.rar5.emplace(data_offset, std::move(*stored));
        break;
      }
      case 4:  // archive encryption: every header after it is encrypted
        walk.rar5_headers_encrypted = true;
        return;
      case 0:  // a marker: libarchive ends here
      case 5:  // end of archive
        return;
      default:
        if ((flags & 0x04) == 0) return;  // libarchive passes over only what says it may
        break;
    }
    if (data > UINT64_MAX - data_offset) return;
    offset = data_offset + data;
  }
}

// --- RAR 4 -------------------------------------------------------------------------------

// A RAR 4 name field. Without the Unicode flag, or when the field holds no zero byte, it is
// the name's bytes. Otherwise an ASCII stand-in ends at the first zero byte and the UTF-16
// name follows, encoded: one high byte shared by the units, then flag bytes, each giving
// the kind of the next four units, two bits each from the top: 0 a low byte with high byte
// 0, 1 a low byte with the shared high byte, 2 both bytes (low first), 3 a run of units
// copied from the stand-in (a length byte, and when its top bit is set a correction added
// to each byte, with the shared high byte). The decoding stops where the field ends.
std::string rar4_stored_name(std::string_view field, bool unicode) {
  const std::size_t stand_in = field.find('\0');
  std::string name;
  if (!unicode || stand_in == std::string_view::npos) {
    name = utf8_lossy(field);
  } else {
    std::vector<std::uint16_t> units;
    std::size_t at = stand_in + 1;
    const auto byte = [&](std::size_t i) -> std::uint16_t {
      return i < field.size() ? static_cast<unsigned char>(field[i]) : 0;
    };
    const std::uint16_t high = byte(at++);
    unsigned flag_bits = 0;
    std::uint16_t flags = 0;
    while (at < field.size() && units.size() < field.size()) {
      if (flag_bits == 0) {
        flags = byte(at++);
        flag_bits = 8;
      }
      flag_bits -= 2;
      switch ((flags >> flag_bits) & 3) {
        case 0:
          units.push_back(byte(at++));
          break;
        case 1:
          units.push_back(static_cast<std::uint16_t>((high << 8) | byte(at++)));
          break;
        case 2:
          units.push_back(static_cast<std::uint16_t>(byte(at) | (byte(at + 1) << 8)));
          at += 2;
          break;
        default: {
          const std::uint16_t length = byte(at++);
          std::uint16_t correction = 0;
          std::uint16_t run_high = 0;
          if ((length & 0x80) != 0) {
            correction = byte(at++);
            run_high = high;
          }
          for (unsigned n = (length & 0x7F) + 2u; n > 0 && units.size() < field.size(); --n) {
            const std::uint16_t low = (byte(units.size()) + correction) & 0xFF;
            units.push_back(static_cast<std::uint16_t>((run_high << 8) | low));
          }
          break;
        }
      }
    }
    name = utf16_to_utf8_lossy(units);
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// RAR 4 blocks: CRC16, type, flags, header size; file headers (and the newer subheaders)
// then hold the packed size, unpacked size, host, data CRC-32, time, version, method, name
// size and attributes (and the high halves of both sizes when flag 0x100 is set).
constexpr std::uint8_t RAR4_MARK_HEAD = 0x72;
constexpr std::uint8_t RAR4_MAIN_HEAD = 0x73;
constexpr std::uint8_t RAR4_FILE_HEAD = 0x74;
constexpr std::uint8_t RAR4_NEWSUB_HEAD = 0x7A;
constexpr std::uint8_t RAR4_END_HEAD = 0x7B;
constexpr std::size_t RAR4_BASE_BYTES = 7;
constexpr std::size_t RAR4_MAIN_BYTES = 13;
constexpr std::size_t RAR4_FILE_BYTES = 32;

void walk_rar4(File& file, std::uint64_t offset, RarHeaderWalk& walk) {
  for (;;) {
    const std::string head = file.pread_up_to(offset, RAR4_BASE_BYTES + 4);
    ByteCursor base(head);
    (void)base.le16();  // CRC16
    const std::uint8_t type = base.u8();
    const std::uint16_t flags = base.le16();
    const std::uint16_t size = base.le16();
    if (!base.ok()) return;
    std::uint64_t data = 0;
    switch (type) {
      case RAR4_MARK_HEAD:
        if (std::string_view(head).substr(0, RAR4_BASE_BYTES) != RAR4_SIGNATURE) return;
        offset += RAR4_BASE_BYTES;
        continue;
      case RAR4_MAIN_HEAD:
        // Encrypted headers: nothing after this can be read without the password.
        if (size < RAR4_MAIN_BYTES || (flags & 0x80) != 0) return;
        walk.volume = (flags & 0x01) != 0;
        break;
      case RAR4_FILE_HEAD:
      case RAR4_NEWSUB_HEAD: {
        if (size < RAR4_FILE_BYTES) return;
        const std::string header = file.pread_up_to(offset, size);
        if (header.size() != size) return;
        ByteCursor cursor(header);
        cursor.skip(RAR4_BASE_BYTES);
        data = cursor.le32();
        std::uint64_t unpacked = cursor.le32();
        (void)cursor.u8();  // host
        const std::uint32_t crc = cursor.le32();
        (void)cursor.le32();  // time
        (void)cursor.u8();    // version
        (void)cursor.u8();    // method
        const std::uint16_t name_size = cursor.le16();
        (void)cursor.le32();  // attributes
        if ((flags & 0x100) != 0) {
          data |= static_cast<std::uint64_t>(cursor.le32()) << 32;
          unpacked |= static_cast<std::uint64_t>(cursor.le32()) << 32;
        }
        const std::string_view field = cursor.take(name_size);
        if (!cursor.ok()) return;
        if (type == RAR4_FILE_HEAD) {
          RarStoredFile stored;
          stored.encrypted = (flags & 0x04) != 0;
          stored.directory = (flags & 0xE0) == 0xE0;
          stored.unpacked_size = unpacked;
          stored.packed_size = data;
          // Data that goes on into another volume is not whole here; the last part's CRC is
          // that of the whole file.
          if ((flags & 0x02) == 0) stored.crc = crc;
          stored.continues = (flags & 0x02) != 0;
          stored.name = rar4_stored_name(field, (flags & 0x200) != 0);
          walk.rar4.emplace(offset + size, std::move(stored));
        }
        break;
      }
      case 0x75:  // comment
      case 0x76:  // old authenticity
      case 0x77:  // old subblock
      case 0x78:  // recovery record
      case 0x79:  // authenticity
      case RAR4_END_HEAD:
        if (size < RAR4_BASE_BYTES || type == RAR4_END_HEAD) return;
        if ((flags & 0x8000) != 0) {
          data = base.le32();
          if (!base.ok() || size < RAR4_BASE_BYTES + 4) return;
        }
        break;
      default:
        return;  // libarchive stops at a block it does not know
    }
    const std::uint64_t next = offset + size;
    if (data > UINT64_MAX - next) return;
    offset = next + data;
  }
}

// The first offset, a multiple of 16 within the search, where signature starts in the file.
std::optional<std::uint64_t> first_aligned(File& file, std::string_view signature) {
  constexpr std::size_t CHUNK = 64 * 1024;
  for (std::uint64_t start = 0; start < SFX_SEARCH_BYTES; start += CHUNK) {
    // Each chunk reaches over the next one's start by a signature's length.
    const std::string bytes = file.pread_up_to(start, CHUNK + signature.size());
    for (std::size_t at = 0; at < CHUNK && at + signature.size() <= bytes.size(); at += SFX_STEP) {
      if (std::string_view(bytes).substr(at, signature.size()) == signature) return start + at;
    }
    if (bytes.size() < CHUNK + signature.size()) break;
  }
  return std::nullopt;
}

}  // namespace

RarHeaderWalk walk_rar_headers(File& file) {
  RarHeaderWalk walk;
  const std::string start = file.pread_up_to(0, RAR5_SIGNATURE.size());
  if (start.starts_with(RAR5_SIGNATURE)) {
    walk_rar5(file, RAR5_SIGNATURE.size(), walk);
  } else if (start.starts_with(RAR4_SIGNATURE)) {
    walk_rar4(file, 0, walk);
  } else if (start.starts_with("MZ") || start.starts_with("\x7F"
                                                          "ELF")) {
    // A self-extracting archive: libarchive takes the first signature at a multiple of 16.
    if (auto at = first_aligned(file, RAR4_SIGNATURE)) walk_rar4(file, *at, walk);
    if (auto at = first_aligned(file, RAR5_SIGNATURE)) {
      walk_rar5(file, *at + RAR5_SIGNATURE.size(), walk);
    }
  }
  return walk;
}

}  // namespace tandrel
