/*
 * Tests the archive routes against archives built on the spot in a fresh temporary directory. Some
 * archives come from the real zip, 7z and bsdtar tools and some from helpers that write RAR and
 * raw zip bytes. Each route's reply text or error text is checked exactly: reading one image entry
 * as base64 JSON, listing the image names with counts, listing entry kinds, and extracting. The
 * fixture's path and write resolve every name under that directory, and json_of turns a Result
 * into parsed JSON for the field checks.
 */
#include "readers/archive_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "readers/archive_entries_zip.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

using testing::TempDir;

class ArchiveRoutesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
  }
  // A 7z archive (dir_/archive) of the named files of dir_/from, stored with names relative
  // to it, made by the 7z tool in one solid block.
  void make_7z(const std::string& archive, const std::string& from,
               const std::vector<std::string>& files) const {
    // The 7z switches "-bd" turn off the progress indicator, "-y" answers yes to any prompt, and
    // "-ms=on" makes the archive solid, so later entries can only be reached by unpacking earlier
    // ones in the same block.
    std::vector<std::string> args = {"a", "-bd", "-y", "-ms=on", (dir_ / archive).string()};
    args.insert(args.end(), files.begin(), files.end());
    testing::run_tool(dir_ / from, "7z", args);
  }
  // EXPECT rather than ASSERT is used because gtest's ASSERT macros need a void function. A failed
  // Result therefore yields null, which the callers' is_object checks then stop on.
  nlohmann::json json_of(const Result<std::string>& text) const {
    EXPECT_TRUE(text.ok()) << text.error().display();
    if (!text.ok()) return nullptr;
    return nlohmann::json::parse(*text);
  }
  // Each test gets its own directory, so archives and extraction targets from different tests
  // never meet.
  TempDir dir_{"tandrel-archive-routes"};
};

TEST_F(ArchiveRoutesTest, ReadChecksItsInputsBeforeTheArchiveKind) {
  struct Case {
    std::string path;
    std::string entry;
    std::string error;
  };
  // The cases show the order of the checks: a missing path or entry first, then whether the
  // entry's extension is an image (so x.txt fails on the entry, not the format), then the archive
  // extension, and only then the open. The different prefixes for missing.zip and missing.cb7 show
  // which reader the extension chose.
  const Case cases[] = {
      {"", "a.jpg", "path and entry required"},
      {"x.zip", "", "path and entry required"},
      {"x.zip", "notes.txt", "entry is not a supported image"},
      {"x.txt", "notes.txt", "entry is not a supported image"},
      {"book.tar.gz", "a.jpg", "unsupported archive format"},
      {path("missing.zip"), "a.jpg", "open failed: No such file or directory (os error 2)"},
      {path("missing.cb7"), "a.jpg", "7z open: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.entry);
    auto reply = handle_ude_archive_read(c.path, c.entry);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().display(), c.error);
  }
  auto images = handle_ude_archive_images("");
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().display(), "path required");
}

