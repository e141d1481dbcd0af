/*
 * Tests handle_ude_archive_list, which opens any file as a zip archive and returns JSON text
 * listing each entry's kind, name and size, plus the name and base64 bytes of the first image it
 * can preview. The fixture writes inputs into a temporary directory and builds archives with the
 * zip command, a Python writer or a raw byte writer. It then either compares the reply text
 * exactly or parses it and checks single fields. The cases cover kinds by extension in any letter
 * case, empty archives, the 200-entry cap, the image size limit, damaged image data, code page 437
 * names, error texts and the serialization fallback.
 */
#include "readers/archive_preview.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "platform/process.h"
#include "support/base64_decode.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

using testing::base64_decode;
using testing::RawZipEntry;
using testing::TempDir;

class ArchivePreviewTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
  }
  // Records a failure and returns a null JSON value when the call fails, so the caller's field
  // checks fail instead of parse throwing on an error.
  nlohmann::json list(const std::string& name) const {
    auto text = handle_ude_archive_list(path(name));
    EXPECT_TRUE(text.ok()) << text.error().display();
    if (!text.ok()) return nullptr;
    return nlohmann::json::parse(*text);
  }
  TempDir dir_{"tandrel-preview"};
};

// Byte i is (i * 7 + seed) mod 256; seed 1 gives 1, 8, 15 and so on. Runs like this make a cut or
// shifted copy show up in comparisons.
std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

// Keys come out sorted, ".bmp" counts as a plain file, and a name with no dot is a file; the
// 1,500,000-byte first image is still under the preview limit.
TEST_F(ArchivePreviewTest, ListsKindsAndPreviewsTheFirstImage) {
  const std::string first = pattern_bytes(1'500'000, 1);
  write("a/01.JPG", first);
  write("a/02.jpg", "second");
  write("cover.bmp", "bmp");
  write("clip.MKV", "video");
  write("notes", "no dot");
  testing::run_zip_command(dir_.path(), {"-q", "comic.zip", "a/", "a/01.JPG", "a/02.jpg",
                                         "cover.bmp", "clip.MKV", "notes"});
  auto text = handle_ude_archive_list(path("comic.zip"));
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text,
            "{\"files\":[{\"kind\":\"dir\",\"name\":\"a/\",\"size\":0},"
            "{\"kind\":\"image\",\"name\":\"a/01.JPG\",\"size\":1500000},"
            "{\"kind\":\"image\",\"name\":\"a/02.jpg\",\"size\":6},"
            "{\"kind\":\"file\",\"name\":\"cover.bmp\",\"size\":3},"
            "{\"kind\":\"video\",\"name\":\"clip.MKV\",\"size\":5},"
            "{\"kind\":\"file\",\"name\":\"notes\",\"size\":6}],"
            "\"firstImage\":\"a/01.JPG\",\"firstImageBase64\":\"" +
                base64_encode(first) + "\",\"listed\":6,\"ok\":true,\"total\":6}");
}

TEST_F(ArchivePreviewTest, ListsAnEmptyArchive) {
  testing::write_python_zip(dir_ / "empty.zip", {});
  auto text = handle_ude_archive_list(path("empty.zip"));
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text,
            "{\"files\":[],\"firstImage\":\"\",\"firstImageBase64\":\"\",\"listed\":0,"
            "\"ok\":true,\"total\":0}");
}

// Only entry 200 is an image, so the entry count of 201 needed to reach it lies past the cap and
// no preview is given.
TEST_F(ArchivePreviewTest, ListsOnlyTheFirst200EntriesAndSearchesOnlyThoseForTheImage) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 350; ++i) {
    entries.emplace_back("page" + std::to_string(i) + (i == 200 ? ".jpg" : ".txt"), "x");
  }
  testing::write_python_zip(dir_ / "many.zip", entries);
  nlohmann::json preview = list("many.zip");
  EXPECT_EQ(preview["total"], 350);
  EXPECT_EQ(preview["listed"], 200);
  ASSERT_EQ(preview["files"].size(), 200u);
  EXPECT_EQ(preview["files"][0]["name"], "page0.txt");
  EXPECT_EQ(preview["files"][199]["name"], "page199.txt");
  EXPECT_EQ(preview["firstImage"], "");  // the only image lies at index 200
  EXPECT_EQ(preview["firstImageBase64"], "");
}

// The 3,000,000-byte image and the one a single byte over the limit are skipped; the one exactly
// at PREVIEW_IMAGE_MAX_BYTES is taken, so the limit is inclusive.
TEST_F(ArchivePreviewTest, PassesOverImagesAboveTheSizeLimit) {
  const std::string fits = pattern_bytes(PREVIEW_IMAGE_MAX_BYTES, 3);
  testing::write_python_zip(dir_ / "sizes.zip",
                            {{"big.jpg", pattern_bytes(3'000'000, 1)},
                             {"edge.png", pattern_bytes(PREVIEW_IMAGE_MAX_BYTES + 1, 2)},
                             {"fits.webp", fits},
                             {"later.gif", "later"}});
  nlohmann::json preview = list("sizes.zip");
  EXPECT_EQ(preview["files"][0]["kind"], "image");
  EXPECT_EQ(preview["files"][0]["size"], 3'000'000);
  EXPECT_EQ(preview["firstImage"], "fits.webp");
  EXPECT_EQ(preview["firstImageBase64"], base64_encode(fits));
}

