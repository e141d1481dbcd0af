// Zip entries packed with the methods libzip lacks here (LZMA, XZ, Zstandard, PPMd), which
// libarchive's zip reader reads: every route reads them as it reads any other entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/base64.h"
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

// Bytes that compress, but not to nothing.
std::string page_bytes(std::size_t n, unsigned seed) {
  // Builds n letters from a linear congruential sequence. Each step multiplies by 1103515245 and
  // adds 12345 modulo 2^32, then the bits from 16 up, taken modulo 7, pick one of 'a' to 'g'. With
  // seed 3 the first step gives 3310558080; its bits from 16 up are 50515, and 50515 mod 7 is 3,
  // so notes_ starts with 'd'.
  std::string out;
  out.reserve(n);
  unsigned x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 7);
  }
  return out;
}

// Each test gets a fresh temporary directory whose src folder holds the two files that every
// archive is made from: a 300,000-byte page and 5,000 bytes of notes. Every read and extraction is
// compared against these same strings.
class ZipMethodsTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order before this body runs, so dir_, page_ and notes_
  // are all ready when the files are written.
  ZipMethodsTest() {
    testing::write_file(dir_ / "src/pages/01.jpg", page_);
    testing::write_file(dir_ / "src/notes.txt", notes_);
  }
  // Routes take string paths, so this gives the full path of a file directly under the test's
  // directory.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A zip whose entries' data are the named tool's stream of each file, in a raw zip of
  // that method.
  void write_tool_zip(const std::string& archive, int method, const std::string& tool) const {
    // Entries are written as notes.txt, then pages/01.jpg, so the archive's first entry, the one
    // the header check reads, is the notes.
    std::vector<testing::RawZipEntry> entries;
    for (const auto& [name, data] : {std::pair{std::string("notes.txt"), notes_},
                                     std::pair{std::string("pages/01.jpg"), page_}}) {
      // With -c the tool writes its compressed stream to stdout, and the redirect saves it beside
      // the file as name.packed, so the page's stream lands in src/pages.
      testing::run_shell_in(dir_ / "src", tool + " -q -c " + name + " > " + name + ".packed");
      testing::RawZipEntry entry;
      entry.name = name;
      entry.data = testing::read_file(dir_ / "src" / (name + ".packed"));
      entry.method = method;
      // CRC and size describe the uncompressed file while data holds the packed stream, so a
      // reader passes its checks only after decompressing with the given method.
      entry.crc = testing::crc32_of(data);
      entry.size = data.size();
      entries.push_back(entry);
    }
    testing::write_raw_zip(dir_ / archive, entries);
  }
  TempDir dir_{"tandrel-zip-methods"};
  const std::string page_ = page_bytes(300000, 7);
  const std::string notes_ = page_bytes(5000, 3);
};

TEST_F(ZipMethodsTest, EntriesOfEveryMethodEitherLibraryReadsReadOnEveryRoute) {
  struct Case {
    std::string archive;
    int method;
  };
  // LZMA from python's zipfile; PPMd, LZMA and bzip2 from 7z; XZ and Zstandard streams from
  // their own tools.
  testing::run_python(dir_ / "src",
                      "import zipfile\n"
                      "with zipfile.ZipFile('../python-lzma.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
                      "    z.write('notes.txt'); z.write('pages/01.jpg')\n");
  // Each 7z run adds both files, packed with the named method, into 7z-<method>.zip. The run
  // happens inside src, so that file lands one level up, in dir_.
  for (const char* method : {"PPMd", "LZMA", "BZip2"}) {
    testing::run_tool(dir_ / "src", "7z",
                      {"a", "-bd", "-tzip", std::string("-mm=") + method,
                       "../7z-" + std::string(method) + ".zip", "notes.txt", "pages/01.jpg"});
  }
  write_tool_zip("xz.zip", 95, "xz");
  write_tool_zip("zstd.zip", 93, "zstd");
  // Each case pairs an archive with the method number its first local header must carry; LZMA
  // appears twice, once per writer.
  const Case cases[] = {
      {"python-lzma.zip", 14}, {"7z-PPMd.zip", 98}, {"7z-LZMA.zip", 14},
      {"7z-BZip2.zip", 12},    {"xz.zip", 95},      {"zstd.zip", 93},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string zip = path(c.archive);
    // The fixture holds the method it is named for.
    const std::string header = testing::read_file(dir_ / c.archive).substr(8, 2);
    EXPECT_EQ(static_cast<unsigned char>(header[0]) | static_cast<unsigned char>(header[1]) << 8,
              c.method);

    // The reply is compared as exact JSON text. It names only pages/01.jpg while total counts both
    // entries.
    auto images = handle_ude_archive_images(zip);
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(*images,
              "{\"images\":[\"pages/01.jpg\"],\"ok\":true,\"total\":2,\"truncated\":false}");

    // The whole 300,000 decoded bytes are compared, not only the size the reply gives, so any
    // wrong decompression shows.
    auto read = handle_ude_archive_read(zip, "pages/01.jpg");
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto reply = nlohmann::json::parse(*read);
    EXPECT_EQ(reply["size"], page_.size());
    EXPECT_TRUE(testing::base64_decode(reply["base64"].get<std::string>()) == page_);

    // The preview carries the first image already base64-encoded, so it is compared against this
    // project's own encoder rather than decoded.
    auto preview = read_archive_preview(zip);
    ASSERT_TRUE(preview.ok()) << preview.error().display();
    EXPECT_EQ(preview->first_image, "pages/01.jpg");
    EXPECT_TRUE(preview->first_image_base64 == base64_encode(page_));

    // The name is asked in upper case while the entry is notes.txt, so this lookup is expected to
    // ignore case. The limit 1 << 20 is 1,048,576 bytes, far above the 5,000 bytes of notes.
    auto notes = read_zip_entry_bytes(zip, "NOTES.TXT", 1 << 20);
    ASSERT_TRUE(notes.ok()) << notes.error().display();
    EXPECT_TRUE(*notes == notes_);

    // Each case extracts into its own directory, so files left by one archive cannot satisfy
    // another's checks.
    const std::string target = "t-" + c.archive;
    auto out = extract_archive(zip, path(target));
    ASSERT_TRUE(out.ok()) << out.error().display();
    // tree gives paths relative to the target, with directories marked by a trailing slash, as the
    // expected list shows.
    EXPECT_EQ(tree(dir_ / target),
              (std::vector<std::string>{"notes.txt", "pages/", "pages/01.jpg"}));
    EXPECT_TRUE(testing::read_file(dir_ / target / "pages/01.jpg") == page_);
    EXPECT_TRUE(testing::read_file(dir_ / target / "notes.txt") == notes_);
  }
}