TEST_F(ArchiveRoutesTest, ReadRepliesWithMimeNameAndBytesPerKind) {
  write("src/cover.PNG", "png bytes");
  write("src/img/01.jpg", "first");
  write("src/b.webp", "webp");
  // Zipping "." from inside src stores names relative to it, such as "img/01.jpg".
  testing::run_tool(dir_ / "src", "zip", {"-q", "-r", "../c.cbz", "."});
  make_7z("c.cb7", "src", {"."});
  testing::write_rar(dir_ / "c.cbr", testing::RarVersion::Rar5,
                     {testing::rar_file("cover.PNG", "png bytes")});
  struct Case {
    std::string archive;
    std::string entry;
    std::string bytes;
    std::string name;
    std::string mime;
  };
  const Case cases[] = {
      {"c.cbz", "cover.PNG", "png bytes", "cover.PNG", "image/png"},
      {"c.cbz", "b.webp", "webp", "b.webp", "image/webp"},
      {"c.cbr", "cover.PNG", "png bytes", "cover.PNG", "image/png"},
      // 7z finds the entry whatever its separators and case, and replies with its name.
      {"c.cb7", "IMG\\01.JPG", "first", "img/01.jpg", "image/jpeg"},
      {"c.cb7", "COVER.png", "png bytes", "cover.PNG", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.entry);
    auto reply = handle_ude_archive_read(path(c.archive), c.entry);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    // Keys appear in sorted order: base64, mime, name, ok, size. For "png bytes", size is 9 and
    // the base64 is of those nine bytes.
    EXPECT_EQ(*reply, "{\"base64\":\"" + base64_encode(c.bytes) + "\",\"mime\":\"" + c.mime +
                          "\",\"name\":\"" + c.name +
                          "\",\"ok\":true,\"size\":" + std::to_string(c.bytes.size()) + "}");
  }
  // The zip reader matches the entry name exactly, so "COVER.png" does not find "cover.PNG",
  // although the 7z reader above finds it.
  auto exact = handle_ude_archive_read(path("c.cbz"), "COVER.png");
  ASSERT_FALSE(exact.ok());
  EXPECT_EQ(exact.error().display(), "zip entry: specified file not found in archive");
  // A 7z miss reports a plain "entry not found", while a zip miss carries the zip library's
  // message.
  auto missing = handle_ude_archive_read(path("c.cb7"), "none.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "entry not found");
}

// The reply is written out by hand for speed; it must stay what the json serializer makes.
TEST(ArchiveImageReply, MatchesTheSerializerForAnyName) {
  const std::string bytes(70000, '\x9C');
  for (std::string name : {"a.jpg", "dir/\"quoted\" \\ name.png", "ctl\x01\x1F\x7F.gif",
                           "\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8.webp", "x.bin"}) {
    SCOPED_TRACE(name);
    nlohmann::json expected = {{"base64", base64_encode(bytes)},
                               {"mime", std::string(archive_image_mime(name))},
                               {"name", name},
                               {"ok", true},
                               {"size", bytes.size()}};
    EXPECT_EQ(archive_image_reply(name, bytes), expected.dump());
  }
  // A name that is not valid UTF-8 cannot be serialized, so the reply is this fixed error object
  // instead.
  EXPECT_EQ(archive_image_reply("bad\xFF.jpg", bytes),
            R"({"error":"archive read serialization failed"})");
}

TEST(Base64EncodeAppend, AddsToTheTextItIsGiven) {
  std::string text = "head:";
  // Each call encodes only its own input and pads it. "foobar" gives "Zm9vYmFy" with no padding,
  // then "f" gives "Zg==", and both are appended to what the string already holds.
  base64_encode_append(text, "foobar");
  base64_encode_append(text, "f");
  EXPECT_EQ(text, "head:Zm9vYmFyZg==");
}

TEST(ArchiveImageMime, FollowsTheExtensionOfTheName) {
  struct Case {
    std::string name;
    std::string mime;
  };
  // Matching ignores case. A name with no dot, "png", is taken as its own extension.
  const Case cases[] = {
      {"a.BMP", "image/bmp"},   {"a.gif", "image/gif"},
      {"a.jpg", "image/jpeg"},  {"a.JPEG", "image/jpeg"},
      {"a.png", "image/png"},   {"a.avif", "image/avif"},
      {"a.webp", "image/webp"}, {"a.tiff", "application/octet-stream"},
      {"png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archive_image_mime(c.name), c.mime);
  }
}

TEST_F(ArchiveRoutesTest, ReadCapsEntriesByDeclaredSizeAndWhileReading) {
  // One entry sits exactly at the limit and one is a byte over it. The zip route refuses the
  // larger one by its declared size, while the 7z error also names the entry.
  write("big/exact.jpg", std::string(READER_ENTRY_MAX_BYTES, '\0'));
  write("big/over.jpg", std::string(READER_ENTRY_MAX_BYTES + 1, '\0'));
  testing::run_tool(dir_ / "big", "zip", {"-q", "../big.zip", "exact.jpg", "over.jpg"});
  make_7z("big.7z", ".", {"big/exact.jpg", "big/over.jpg"});
  // A small deflated stream that claims to hold ten bytes and inflates to a megabyte.
  testing::RawZipEntry bomb = testing::deflated_entry("bomb.jpg", std::string(1 << 20, 'b'));
  // Only the declared size is lowered after the entry is built, so the stored data still inflates
  // to 1 MiB and the read fails rather than returning ten bytes.
  bomb.size = 10;
  testing::write_raw_zip(dir_ / "bomb.zip", {bomb});
  struct Case {
    std::string archive;
    std::string entry;
    std::string error;  // empty: read whole
  };
  const Case cases[] = {
      {"big.zip", "exact.jpg", ""},
      {"big.zip", "over.jpg", "entry exceeds reader size limit"},
      {"big.7z", "big/exact.jpg", ""},
      {"big.7z", "big/over.jpg", "7z entries: entry exceeds reader size limit: big/over.jpg"},
      {"bomb.zip", "bomb.jpg", "read entry: Zip archive inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.entry);
    auto reply = handle_ude_archive_read(path(c.archive), c.entry);
    if (c.error.empty()) {
      const auto json = json_of(reply);
      // An entry exactly at the limit is read in full.
      EXPECT_EQ(json["size"], READER_ENTRY_MAX_BYTES);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().display(), c.error);
    }
  }
}

TEST_F(ArchiveRoutesTest, ImagesListSortedNamesAndCountPerKind) {
  // Each file holds its own name as bytes, which keeps every entry non-empty.
  for (const char* name : {"page10.jpg", "b.jpg", "a.jpg", "page2.jpg", "notes.txt"}) {
    write(std::string("s/") + name, name);
  }
  write("s/B.jpg", "upper");
  write("s/sub/c.gif", "gif");
  testing::run_tool(dir_ / "s", "zip", {"-q", "-r", "../s.zip", "."});
  make_7z("s.7z", "s", {"."});
  // Sorting ignores case first and then puts "B" before "b". It compares text, not numbers, so
  // "page10.jpg" comes before "page2.jpg".
  const std::string sorted =
      "[\"a.jpg\",\"B.jpg\",\"b.jpg\",\"page10.jpg\",\"page2.jpg\",\"sub/c.gif\"]";
  auto zip = handle_ude_archive_images(path("s.zip"));
  ASSERT_TRUE(zip.ok()) << zip.error().display();
  // zip: every entry of the central directory, the directory sub/ included.
  EXPECT_EQ(*zip, "{\"images\":" + sorted + ",\"ok\":true,\"total\":8,\"truncated\":false}");
  auto seven = handle_ude_archive_images(path("s.7z"));
  ASSERT_TRUE(seven.ok()) << seven.error().display();
  EXPECT_EQ(*seven, "{\"images\":" + sorted + ",\"ok\":true,\"total\":8,\"truncated\":false}");

  write("none/notes.txt", "t");
  testing::run_tool(dir_ / "none", "zip", {"-q", "../none.zip", "notes.txt"});
  auto none = handle_ude_archive_images(path("none.zip"));
  ASSERT_TRUE(none.ok()) << none.error().display();
  // An archive with no images still reports every entry in total.
  EXPECT_EQ(*none, "{\"images\":[],\"ok\":true,\"total\":1,\"truncated\":false}");
}

// Every name the listing gives, including the upper-case and nested ones, must be accepted by the
// read route for each archive kind.
TEST_F(ArchiveRoutesTest, EveryListedNameReadsBack) {
  write("r/Pages/01.JPG", "one");
  write("r/Pages/02.png", "two");
  write("r/cover.webp", "three");
  testing::run_tool(dir_ / "r", "zip", {"-q", "-r", "../r.zip", "."});
  make_7z("r.7z", "r", {"."});
  testing::write_rar(dir_ / "r.rar", testing::RarVersion::Rar4,
                     {testing::rar_directory("Pages"), testing::rar_file("Pages/01.JPG", "one"),
                      testing::rar_file("cover.webp", "three")});
  for (const char* archive : {"r.zip", "r.7z", "r.rar"}) {
    SCOPED_TRACE(archive);
    const auto listed = json_of(handle_ude_archive_images(path(archive)));
    ASSERT_TRUE(listed.is_object());
    ASSERT_FALSE(listed["images"].empty());
    for (const auto& name : listed["images"]) {
      SCOPED_TRACE(name.get<std::string>());
      const auto read = json_of(handle_ude_archive_read(path(archive), name.get<std::string>()));
      ASSERT_TRUE(read.is_object());
      EXPECT_GT(read["size"].get<int>(), 0);
    }
  }
}

TEST_F(ArchiveRoutesTest, ImagesStopAtTheNameLimit) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Because i runs through IMAGE_NAME_LIMIT inclusive, there is one image more than the limit, and
  // every 2000th step adds a non-image.
  for (int i = 0; i <= static_cast<int>(IMAGE_NAME_LIMIT); ++i) {
    entries.emplace_back("p" + std::to_string(i) + ".jpg", "");
    if (i % 2000 == 0) entries.emplace_back("n" + std::to_string(i) + ".txt", "");
  }
  testing::write_python_zip(dir_ / "many.zip", entries);
  const auto zip = json_of(handle_ude_archive_images(path("many.zip")));
  ASSERT_TRUE(zip.is_object());
  EXPECT_EQ(zip["images"].size(), IMAGE_NAME_LIMIT);
  EXPECT_EQ(zip["truncated"], true);
  EXPECT_EQ(zip["total"], entries.size());
  // "p10000.jpg" would sort early if the whole set were sorted before cutting. Its absence shows
  // the cap keeps the first images met in archive order and sorts afterwards.
  EXPECT_EQ(std::find(zip["images"].begin(), zip["images"].end(), "p10000.jpg"),
            zip["images"].end());

  std::vector<testing::RarEntry> rar_entries;
  for (const auto& [name, data] : entries) rar_entries.push_back(testing::rar_file(name, data));
  // after.txt follows every other entry, so it would appear in total if the RAR walk went on past
  // the cap.
  rar_entries.push_back(testing::rar_file("after.txt", ""));
  testing::write_rar(dir_ / "many.rar", testing::RarVersion::Rar5, rar_entries);
  const auto rar = json_of(handle_ude_archive_images(path("many.rar")));
  ASSERT_TRUE(rar.is_object());
  EXPECT_EQ(rar["images"].size(), IMAGE_NAME_LIMIT);
  EXPECT_EQ(rar["truncated"], true);
  // Headers read up to and including the 10,001st image: not n10000.txt after it.
  EXPECT_EQ(rar["total"], entries.size() - 1);
}

TEST_F(ArchiveRoutesTest, ZipListingFailsOnAnEntryItCannotOpen) {
  write("e/secret.jpg", "hidden");
  // The entry is encrypted with "-P pw", and listing fails because the zip route opens each entry.
  // notes.7z holds plain text, so the 7z open rejects it by its content.
  testing::run_tool(dir_ / "e", "zip", {"-q", "-P", "pw", "../enc.zip", "secret.jpg"});
  write("e/notes.7z", "not an archive");
  struct Case {
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"enc.zip", "zip entry: unsupported Zip archive: Password required to decrypt file"},
      {"e/notes.7z", "7z open: Unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_FALSE(images.ok());
    EXPECT_EQ(images.error().display(), c.error);
  }
}

TEST_F(ArchiveRoutesTest, SevenZipReadsTheThirdEntryOfASolidBlock) {
  // The three files land in one solid block, so reading 3.jpg means unpacking the first two before
  // it.
  write("solid/1.jpg", std::string(5000, '1'));
  write("solid/2.jpg", std::string(5000, '2'));
  write("solid/3.jpg", std::string(5000, '3'));
  make_7z("solid.7z", ".", {"solid/1.jpg", "solid/2.jpg", "solid/3.jpg"});
  const auto read = json_of(handle_ude_archive_read(path("solid.7z"), "solid/3.jpg"));
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["base64"], base64_encode(std::string(5000, '3')));
}

