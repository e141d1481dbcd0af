/*
 * Builds 7z archives in memory: each file's data becomes a packed stream of its own, and the
 * streams lie back to back after the 32-byte start header, followed by the header with stream
 * information and UTF-16 names. The header can be written plain or packed with LZMA or raw
 * Deflate, in which case it is appended to the packed data and a short encoded header pointing at
 * it is written instead. SevenZipLayout adds a leading stub, extra names, padding, a declared
 * header size and declared stream counts.
 */
#include "support/seven_zip_maker.h"

#include <lzma.h>
#include <zlib.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace tandrel::testing {

// The first byte's leading one bits each add one little-endian byte after it, and its remaining
// low bits hold the value's higher bits. Example: 300 is not below 128 but is below 16384, so the
// first byte is 0x80 | (300 >> 8) = 0x81, then 0x2C; 100 is the single byte 0x64; values from 2^56
// get 0xFF and eight bytes.
void put_7z_number(std::string& out, std::uint64_t v) {
  std::uint8_t first = 0;
  std::uint8_t mask = 0x80;
  int i = 0;
  for (; i < 8; ++i) {
    if (v < (std::uint64_t{1} << (7 * (i + 1)))) {
      first |= static_cast<std::uint8_t>(v >> (8 * i));
      break;
    }
    first |= mask;
    mask >>= 1;
  }
  out += static_cast<char>(first);
  for (int j = 0; j < i; ++j) out += static_cast<char>((v >> (8 * j)) & 0xFF);
}