// A raw deflate stream that gives `good` and then fails: a stored block, then a block of
// the reserved type 3.
std::string stream_damaged_after(const std::string& good) {
  std::string out;
  // A stored block header is byte-aligned and followed by LEN and NLEN, each 16-bit little-endian.
  out += '\x00';  // not final, stored
  // LEN holds at most 65535, so `good` must not be longer than that; the test uses 60000 bytes.
  const auto len = static_cast<std::uint16_t>(good.size());
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>(len >> 8);
  // NLEN is the one's complement of LEN; `~len` widens to int, so each byte is masked back to 8
  // bits.
  out += static_cast<char>(~len & 0xFF);
  out += static_cast<char>((~len >> 8) & 0xFF);
  out += good;
  // Bit 0 set marks the final block, and bits 1-2 both set give block type 3, which inflate
  // rejects.
  out += '\x07';  // final, reserved block type
  // Trailing zeros give the reader input to reach the bad block rather than simply running out of
  // data.
  out += std::string(16, '\0');
  return out;
}

TEST_F(ArchivePreviewTest, TakesWhatADamagedImageGaveBeforeTheDamage) {
  struct Case {
    std::string label;
    std::vector<RawZipEntry> entries;
    std::string image;  // expected firstImage
    std::string bytes;  // the preview bytes are a prefix of these
    bool whole = true;  // or exactly these
  };
  // Larger than one read, so the reader hands out bytes before it meets the damage.
  const std::string good = pattern_bytes(60000, 5);
  // The declared size is passed apart from the stream, so it can exceed what the stream yields
  // (100 and 90000 below).
  auto deflated = [](const std::string& name, const std::string& stream, std::size_t size) {
    return RawZipEntry{name, stream, 8, 0, 0, size, false, {}};
  };
  RawZipEntry wrong_crc = testing::stored_entry("crc.png", "whole data, wrong crc");
  // The data stays intact, but its check fails at the end; the preview is still expected to hold
  // every byte.
  wrong_crc.crc ^= 1;
  const std::string long_data = pattern_bytes(5000, 9);
  RawZipEntry runs_on = testing::deflated_entry("long.jpg", long_data);
  // Declares 10 bytes for a stream that inflates to 5000, so the preview must stop at the declared
  // size.
  runs_on.size = 10;
  const Case cases[] = {
      {"no byte before the damage",
       {deflated("empty.jpg", std::string("\x07") + std::string(16, '\0'), 100),
        testing::stored_entry("next.jpg", "next")},
       "next.jpg",
       "next"},
      {"bytes before the damage",
       {deflated("part.jpg", stream_damaged_after(good), 90000),
        testing::stored_entry("next.jpg", "next")},
       "part.jpg",
       good,
       false},
      {"a CRC mismatch at the end", {wrong_crc}, "crc.png", "whole data, wrong crc"},
      {"data past the declared size", {runs_on}, "long.jpg", long_data.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_raw_zip(dir_ / "damaged.zip", c.entries);
    nlohmann::json preview = list("damaged.zip");
    EXPECT_EQ(preview["firstImage"], c.image);
    // Damage to one entry's data never shortens the listing: every entry is still counted.
    EXPECT_EQ(preview["listed"], c.entries.size());
    const std::string bytes = base64_decode(preview["firstImageBase64"].get<std::string>());
    if (c.whole) {
      EXPECT_TRUE(bytes == c.bytes) << bytes.size() << " bytes";
    } else {
      EXPECT_FALSE(bytes.empty());
      EXPECT_LT(bytes.size(), c.bytes.size());
      EXPECT_TRUE(c.bytes.compare(0, bytes.size(), bytes) == 0);
    }
  }
}

// What a raw deflate stream gives, byte by byte, before inflate meets its damage; nothing
// when it decodes to its end.
std::optional<std::string> inflated_before_damage(const std::string& stream) {
  z_stream z{};
  // A window of -15 selects a raw deflate stream with no zlib header or trailer.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int r = Z_OK;
  // One output byte per call, so `out` ends exactly at the last byte produced before inflate
  // reports an error or runs out of input.
  while (r == Z_OK) {
    unsigned char byte = 0;
    z.next_out = &byte;
    z.avail_out = 1;
    r = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out == 0) out += static_cast<char>(byte);
  }
  inflateEnd(&z);
  // A stream that decodes to its end has no damage, which callers see as nullopt; otherwise the
  // bytes, possibly none, are returned.
  if (r == Z_STREAM_END) return std::nullopt;
  return out;
}

