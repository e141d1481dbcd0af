// Zips read as their local headers and central directory say together, on every route that
// reads a zip: an entry whose local header disagrees with its record is damage where it is
// read, entries that share bytes refuse the whole archive before any entry is read, and the
// entries libarchive reads (LZMA, XZ, Zstandard, PPMd) read with a data descriptor and empty.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "readers/archive_entries_zip.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/base64_decode.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

using testing::TempDir;
using testing::tree;

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string le_bytes(std::uint64_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  put_le(out, 0, value, width);
  return out;
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A zip of raw_zip_bytes cut into its local part and its central records, to be joined again
// with records added or changed.
struct ZipParts {
  std::string locals;
  std::vector<std::string> records;
};

ZipParts split_zip(const std::string& bytes) {
  const std::size_t end = bytes.size() - 22;
  const auto directory_at = static_cast<std::size_t>(get_le(bytes, end + 16, 4));
  ZipParts parts{bytes.substr(0, directory_at), {}};
  for (std::size_t at = directory_at; at < end;) {
    const std::size_t size =
        46 + get_le(bytes, at + 28, 2) + get_le(bytes, at + 30, 2) + get_le(bytes, at + 32, 2);
    parts.records.push_back(bytes.substr(at, size));
    at += size;
  }
  return parts;
}

std::string joined_zip(const ZipParts& parts) {
  std::string central;
  for (const std::string& record : parts.records) central += record;
  const std::uint64_t count = parts.records.size();
  return parts.locals + central + std::string("PK\x05\x06\0\0\0\0", 8) + le_bytes(count, 2) +
         le_bytes(count, 2) + le_bytes(central.size(), 4) + le_bytes(parts.locals.size(), 4) +
         le_bytes(0, 2);
}

// Bytes that compress, but not to nothing.
std::string page_bytes(std::size_t n) {
  std::string out;
  unsigned x = 11;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 7);
  }
  return out;
}

class ZipLocalHeadersTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_{"tandrel-zip-local"};
  const std::string page_ = page_bytes(40000);
};

