// The walks over RAR headers, block by block as libarchive takes them.
#include "readers/archive_rar_headers.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "readers/archive_byte_cursor.h"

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
// libarchive looks eight bytes ahead before it decodes a number.
constexpr std::size_t RAR5_NUMBER_AHEAD = 8;
constexpr std::uint64_t RAR5_MAX_NAME_BYTES = 2047;

// --- RAR 5 -------------------------------------------------------------------------------

// The file read from a position on, as libarchive's reader reads it: a number needs eight
// bytes ahead of it in the file (libarchive looks that far before it decodes one), fields
// are read past a header's declared end when the header says so, and a read that wants
// bytes beyond the end of the file fails.
class Rar5Stream {
 public:
  Rar5Stream(File& file, std::uint64_t at) : file_(file), at_(at) {}
  std::uint64_t position() const { return at_; }
  // True when n bytes lie ahead.
  bool ahead(std::uint64_t n) {
    if (at_ >= window_at_ && at_ - window_at_ + n <= window_.size()) return true;
    if (n > RAR5_MAX_HEADER_BYTES + RAR5_NUMBER_AHEAD) return false;
    window_at_ = at_;
    window_ = file_.pread_up_to(at_, std::max<std::size_t>(static_cast<std::size_t>(n), WINDOW));
    return n <= window_.size();
  }
  // The n bytes ahead; only after ahead(n).
  std::string_view peek(std::uint64_t n) const {
    return std::string_view(window_).substr(static_cast<std::size_t>(at_ - window_at_),
                                            static_cast<std::size_t>(n));
  }
  // Moves on by n bytes, which need not be read.
  void skip(std::uint64_t n) { at_ = n > UINT64_MAX - at_ ? UINT64_MAX : at_ + n; }
  bool consume(std::uint64_t n) {
    if (!ahead(n)) return false;
    at_ += n;
    return true;
  }
  // libarchive's number: seven bits a byte, low bits first, while the top bit is set; after
  // eight bytes that all say more follows, a ninth byte is passed over and the value is
  // what the eight gave. length, when asked for, is the bytes the number takes, and they
  // are left to the caller to consume.
  std::optional<std::uint64_t> number(std::uint64_t* length = nullptr) {
    if (!ahead(RAR5_NUMBER_AHEAD)) return std::nullopt;
    const std::string_view bytes = peek(RAR5_NUMBER_AHEAD);
    std::uint64_t value = 0;
    std::uint64_t size = RAR5_NUMBER_AHEAD + 1;
    for (std::size_t i = 0; i < RAR5_NUMBER_AHEAD; ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[i]);
      value += static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        size = i + 1;
        break;
      }
    }
    if (length != nullptr) {
      *length = size;
    } else if (!consume(size)) {
      return std::nullopt;
    }
    return value;
  }
  std::optional<std::uint64_t> le(std::size_t bytes) {
    if (!ahead(bytes)) return std::nullopt;
    const std::string_view b = peek(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(b[i]);
    at_ += bytes;
    return value;
  }

 private:
  static constexpr std::size_t WINDOW = 64 * 1024;
  File& file_;
  std::uint64_t at_;
  std::uint64_t window_at_ = 0;
  std::string window_;
};

// How reading a block ended: on to the next block, a failure libarchive reports itself, or
// bytes wanted past the end of the file (libarchive's end of the archive, which is damage).
enum class Rar5Step { Next, Refused, Cut };

// A number the caller consumes, taken off what is left of an extra area.
bool take_counted(Rar5Stream& s, std::int64_t& left, std::uint64_t* value = nullptr) {
  std::uint64_t length = 0;
  const auto v = s.number(&length);
  if (!v || !s.consume(length)) return false;
  left -= static_cast<std::int64_t>(length);
  if (value != nullptr) *value = *v;
  return true;
}

// A name or link text: its size, then its bytes; libarchive takes the size for one byte.
enum class Rar5Text { Read, Refused, Cut };
Rar5Text take_text(Rar5Stream& s, std::int64_t& left, std::uint64_t max, std::uint64_t min) {
  const auto size = s.number();
  if (!size) return Rar5Text::Cut;
  left -= static_cast<std::int64_t>(std::min<std::uint64_t>(*size, INT64_MAX - 1)) + 1;
  if (!s.ahead(*size)) return Rar5Text::Cut;
  if (*size > max || *size < min) return Rar5Text::Refused;
  s.skip(*size);
  return Rar5Text::Read;
}

