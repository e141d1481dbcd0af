// The 7z header walk. The start header (after the signature, which a self-extracting
// archive keeps past its stub) points at the next header: either the header itself or an
// "encoded header" whose streams information tells where the packed header lies and how it
// was packed. Every field is consumed as libarchive consumes it, so that the names read
// here are the ones libarchive gives its entries for; only what leads to the names is
// kept. Counts read from the file never drive a loop past the first failed read.
#include "readers/archive_7z_names.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::size_t SIGNATURE_HEADER_BYTES = 32;
constexpr std::string_view SIGNATURE("7z\xBC\xAF\x27\x1C", 6);
// Where libarchive looks for the signature behind an executable stub.
constexpr std::uint64_t SFX_MIN_OFFSET = 0x27000;
constexpr std::uint64_t SFX_MAX_OFFSET = 0x60000;
// libarchive's bound on every count in the header.
constexpr std::uint64_t MAX_COUNT = 100000000;

constexpr std::string_view HEADER_DAMAGED = "7z header is damaged";
constexpr std::string_view START_DAMAGED = "7z start header is damaged";
constexpr std::string_view NEXT_HEADER_OUTSIDE = "7z next header lies outside the file";
constexpr std::string_view HEADER_TOO_LARGE = "7z header exceeds 67108864 bytes";
constexpr std::string_view HEADER_METHOD = "7z header is packed by a method not read here";

// Property ids, read as single bytes as libarchive reads them.
constexpr std::uint8_t ID_END = 0x00;
constexpr std::uint8_t ID_HEADER = 0x01;
constexpr std::uint8_t ID_ARCHIVE_PROPERTIES = 0x02;
constexpr std::uint8_t ID_MAIN_STREAMS = 0x04;
constexpr std::uint8_t ID_FILES = 0x05;
constexpr std::uint8_t ID_PACK_INFO = 0x06;
constexpr std::uint8_t ID_UNPACK_INFO = 0x07;
constexpr std::uint8_t ID_SUBSTREAMS = 0x08;
constexpr std::uint8_t ID_SIZE = 0x09;
constexpr std::uint8_t ID_CRC = 0x0A;
constexpr std::uint8_t ID_FOLDER = 0x0B;
constexpr std::uint8_t ID_UNPACK_SIZE = 0x0C;
constexpr std::uint8_t ID_UNPACK_STREAMS = 0x0D;
constexpr std::uint8_t ID_EMPTY_STREAM = 0x0E;
constexpr std::uint8_t ID_EMPTY_FILE = 0x0F;
constexpr std::uint8_t ID_ANTI = 0x10;
constexpr std::uint8_t ID_NAME = 0x11;
constexpr std::uint8_t ID_CTIME = 0x12;
constexpr std::uint8_t ID_ATIME = 0x13;
constexpr std::uint8_t ID_MTIME = 0x14;
constexpr std::uint8_t ID_ATTRIBUTES = 0x15;
constexpr std::uint8_t ID_ENCODED_HEADER = 0x17;

constexpr std::uint64_t METHOD_COPY = 0x00;
constexpr std::uint64_t METHOD_LZMA = 0x030101;
constexpr std::uint64_t METHOD_LZMA2 = 0x21;

struct Coder {
  std::uint64_t method = 0;
  std::string_view properties;
};

// What later parts of the header need of a folder.
struct Folder {
  std::uint64_t out_streams = 0;
  std::uint64_t packed_streams = 0;
  std::uint64_t unpack_streams = 1;
  bool digest_defined = false;
  std::uint32_t digest = 0;
};

struct StreamsInfo {
  std::uint64_t pack_position = 0;
  std::uint64_t pack_streams = 0;
  std::uint64_t first_pack_size = 0;
  std::vector<Folder> folders;
  // The first folder, which packs an encoded header.
  std::vector<Coder> first_coders;
  std::uint64_t first_in_streams = 0;
  std::vector<std::uint64_t> first_unpack_sizes;
};

class HeaderWalk {
 public:
  HeaderWalk(ByteCursor& c, std::uint64_t budget, std::uint64_t header_offset)
      : c_(c), budget_(budget), header_offset_(header_offset) {}