TEST_F(ZipLocalHeadersTest, EveryRouteReadsAnEntryAsItsLocalHeaderAndCentralRecordSayTogether) {
  const testing::RawZipEntry before = testing::stored_entry("before.txt", "before");
  const testing::RawZipEntry page = testing::stored_entry("page.jpg", page_);
  const testing::RawZipEntry after = testing::stored_entry("after.txt", "after");
  const auto zip_of = [&](const testing::RawZipEntry& middle) {
    return testing::raw_zip_bytes({before, middle, after});
  };
  // Where page.jpg's local header lies, and a change of it.
  constexpr std::size_t LOCAL = 30 + 10 + 6;
  const auto changed = [&](std::size_t at, std::uint64_t value, int width,
                           const testing::RawZipEntry& middle) {
    std::string bytes = zip_of(middle);
    put_le(bytes, at, value, width);
    return bytes;
  };
  testing::RawZipEntry with_extra = page;
  const auto extra = [&](std::string field) {
    with_extra.local_extra = std::move(field);
    return zip_of(with_extra);
  };
  const std::string zip64 =
      le_bytes(1, 2) + le_bytes(16, 2) + le_bytes(page_.size(), 8) + le_bytes(page_.size(), 8);
  testing::RawZipEntry described = page;
  described.descriptor = true;
  // An entry whose data, as both headers declare it, runs on into the central directory.
  ZipParts into = split_zip(testing::raw_zip_bytes({before, page}));
  put_le(into.locals, LOCAL + 18, page_.size() + 100, 4);
  put_le(into.locals, LOCAL + 22, page_.size() + 100, 4);
  put_le(into.records[1], 20, page_.size() + 100, 4);
  put_le(into.records[1], 24, page_.size() + 100, 4);
  // Two records at one local header, and an entry whose local header lies inside another's
  // data (the two ways a small zip makes a great deal of output).
  ZipParts shared = split_zip(testing::raw_zip_bytes({page}));
  shared.records.push_back(shared.records[0]);
  shared.records[1].replace(46, 8, "copy.jpg");
  const ZipParts inner = split_zip(testing::raw_zip_bytes({page}));
  ZipParts crossing =
      split_zip(testing::raw_zip_bytes({testing::stored_entry("outer.bin", "xx" + inner.locals)}));
  crossing.records.push_back(inner.records[0]);
  put_le(crossing.records[1], 42, 30 + 9 + 2, 4);

  struct Case {
    std::string name;
    std::string bytes;
    std::string damage;  // empty: every route reads the archive
    bool whole = false;  // the archive is refused at open, not the entry where it is read
  };
  const std::string differs = "entry 1: local and central headers do not match ";
  const Case cases[] = {
      {"agreeing", zip_of(page), ""},
      {"signature", changed(LOCAL + 3, 5, 1, page), "entry 1: local header signature incorrect"},
      {"method", changed(LOCAL + 8, 8, 2, page), differs + "(compression method)"},
      {"crc", changed(LOCAL + 14, page.crc ^ 1, 4, page), differs + "(CRC)"},
      {"compressed size", changed(LOCAL + 18, page_.size() - 1, 4, page),
       differs + "(compressed size)"},
      {"uncompressed size", changed(LOCAL + 22, page_.size() + 1, 4, page),
       differs + "(uncompressed size)"},
      {"name", changed(LOCAL + 30, 'P', 1, page), differs + "(file name)"},
      {"name length", changed(LOCAL + 26, 9, 2, page), differs + "(file name)"},
      {"extra field length", extra(le_bytes(0x5455, 2) + le_bytes(32, 2) + "xx"),
       "entry 1: extra field length is invalid"},
      {"extra field garbage", extra("\x01\x02\x03"), "entry 1: garbage at end of extra fields"},
      {"extra field padding", extra(std::string(3, '\0')), ""},
      {"zip64 field twice", extra(zip64 + zip64), "entry 1: duplicated Zip64 extra field"},
      {"zip64 sizes", changed(LOCAL + 18, 0xFFFFFFFFFFFFFFFF, 8, page),
       "entry 1: missing Zip64 extra field"},
      {"into the directory", joined_zip(into), "entry 1: data runs into the central directory"},
      // Beside a data descriptor the local header carries zeros for what follows the data
      // (Info-ZIP) or for the CRC and compressed size alone (bsdtar); what it carries counts.
      {"descriptor", zip_of(described), ""},
      {"descriptor with the size", changed(LOCAL + 22, page_.size(), 4, described), ""},
      {"descriptor with another crc", changed(LOCAL + 14, page.crc ^ 1, 4, described),
       differs + "(CRC)"},
      {"one local header", joined_zip(shared),
       "entry 0 \"page.jpg\" and entry 1 \"copy.jpg\" share data (overlapped components, "
       "possible zip bomb)",
       true},
      {"crossing", joined_zip(crossing),
       "entry 0 \"outer.bin\" and entry 1 \"page.jpg\" share data (overlapped components, "
       "possible zip bomb)",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = "z" + std::to_string(n++) + ".zip";
    testing::write_file(dir_ / archive, c.bytes);
    const std::string zip = path(archive);
    auto images = handle_ude_archive_images(zip);
    auto read = handle_ude_archive_read(zip, "page.jpg");
    auto preview = read_archive_preview(zip);
    auto bytes = read_zip_entry_bytes(zip, "page.jpg", 1 << 20);
    const std::string target = "t-" + archive;
    auto out = extract_archive(zip, path(target));
    if (c.damage.empty()) {
      ASSERT_TRUE(images.ok()) << images.error().display();
      EXPECT_EQ(nlohmann::json::parse(*images)["images"], nlohmann::json::array({"page.jpg"}));
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_TRUE(testing::base64_decode(
                      nlohmann::json::parse(*read)["base64"].get<std::string>()) == page_);
      ASSERT_TRUE(preview.ok()) << preview.error().display();
      EXPECT_EQ(preview->first_image, "page.jpg");
      ASSERT_TRUE(bytes.ok()) << bytes.error().display();
      EXPECT_TRUE(*bytes == page_);
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_TRUE(testing::read_file(dir_ / target / "page.jpg") == page_);
      continue;
    }
    ASSERT_FALSE(images.ok()) << *images;
    ASSERT_FALSE(read.ok()) << *read;
    ASSERT_FALSE(preview.ok());
    ASSERT_FALSE(bytes.ok());
    ASSERT_FALSE(out.ok()) << *out;
    if (c.whole) {
      // Found from the directory before any entry is read: nothing is written.
      const std::string text = "invalid Zip archive: " + c.damage;
      EXPECT_EQ(images.error().display(), "zip open: " + text);
      EXPECT_EQ(read.error().display(), "zip open: " + text);
      EXPECT_EQ(preview.error().display(), "zip open: " + text);
      EXPECT_EQ(bytes.error().display(), "zip open: " + text);
      EXPECT_EQ(out.error().display(), "zip: " + text);
      EXPECT_TRUE(tree(dir_ / target).empty());
      continue;
    }
    // libzip's words; the entries before it stay, and none is written for it.
    const std::string text = "invalid Zip archive: Zip archive inconsistent: " + c.damage;
    EXPECT_EQ(images.error().display(), "zip entry: " + text);
    EXPECT_EQ(read.error().display(), "zip entry: " + text);
    EXPECT_EQ(preview.error().display(), "zip entry: " + text);
    EXPECT_EQ(bytes.error().display(), "read entry: " + text);
    EXPECT_EQ(out.error().display(), "entry: " + text);
    EXPECT_EQ(tree(dir_ / target), std::vector<std::string>{"before.txt"});
  }
}

// As Python's zipfile and Java's zip streams write them when they cannot seek back: the
// sizes and CRC after the data, zeros in the local header. Each is read as bsdtar reads it,
// an entry of no bytes included.
TEST_F(ZipLocalHeadersTest, EntriesLibarchiveReadsWithADataDescriptorOrOfNoBytesRead) {
  testing::write_file(dir_ / "src/page.jpg", page_);
  testing::write_file(dir_ / "src/empty.txt", "");
  testing::run_python(dir_ / "src",
                      "import io, zipfile\n"
                      "class Stream(io.RawIOBase):\n"
                      "    def __init__(self, f): self.f = f\n"
                      "    def writable(self): return True\n"
                      "    def write(self, b): return self.f.write(b)\n"
                      "with open('../lzma.zip', 'wb') as raw:\n"
                      "    with zipfile.ZipFile(Stream(raw), 'w', zipfile.ZIP_LZMA) as z:\n"
                      "        z.write('page.jpg'); z.write('empty.txt')\n"
                      "with zipfile.ZipFile('../lzma-plain.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
                      "    z.write('page.jpg'); z.write('empty.txt')\n");
  // PPMd from 7z, XZ and Zstandard from their tools, each written with a descriptor.
  testing::run_tool(dir_ / "src", "7z", {"a", "-bd", "-tzip", "-mm=PPMd", "../7z.zip", "page.jpg"});
  const std::string seven = testing::read_file(dir_ / "7z.zip");
  const std::string ppmd =
      seven.substr(30 + get_le(seven, 26, 2) + get_le(seven, 28, 2), get_le(seven, 18, 4));
  testing::run_shell_in(dir_ / "src",
                        "xz -c page.jpg > page.xz && xz -c empty.txt > empty.xz && "
                        "zstd -q -c page.jpg > page.zst && zstd -q -c empty.txt > empty.zst");
  const auto described = [&](int method, const std::string& packed_page,
                             const std::string& packed_empty) {
    testing::RawZipEntry full = testing::stored_entry("page.jpg", page_);
    full.data = packed_page;
    full.method = method;
    full.descriptor = true;
    testing::RawZipEntry empty = testing::stored_entry("empty.txt", "");
    empty.data = packed_empty;
    empty.method = method;
    empty.descriptor = true;
    return testing::raw_zip_bytes({full, empty});
  };
  testing::write_file(dir_ / "ppmd.zip", described(98, ppmd, ""));
  testing::write_file(dir_ / "xz.zip", described(95, testing::read_file(dir_ / "src/page.xz"),
                                                 testing::read_file(dir_ / "src/empty.xz")));
  testing::write_file(dir_ / "zstd.zip", described(93, testing::read_file(dir_ / "src/page.zst"),
                                                   testing::read_file(dir_ / "src/empty.zst")));
  for (const char* archive : {"lzma.zip", "lzma-plain.zip", "ppmd.zip", "xz.zip", "zstd.zip"}) {
    SCOPED_TRACE(archive);
    const std::string zip = path(archive);
    auto read = handle_ude_archive_read(zip, "page.jpg");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_TRUE(testing::base64_decode(nlohmann::json::parse(*read)["base64"].get<std::string>()) ==
                page_);
    auto empty = read_zip_entry_bytes(zip, "empty.txt", 1 << 20);
    ASSERT_TRUE(empty.ok()) << empty.error().display();
    EXPECT_EQ(*empty, "");
    const std::string target = std::string("t-") + archive;
    auto out = extract_archive(zip, path(target));
    ASSERT_TRUE(out.ok()) << out.error().display();
    // What bsdtar writes of the same file.
    const std::string theirs = std::string("b-") + archive;
    std::filesystem::create_directories(dir_ / theirs);
    testing::run_tool(dir_.path(), "bsdtar", {"-xf", archive, "-C", theirs});
    EXPECT_EQ(tree(dir_ / target), (std::vector<std::string>{"empty.txt", "page.jpg"}));
    EXPECT_EQ(tree(dir_ / target), tree(dir_ / theirs));
    for (const char* name : {"empty.txt", "page.jpg"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(testing::read_file(dir_ / target / name) ==
                  testing::read_file(dir_ / theirs / name));
    }
  }
}

}  // namespace
}  // namespace tandrel