// One record of a file header's extra area after its size and type, as libarchive reads
// it; left is what remains of the area.
Rar5Step rar5_hash(Rar5Stream& s, std::int64_t& left) {
  std::uint64_t type = 0;
  if (!take_counted(s, left, &type)) return Rar5Step::Cut;
  if (type != 0) return Rar5Step::Refused;  // BLAKE2sp only
  if (!s.consume(32)) return Rar5Step::Cut;
  left -= 32;
  return Rar5Step::Next;
}

Rar5Step rar5_times(Rar5Stream& s, std::int64_t& left) {
  std::uint64_t flags = 0;
  if (!take_counted(s, left, &flags)) return Rar5Step::Cut;
  const std::size_t bytes = (flags & 0x01) != 0 ? 4 : 8;
  // libarchive does not look at a failed read of one of the three times.
  for (std::uint64_t bit : {0x02, 0x04, 0x08}) {
    if ((flags & bit) != 0 && s.le(bytes)) left -= static_cast<std::int64_t>(bytes);
  }
  if ((flags & 0x10) != 0) {
    if (!s.le(4)) return Rar5Step::Cut;
    left -= 4;
  }
  return Rar5Step::Next;
}

Rar5Step rar5_version(Rar5Stream& s, std::int64_t& left, RarStoredFile& file) {
  std::uint64_t version = 0;
  if (!take_counted(s, left) || !take_counted(s, left, &version)) return Rar5Step::Cut;
  const std::string suffix = ";" + std::to_string(static_cast<long>(version));
  file.name += suffix;
  return Rar5Step::Next;
}

Rar5Step rar5_redirection(Rar5Stream& s, std::int64_t& left) {
  if (!take_counted(s, left) || !take_counted(s, left)) return Rar5Step::Cut;
  switch (take_text(s, left, RAR5_MAX_NAME_BYTES, 1)) {
    case Rar5Text::Read:
      return Rar5Step::Next;
    case Rar5Text::Cut:
      return Rar5Step::Cut;
    default:
      return Rar5Step::Refused;
  }
}

Rar5Step rar5_owner(Rar5Stream& s, std::int64_t& left) {
  std::uint64_t flags = 0;
  if (!take_counted(s, left, &flags)) return Rar5Step::Cut;
  for (std::uint64_t bit : {0x01, 0x02}) {  // names: cut at a length, never refused
    if ((flags & bit) != 0 && take_text(s, left, UINT64_MAX, 0) != Rar5Text::Read) {
      return Rar5Step::Cut;
    }
  }
  for (std::uint64_t bit : {0x04, 0x08}) {  // ids
    if ((flags & bit) != 0 && !take_counted(s, left)) return Rar5Step::Cut;
  }
  return Rar5Step::Next;
}

// The records of a file header's extra area, read one after another as libarchive reads
// them, whatever sizes they declare. As in libarchive a record that fails does not stop
// the reading, and the last record read decides; a record libarchive does not read ends
// the area.
Rar5Step rar5_extra(Rar5Stream& s, std::int64_t left, RarStoredFile& file) {
  Rar5Step last = Rar5Step::Refused;
  while (left > 0) {
    std::uint64_t id = 0;
    if (!take_counted(s, left) || !take_counted(s, left, &id)) return Rar5Step::Cut;
    switch (id) {
      case 2:
        last = rar5_hash(s, left);
        break;
      case 3:
        last = rar5_times(s, left);
        break;
      case 4:
        last = rar5_version(s, left, file);
        break;
      case 5:
        last = rar5_redirection(s, left);
        break;
      case 6:
        last = rar5_owner(s, left);
        break;
      default:  // encryption, service data and records libarchive does not know
        if (id == 1) file.encrypted = true;
        return s.consume(static_cast<std::uint64_t>(left)) ? Rar5Step::Next : Rar5Step::Refused;
    }
  }
  return last;
}

// True when a file header's declared extra area, read by the sizes its records declare,
// holds a file encryption record: whatever libarchive makes of the fields, an encrypted
// entry is never handed out as data.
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