  bool ok() const { return c_.ok(); }
  bool fail() {
    c_.fail();
    return false;
  }
  std::uint8_t byte() { return c_.u8(); }
  std::uint64_t number() { return c_.seven_zip_number(); }
  // A count libarchive bounds.
  std::uint64_t count() {
    const std::uint64_t n = number();
    if (n > MAX_COUNT) c_.fail();
    return ok() ? n : 0;
  }
  // What the header may still take, as libarchive tracks it.
  std::uint64_t remaining() const { return budget_ > c_.position() ? budget_ - c_.position() : 0; }

  // Bools one bit each from the top of each byte; returns how many are set. Each bit may be
  // handed to set_bit.
  template <typename F>
  std::uint64_t bools(std::uint64_t n, F set_bit) {
    std::uint64_t set = 0;
    std::uint8_t current = 0;
    for (std::uint64_t i = 0; i < n && ok(); ++i) {
      if (i % 8 == 0) current = byte();
      const bool bit = (current & (0x80 >> (i % 8))) != 0;
      if (!ok()) break;
      set_bit(i, bit);
      if (bit) ++set;
    }
    return set;
  }
  std::uint64_t bools(std::uint64_t n) {
    return bools(n, [](std::uint64_t, bool) {});
  }

  // A digest list of n items: an all-defined byte, else a bit per item, then a CRC-32 for
  // each defined item. folders, when given, take the bits and CRCs.
  bool digests(std::uint64_t n, std::vector<Folder>* folders) {
    if (n == 0) return fail();
    const bool all = byte() != 0;
    std::uint64_t defined = n;
    if (!all) {
      defined = bools(n, [&](std::uint64_t i, bool bit) {
        if (folders != nullptr && i < folders->size()) (*folders)[i].digest_defined = bit;
      });
    } else if (folders != nullptr) {
      for (Folder& folder : *folders) folder.digest_defined = true;
    }
    if (folders == nullptr) {
      c_.skip(4 * defined);
      return ok();
    }
    for (std::size_t i = 0; i < folders->size() && ok(); ++i) {
      if ((*folders)[i].digest_defined) (*folders)[i].digest = c_.le32();
    }
    return ok();
  }

  bool pack_info(StreamsInfo& info) {
    info.pack_position = number();
    info.pack_streams = number();
    if (!ok() || info.pack_streams == 0 || info.pack_streams > MAX_COUNT) return fail();
    // Sizes must be given: libarchive has no packed stream positions without them.
    if (byte() != ID_SIZE) return fail();
    std::uint64_t end = info.pack_position;
    for (std::uint64_t i = 0; i < info.pack_streams && ok(); ++i) {
      const std::uint64_t size = number();
      if (i == 0) info.first_pack_size = size;
      end += size;
      if (end > header_offset_) return fail();
    }
    const std::uint8_t next = byte();
    if (!ok()) return false;
    if (next == ID_END) return true;
    // The packed streams' digests, which 7-Zip writes when asked to.
    if (next != ID_CRC || !digests(info.pack_streams, nullptr)) return fail();
    return byte() == ID_END || fail();
  }

  bool folder(StreamsInfo& info, bool first) {
    Folder folder;
    const std::uint64_t coders = number();
    if (!ok() || coders > 4) return fail();
    std::uint64_t in_total = 0;
    std::uint64_t out_total = 0;
    for (std::uint64_t i = 0; i < coders && ok(); ++i) {
      const std::uint8_t flags = byte();
      if ((flags & 0x80) != 0) return fail();
      Coder coder;
      for (char b : c_.take(flags & 0x0F)) {
        coder.method = (coder.method << 8) | static_cast<std::uint8_t>(b);
      }
      std::uint64_t in = 1;
      std::uint64_t out = 1;
      if ((flags & 0x10) != 0) {
        in = count();
        out = count();
      }
      if ((flags & 0x20) != 0) coder.properties = c_.take(number());
      in_total += in;
      out_total += out;
      if (first) info.first_coders.push_back(coder);
    }
    if (!ok() || out_total == 0 || in_total < out_total - 1) return fail();
    const std::uint64_t bind_pairs = out_total - 1;
    if (remaining() < bind_pairs) return fail();
    for (std::uint64_t i = 0; i < bind_pairs && ok(); ++i) {
      (void)count();
      (void)count();
    }
    folder.packed_streams = in_total - bind_pairs;
    if (folder.packed_streams != 1) {
      for (std::uint64_t i = 0; i < folder.packed_streams && ok(); ++i) (void)count();
    }
    folder.out_streams = out_total;
    if (first) info.first_in_streams = in_total;
    info.folders.push_back(folder);
    return ok();
  }