TEST_F(ZipMethodsTest, EntriesLibarchiveReadsAreCheckedAsEveryOtherEntry) {
  write_tool_zip("good.zip", 95, "xz");
  // One xz stream of the notes serves every damaged entry; the cases differ only in the header
  // field each one spoils.
  testing::run_shell_in(dir_ / "src", "xz -q -c notes.txt > notes.xz");
  const std::string packed = testing::read_file(dir_ / "src/notes.xz");
  const auto xz_entry = [&](const std::string& name) {
    testing::RawZipEntry entry;
    entry.name = name;
    entry.data = packed;
    entry.method = 95;
    entry.crc = testing::crc32_of(notes_);
    entry.size = notes_.size();
    return entry;
  };
  testing::RawZipEntry bad_crc = xz_entry("bad-crc.txt");
  // Flipping the lowest bit makes the declared CRC differ from the real one by exactly one bit.
  bad_crc.crc ^= 1;
  testing::RawZipEntry short_data = xz_entry("short.txt");
  // Declares 100 bytes more than the stream holds, so 5,000 decompressed bytes meet an expected
  // 5,100.
  short_data.size += 100;
  testing::RawZipEntry long_data = xz_entry("long.txt");
  // Declares 100 bytes fewer, so the 5,000 bytes read exceed the expected 4,900.
  long_data.size -= 100;
  testing::RawZipEntry unknown = xz_entry("unknown.txt");
  unknown.method = 97;  // WavPack: neither library reads it
  struct Case {
    std::string archive;
    testing::RawZipEntry entry;
    std::string extract_error;
    std::string read_error;
  };
  // libarchive checks the data against the local header, which tells what the directory
  // tells, and the failure keeps its words.
  char crc_text[64];
  // The CRC computed from the data is printed first and the declared one second, both as unpadded
  // lowercase hex.
  std::snprintf(crc_text, sizeof crc_text, "ZIP bad CRC: 0x%x should be 0x%x",
                testing::crc32_of(notes_), bad_crc.crc);
  // With 5,000 bytes of notes this gives "(read 5000, expected 5100)" for short.zip and "expected
  // 4900" for long.zip.
  const std::string wrong_size =
      "ZIP uncompressed data is wrong size (read " + std::to_string(notes_.size()) + ", expected ";
  const std::string shorter = wrong_size + std::to_string(short_data.size) + ")";
  const std::string longer = wrong_size + std::to_string(long_data.size) + ")";
  // Extraction errors keep the prefix each failure gets on that route, and read errors the prefix
  // the loop adds below. An empty read_error skips the direct read, as for the entry whose path
  // climbs out of the target.
  const Case cases[] = {
      {"bad-crc.zip", bad_crc, "write: " + std::string(crc_text),
       "read entry: " + std::string(crc_text)},
      {"short.zip", short_data, "write: " + shorter, "read entry: " + shorter},
      {"long.zip", long_data, "write: " + longer, "read entry: " + longer},
      {"evil.zip", xz_entry("../evil.txt"), "unsafe archive entry path: ../evil.txt", ""},
      {"unknown.zip", unknown, "entry: unsupported Zip archive: Compression method not supported",
       "zip entry: unsupported Zip archive: Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // A stored before.txt always comes first and the case's entry second, so index 1 below is
    // always the damaged entry.
    testing::write_raw_zip(dir_ / c.archive,
                           {testing::stored_entry("before.txt", "before"), c.entry});
    const std::string target = "t-" + c.archive;
    auto out = extract_archive(path(c.archive), path(target));
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().display(), c.extract_error);
    // The damaged entry leaves no file of its own; the entry before it stays.
    EXPECT_EQ(tree(dir_ / target), std::vector<std::string>{"before.txt"});
    if (c.read_error.empty()) continue;
    auto archive = ZipArchive::open(path(c.archive));
    ASSERT_TRUE(archive.ok()) << archive.error().display();
    // Opening can fail on its own, as for an unknown method; its error then stands in for the
    // read's, and the prefix below tells which step failed.
    auto entry = archive->open_entry(1);
    std::string bytes;
    Status read =
        entry.ok() ? entry->read_to_end(archive->declared_size(1), bytes) : Status(entry.error());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ((entry.ok() ? "read entry: " : "zip entry: ") + read.error().message(), c.read_error);
  }
  // A listing opens every entry: one of a method neither library reads still fails it.
  auto listing = handle_ude_archive_images(path("unknown.zip"));
  ASSERT_FALSE(listing.ok());
  // The listing fails with the same text the direct open_entry gives in the loop, prefix included.
  EXPECT_EQ(listing.error().display(),
            "zip entry: unsupported Zip archive: Compression method not supported");
}

}  // namespace
}  // namespace tandrel