// A file or service header after its type and flags, as libarchive reads it: the extra
// area's size, the data size, file flags, unpacked size, attributes, the time and the
// data CRC when the flags say so, the compression, the host, the name, then the extra
// records. The stream is left where the data begins.
Rar5Step rar5_file(Rar5Stream& s, std::uint64_t header_flags, std::string_view declared,
                   RarStoredFile& file, std::uint64_t& data_size) {
  std::uint64_t extra = 0;
  if ((header_flags & 0x01) != 0) {
    const auto v = s.number();
    if (!v) return Rar5Step::Cut;
    extra = *v;
  }
  if ((header_flags & 0x02) == 0) return Rar5Step::Refused;  // libarchive wants a data area
  const auto data = s.number();
  const auto file_flags = data ? s.number() : std::nullopt;
  const auto unpacked = file_flags ? s.number() : std::nullopt;
  if (!unpacked) return Rar5Step::Cut;
  if ((*file_flags & 0x08) != 0) return Rar5Step::Refused;  // unknown unpacked size
  if (!s.number()) return Rar5Step::Cut;                    // attributes
  if ((*file_flags & 0x02) != 0 && !s.le(4)) return Rar5Step::Cut;
  std::optional<std::uint64_t> crc;
  if ((*file_flags & 0x04) != 0 && !(crc = s.le(4))) return Rar5Step::Cut;
  if (!s.number()) return Rar5Step::Cut;  // compression information
  const auto host = s.number();
  if (!host) return Rar5Step::Cut;
  if (*host > 1) return Rar5Step::Refused;
  const auto name_size = s.number();
  if (!name_size || !s.ahead(*name_size)) return Rar5Step::Cut;
  if (*name_size == 0 || *name_size > RAR5_MAX_NAME_BYTES) return Rar5Step::Refused;
  const std::string_view name = s.peek(*name_size);
  s.skip(*name_size);
  file.directory = (*file_flags & 0x01) != 0;
  file.unpacked_size = *unpacked;
  file.packed_size = *data;
  // Data that goes on into another volume is not whole here; the last part's CRC is that of
  // the whole file.
  if (crc && (header_flags & 0x10) == 0) file.crc = static_cast<std::uint32_t>(*crc);
  file.continues = (header_flags & 0x10) != 0;
  file.name = utf8_lossy(name);
  if (extra <= declared.size()) {
    file.encrypted = rar5_extra_has_encryption(
        declared.substr(declared.size() - static_cast<std::size_t>(extra)));
  }
  data_size = *data;
  if (extra == 0) return Rar5Step::Next;
  // libarchive holds the size in a signed number.
  return rar5_extra(s, static_cast<std::int64_t>(extra), file);
}

// The main archive header after its type and flags: the extra area's size, the archive
// flags, the volume number when flagged, and a locator record when there is an extra area.
Rar5Step rar5_main(Rar5Stream& s, std::uint64_t header_flags, RarHeaderWalk& walk) {
  std::uint64_t extra = 0;
  if ((header_flags & 0x01) != 0) {
    const auto v = s.number();
    if (!v) return Rar5Step::Cut;
    extra = *v;
  }
  const auto archive_flags = s.number();
  if (!archive_flags) return Rar5Step::Cut;
  walk.volume = (*archive_flags & 0x01) != 0;
  if ((*archive_flags & 0x02) != 0) {
    const auto volume = s.number();
    if (!volume) return Rar5Step::Cut;
    if (*volume > UINT32_MAX) return Rar5Step::Refused;
  }
  if (extra == 0) return Rar5Step::Next;
  const auto size = s.number();
  const auto id = size ? s.number() : std::nullopt;
  if (!id) return Rar5Step::Cut;
  if (*size == 0 || *id != 1) return Rar5Step::Refused;  // only a locator is read
  const auto locator = s.number();
  if (!locator) return Rar5Step::Cut;
  if ((*locator & 0x01) != 0 && !s.number()) return Rar5Step::Cut;
  if ((*locator & 0x02) != 0 && !s.number()) return Rar5Step::Cut;
  return Rar5Step::Next;
}

// Whether the bytes at offset hold a whole block that libarchive cannot read the size of
// (fewer than eight bytes follow its CRC): the end of an archive is such a block.
bool whole_short_block(File& file, std::uint64_t offset) {
  const std::string rest = file.pread_up_to(offset, RAR5_NUMBER_AHEAD + 1);
  ByteCursor cursor(rest);
  const std::uint64_t size = cursor.rar5_number();
  return cursor.ok() && size <= cursor.left();
}