  bool coders_info(StreamsInfo& info) {
    if (byte() != ID_FOLDER) return fail();
    const std::uint64_t folders = count();
    const std::uint8_t external = byte();
    if (!ok()) return false;
    if (external == 0) {
      for (std::uint64_t i = 0; i < folders && ok(); ++i) folder(info, i == 0);
    } else if (external == 1) {
      (void)count();
      if (folders > 0) return fail();
    } else {
      return fail();
    }
    if (byte() != ID_UNPACK_SIZE) return fail();
    for (std::size_t i = 0; i < info.folders.size() && ok(); ++i) {
      for (std::uint64_t j = 0; j < info.folders[i].out_streams && ok(); ++j) {
        const std::uint64_t size = number();
        if (i == 0) info.first_unpack_sizes.push_back(size);
      }
    }
    const std::uint8_t next = byte();
    if (!ok()) return false;
    if (next == ID_END) return true;
    if (next != ID_CRC || !digests(info.folders.size(), &info.folders)) return fail();
    return byte() == ID_END || fail();
  }

  bool substreams(StreamsInfo& info) {
    for (Folder& folder : info.folders) folder.unpack_streams = 1;
    std::uint8_t type = byte();
    if (type == ID_UNPACK_STREAMS) {
      for (std::size_t i = 0; i < info.folders.size() && ok(); ++i) {
        info.folders[i].unpack_streams = count();
      }
      type = byte();
    }
    for (std::size_t i = 0; i < info.folders.size() && ok() && type == ID_SIZE; ++i) {
      for (std::uint64_t s = 1; s < info.folders[i].unpack_streams && ok(); ++s) (void)number();
    }
    if (type == ID_SIZE) type = byte();
    // libarchive counts these in 32 bits.
    std::uint32_t digests_count = 0;
    for (const Folder& folder : info.folders) {
      if (folder.unpack_streams != 1 || !folder.digest_defined) {
        digests_count += static_cast<std::uint32_t>(folder.unpack_streams);
      }
    }
    if (ok() && type == ID_CRC) {
      if (!digests(digests_count, nullptr)) return false;
      type = byte();
    }
    return (ok() && type == ID_END) || fail();
  }

  bool streams_info(StreamsInfo& info) {
    std::uint8_t id = byte();
    if (ok() && id == ID_PACK_INFO) {
      if (!pack_info(info)) return false;
      id = byte();
    }
    if (ok() && id == ID_UNPACK_INFO) {
      if (!coders_info(info)) return false;
      std::uint32_t pack_index = 0;
      for (const Folder& folder : info.folders) {
        pack_index += static_cast<std::uint32_t>(folder.packed_streams);
        if (pack_index > info.pack_streams) return fail();
      }
      id = byte();
    }
    if (ok() && id == ID_SUBSTREAMS) {
      if (!substreams(info)) return false;
      id = byte();
    }
    return (ok() && id == ID_END) || fail();
  }

