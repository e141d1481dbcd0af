/*
 * Builds ZIP archives for tests in three ways. It runs the zip program in a directory, writes
 * every header byte directly from RawZipEntry records, or has python3's zipfile write them. The
 * direct writer supports stored or deflated data, data descriptors, local extra fields and
 * comments. Deflate and python runs go through temporary files and run_checked, which fails the
 * test when the child cannot start or does not succeed.
 */
#include "support/zip_maker.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

namespace {

void run_checked(const ProcessSpec& child) {
  auto out = run_process(child);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(out->success()) << child.program << " " << out->status_text() << "\n" << out->err;
}

// Little-endian, as every ZIP field is; put32 writes the low half first.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

// The directory goes in as $0 and the arguments as $@, so the shell does not reparse either.
void run_zip_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", "cd \"$0\" && exec zip \"$@\"", dir.string()};
  child.args.insert(child.args.end(), args.begin(), args.end());
  run_checked(child);
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, the checksum ZIP stores. 0u - (crc & 1u) is
// all ones when the low bit is set and zero otherwise, which chooses whether the polynomial is
// XORed in.
std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string raw_deflate(const std::string& data) {
  // zlib through python3, so the tests need no compression library of their own.
  TempDir dir("tandrel-deflate");
  write_file(dir / "in", data);
  ProcessSpec child;
  child.program = "python3";
  // wbits -15 makes zlib write a raw Deflate stream with no zlib header or checksum, the form ZIP
  // method 8 holds.
  child.args = {"-c",
                "import sys, zlib\n"
                "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                "d = open(sys.argv[1], 'rb').read()\n"
                "open(sys.argv[2], 'wb').write(c.compress(d) + c.flush())\n",
                (dir / "in").string(), (dir / "out").string()};
  run_checked(child);
  return read_file(dir / "out");
}

// Method 0 keeps the bytes as they are, so the CRC and size describe the stored data itself.
RawZipEntry stored_entry(const std::string& name, const std::string& data) {
  return RawZipEntry{name, data, 0, 0, crc32_of(data), data.size(), false, {}};
}

// Method 8: the stored bytes are the deflated stream, while the CRC and size are of the
// uncompressed data.
RawZipEntry deflated_entry(const std::string& name, const std::string& data) {
  return RawZipEntry{name, raw_deflate(data), 8, 0, crc32_of(data), data.size(), false, {}};
}

// Writes each local header and its data while building the matching central record in step. It
// then appends the central directory and the end record. Every size and offset is written as 32
// bits, with no ZIP64 records.
std::string raw_zip_bytes(const std::vector<RawZipEntry>& entries, const std::string& comment,
                          std::size_t record_comment_bytes) {
  const std::string record_comment(record_comment_bytes, 'c');
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    // Each central record points back at its local header through this offset.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto comp = static_cast<std::uint32_t>(e.data.size());
    const auto size = static_cast<std::uint32_t>(e.size);
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    const auto flags = static_cast<std::uint32_t>(e.flags | (e.descriptor ? 0x08 : 0));
    put32(out, 0x04034b50);
    for (std::uint32_t v : {20u, flags, static_cast<std::uint32_t>(e.method), 0u, 0x21u}) {
      put16(out, v);
    }
    // With a data descriptor, flag bit 0x08 is set and the local CRC and sizes are zero; the real
    // values follow the data.
    put32(out, e.descriptor ? 0 : e.crc);
    put32(out, e.descriptor ? 0 : comp);
    put32(out, e.descriptor ? 0 : size);
    put16(out, name_len);
    put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
    out += e.name;
    out += e.local_extra;
    out += e.data;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, e.crc);
      put32(out, comp);
      put32(out, size);
    }

    put32(central, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, flags, static_cast<std::uint32_t>(e.method), 0u, 0x21u}) {
      put16(central, v);
    }
    put32(central, e.crc);
    put32(central, comp);
    put32(central, size);
    // Name length, extra length, comment length, disk number start and internal attributes; the
    // 32-bit external attributes follow.
    for (std::uint32_t v :
         {name_len, 0u, static_cast<std::uint32_t>(record_comment.size()), 0u, 0u}) {
      put16(central, v);
    }
    put32(central, 0);
    put32(central, offset);
    central += e.name;
    // Every record gets the same comment of record_comment_bytes 'c' bytes.
    central += record_comment;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  // Both disk numbers are zero, and the entry count is given twice, for this disk and in total.
  for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(entries.size()),
                          static_cast<std::uint32_t>(entries.size())}) {
    put16(out, v);
  }
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  return out + comment;
}

void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries) {
  write_file(path, raw_zip_bytes(entries));
}

void write_python_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  // Names and payloads travel as files of one directory: entry i is <dir>/<i>.name/.data.
  TempDir dir("tandrel-pyzip");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Names reach python as file contents rather than arguments, and python decodes them as UTF-8.
    write_file(dir / (std::to_string(i) + ".name"), entries[i].first);
    write_file(dir / (std::to_string(i) + ".data"), entries[i].second);
  }
  ProcessSpec child;
  child.program = "python3";
  child.args = {"-c",
                "import sys, os, zipfile\n"
                "src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                "with zipfile.ZipFile(dst, 'w', zipfile.ZIP_STORED) as z:\n"
                "    for i in range(n):\n"
                "        name = open(os.path.join(src, f'{i}.name'), 'rb').read().decode()\n"
                "        data = open(os.path.join(src, f'{i}.data'), 'rb').read()\n"
                "        z.writestr(name, data)\n",
                dir.path().string(), path.string(), std::to_string(entries.size())};
  run_checked(child);
}

}  // namespace tandrel::testing