TEST_F(ArchivePreviewTest, KeepsTheBytesOfADeflatedImageUpToItsDamage) {
  // Letters from a small alphabet: about half the size when deflated, like a photograph's
  // worth of data that is not one long repeat.
  std::string image(200'000, '\0');
  std::uint32_t seed = 12345;
  for (char& c : image) {
    // Linear congruential step; bits 16 and up, taken mod 12, pick one of the letters 'a' to 'l'.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + ((seed >> 16) % 12));
  }
  write("page.jpg", image);
  write("next.jpg", "the next image");
  testing::run_zip_command(dir_.path(), {"-q", "-9", "pages.zip", "page.jpg", "next.jpg"});
  const std::string zip = testing::read_file(dir_ / "pages.zip");
  ASSERT_EQ(zip.substr(0, 4), "PK\x03\x04");
  auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                    (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  // Offset 8 of the local file header holds the compression method, and 8 means deflate.
  ASSERT_EQ(le16(8), 8u) << "the image must be deflated";
  // File data starts after the 30-byte fixed header, the name (length at offset 26) and the extra
  // field (length at offset 28).
  const std::size_t data = 30 + le16(26) + le16(28);
  // The compressed size is a 32-bit little-endian value at offset 18, read as two 16-bit halves.
  const std::size_t packed = le16(18) | (le16(20) << 16);
  // The first byte after the first 4 KiB whose change makes the stream fail there.
  std::string damaged;
  std::optional<std::string> before;
  // Each try flips four bits of one byte in a fresh copy and stops at the first change that makes
  // inflate fail.
  for (std::size_t at = 4096; at < packed && !before; ++at) {
    damaged = zip;
    damaged[data + at] = static_cast<char>(damaged[data + at] ^ 0x55);
    before = inflated_before_damage(damaged.substr(data, packed));
  }
  ASSERT_TRUE(before.has_value()) << "no byte change damaged the stream";
  // Fewer bytes than one 32 KiB read: a reader that drops its whole failing read shows the
  // next image instead.
  ASSERT_GT(before->size(), 4096u);
  write("damaged.zip", damaged);
  nlohmann::json preview = list("damaged.zip");
  EXPECT_EQ(preview["firstImage"], "page.jpg");
  const std::string bytes = base64_decode(preview["firstImageBase64"].get<std::string>());
  // The preview must be a prefix of the undamaged output and fall short of it by less than one
  // read piece.
  ASSERT_LE(bytes.size(), before->size());
  EXPECT_TRUE(before->compare(0, bytes.size(), bytes) == 0);
  EXPECT_LT(before->size() - bytes.size(), PREVIEW_READ_PIECE_BYTES);
}

TEST_F(ArchivePreviewTest, GivesCodePage437NamesAsUtf8) {
  testing::write_raw_zip(dir_ / "cp437.zip", {testing::stored_entry("caf\x82.jpg", "img")});
  nlohmann::json preview = list("cp437.zip");
  // Byte 0x82 in code page 437 is é, written in UTF-8 as C3 A9.
  EXPECT_EQ(preview["files"][0]["name"], "caf\xC3\xA9.jpg");
  EXPECT_EQ(preview["firstImage"], "caf\xC3\xA9.jpg");
}

TEST_F(ArchivePreviewTest, ReadsEveryFileAsZipWhateverItsExtension) {
  write("page.png", "img");
  testing::run_zip_command(dir_.path(), {"-q", "book.zip", "page.png"});
  // Copies of the same zip under other extensions are still opened as zip.
  for (const std::string name : {"book.epub", "book.rar"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(dir_ / "book.zip", dir_ / name);
    nlohmann::json preview = list(name);
    EXPECT_EQ(preview["firstImage"], "page.png");
  }
}

TEST_F(ArchivePreviewTest, FailsOnFilesItCannotList) {
  write("notes.txt", "not an archive");
  write("secret.jpg", "hidden");
  write("open.jpg", "open");
  testing::run_zip_command(dir_.path(), {"-q", "enc.zip", "open.jpg"});
  // The second run adds an encrypted entry to enc.zip, so the archive opens and the failure comes
  // only when that entry is read.
  testing::run_zip_command(dir_.path(), {"-q", "-P", "pw", "enc.zip", "secret.jpg"});
  ProcessSpec seven;
  seven.program = "7z";
  seven.args = {"a", "-bd", (dir_ / "pack.7z").string(), (dir_ / "notes.txt").string()};
  auto made = run_process(seven);
  ASSERT_TRUE(made.ok() && made->success());
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "path required"},
      {path("missing.zip"), "open failed: No such file or directory (os error 2)"},
      {path("notes.txt"), "zip open: invalid Zip archive: Not a zip archive"},
      {path("pack.7z"), "zip open: invalid Zip archive: Not a zip archive"},
      {path("enc.zip"), "zip entry: unsupported Zip archive: Password required to decrypt file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto text = handle_ude_archive_list(c.path);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().display(), c.error);
  }
}

TEST(ArchivePreviewJson, FallsBackToTheErrorObjectWhenWritingFails) {
  ArchivePreview preview;
  // Byte 0xFF is not valid UTF-8, so nlohmann's dump throws by default, and the function returns
  // its fixed error object instead.
  preview.files.push_back(ArchiveListEntry{"file", "bad\xFF", 1});
  preview.total = 1;
  EXPECT_EQ(archive_preview_json(preview), "{\"error\":\"archive preview serialization failed\"}");
}

}  // namespace
}  // namespace tandrel