  // The names property: NUL-terminated UTF-16LE names; the first `files` of them count.
  bool names(std::string_view data, std::uint64_t files, std::vector<std::string>& out) {
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < files; ++i) {
      std::vector<std::uint16_t> units;
      for (;;) {
        if (data.size() - at < 2) return fail();
        const auto unit = static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(data[at]) | (static_cast<std::uint8_t>(data[at + 1]) << 8));
        at += 2;
        if (unit == 0) break;
        units.push_back(unit);
      }
      out.push_back(utf16_to_utf8_lossy(units));
    }
    return true;
  }

  Result<std::vector<std::string>> header() {
    std::uint8_t id = byte();
    if (ok() && id == ID_ARCHIVE_PROPERTIES) {
      // libarchive reads a type and a size for each property and passes over nothing else.
      for (;;) {
        const std::uint8_t type = byte();
        if (!ok() || type == 0) break;
        (void)number();
      }
      id = byte();
    }
    if (ok() && id == ID_MAIN_STREAMS) {
      StreamsInfo main;
      streams_info(main);
      id = byte();
    }
    if (!ok()) return core_error_other(std::string(HEADER_DAMAGED));
    if (id == ID_END) return std::vector<std::string>{};
    if (id != ID_FILES) return core_error_other(std::string(HEADER_DAMAGED));
    FilesInfo info;
    info.files = count();
    while (ok()) {
      const std::uint8_t type = byte();
      if (!ok() || type == ID_END) break;
      const std::uint64_t size = number();
      if (!ok() || remaining() < size) {
        fail();
        break;
      }
      file_property(type, size, info);
    }
    if (!ok()) return core_error_other(std::string(HEADER_DAMAGED));
    if (info.files == 0) return std::vector<std::string>{};
    if (!info.names) return core_error_other("7z header holds no names");
    return std::move(*info.names);
  }

 private:
  struct FilesInfo {
    std::uint64_t files = 0;
    std::uint64_t empty_streams = 0;
    bool seen_empty_stream = false;
    bool seen_empty_file = false;
    bool seen_anti = false;
    bool seen_attributes = false;
    std::optional<std::vector<std::string>> names;
  };

  // One property of the files, consumed as libarchive consumes it: most by what they hold,
  // whatever size they state, the unknown ones by their size.
  void file_property(std::uint8_t type, std::uint64_t size, FilesInfo& info) {
    switch (type) {
      case ID_EMPTY_STREAM:
        if (info.seen_empty_stream) fail();
        info.seen_empty_stream = true;
        info.empty_streams = bools(info.files);
        return;
      case ID_EMPTY_FILE:
      case ID_ANTI: {
        if (info.empty_streams == 0) {
          c_.skip(size);
          return;
        }
        bool& seen = type == ID_ANTI ? info.seen_anti : info.seen_empty_file;
        if (seen) fail();
        seen = true;
        (void)bools(info.empty_streams);
        return;
      }
      case ID_CTIME:
      case ID_ATIME:
      case ID_MTIME: {
        const bool all = byte() != 0;
        const std::uint64_t defined = all ? info.files : bools(info.files);
        if (byte() != 0) (void)count();
        c_.skip(8 * defined);
        return;
      }
      case ID_NAME: {
        (void)byte();  // kept in another stream: libarchive does not look
        if (size == 0 || (size - 1) % 2 != 0 || size - 1 < info.files * 4 || info.names) {
          fail();
          return;
        }
        const std::string_view data = c_.take(size - 1);
        info.names.emplace();
        if (ok()) names(data, info.files, *info.names);
        return;
      }
      case ID_ATTRIBUTES: {
        const std::string_view head = c_.take(2);
        if (!ok() || info.seen_attributes) {
          fail();
          return;
        }
        info.seen_attributes = true;
        const std::uint64_t defined = head[0] != 0 ? info.files : bools(info.files);
        c_.skip(4 * defined);
        return;
      }
      default:  // a dummy too: libarchive passes it over by its size
        c_.skip(size);
        return;
    }
  }

  ByteCursor& c_;
  std::uint64_t budget_;
  std::uint64_t header_offset_;
};

// Up to n bytes at offset, fewer at the end of the file; nullopt when reading fails. The
// bytes are taken in as they come, so a size that only bounds costs nothing.
std::optional<std::string> read_up_to(File& file, std::uint64_t offset, std::uint64_t n) {
  std::string out;
  char block[64 * 1024];
  while (out.size() < n) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, n - out.size()));
    auto got = file.pread_some(block, want, offset + out.size());
    if (!got.ok()) return std::nullopt;
    if (*got == 0) break;
    out.append(block, *got);
  }
  return out;
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i > 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i - 1]);
  }
  return value;
}

