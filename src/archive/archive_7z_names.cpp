// The 7z header walk: the signature header points at the next header, which is either the
// header itself or, packed, an "encoded header" whose streams information tells where the
// packed header lies and how it was packed. Only what leads to the names is kept; every
// other property is passed over by its size.
#include "archive/archive_7z_names.h"

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace tandrel {

namespace {

// Caps each size taken from the file before a buffer of that size is made, both in read_at and for
// the unpacked size in unpack_header. A larger header fails the whole read instead of being
// allocated.
constexpr std::uint64_t MAX_HEADER_BYTES = 64 * 1024 * 1024;
// An encoded header may unpack to another encoded header. read_7z_names gives up after this many
// rounds, so a chain that never reaches a plain header cannot loop without end.
constexpr int MAX_ENCODED_HEADERS = 4;
// The fixed start of the file, read whole by read_7z_names. After the signature come little-endian
// fields: at offset 12 the next header's offset (8 bytes), at 20 its size (8 bytes), and at 28 its
// CRC-32 (4 bytes). Both that offset and a streams pack position are counted from the end of these
// 32 bytes.
constexpr std::size_t SIGNATURE_HEADER_BYTES = 32;
constexpr std::string_view SIGNATURE("7z\xBC\xAF\x27\x1C", 6);

// Property ids of the header.
constexpr std::uint64_t ID_END = 0x00;
constexpr std::uint64_t ID_HEADER = 0x01;
constexpr std::uint64_t ID_ARCHIVE_PROPERTIES = 0x02;
constexpr std::uint64_t ID_ADDITIONAL_STREAMS = 0x03;
constexpr std::uint64_t ID_MAIN_STREAMS = 0x04;
constexpr std::uint64_t ID_FILES = 0x05;
constexpr std::uint64_t ID_PACK_INFO = 0x06;
constexpr std::uint64_t ID_UNPACK_INFO = 0x07;
constexpr std::uint64_t ID_SUBSTREAMS = 0x08;
constexpr std::uint64_t ID_SIZE = 0x09;
constexpr std::uint64_t ID_CRC = 0x0A;
constexpr std::uint64_t ID_FOLDER = 0x0B;
constexpr std::uint64_t ID_UNPACK_SIZE = 0x0C;
constexpr std::uint64_t ID_UNPACK_STREAMS = 0x0D;
constexpr std::uint64_t ID_NAME = 0x11;
constexpr std::uint64_t ID_ENCODED_HEADER = 0x17;

// Coder method ids as read_folder assembles them, with the id bytes taken most significant first.
// Only these three can unpack an encoded header here.
constexpr std::uint64_t METHOD_COPY = 0x00;
constexpr std::uint64_t METHOD_LZMA = 0x030101;
constexpr std::uint64_t METHOD_LZMA2 = 0x21;

// A read position over the header bytes, with a failure flag that stays set once raised. A read
// past the end sets failed and yields 0 or an empty view instead of stopping, so the parsers run a
// sequence of reads and check failed at their decision points. Views returned by take point into
// bytes, whose buffer must stay alive while they are used.
struct Cursor {
  std::string_view bytes;
  std::size_t at = 0;
  bool failed = false;

  std::size_t left() const { return bytes.size() - at; }
  std::uint8_t byte() {
    if (at >= bytes.size()) {
      failed = true;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes[at++]);
  }
  // 7z's number: the leading one bits of the first byte count the bytes that follow (low
  // byte first); the first byte's remaining bits are the highest part.
  std::uint64_t number() {
    const std::uint8_t first = byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    // Worked example: first byte 0x05 has no leading one, so the value is 5. With 0x81 then 0x23,
    // the one leading one means one byte follows, giving 0x23. The first byte's low six bits
    // (0x01) then become bits 8 and up, so the result is 0x123. With 0xFF first, eight more bytes
    // are read and nothing of the first byte is kept.
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
      }
      value |= static_cast<std::uint64_t>(byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A count of items that each take at least one byte of what is left.
  std::uint64_t count() {
    // Each item takes at least one byte, so a count above the bytes left cannot be right. Failing
    // here stops a forged count from driving a long loop or a huge vector, and returning 0 makes
    // loops over it do nothing.
    const std::uint64_t n = number();
    if (n > left()) failed = true;
    return failed ? 0 : n;
  }
  std::string_view take(std::uint64_t n) {
    if (n > left()) {
      failed = true;
      return {};
    }
    const std::string_view part = bytes.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return part;
  }
  void skip_data() { take(number()); }
};

// One coder of a folder. A simple coder (flag 0x10 clear) keeps the default of one input and one
// output stream. properties is a view into the header bytes being parsed.
struct Coder {
  std::uint64_t method = 0;
  std::uint64_t in_streams = 1;
  std::uint64_t out_streams = 1;
  std::string_view properties;
};

// unpack_sizes gets one slot per output stream in read_folder and is filled in read_unpack_info.
// crc_defined tells read_substreams whether the folder's own CRC already covers a single stream.
struct Folder {
  std::vector<Coder> coders;
  std::vector<std::uint64_t> unpack_sizes;
  bool crc_defined = false;
};

struct StreamsInfo {
  std::uint64_t pack_position = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
};

// Bits are taken most significant first, with a new byte every eight items, so 10 items read two
// bytes.
std::vector<bool> read_bits(Cursor& c, std::uint64_t n) {
  std::vector<bool> bits;
  std::uint8_t current = 0;
  for (std::uint64_t i = 0; i < n && !c.failed; ++i) {
    if (i % 8 == 0) current = c.byte();
    bits.push_back((current & (0x80 >> (i % 8))) != 0);
  }
  return bits;
}

// A digest list: an all-defined byte, else a bit per item; then a CRC-32 per defined item.
std::vector<bool> read_digests(Cursor& c, std::uint64_t n) {
  std::vector<bool> defined = c.byte() != 0 ? std::vector<bool>(n, true) : read_bits(c, n);
  for (bool one : defined) {
    if (one) c.take(4);
  }
  return defined;
}

void read_pack_info(Cursor& c, StreamsInfo& info) {
  info.pack_position = c.number();
  const std::uint64_t streams = c.count();
  for (;;) {
    const std::uint64_t id = c.number();
    if (c.failed || id == ID_END) return;
    if (id == ID_SIZE) {
      for (std::uint64_t i = 0; i < streams; ++i) info.pack_sizes.push_back(c.number());
    } else if (id == ID_CRC) {
      read_digests(c, streams);
    } else {
      c.skip_data();
    }
  }
}

Folder read_folder(Cursor& c) {
  Folder folder;
  const std::uint64_t coders = c.count();
  std::uint64_t in_total = 0;
  std::uint64_t out_total = 0;
  for (std::uint64_t i = 0; i < coders && !c.failed; ++i) {
    const std::uint8_t flags = c.byte();
    if ((flags & 0x80) != 0) c.failed = true;  // reserved
    Coder coder;
    // The low four flag bits give the id's byte count. For example, flags 0x23 announce three id
    // bytes plus properties, and id bytes 03 01 01 assemble to METHOD_LZMA.
    for (char b : c.take(flags & 0x0F))
      coder.method = (coder.method << 8) | static_cast<std::uint8_t>(b);
    if ((flags & 0x10) != 0) {
      coder.in_streams = c.count();
      coder.out_streams = c.count();
    }
    if ((flags & 0x20) != 0) coder.properties = c.take(c.number());
    in_total += coder.in_streams;
    out_total += coder.out_streams;
    folder.coders.push_back(coder);
  }
  // A folder needs at least one output stream. Bounding the count by what is left keeps the resize
  // at the end from taking a forged size.
  if (out_total == 0 || out_total > c.left()) {
    c.failed = true;
    return folder;
  }
  // Every output stream but one is bound to a coder input, and each bind pair is two numbers that
  // are skipped here. The inputs left unbound are packed streams, listed only when there is more
  // than one. A single LZMA coder has 1 in and 1 out: no bind pairs, one packed stream, nothing
  // listed.
  const std::uint64_t bind_pairs = out_total - 1;
  for (std::uint64_t i = 0; i < bind_pairs; ++i) {
    c.number();
    c.number();
  }
  if (in_total < bind_pairs) {
    c.failed = true;
    return folder;
  }
  const std::uint64_t packed = in_total - bind_pairs;
  if (packed > 1) {
    for (std::uint64_t i = 0; i < packed; ++i) c.number();
  }
  folder.unpack_sizes.resize(static_cast<std::size_t>(out_total));
  return folder;
}

void read_unpack_info(Cursor& c, StreamsInfo& info) {
  if (c.number() != ID_FOLDER) {
    c.failed = true;
    return;
  }
  const std::uint64_t folders = c.count();
  if (c.byte() != 0) c.failed = true;  // folders kept in another stream
  for (std::uint64_t i = 0; i < folders && !c.failed; ++i) info.folders.push_back(read_folder(c));
  if (c.number() != ID_UNPACK_SIZE) c.failed = true;
  for (Folder& folder : info.folders) {
    for (std::uint64_t& size : folder.unpack_sizes) size = c.number();
  }
  for (;;) {
    const std::uint64_t id = c.number();
    if (c.failed || id == ID_END) return;
    if (id == ID_CRC) {
      const std::vector<bool> defined = read_digests(c, info.folders.size());
      for (std::size_t i = 0; i < defined.size() && i < info.folders.size(); ++i) {
        info.folders[i].crc_defined = defined[i];
      }
    } else {
      c.skip_data();
    }
  }
}

void read_substreams(Cursor& c, const StreamsInfo& info) {
  std::vector<std::uint64_t> streams(info.folders.size(), 1);
  std::uint64_t id = c.number();
  while (!c.failed && id != ID_SIZE && id != ID_CRC && id != ID_END) {
    if (id == ID_UNPACK_STREAMS) {
      for (std::uint64_t& n : streams) n = c.count();
    } else {
      c.skip_data();
    }
    id = c.number();
  }
  if (id == ID_SIZE) {
    for (std::uint64_t n : streams) {
      for (std::uint64_t i = 1; i < n; ++i) c.number();
    }
    id = c.number();
  }
  while (!c.failed && id != ID_END) {
    if (id == ID_CRC) {
      // Streams whose CRC the folder gives already carry none here.
      std::uint64_t unknown = 0;
      // Example: per-folder stream counts {1, 3} with folder 0's CRC defined give unknown = 3; a
      // single-stream folder without a CRC of its own would add 1.
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i] != 1 || !info.folders[i].crc_defined) unknown += streams[i];
      }
      // A coarse bound by the bits the remaining bytes could hold, plus one byte, so read_digests
      // never sizes its vector from a forged count.
      if (unknown > c.left() * 8 + 8) c.failed = true;
      if (!c.failed) read_digests(c, unknown);
    } else {
      c.skip_data();
    }
    id = c.number();
  }
}