TEST_F(ArchiveRoutesTest, DamagedSevenZipFails) {
  write("d/a.jpg", std::string(20000, 'a'));
  make_7z("d.7z", ".", {"d/a.jpg"});
  std::string bytes = testing::read_file(dir_ / "d.7z");
  // Half of the archive leaves the 7z open unable to find its header, so the failure comes at open
  // time with the "7z open: " prefix.
  write("cut.7z", bytes.substr(0, bytes.size() / 2));
  auto images = handle_ude_archive_images(path("cut.7z"));
  ASSERT_FALSE(images.ok());
  EXPECT_EQ(images.error().display().rfind("7z open: ", 0), 0u) << images.error().display();
  bytes[40] = static_cast<char>(bytes[40] ^ 0x55);  // inside the packed data: the CRC fails
  write("flip.7z", bytes);
  auto read = handle_ude_archive_read(path("flip.7z"), "d/a.jpg");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().display().rfind("7z entries: 7z read entry: ", 0), 0u)
      << read.error().display();
}

// unzip, 7z and bsdtar take an entry that its external attributes mark as a directory for
// one, trailing '/' or not, and so does every route.
TEST_F(ArchiveRoutesTest, AZipEntryItsAttributesMarkAsADirectoryIsOneOnEveryRoute) {
  // The Python zipfile module writes each entry's host system and external attributes. The MS-DOS
  // directory bit is 0x10, and a Unix mode sits in the high 16 bits.
  testing::run_python(dir_.path(), R"(
import sys, zipfile
def entry(name, host, attributes, data):
    info = zipfile.ZipInfo(name)
    info.create_system = host
    info.external_attr = attributes
    z.writestr(info, data)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    entry('pages', 0, 0x10, b'')                      # MS-DOS directory attribute
    entry('pages/01.jpg', 0, 0x20, b'first')
    entry('unix.png', 3, 0o40755 << 16, b'')          # Unix directory mode
    entry('unix.png/02.jpg', 3, 0o100644 << 16, b'second')
    entry('cover.png', 3, (0o100644 << 16) | 0x10, b'cover')  # the Unix mode decides
)",
                      {path("dirs.zip")});
  const std::string archive = path("dirs.zip");
  // The listing counts all five entries but lists only the three files. cover.png is listed,
  // because its Unix mode marks a regular file despite the DOS bit.
  EXPECT_EQ(json_of(handle_ude_archive_images(archive)),
            nlohmann::json::parse(R"({"images":["cover.png","pages/01.jpg","unix.png/02.jpg"],
                                      "ok":true,"total":5,"truncated":false})"));
  auto read = handle_ude_archive_read(archive, "unix.png");
  ASSERT_FALSE(read.ok()) << *read;
  EXPECT_EQ(read.error().display(), "entry is a directory");
  // The upper-case "PAGES" still reaches the stored "pages" entry, which is refused as a directory
  // rather than read as empty bytes.
  auto bytes = read_zip_entry_bytes(archive, "PAGES", 100);
  ASSERT_FALSE(bytes.ok()) << *bytes;
  EXPECT_EQ(bytes.error().display(), "entry is a directory");
  const nlohmann::json listed = json_of(handle_ude_archive_list(archive));
  std::vector<std::string> kinds;
  for (const auto& file : listed["files"]) kinds.push_back(file["kind"]);
  // Kinds follow archive order, so firstImage is the first image in that order, not in sorted
  // order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"dir", "image", "dir", "image", "image"}));
  EXPECT_EQ(listed["firstImage"], "pages/01.jpg");

  // Three files are written. The tree lists directories with a trailing '/', and the result must
  // match what bsdtar makes of the same archive.
  auto out = extract_archive(archive, path("ours"));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(json_of(out)["extracted"], 3);
  std::filesystem::create_directories(dir_ / "theirs");
  testing::run_tool(dir_ / "theirs", "bsdtar", {"-xf", archive});
  const std::vector<std::string> expected = {"cover.png", "pages/", "pages/01.jpg", "unix.png/",
                                             "unix.png/02.jpg"};
  EXPECT_EQ(testing::tree(dir_ / "ours"), expected);
  EXPECT_EQ(testing::tree(dir_ / "theirs"), expected);
  EXPECT_EQ(testing::read_file(dir_ / "ours" / "unix.png" / "02.jpg"), "second");
}

}  // namespace
}  // namespace tandrel