bool is_start_header(std::string_view at) {
  return at.size() >= SIGNATURE_HEADER_BYTES && at.starts_with(SIGNATURE) &&
         crc_of(at.substr(12, 20)) == le(at, 8, 4);
}

// Where the signature header lies: at the start, or past the stub of an executable (where
// libarchive searches, from SFX_MIN_OFFSET, for a signature whose start header checks).
std::optional<std::uint64_t> signature_offset(File& file) {
  auto start = read_up_to(file, 0, SIGNATURE_HEADER_BYTES);
  if (!start || start->size() < SIGNATURE_HEADER_BYTES) return std::nullopt;
  if (start->starts_with(SIGNATURE)) return 0;
  if (!start->starts_with("MZ") && !start->starts_with("\x7F"
                                                       "ELF")) {
    return std::nullopt;
  }
  auto region = read_up_to(file, SFX_MIN_OFFSET, SFX_MAX_OFFSET - SFX_MIN_OFFSET);
  if (!region) return std::nullopt;
  const std::string_view bytes = *region;
  for (std::size_t at = 0; at + SIGNATURE_HEADER_BYTES < bytes.size(); ++at) {
    if (is_start_header(bytes.substr(at, SIGNATURE_HEADER_BYTES))) return SFX_MIN_OFFSET + at;
  }
  return std::nullopt;
}

