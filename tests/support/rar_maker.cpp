#include "support/rar_maker.h"

#include <zlib.h>

#include <algorithm>

#include "base/text.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

namespace {

std::uint32_t crc32_bytes(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void put8(std::string& out, std::uint32_t v) { out += static_cast<char>(v & 0xFF); }
void put16(std::string& out, std::uint32_t v) {
  put8(out, v);
  put8(out, v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// RAR 5's variable-length integer: 7 bits a byte, low bits first, high bit = more follows.
void put_vint(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (v != 0);
}

constexpr std::uint32_t DOS_TIME_2020 = (40u << 25) | (1u << 21) | (1u << 16);  // 2020-01-01
constexpr std::uint32_t UNIX_TIME_2020 = 1577836800u;

std::uint32_t unix_mode(RarEntry::Kind kind) {
  switch (kind) {
    case RarEntry::Kind::Directory:
      return 040755;
    case RarEntry::Kind::Symlink:
      return 0120777;
    case RarEntry::Kind::Fifo:
      return 010644;
    default:
      return 0100644;
  }
}

// --- RAR 4 -----------------------------------------------------------------------------

std::string rar4_block(std::uint8_t type, std::uint16_t flags, const std::string& body) {
  std::string head;
  put8(head, type);
  put16(head, flags);
  put16(head, static_cast<std::uint32_t>(7 + body.size()));
  head += body;
  std::string block;
  put16(block, crc32_bytes(head) & 0xFFFF);
  return block + head;
}

// The UTF-16 code units of a UTF-8 name.
std::vector<std::uint16_t> utf16_units(const std::string& name) {
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(name, pos).value_or(U'\uFFFD');
    if (pos == at) ++pos;
    if (c < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

// RAR 4's name field for a name that is not ASCII: an ASCII stand-in ('_' for every other
// character), a zero byte, then the encoded UTF-16 name. The encoding starts with one high
// byte; then each flag byte gives the kind of the next four units, two bits each from the
// top: 0 a low byte with high byte 0, 1 a low byte with the shared high byte, 2 both bytes.
std::string rar4_unicode_name(const std::vector<std::uint16_t>& units) {
  std::string field;
  // The stand-in ends at its first zero byte, so a NUL in the name is a '_' there too.
  for (std::uint16_t unit : units)
    field += unit < 0x80 && unit != 0 ? static_cast<char>(unit) : '_';
  field += '\0';
  std::uint8_t high = 0;
  for (std::uint16_t unit : units) {
    if (unit >= 0x100) {
      high = static_cast<std::uint8_t>(unit >> 8);
      break;
    }
  }
  put8(field, high);
  for (std::size_t i = 0; i < units.size(); i += 4) {
    std::uint8_t flags = 0;
    std::string body;
    for (std::size_t j = i; j < units.size() && j < i + 4; ++j) {
      const std::uint16_t unit = units[j];
      const unsigned shift = static_cast<unsigned>(6 - 2 * (j - i));
      if (unit < 0x100) {
        put8(body, unit);
      } else if ((unit >> 8) == high) {
        flags |= static_cast<std::uint8_t>(1u << shift);
        put8(body, unit & 0xFF);
      } else {
        flags |= static_cast<std::uint8_t>(2u << shift);
        put16(body, unit);
      }
    }
    put8(field, flags);
    field += body;
  }
  return field;
}

bool is_ascii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The share of an entry's data that one volume holds, and whether the data goes on from the
// volume before it or into the one after it.
struct Part {
  std::string data;
  bool from_previous = false;
  bool into_next = false;
};

Part whole(const RarEntry& entry) { return Part{entry.data, false, false}; }

std::string rar4_file(const RarEntry& entry, const Part& part) {
  const bool dir = entry.kind == RarEntry::Kind::Directory;
  const std::uint64_t size = entry.declared_size.value_or(entry.data.size());
  std::uint16_t flags = 0x8000;  // data follows the header
  if (dir) flags |= 0xE0;        // the dictionary bits all set mark a directory
  if (entry.encrypted) flags |= 0x04;
  if (part.from_previous) flags |= 0x01;
  if (part.into_next) flags |= 0x02;
  if (entry.rar4_solid) flags |= 0x10;
  const bool unicode = !entry.utf16_name.empty() || !is_ascii(entry.name);
  if (unicode) flags |= 0x200;
  const std::vector<std::uint16_t> units =
      entry.utf16_name.empty()
          ? utf16_units(entry.name)
          : std::vector<std::uint16_t>(entry.utf16_name.begin(), entry.utf16_name.end());
  const std::string name = unicode ? rar4_unicode_name(units) : entry.name;
  std::string body;
  put32(body, static_cast<std::uint32_t>(part.data.size()));  // packed size
  put32(body, static_cast<std::uint32_t>(size));              // unpacked size
  put8(body, 3);                                              // host: Unix
  // A part that goes on in the next volume carries the CRC of its own bytes, the last part
  // that of the whole file.
  std::uint32_t crc = crc32_bytes(part.into_next ? part.data : entry.data);
  if (entry.bad_crc) crc ^= 0x1;
  put32(body, crc);
  put32(body, DOS_TIME_2020);
  put8(body, entry.rar4_version);
  put8(body, entry.rar4_method);
  put16(body, static_cast<std::uint32_t>(name.size()));
  put32(body, unix_mode(entry.kind));
  body += name;
  return rar4_block(0x74, flags, body) + part.data;
}

// --- RAR 5 -----------------------------------------------------------------------------

// One header: CRC-32, the size of what follows it, then the header itself. The size may
// be written in size_bytes bytes, and may claim bytes that follow the block (covered), which
// the CRC covers too.
std::string rar5_block(const std::string& header, std::size_t size_bytes = 0,
                       const std::string& covered = {}) {
  std::string sized;
  put_vint(sized, header.size() + covered.size());
  if (size_bytes > sized.size()) {
    // Continuation bytes that carry zero bits pad the number out; a zero byte ends it.
    sized.back() = static_cast<char>(sized.back() | 0x80);
    while (sized.size() + 1 < size_bytes) sized += '\x80';
    sized += '\0';
  }
  sized += header;
  std::string block;
  put32(block, crc32_bytes(sized + covered));
  return block + sized;
}

std::string rar5_file(const RarEntry& entry, const Part& part) {
  const bool dir = entry.kind == RarEntry::Kind::Directory;
  std::string extra;
  if (entry.kind == RarEntry::Kind::Symlink || entry.kind == RarEntry::Kind::Hardlink) {
    std::string record;
    put_vint(record, 5);  // file system redirection
    put_vint(record, entry.kind == RarEntry::Kind::Symlink ? 1 : 4);
    put_vint(record, 0);
    put_vint(record, entry.data.size());
    record += entry.data;
    put_vint(extra, record.size());
    extra += record;
  }
  if (entry.file_version) {
    std::string record;
    put_vint(record, 4);  // file version
    put_vint(record, 0);
    put_vint(record, *entry.file_version);
    put_vint(extra, record.size());
    extra += record;
  }
  if (entry.encrypted) {
    std::string record;
    put_vint(record, 1);                // file encryption
    put_vint(record, 0);                // AES-256
    put_vint(record, 0);                // no check value
    put8(record, 15);                   // KDF count
    record += std::string(16, '\x11');  // salt
    record += std::string(16, '\x22');  // IV
    put_vint(extra, record.size());
    extra += record;
  }
  const bool links =
      entry.kind == RarEntry::Kind::Symlink || entry.kind == RarEntry::Kind::Hardlink;
  const std::string stored = links ? std::string() : part.data;
  // A hard link's header describes the file it names; it has no data of its own.
  const bool hard = entry.kind == RarEntry::Kind::Hardlink;
  const std::string& described = hard ? entry.target_data : links ? stored : entry.data;
  std::string header;
  put_vint(header, 2);                // file header
  std::uint64_t header_flags = 0x02;  // a data area follows (libarchive wants one, even empty)
  if (!extra.empty()) header_flags |= 0x01;
  if (part.from_previous) header_flags |= 0x08;
  if (part.into_next) header_flags |= 0x10;
  put_vint(header, header_flags);
  if (!extra.empty()) put_vint(header, extra.size());
  put_vint(header, stored.size());
  std::uint64_t file_flags = 0x02 | 0x04;  // a time and a data CRC are present
  if (dir) file_flags = 0x01 | 0x02;
  if (part.into_next) file_flags &= ~std::uint64_t{0x04};  // the last part carries the CRC
  put_vint(header, file_flags);
  const std::uint64_t size = entry.declared_size.value_or(described.size());
  put_vint(header, dir ? 0 : size);
  put_vint(header, unix_mode(entry.kind));
  put32(header, UNIX_TIME_2020);
  if (file_flags & 0x04) {
    std::uint32_t crc = crc32_bytes(described);
    if (entry.bad_crc) crc ^= 0x1;
    put32(header, crc);
  }
  put_vint(header, 0);  // compression: version 0, stored
  put_vint(header, 1);  // host: Unix
  put_vint(header, entry.name.size());
  header += entry.name;
  header += extra;
  return rar5_block(header, entry.header_size_bytes) + stored;
}

}  // namespace

RarEntry rar_file(std::string name, std::string data) {
  RarEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

RarEntry rar_directory(std::string name) {
  RarEntry entry;
  entry.name = std::move(name);
  entry.kind = RarEntry::Kind::Directory;
  return entry;
}

namespace {

using VolumeFiles = std::vector<std::pair<const RarEntry*, Part>>;

// One RAR 4 archive; as a volume of a set (number from 0) its main header says so (with the
// partN naming, and "first volume" on the first), and its end block tells whether another
// volume follows.
std::string rar4_archive(const VolumeFiles& files, std::optional<std::size_t> volume, bool last) {
  std::string out("Rar!\x1A\x07\x00", 7);
  std::string main;
  put16(main, 0);
  put32(main, 0);
  std::uint16_t main_flags = 0;
  if (volume) main_flags = 0x0001 | 0x0010 | (*volume == 0 ? 0x0100 : 0);
  out += rar4_block(0x73, main_flags, main);
  for (const auto& [entry, part] : files) out += rar4_file(*entry, part);
  out += rar4_block(0x7B, static_cast<std::uint16_t>(0x4000 | (volume && !last ? 0x0001 : 0)), "");
  return out;
}

// One RAR 5 archive; as a volume of a set its main header says so, with its number after
// the first, and its end header tells whether another volume follows.
std::string rar5_archive(const VolumeFiles& files, std::optional<std::size_t> volume, bool last) {
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  std::string main;
  put_vint(main, 1);  // main archive header
  put_vint(main, 0);  // no extra, no data
  std::uint64_t archive_flags = 0;
  if (volume) archive_flags = 0x0001 | (*volume > 0 ? 0x0002 : 0);
  put_vint(main, archive_flags);
  if (volume && *volume > 0) put_vint(main, *volume);
  out += rar5_block(main);
  for (const auto& [entry, part] : files) out += rar5_file(*entry, part);
  std::string end;
  put_vint(end, 5);  // end of archive
  put_vint(end, 0);
  put_vint(end, volume && !last ? 0x0001 : 0);
  out += rar5_block(end);
  return out;
}

VolumeFiles whole_files(const std::vector<RarEntry>& entries) {
  VolumeFiles files;
  for (const RarEntry& entry : entries) files.emplace_back(&entry, whole(entry));
  return files;
}

}  // namespace

std::string make_rar4(const std::vector<RarEntry>& entries) {
  return rar4_archive(whole_files(entries), std::nullopt, true);
}

std::string make_rar5(const std::vector<RarEntry>& entries) {
  return rar5_archive(whole_files(entries), std::nullopt, true);
}

std::vector<std::string> make_rar_volumes(RarVersion version, const std::vector<RarEntry>& entries,
                                          std::size_t volume_data_bytes) {
  std::vector<VolumeFiles> layout(1);
  std::size_t room = volume_data_bytes;
  for (const RarEntry& entry : entries) {
    const std::string& data = entry.data;
    if (room == 0 && !data.empty()) {
      layout.emplace_back();
      room = volume_data_bytes;
    }
    for (std::size_t offset = 0;;) {
      const std::size_t take = std::min(room, data.size() - offset);
      Part part{data.substr(offset, take), offset > 0, offset + take < data.size()};
      offset += take;
      room -= take;
      layout.back().emplace_back(&entry, std::move(part));
      if (offset == data.size()) break;
      layout.emplace_back();
      room = volume_data_bytes;
    }
  }
  std::vector<std::string> volumes;
  for (std::size_t k = 0; k < layout.size(); ++k) {
    const bool last = k + 1 == layout.size();
    volumes.push_back(version == RarVersion::Rar4 ? rar4_archive(layout[k], k, last)
                                                  : rar5_archive(layout[k], k, last));
  }
  return volumes;
}

void write_rar(const std::filesystem::path& path, RarVersion version,
               const std::vector<RarEntry>& entries) {
  write_file(path, version == RarVersion::Rar4 ? make_rar4(entries) : make_rar5(entries));
}

std::string rar5_header_block(const std::string& header, std::size_t size_bytes,
                              const std::string& covered) {
  return rar5_block(header, size_bytes, covered);
}

std::string rar5_file_block(const RarEntry& entry) { return rar5_file(entry, whole(entry)); }

std::string rar4_comment_block(const std::string& text) {
  std::string fields;
  put16(fields, static_cast<std::uint32_t>(text.size()));  // unpacked size
  put8(fields, 15);                                        // version
  put8(fields, 0x30);                                      // stored
  put16(fields, crc32_bytes(text) & 0xFFFF);
  std::string head;
  put8(head, 0x75);
  put16(head, 0);
  put16(head, static_cast<std::uint32_t>(7 + fields.size() + text.size()));
  head += fields;
  std::string block;
  put16(block, crc32_bytes(head) & 0xFFFF);
  return block + head + text;
}

std::string rar4_main_block(std::uint16_t flags, const std::string& comment) {
  std::string head;
  put8(head, 0x73);
  put16(head, flags);
  put16(head, static_cast<std::uint32_t>(13 + comment.size()));
  put16(head, 0);
  put32(head, 0);
  std::string block;
  put16(block, crc32_bytes(head) & 0xFFFF);
  return block + head + comment;
}

std::string rar4_file_block(const RarEntry& entry) { return rar4_file(entry, whole(entry)); }

std::string rar4_owner_block(const std::string& owner, const std::string& group) {
  std::string body;
  put32(body, 0);      // no data after the header
  put16(body, 0x101);  // Unix owner
  put8(body, 0);
  put16(body, static_cast<std::uint32_t>(owner.size()));
  put16(body, static_cast<std::uint32_t>(group.size()));
  body += owner;
  body += group;
  return rar4_block(0x77, 0x8000, body);
}

std::string rar4_end_block() { return rar4_block(0x7B, 0x4000, ""); }

std::string rar5_main_block() {
  std::string main;
  put_vint(main, 1);  // main archive header
  put_vint(main, 0);  // no extra, no data
  put_vint(main, 0);  // archive flags
  return rar5_block(main);
}

std::string rar5_end_block() {
  std::string end;
  put_vint(end, 5);  // end of archive
  put_vint(end, 0);
  put_vint(end, 0);
  return rar5_block(end);
}

}  // namespace tandrel::testing