namespace {

std::uint32_t crc32_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Pack and unpack information of folders that each hold one stream made by one coder
// (method id and properties). The CRC-32s of the unpacked streams go with the folders (as
// for a packed header) or in the substreams information (as for files).
enum class Crcs { InFolders, InSubstreams };
std::string streams_info(std::uint64_t pack_position, const std::vector<std::string>& packed,
                         const std::vector<std::string>& unpacked, const std::string& coder,
                         Crcs crcs, std::optional<std::uint64_t> streams_per_folder,
                         bool pack_digests) {
  // Pack information (position, count, sizes, optional CRCs) comes first, then one single-coder
  // folder per packed stream with its unpacked size, then optionally substream information; each
  // section ends with a zero byte.
  std::string out;
  out += '\x06';
  put_7z_number(out, pack_position);
  put_7z_number(out, packed.size());
  out += '\x09';
  for (const std::string& p : packed) put_7z_number(out, p.size());
  if (pack_digests) {
    out += '\x0A';
    out += '\x01';  // all defined
    for (const std::string& p : packed) put_le(out, crc32_of(p), 4);
  }
  out += '\x00';
  out += '\x07';
  out += '\x0B';
  put_7z_number(out, packed.size());
  out += '\x00';
  for (std::size_t i = 0; i < packed.size(); ++i) {
    put_7z_number(out, 1);
    out += coder;
  }
  out += '\x0C';
  for (const std::string& u : unpacked) put_7z_number(out, u.size());
  if (crcs == Crcs::InFolders) {
    out += '\x0A';
    out += '\x01';
    for (const std::string& u : unpacked) put_le(out, crc32_of(u), 4);
  }
  out += '\x00';
  // A given per-folder stream count is written instead of the substream CRCs, which are then left
  // out entirely.
  if (streams_per_folder) {
    out += '\x08';
    out += '\x0D';  // the number of unpack streams of each folder
    for (std::size_t i = 0; i < packed.size(); ++i) put_7z_number(out, *streams_per_folder);
    out += '\x00';
  } else if (crcs == Crcs::InSubstreams) {
    out += '\x08';
    out += '\x0A';
    out += '\x01';
    for (const std::string& u : unpacked) put_le(out, crc32_of(u), 4);
    out += '\x00';
  }
  return out;
}

std::string lzma_packed(const std::string& data, std::string& properties) {
  lzma_options_lzma options;
  // The 7z program's level for small headers; a fast one for the large headers of tests.
  if (lzma_lzma_preset(&options, data.size() > 1024 * 1024 ? 1 : 6)) {
    throw std::runtime_error("lzma preset");
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t size = 0;
  if (lzma_properties_size(&size, filters) != LZMA_OK) throw std::runtime_error("lzma props");
  properties.assign(size, '\0');
  if (lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(properties.data())) !=
      LZMA_OK)
    throw std::runtime_error("lzma props");
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  // The output has room for the input plus 1024 bytes; output that would need more leaves
  // lzma_code short of the stream end, and the check below throws.
  std::string out(data.size() + 1024, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  const lzma_ret r = lzma_code(&stream, LZMA_FINISH);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  if (r != LZMA_STREAM_END) throw std::runtime_error("lzma encode");
  return out;
}

std::string deflate_packed(const std::string& data) {
  z_stream stream{};
  // Window bits of -15 make zlib write raw Deflate with no zlib header or checksum, and
  // deflateBound sizes the buffer so one Z_FINISH call can complete.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate init");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string make_7z(const std::vector<SevenZipFile>& files, SevenZipHeader kind) {
  SevenZipLayout layout;
  layout.header = kind;
  return make_7z(files, layout);
}

std::string make_7z(const std::vector<SevenZipFile>& files, const SevenZipLayout& layout) {
  const SevenZipHeader kind = layout.header;
  std::vector<std::string> datas;
  std::string packed;
  for (const SevenZipFile& file : files) {
    // Every file needs data; each becomes a packed stream of its own whose packed and unpacked
    // sizes are equal.
    if (file.data.empty()) throw std::invalid_argument("a 7z maker file needs data");
    datas.push_back(file.data);
    packed += file.data;
  }
  std::string header;
  header += '\x01';  // header
  header += '\x04';  // main streams
  header += streams_info(0, datas, datas, std::string("\x01\x00", 2), Crcs::InSubstreams,
                         layout.declared_streams_per_folder, layout.pack_digests);
  header += '\x00';
  header += '\x05';  // files
  put_7z_number(header, files.size());
  std::string names;
  names += '\x00';  // not kept in another stream
  // Names are UTF-16 little-endian, each ending in a zero unit; extra_names follow the files'
  // names, giving more names than the file count written above.
  for (const SevenZipFile& file : files) {
    for (char16_t unit : file.name) put_le(names, unit, 2);
    put_le(names, 0, 2);
  }
  for (const std::u16string& name : layout.extra_names) {
    for (char16_t unit : name) put_le(names, unit, 2);
    put_le(names, 0, 2);
  }
  header += '\x11';
  put_7z_number(header, names.size());
  header += names;
  if (layout.padding > 0) {
    header += '\x19';  // a dummy property
    put_7z_number(header, layout.padding);
    header += std::string(layout.padding, '\0');
  }
  header += '\x00';
  header += '\x00';

  std::string next = header;
  // The compressed header is appended after the file data, so its pack position is the file data's
  // total size, taken before the append at the end of this branch.
  if (kind != SevenZipHeader::Plain) {
    std::string compressed;
    std::string coder;
    if (kind == SevenZipHeader::Lzma) {
      std::string properties;
      compressed = lzma_packed(header, properties);
      coder = std::string("\x23\x03\x01\x01", 4);  // LZMA, with properties
      put_7z_number(coder, properties.size());
      coder += properties;
    } else {
      compressed = deflate_packed(header);
      coder = std::string("\x03\x04\x01\x08", 4);  // Deflate
    }
    next = std::string("\x17", 1) + streams_info(packed.size(), {compressed}, {header}, coder,
                                                 Crcs::InFolders, {}, layout.pack_digests);
    next += '\x00';
    packed += compressed;
  }
  std::string start;
  put_le(start, packed.size(), 8);
  // The start header holds the next header's offset from the end of the start header (the packed
  // data size), its size, which a layout may override, and the CRC of the bytes actually written.
  put_le(start, layout.next_header_size.value_or(next.size()), 8);
  put_le(start, crc32_of(next), 4);
  // Signature and version come first, then the CRC of the 20-byte start header; the stub goes
  // before all of it.
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  put_le(out, crc32_of(start), 4);
  return layout.stub + out + start + packed + next;
}

void write_7z(const std::filesystem::path& path, const std::vector<SevenZipFile>& files,
              SevenZipHeader header) {
  write_file(path, make_7z(files, header));
}

}  // namespace tandrel::testing