std::optional<std::string> unpack_lzma(const Coder& coder, std::string_view packed,
                                       std::uint64_t size) {
  lzma_filter filters[2] = {};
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

// The header an encoded header describes: the first folder, of one coder.
Result<std::string> unpack_header(File& file, const StreamsInfo& info, std::uint64_t base) {
  if (info.first_coders.size() != 1 || info.first_in_streams != 1 ||
      info.first_unpack_sizes.size() != 1) {
    return core_error_other(std::string(HEADER_METHOD));
  }
  const Coder& coder = info.first_coders[0];
  if (coder.method != METHOD_COPY && coder.method != METHOD_LZMA && coder.method != METHOD_LZMA2) {
    return core_error_other(std::string(HEADER_METHOD));
  }
  const std::uint64_t size = info.first_unpack_sizes[0];
  if (size > SEVEN_ZIP_MAX_HEADER_BYTES || info.first_pack_size > SEVEN_ZIP_MAX_HEADER_BYTES) {
    return core_error_other(std::string(HEADER_TOO_LARGE));
  }
  auto packed = read_up_to(file, base + info.pack_position, info.first_pack_size);
  if (!packed || packed->size() != info.first_pack_size) {
    return core_error_other(std::string(HEADER_DAMAGED));
  }
  if (coder.method == METHOD_COPY) {
    if (packed->size() < size) return core_error_other(std::string(HEADER_DAMAGED));
    packed->resize(static_cast<std::size_t>(size));
    return std::move(*packed);
  }
  auto unpacked = unpack_lzma(coder, *packed, size);
  if (!unpacked) return core_error_other(std::string(HEADER_DAMAGED));
  return std::move(*unpacked);
}

// Reads the names from header (starting at its property id), ending with kEnd and
// checking the CRC libarchive checks, over the bytes the walk consumed.
Result<std::vector<std::string>> names_of_header(ByteCursor& c, std::uint64_t budget,
                                                 std::uint64_t header_offset,
                                                 std::optional<std::uint32_t> crc, bool capped) {
  if (c.u8() != ID_HEADER) return core_error_other(std::string(HEADER_DAMAGED));
  auto names = read_7z_header_names(c, budget, header_offset);
  const bool ended = c.u8() == ID_END && c.ok();
  if (!c.ok() && capped) return core_error_other(std::string(HEADER_TOO_LARGE));
  if (!names.ok()) return names.error();
  if (!ended || (crc && crc_of(c.consumed()) != *crc)) {
    return core_error_other(std::string(HEADER_DAMAGED));
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> read_7z_header_names(ByteCursor& header, std::uint64_t budget,
                                                      std::uint64_t header_offset) {
  HeaderWalk walk(header, budget, header_offset);
  return walk.header();
}

namespace {

// What the start header after the signature says of the next header; base is where the
// next header's offset counts from.
struct StartHeader {
  std::uint64_t base = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t next_size = 0;
  std::uint32_t next_crc = 0;
};

// nullopt when no signature is found; fails when the start header after it is not sound.
Result<std::optional<StartHeader>> read_start_header(File& file) {
  const auto signature = signature_offset(file);
  if (!signature) return std::optional<StartHeader>();
  auto start = read_up_to(file, *signature, SIGNATURE_HEADER_BYTES);
  if (!start || !is_start_header(*start)) return core_error_other(std::string(START_DAMAGED));
  return std::optional<StartHeader>(StartHeader{*signature + SIGNATURE_HEADER_BYTES,
                                                le(*start, 12, 8), le(*start, 20, 8),
                                                static_cast<std::uint32_t>(le(*start, 28, 4))});
}

}  // namespace

Status check_7z_start_header(File& file) {
  // Where the signature is libarchive's judgement, which opened the archive.
  auto read = read_start_header(file);
  if (!read.ok()) return read.error();
  if (!*read) return {};
  const StartHeader& start = **read;
  if (start.next_offset > UINT64_MAX - start.base) {
    return core_error_other(std::string(NEXT_HEADER_OUTSIDE));
  }
  // The header's first byte must be in the file (for a header of no bytes, the byte before
  // where it would start). Its size only bounds it, as for libarchive, which reads what the
  // header holds.
  const std::uint64_t next_at = start.base + start.next_offset;
  auto first = read_up_to(file, start.next_size == 0 ? next_at - 1 : next_at, 1);
  if (!first || first->empty()) return core_error_other(std::string(NEXT_HEADER_OUTSIDE));
  return {};
}

Result<std::vector<std::string>> read_7z_names(File& file) {
  auto start = read_start_header(file);
  if (!start.ok()) return start.error();
  if (!*start) return core_error_other("no 7z signature was found");
  const auto [base, next_offset, next_size, next_crc] = **start;
  if (next_size == 0) return std::vector<std::string>{};
  if (next_offset >= (std::uint64_t{1} << 63) || next_offset > UINT64_MAX - base) {
    return core_error_other(std::string(HEADER_DAMAGED));
  }
  // The start header's size only bounds the next header, as for libarchive, which reads
  // what the walk asks for.
  const std::uint64_t wanted = std::min(next_size, SEVEN_ZIP_MAX_HEADER_BYTES);
  auto bytes = read_up_to(file, base + next_offset, wanted);
  if (!bytes) return core_error_other(std::string(HEADER_DAMAGED));
  const bool capped = next_size > SEVEN_ZIP_MAX_HEADER_BYTES && bytes->size() == wanted;
  ByteCursor c(*bytes);
  if (bytes->empty()) return core_error_other(std::string(HEADER_DAMAGED));
  if ((*bytes)[0] == static_cast<char>(ID_HEADER)) {
    return names_of_header(c, next_size, next_offset, next_crc, capped);
  }
  if ((*bytes)[0] != static_cast<char>(ID_ENCODED_HEADER)) {
    return core_error_other(std::string(HEADER_DAMAGED));
  }
  (void)c.u8();
  StreamsInfo info;
  HeaderWalk walk(c, next_size, next_offset);
  const bool read = walk.streams_info(info);
  if (!read && capped) return core_error_other(std::string(HEADER_TOO_LARGE));
  const std::uint64_t packed_end = info.pack_position + info.first_pack_size;
  if (!read || info.pack_streams == 0 || info.folders.empty() || next_offset < packed_end ||
      packed_end >= (std::uint64_t{1} << 63) || info.first_pack_size == 0 ||
      info.pack_position >= (std::uint64_t{1} << 63) || crc_of(c.consumed()) != next_crc) {
    return core_error_other(std::string(HEADER_DAMAGED));
  }
  auto header = unpack_header(file, info, base);
  if (!header.ok()) return header.error();
  ByteCursor unpacked(*header);
  std::optional<std::uint32_t> crc;
  if (info.folders[0].digest_defined) crc = info.folders[0].digest;
  return names_of_header(unpacked, header->size(), next_offset, crc, false);
}

}  // namespace tandrel