StreamsInfo read_streams_info(Cursor& c) {
  StreamsInfo info;
  for (;;) {
    const std::uint64_t id = c.number();
    if (c.failed || id == ID_END) return info;
    if (id == ID_PACK_INFO) {
      read_pack_info(c, info);
    } else if (id == ID_UNPACK_INFO) {
      read_unpack_info(c, info);
    } else if (id == ID_SUBSTREAMS) {
      read_substreams(c, info);
    } else {
      c.failed = true;
    }
  }
}

// The names property: NUL-terminated UTF-16LE names, one after another.
std::optional<std::vector<std::string>> read_names(std::string_view data, std::uint64_t files) {
  std::vector<std::string> names;
  std::vector<std::uint16_t> units;
  // Units are read in pairs, low byte first, and an odd trailing byte is ignored. For example,
  // bytes 61 00 00 00 give the single name "a".
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[i]) |
                                                 (static_cast<std::uint8_t>(data[i + 1]) << 8));
    if (unit != 0) {
      units.push_back(unit);
      continue;
    }
    names.push_back(utf16_to_utf8_lossy(units));
    units.clear();
  }
  if (names.size() != files || !units.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> read_header(Cursor& c) {
  std::uint64_t id = c.number();
  // The optional sections must come in this order. Streams information is parsed only to move the
  // cursor past it, and its result is dropped.
  if (id == ID_ARCHIVE_PROPERTIES) {
    while (!c.failed && c.number() != ID_END) c.skip_data();
    id = c.number();
  }
  if (id == ID_ADDITIONAL_STREAMS) {
    read_streams_info(c);
    id = c.number();
  }
  if (id == ID_MAIN_STREAMS) {
    read_streams_info(c);
    id = c.number();
  }
  if (c.failed) return std::nullopt;
  if (id == ID_END) return std::vector<std::string>{};
  if (id != ID_FILES) return std::nullopt;
  const std::uint64_t files = c.count();
  std::optional<std::vector<std::string>> names;
  for (;;) {
    const std::uint64_t property = c.number();
    if (c.failed) return std::nullopt;
    if (property == ID_END) break;
    // Each file property is a size and a body with its own cursor, so c moves exactly past every
    // property, known or not.
    Cursor data{c.take(c.number())};
    if (property == ID_NAME) {
      if (data.byte() != 0) return std::nullopt;  // names kept in another stream
      names = read_names(data.bytes.substr(1), files);
    }
  }
  if (c.failed) return std::nullopt;
  // No files need no names. Otherwise, a header with no NAME property leaves names empty and the
  // read fails.
  if (files == 0) return std::vector<std::string>{};
  return names;
}

// pread_some may return fewer bytes than asked, so it loops. A zero-byte read means the file ends
// before the range does.
std::optional<std::string> read_at(File& file, std::uint64_t offset, std::uint64_t n) {
  if (n > MAX_HEADER_BYTES) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    auto got = file.pread_some(out.data() + have, out.size() - have, offset + have);
    if (!got.ok() || *got == 0) return std::nullopt;
    have += *got;
  }
  return out;
}