void walk_rar5(File& file, std::uint64_t offset, RarHeaderWalk& walk) {
  walk.rar5_found = true;
  Rar5Stream s(file, offset);
  for (bool first = true;; first = false) {
    Rar5Step step = Rar5Step::Next;
    std::uint64_t data_size = 0;
    const auto cut = [&] {
      walk.rar5_damage = first ? RarHeaderDamage::ArchiveHeader : RarHeaderDamage::FileHeader;
    };
    if (!s.ahead(1)) return;  // the file ends between two blocks
    const auto crc = s.le(4);
    if (!crc) return cut();
    std::uint64_t size_length = 0;
    const auto raw_size = s.number(&size_length);
    if (!raw_size) {
      if (!whole_short_block(file, s.position())) cut();
      return;
    }
    if (*raw_size > RAR5_MAX_HEADER_BYTES) return;  // libarchive refuses it
    const std::uint64_t header_size = *raw_size + size_length;
    if (!s.ahead(header_size)) return cut();
    const std::string declared(s.peek(header_size));
    if (::crc32(0, reinterpret_cast<const Bytef*>(declared.data()),
                static_cast<uInt>(declared.size())) != *crc) {
      return;  // libarchive refuses a header that fails its CRC
    }
    s.skip(size_length);
    const auto type = s.number();
    const auto flags = type ? s.number() : std::nullopt;
    if (!flags) {
      // Fewer than eight bytes follow: an end of archive here is the end, whatever comes
      // after it.
      ByteCursor own(std::string_view(declared).substr(size_length));
      if (own.rar5_number() != 5 || !own.ok()) cut();
      return;
    }
    switch (*type) {
      case 1:  // main archive header
        step = rar5_main(s, *flags, walk);
        break;
      case 2:    // file header
      case 3: {  // service header, read as a file header; its data is passed over
        RarStoredFile stored;
        step =
            rar5_file(s, *flags, std::string_view(declared).substr(size_length), stored, data_size);
        if (step == Rar5Step::Next && *type == 2)
          walk.rar5.emplace(s.position(), std::move(stored));
        break;
      }
      case 4:  // archive encryption: every header after it is encrypted
        walk.rar5_headers_encrypted = true;
        return;
      case 0:  // a marker: libarchive ends here
      case 5:  // end of archive
        return;
      default:
        // libarchive passes over only what says it may, and reads the next block right
        // after the flags.
        if ((*flags & 0x04) == 0) return;
        break;
    }
    if (step == Rar5Step::Cut) return cut();
    if (step != Rar5Step::Next) return;
    s.skip(data_size);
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
constexpr std::uint8_t RAR4_COMMENT_HEAD = 0x75;
constexpr std::uint8_t RAR4_NEWSUB_HEAD = 0x7A;
constexpr std::uint8_t RAR4_END_HEAD = 0x7B;
constexpr std::size_t RAR4_BASE_BYTES = 7;
constexpr std::size_t RAR4_MAIN_BYTES = 13;
constexpr std::size_t RAR4_COMMENT_BYTES = 13;
constexpr std::size_t RAR4_FILE_BYTES = 32;
constexpr std::uint16_t RAR4_LONG_BLOCK = 0x8000;
constexpr std::uint16_t RAR4_SOLID = 0x10;
constexpr std::size_t RAR4_READ_AHEAD = 512;
constexpr std::uint8_t RAR4_METHOD_STORE = 0x30;
// The oldest unpacking version libarchive decodes (RAR 2.9).
constexpr std::uint8_t RAR4_LIBARCHIVE_VERSION = 29;
constexpr std::uint8_t RAR4_HOST_UNIX = 3;
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

bool rar4_crc_holds(std::string_view header, std::size_t end) {
  const auto stored = static_cast<std::uint16_t>(static_cast<unsigned char>(header[0]) |
                                                 static_cast<unsigned char>(header[1]) << 8);
  const std::string_view covered = header.substr(2, end - 2);
  const uLong crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
  return (crc & 0xFFFF) == stored;
}

// Whether a block's CRC holds as the format defines it, and as libarchive checks it, which
// takes the CRC over the whole header and for the old kinds over the data after it too.
// The format's CRC of an archive header and of a comment covers their fixed fields only (a
// RAR 2 archive header holds the archive's comment after them); a RAR 2 file header's
// covers the fields and the name, not a file comment after them.
struct Rar4Crc {
  bool format = true;
  bool libarchive = true;
};

Rar4Crc rar4_block_crc(std::string_view header, std::uint8_t type, std::uint16_t flags,
                       std::uint64_t data, std::size_t fixed) {
  Rar4Crc crc;
  const bool whole = rar4_crc_holds(header, header.size());
  crc.libarchive = whole;
  switch (type) {
    case RAR4_MAIN_HEAD:
    case RAR4_COMMENT_HEAD:
    case RAR4_FILE_HEAD:
    case RAR4_NEWSUB_HEAD:
      crc.format = whole || (fixed < header.size() && rar4_crc_holds(header, fixed));
      break;
    default:
      crc.format = whole;
      break;
  }
  // libarchive takes the CRC of an old block over the data it carries as well.
  if (type != RAR4_MAIN_HEAD && type != RAR4_FILE_HEAD && type != RAR4_NEWSUB_HEAD &&
      (flags & RAR4_LONG_BLOCK) != 0 && data > 0) {
    crc.libarchive = false;
  }
  return crc;
}

void walk_rar4(File& file, std::uint64_t offset, RarHeaderWalk& walk) {
  walk.rar4_found = true;
  bool main_seen = false;
  for (;;) {
    // One read takes a block's whole header as a rule; a longer header is read again whole.
    std::string block = file.pread_up_to(offset, RAR4_READ_AHEAD);
    const std::string head = block.substr(0, RAR4_BASE_BYTES + 4);
    ByteCursor base(head);
    (void)base.le16();  // CRC16
    const std::uint8_t type = base.u8();
    const std::uint16_t flags = base.le16();
    const std::uint16_t size = base.le16();
    const bool archive_header = !main_seen || type == RAR4_MAIN_HEAD;
    const auto cut = [&] {
      walk.rar4_damage =
          archive_header ? RarHeaderDamage::ArchiveHeader : RarHeaderDamage::FileHeader;
    };
    if (head.empty()) return;  // the file ends between two blocks
    if (!base.ok()) return cut();
    if (type != RAR4_MARK_HEAD && size >= RAR4_BASE_BYTES && block.size() < size) {
      // The file ends inside the header.
      if (block.size() < RAR4_READ_AHEAD) return cut();
      block = file.pread_up_to(offset, size);
      if (block.size() < size) return cut();
    }
    if (type == RAR4_MAIN_HEAD) main_seen = true;
    std::string_view header;
    std::size_t fixed = size;  // what the format's CRC covers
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
        header = std::string_view(block).substr(0, size);
        fixed = RAR4_MAIN_BYTES + ((flags & 0x200) != 0 ? 1 : 0);  // and the encryption version
        break;
      case RAR4_FILE_HEAD:
      case RAR4_NEWSUB_HEAD: {
        if (size < RAR4_FILE_BYTES) return;
        header = std::string_view(block).substr(0, size);
        ByteCursor cursor(header);
        cursor.skip(RAR4_BASE_BYTES);
        data = cursor.le32();
        std::uint64_t unpacked = cursor.le32();
        const std::uint8_t host = cursor.u8();
        const std::uint32_t crc = cursor.le32();
        const std::uint32_t time = cursor.le32();
        const std::uint8_t version = cursor.u8();
        const std::uint8_t method = cursor.u8();
        const std::uint16_t name_size = cursor.le16();
        const std::uint32_t attributes = cursor.le32();
        if ((flags & 0x100) != 0) {
          data |= static_cast<std::uint64_t>(cursor.le32()) << 32;
          unpacked |= static_cast<std::uint64_t>(cursor.le32()) << 32;
        }
        const std::string_view field = cursor.take(name_size);
        if (!cursor.ok()) return;
        fixed = cursor.position();
        if ((flags & RAR4_SOLID) != 0) walk.rar4_lacks.solid = true;
        if (type == RAR4_FILE_HEAD) {
          if (version < RAR4_LIBARCHIVE_VERSION && method != RAR4_METHOD_STORE) {
            walk.rar4_lacks.old_method = true;
          }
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
          stored.header_offset = offset;
          stored.dos_time = time;
          stored.link = host == RAR4_HOST_UNIX && (attributes & UNIX_TYPE_MASK) == UNIX_SYMLINK;
          walk.rar4.emplace(offset + size, std::move(stored));
        }
        break;
      }
      case RAR4_COMMENT_HEAD:
      case 0x76:  // old authenticity
      case 0x77:  // old subblock
      case 0x78:  // recovery record
      case 0x79:  // authenticity
      case RAR4_END_HEAD:
        if (size < RAR4_BASE_BYTES || type == RAR4_END_HEAD) return;
        if ((flags & RAR4_LONG_BLOCK) != 0) {
          data = base.le32();
          if (!base.ok() || size < RAR4_BASE_BYTES + 4) return;
        }
        header = std::string_view(block).substr(0, size);
        if (type == RAR4_COMMENT_HEAD) fixed = std::min<std::size_t>(size, RAR4_COMMENT_BYTES);
        break;
      default:
        return;  // libarchive stops at a block it does not know
    }
    if (header.size() == size) {
      const Rar4Crc crc = rar4_block_crc(header, type, flags, data, fixed);
      if (!crc.format) {
        if (!walk.rar4_bad_crc_at) walk.rar4_bad_crc_at = offset;
      } else if (!crc.libarchive) {
        walk.rar4_lacks.narrow_crc = true;
      }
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