std::optional<std::string> unpack_lzma(const Coder& coder, std::string_view packed,
                                       std::uint64_t size) {
  lzma_filter filters[2] = {};
  // LZMA1 is chosen for METHOD_LZMA and LZMA2 otherwise; unpack_header calls this only for those
  // two methods. The coder properties are decoded into the filter's options.
  filters[0].id = coder.method == METHOD_LZMA ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
  filters[1].id = LZMA_VLI_UNKNOWN;
  const auto* props = reinterpret_cast<const std::uint8_t*>(coder.properties.data());
  if (lzma_properties_decode(&filters[0], nullptr, props, coder.properties.size()) != LZMA_OK) {
    return std::nullopt;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret started = lzma_raw_decoder(&stream, filters);
  std::free(filters[0].options);
  if (started != LZMA_OK) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  stream.avail_in = packed.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  // Decoding runs until a buffer of the expected size is full. Any return other than LZMA_OK,
  // LZMA_STREAM_END included, or a pass that writes nothing, ends the loop. Only a buffer filled
  // to exactly size is accepted.
  while (stream.avail_out > 0) {
    const std::size_t before = stream.avail_out;
    const lzma_ret r = lzma_code(&stream, LZMA_FINISH);
    if (r != LZMA_OK || stream.avail_out == before) break;
  }
  const bool whole = stream.avail_out == 0;
  lzma_end(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// The header packed as the streams information describes: one folder of one coder.
std::optional<std::string> unpack_header(File& file, const StreamsInfo& info) {
  // Only the simplest packing is accepted: one folder with one coder and one output, read from the
  // first pack stream.
  if (info.folders.size() != 1 || info.pack_sizes.empty()) return std::nullopt;
  const Folder& folder = info.folders[0];
  if (folder.coders.size() != 1 || folder.unpack_sizes.size() != 1) return std::nullopt;
  const Coder& coder = folder.coders[0];
  const std::uint64_t size = folder.unpack_sizes[0];
  if (size > MAX_HEADER_BYTES || info.pack_position > UINT64_MAX - SIGNATURE_HEADER_BYTES) {
    return std::nullopt;
  }
  auto packed = read_at(file, SIGNATURE_HEADER_BYTES + info.pack_position, info.pack_sizes[0]);
  if (!packed) return std::nullopt;
  if (coder.method == METHOD_COPY) {
    // A copied header must be at least as long as its unpack size; any extra packed bytes are cut
    // off.
    if (packed->size() < size) return std::nullopt;
    packed->resize(static_cast<std::size_t>(size));
    return packed;
  }
  if (coder.method == METHOD_LZMA || coder.method == METHOD_LZMA2) {
    return unpack_lzma(coder, *packed, size);
  }
  return std::nullopt;
}

// Little-endian: bytes 10 00 starting at at give 16. The callers read only within the 32 bytes
// read_at has already filled.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i > 0; --i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i - 1]);
  return value;
}

}  // namespace

std::optional<std::vector<std::string>> read_7z_names(File& file) {
  auto start = read_at(file, 0, SIGNATURE_HEADER_BYTES);
  if (!start || !start->starts_with(SIGNATURE)) return std::nullopt;
  const std::uint64_t offset = le(*start, 12, 8);
  const std::uint64_t size = le(*start, 20, 8);
  if (offset > UINT64_MAX - SIGNATURE_HEADER_BYTES) return std::nullopt;
  auto header = read_at(file, SIGNATURE_HEADER_BYTES + offset, size);
  if (!header) return std::nullopt;
  const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(header->data()),
                           static_cast<uInt>(header->size()));
  if (crc != le(*start, 28, 4)) return std::nullopt;
  // Each round parses one header. A plain header yields the names, while an encoded one describes
  // where the packed header lies and is unpacked for the next round.
  for (int depth = 0; depth < MAX_ENCODED_HEADERS; ++depth) {
    Cursor c{*header};
    const std::uint64_t id = c.number();
    if (id == ID_HEADER) return read_header(c);
    if (id != ID_ENCODED_HEADER) return std::nullopt;
    const StreamsInfo info = read_streams_info(c);
    if (c.failed) return std::nullopt;
    header = unpack_header(file, info);
    if (!header) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tandrel
