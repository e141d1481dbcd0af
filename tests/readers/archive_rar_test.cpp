#include "readers/archive_rar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "base/text.h"
#include "readers/archive_extract.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::RarEntry;
using testing::RarVersion;
using testing::TempDir;
using testing::tree;

constexpr RarVersion VERSIONS[] = {RarVersion::Rar4, RarVersion::Rar5};

const char* version_name(RarVersion v) { return v == RarVersion::Rar4 ? "rar4" : "rar5"; }

class RarTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, RarVersion version,
                    const std::vector<RarEntry>& entries) const {
    testing::write_rar(dir_ / name, version, entries);
    return (dir_ / name).string();
  }
  TempDir dir_{"tandrel-rar"};
};

TEST_F(RarTest, BsdtarListsWhatTheMakerWrites) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    const std::string path =
        write("made.rar", version,
              {testing::rar_directory("pages"), testing::rar_file("pages/01.jpg", "first page"),
               testing::rar_file("notes.txt", std::string(3000, 'n'))});
    EXPECT_EQ(testing::run_tool(dir_.path(), "bsdtar", {"-tf", path}),
              "pages\npages/01.jpg\nnotes.txt\n");
    EXPECT_EQ(testing::run_tool(dir_.path(), "bsdtar", {"-xOf", path, "pages/01.jpg"}),
              "first page");
  }
}

TEST(RarResultDescription, DependsOnTheCallForThreeCodes) {
  struct Case {
    int code;
    RarCall call;
    std::string text;
  };
  const Case cases[] = {
      {RAR_BAD_DATA, RarCall::Open, "Archive header damaged"},
      {RAR_BAD_DATA, RarCall::Header, "File header damaged"},
      {RAR_BAD_DATA, RarCall::Process, "File CRC error"},
      {RAR_UNKNOWN_FORMAT, RarCall::Open, "Unknown encryption"},
      {RAR_UNKNOWN_FORMAT, RarCall::Process, "Unknown archive format"},
      {RAR_EOPEN, RarCall::Process, "Could not open next volume"},
      {RAR_EOPEN, RarCall::Open, "Could not open archive"},
      {RAR_MISSING_PASSWORD, RarCall::Process, "Password for encrypted archive not specified"},
      {RAR_END_ARCHIVE, RarCall::Header, "Archive end"},
      {99, RarCall::Open, "Unmapped DLL error code: 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rar_result_description(c.code, c.call), c.text);
  }
}

// A RAR 5 block is read field by field, as libarchive reads it: the next block starts where
// the fields end, whatever size the block declares. Here the main header declares a size
// that covers the start of the file header after it, whose name is evil, a NUL, and then a
// whole second file header named evil that ends where the first one does: a walk that took
// the declared end would find that second header, named evil with no NUL.
TEST_F(RarTest, AMainHeaderThatDeclaresMoreThanItsFieldsHidesNoFileHeader) {
  const std::string inner = testing::rar5_file_block(testing::rar_file("evil", ""));
  const std::string name = std::string("evil\0", 5) + inner;
  const std::string outer = testing::rar5_file_block(testing::rar_file(name, "hidden"));
  const std::size_t covered = outer.find(inner);
  ASSERT_NE(covered, std::string::npos);
  const std::string main_fields("\x01\x00\x00", 3);  // main header, no flags, no archive flags
  testing::write_file(dir_ / "decoy.rar",
                      testing::RAR5_SIGNATURE +
                          testing::rar5_header_block(main_fields, 0, outer.substr(0, covered)) +
                          outer + testing::rar5_end_block());
  const std::string path = (dir_ / "decoy.rar").string();
  // libarchive reads the file header right after the main header's fields.
  EXPECT_EQ(testing::run_tool(dir_.path(), "bsdtar", {"-tf", path}), "evil\n");

  auto extracted = extract_archive(path, (dir_ / "out").string());
  ASSERT_FALSE(extracted.ok()) << *extracted;
  EXPECT_EQ(extracted.error().display(),
            "unsafe archive entry path: " + std::string("evil\0", 5) + utf8_lossy(inner));
  EXPECT_TRUE(tree(dir_ / "out").empty());
}

// Layouts libarchive reads, extracted as bsdtar extracts them: a file-version record (bsdtar
// writes the name with ";" and the version), a header size written in nine bytes, and a
// block of a kind libarchive does not know, marked to be passed over, after whose flags
// libarchive reads on: the file header inside it is an entry.
TEST_F(RarTest, LayoutsLibarchiveReadsExtractAsBsdtarWritesThem) {
  RarEntry versioned = testing::rar_file("v.png", "version seven");
  versioned.file_version = 7;
  RarEntry nine = testing::rar_file("nine.png", "nine bytes");
  nine.header_size_bytes = 9;
  const std::string unknown =
      testing::rar5_header_block(std::string("\x09\x04", 2) +  // kind 9, skip if unknown
                                 testing::rar5_file_block(testing::rar_file("inner.png", "inner")));
  testing::write_file(dir_ / "layouts.rar",
                      testing::RAR5_SIGNATURE + testing::rar5_main_block() +
                          testing::rar5_file_block(versioned) + testing::rar5_file_block(nine) +
                          unknown +
                          testing::rar5_file_block(testing::rar_file("after.png", "after")) +
                          testing::rar5_end_block());
  const std::string path = (dir_ / "layouts.rar").string();
  testing::run_tool(dir_.path(), "mkdir", {"bsdtar-out"});
  testing::run_tool(dir_ / "bsdtar-out", "bsdtar", {"-xf", path});
  const std::vector<std::string> written = {"after.png", "inner.png", "nine.png", "v.png;7"};
  ASSERT_EQ(tree(dir_ / "bsdtar-out"), written);

  // "v.png;7" has the extension "png;7": no image.
  auto images = handle_ude_archive_images(path);
  ASSERT_TRUE(images.ok()) << images.error().display();
  EXPECT_EQ(*images,
            "{\"images\":[\"after.png\",\"inner.png\",\"nine.png\"],\"ok\":true,"
            "\"total\":4,\"truncated\":false}");
  auto read = handle_ude_archive_read(path, "nine.png");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("nine bytes"));

  auto extracted = extract_archive(path, (dir_ / "out").string());
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  EXPECT_EQ(tree(dir_ / "out"), written);
  for (const std::string& file : written) {
    SCOPED_TRACE(file);
    EXPECT_EQ(testing::read_file(dir_ / "out" / file),
              testing::read_file(dir_ / "bsdtar-out" / file));
  }
}

// libarchive takes a RAR 5 header that runs past the end of the file for the end of the
// archive, and fails a RAR 4 one without a word; it is damage on every route, in the forms
// of the call that meets it.
TEST_F(RarTest, AHeaderThatRunsPastTheEndOfTheFileIsDamageOnEveryRoute) {
  const std::string first = testing::rar5_file_block(testing::rar_file("a.png", "first"));
  const std::string second = testing::rar5_file_block(testing::rar_file("b.png", "second"));
  const std::string main_fields("\x01\x00\x00", 3);
  const std::string rar4 = testing::make_rar4(
      {testing::rar_file("a.png", "first"), testing::rar_file("b.png", "second")});
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "folder" + std::to_string(i) + "/";
  long_name += "b.png";
  const std::string long4 = testing::make_rar4(
      {testing::rar_file("a.png", "first"), testing::rar_file(long_name, "second")});
  // Whole, the long header is read.
  testing::write_file(dir_ / "whole-long4.rar", long4);
  auto whole = handle_ude_archive_read((dir_ / "whole-long4.rar").string(), long_name);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(nlohmann::json::parse(*whole)["base64"], base64_encode("second"));
  struct Case {
    std::string archive;
    std::string bytes;
    std::string images;
    std::string read;
    std::string extract;
  };
  const Case cases[] = {
      {"main.rar",
       testing::RAR5_SIGNATURE + testing::rar5_header_block(main_fields, 0, std::string(40, 'm')),
       "rar open: Archive header damaged", "rar open: Archive header damaged",
       "rar open: Archive header damaged"},
      {"first.rar", testing::RAR5_SIGNATURE + testing::rar5_main_block() + first.substr(0, 20),
       "rar entry: File header damaged", "rar header: File header damaged",
       "rar extract: File header damaged"},
      {"second.rar",
       testing::RAR5_SIGNATURE + testing::rar5_main_block() + first + second.substr(0, 12),
       "rar entry: File header damaged", "rar header: File header damaged",
       "rar extract: File header damaged"},
      // RAR 4: the 7-byte marker, then the archive header of 13 bytes.
      {"main4.rar", rar4.substr(0, 7 + 10), "rar open: Archive header damaged",
       "rar open: Archive header damaged", "rar open: Archive header damaged"},
      {"second4.rar", rar4.substr(0, rar4.find("b.png")), "rar entry: File header damaged",
       "rar header: File header damaged", "rar extract: File header damaged"},
      // A header longer than the walk reads ahead, cut past that read.
      {"long4.rar", long4.substr(0, long4.find(long_name) + 700), "rar entry: File header damaged",
       "rar header: File header damaged", "rar extract: File header damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::write_file(dir_ / c.archive, c.bytes);
    const std::string path = (dir_ / c.archive).string();
    auto images = handle_ude_archive_images(path);
    ASSERT_FALSE(images.ok()) << *images;
    EXPECT_EQ(images.error().display(), c.images);
    auto read = handle_ude_archive_read(path, "b.png");
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().display(), c.read);
    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path, target.string());
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), c.extract);
    EXPECT_TRUE(tree(target).empty());
  }
}

TEST_F(RarTest, ListsImageNamesSortedAndCountsEveryHeader) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    const std::string path =
        write("comic.cbr", version,
              {testing::rar_directory("x.png"), testing::rar_file("page10.jpg", "10"),
               testing::rar_file("b.jpg", "b"), testing::rar_file("B.jpg", "B"),
               testing::rar_file("a.jpg", "a"), testing::rar_file("page2.jpg", "2"),
               testing::rar_file("notes.txt", "t")});
    auto text = handle_ude_archive_images(path);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text,
              "{\"images\":[\"a.jpg\",\"B.jpg\",\"b.jpg\",\"page10.jpg\",\"page2.jpg\"],"
              "\"ok\":true,\"total\":7,\"truncated\":false}");
  }
}

TEST_F(RarTest, ReadsAnEntryByItsExactName) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    RarEntry lying = testing::rar_file("lying.jpg", std::string(100, 'l'));
    lying.declared_size = READER_ENTRY_MAX_BYTES + 1;
    RarEntry secret = testing::rar_file("secret.jpg", "hidden bytes");
    secret.encrypted = true;
    RarEntry damaged = testing::rar_file("damaged.jpg", "bytes the CRC does not cover");
    damaged.bad_crc = true;
    RarEntry link = testing::rar_file("link.jpg", "Cover.PNG");
    link.kind = RarEntry::Kind::Symlink;
    const std::string path =
        write("read.rar", version,
              {testing::rar_directory("dir.png"), testing::rar_file("dir/a.jpg", "in dir"), damaged,
               testing::rar_file("Cover.PNG", "cover"), lying, secret, link});
    struct Case {
      std::string entry;
      std::string reply;  // the bytes, or the error text
      bool ok;
    };
    const Case cases[] = {
        {"Cover.PNG", "cover", true},
        {"dir/a.jpg", "in dir", true},
        {"cover.png", "entry not found", false},
        {"dir\\a.jpg", "entry not found", false},
        {"dir.png", "entry is a directory", false},
        {"lying.jpg", "entry exceeds reader size limit", false},
        {"secret.jpg", "rar read: Password for encrypted archive not specified", false},
        {"damaged.jpg", "rar read: File CRC error", false},
        {"link.jpg", "Cover.PNG", true},  // a link's data is its link text
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.entry);
      auto text = handle_ude_archive_read(path, c.entry);
      if (!c.ok) {
        ASSERT_FALSE(text.ok()) << *text;
        EXPECT_EQ(text.error().display(), c.reply);
        continue;
      }
      ASSERT_TRUE(text.ok()) << text.error().display();
      const auto reply = nlohmann::json::parse(*text);
      EXPECT_EQ(reply["base64"], base64_encode(c.reply));
      EXPECT_EQ(reply["name"], c.entry);
      EXPECT_EQ(reply["size"], c.reply.size());
    }
  }
}

TEST_F(RarTest, ReadsLinksWhateverTheirHeaderCrcAndKeepsTheDecodersText) {
  RarEntry hard;
  hard.name = "hard.jpg";
  hard.kind = RarEntry::Kind::Hardlink;
  hard.data = "cover.jpg";
  hard.target_data = "cover bytes";  // the header carries this file's size and CRC
  RarEntry symlink = testing::rar_file("sym.jpg", "cover.jpg");
  symlink.kind = RarEntry::Kind::Symlink;
  symlink.bad_crc = true;
  RarEntry old = testing::rar_file("old.jpg", std::string(300, 'Z'));
  old.rar4_version = 20;  // RAR 2.0 compressed data that is no valid stream (libunarr's words)
  old.rar4_method = 0x33;
  const std::string rar5 = write("links5.rar", RarVersion::Rar5,
                                 {testing::rar_file("cover.jpg", "cover bytes"), hard, symlink});
  const std::string rar4 = write("links4.rar", RarVersion::Rar4, {symlink, old});
  struct Case {
    std::string path;
    std::string entry;
    std::string reply;  // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {rar5, "hard.jpg", "cover.jpg", true},
      {rar5, "sym.jpg", "cover.jpg", true},
      {rar4, "sym.jpg", "cover.jpg", true},
      {rar4, "old.jpg", "rar read: Invalid data in bitstream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.entry);
    auto text = handle_ude_archive_read(c.path, c.entry);
    if (!c.ok) {
      ASSERT_FALSE(text.ok()) << *text;
      EXPECT_EQ(text.error().display(), c.reply);
      continue;
    }
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(nlohmann::json::parse(*text)["base64"], base64_encode(c.reply));
  }
}

TEST_F(RarTest, ReportsFilesThatAreNoReadableRarArchive) {
  const std::string good = testing::make_rar5({testing::rar_file("a.jpg", std::string(500, 'a'))});
  testing::write_file(dir_ / "notes.rar", "plain text, not an archive");
  testing::write_file(dir_ / "cut.rar", good.substr(0, good.size() - 300));
  struct Case {
    std::string path;
    std::string images_error;
    std::string read_error;
  };
  const Case cases[] = {
      {(dir_ / "missing.rar").string(), "rar open: Could not open archive",
       "rar open: Could not open archive"},
      {(dir_ / "notes.rar").string(), "rar open: Not a RAR archive", "rar open: Not a RAR archive"},
      {(dir_ / "cut").string() + std::string(1, '\0') + ".rar", "rar open: Could not open archive",
       "rar open: Could not open archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images_error);
    auto images = handle_ude_archive_images(c.path);
    ASSERT_FALSE(images.ok());
    EXPECT_EQ(images.error().display(), c.images_error);
    auto read = handle_ude_archive_read(c.path, "a.jpg");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), c.read_error);
  }
  auto cut = handle_ude_archive_read((dir_ / "cut.rar").string(), "a.jpg");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display().rfind("rar ", 0), 0u) << cut.error().display();
}

TEST(NextRarVolumeName, CountsOnAsTheRarToolsNameVolumes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/set.part1.rar", "/d/set.part2.rar"},
      {"/d/set.part09.rar", "/d/set.part10.rar"},
      {"/d/set.part9.rar", "/d/set.part10.rar"},
      {"/d/set.part099.rar", "/d/set.part100.rar"},
      {"/d/SET.PART1.RAR", "/d/SET.PART2.RAR"},
      {"/d/set.rar", "/d/set.r00"},
      {"/d/set.r00", "/d/set.r01"},
      {"/d/set.r09", "/d/set.r10"},
      {"/d/set.r99", "/d/set.s00"},
      {"/d/comic.cbr", "/d/comic.c00"},
      {"/d/v1.part/set.rar", "/d/v1.part/set.r00"},
  };
  for (const auto& [path, next] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(next_rar_volume_name(path), next);
  }
}

// Bytes that differ from one offset to the next, so a part out of place shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed + i / 251) % 256);
  return bytes;
}

class RarVolumeTest : public RarTest {
 protected:
  // Writes the volumes under the names the scheme gives, from first; the paths first to last.
  std::vector<std::string> write_set(const std::string& first, RarVersion version,
                                     const std::vector<RarEntry>& entries) const {
    std::vector<std::string> paths;
    std::string name = (dir_ / first).string();
    for (const std::string& volume :
         testing::make_rar_volumes(version, entries, VOLUME_DATA_BYTES)) {
      testing::write_file(name, volume);
      paths.push_back(name);
      name = next_rar_volume_name(name);
    }
    return paths;
  }
  static constexpr std::size_t VOLUME_DATA_BYTES = 1024;
  // a.jpg in the first volume, big.jpg from the first to the fourth, c.jpg from the fourth to
  // the fifth.
  const std::vector<RarEntry> entries_ = {testing::rar_file("a.jpg", patterned(600, 7)),
                                          testing::rar_file("big.jpg", patterned(3000, 13)),
                                          testing::rar_file("c.jpg", patterned(1200, 31))};
};

TEST_F(RarVolumeTest, ReadsASetAcrossTheVolumesBesideTheFirst) {
  for (RarVersion version : VERSIONS) {
    for (const std::string first : {"set.part1.rar", "set.part001.rar", "set.rar"}) {
      SCOPED_TRACE(std::string(version_name(version)) + " " + first);
      const std::vector<std::string> volumes = write_set(first, version, entries_);
      ASSERT_EQ(volumes.size(), 5u);
      auto images = handle_ude_archive_images(volumes[0]);
      ASSERT_TRUE(images.ok()) << images.error().display();
      EXPECT_EQ(*images,
                "{\"images\":[\"a.jpg\",\"big.jpg\",\"c.jpg\"],\"ok\":true,\"total\":3,"
                "\"truncated\":false}");
      for (const RarEntry& entry : entries_) {
        SCOPED_TRACE(entry.name);
        auto read = handle_ude_archive_read(volumes[0], entry.name);
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode(entry.data));
      }
      // Extraction writes what 7-Zip writes from the same set, every name checked.
      const std::filesystem::path ours = dir_ / "ours";
      const std::filesystem::path theirs = dir_ / "theirs";
      auto out = extract_archive(volumes[0], ours.string());
      ASSERT_TRUE(out.ok()) << out.error().display();
      testing::run_tool(dir_.path(), "7z", {"x", "-bd", "-y", "-o" + theirs.string(), volumes[0]});
      EXPECT_EQ(testing::tree(ours), (std::vector<std::string>{"a.jpg", "big.jpg", "c.jpg"}));
      EXPECT_EQ(testing::tree(theirs), testing::tree(ours));
      for (const RarEntry& entry : entries_) {
        EXPECT_EQ(testing::read_file(ours / entry.name), entry.data) << entry.name;
        EXPECT_EQ(testing::read_file(theirs / entry.name), entry.data) << entry.name;
      }
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(dir_.path());
    }
  }
}

// libarchive looks for the next volume in the 512 bytes after a volume's end: a last volume
// smaller than that still reads.
TEST_F(RarVolumeTest, ReadsASetWhoseLastVolumeIsSmall) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    const std::vector<RarEntry> entries = {entries_[0],
                                           testing::rar_file("tail.jpg", patterned(500, 5))};
    const std::string first = std::string("small-") + version_name(version) + ".part1.rar";
    const std::vector<std::string> volumes = write_set(first, version, entries);
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_LT(testing::read_file(volumes[1]).size(), 200u);
    auto images = handle_ude_archive_images(volumes[0]);
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(*images,
              "{\"images\":[\"a.jpg\",\"tail.jpg\"],\"ok\":true,\"total\":2,\"truncated\":false}");
    auto read = handle_ude_archive_read(volumes[0], "tail.jpg");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode(entries[1].data));
    const std::filesystem::path target = dir_ / ("out-" + std::string(version_name(version)));
    auto out = extract_archive(volumes[0], target.string());
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(testing::read_file(target / "tail.jpg"), entries[1].data);
  }
}

TEST_F(RarVolumeTest, ChecksTheStoredNamesOfEveryVolume) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    const std::string evil("evil\0tail", 9);
    const std::vector<std::string> volumes =
        write_set("nul.part1.rar", version,
                  {entries_[0], entries_[1], testing::rar_file(evil, patterned(300, 3))});
    ASSERT_EQ(volumes.size(), 4u);
    const std::filesystem::path target = dir_ / ("nul-" + std::string(version_name(version)));
    auto out = extract_archive(volumes[0], target.string());
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().display(), "unsafe archive entry path: " + evil);
    EXPECT_TRUE(testing::tree(target).empty());
  }
}

// Neither libarchive nor the data of one volume can tell a split file's damage: its data is
// checked against the CRC that the header of its last part carries, the whole file's.
TEST_F(RarVolumeTest, ChecksASplitFileAgainstTheCrcOfItsLastPart) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    RarEntry damaged = entries_[1];
    damaged.bad_crc = true;
    const std::vector<std::string> volumes =
        write_set("crc.part1.rar", version, {entries_[0], damaged, entries_[2]});
    ASSERT_EQ(volumes.size(), 5u);
    auto read = handle_ude_archive_read(volumes[0], "big.jpg");
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().display(), "rar read: File CRC error");
    const std::filesystem::path target = dir_ / ("crc-" + std::string(version_name(version)));
    auto out = extract_archive(volumes[0], target.string());
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().display(), "rar extract: File CRC error");
    EXPECT_EQ(testing::tree(target), (std::vector<std::string>{"a.jpg"}));
  }
}

// An entry whose data goes on in a volume that is not there fails as the RAR library fails
// it, and leaves no cut file; the entries before it stay, and listing shows what is there.
TEST_F(RarVolumeTest, AnEntryGoingOnInAMissingVolumeFailsAndLeavesNoFile) {
  struct Case {
    std::size_t present;  // the volumes left beside the first, the first included
    std::string cut;      // the entry that goes on past them
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {1, "big.jpg", {"a.jpg", "big.jpg"}},
      {3, "big.jpg", {"a.jpg", "big.jpg"}},
      {4, "c.jpg", {"a.jpg", "big.jpg", "c.jpg"}},
  };
  for (RarVersion version : VERSIONS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version_name(version)) + " " + std::to_string(c.present));
      const std::vector<std::string> volumes = write_set("cut.part1.rar", version, entries_);
      ASSERT_EQ(volumes.size(), 5u);
      for (std::size_t k = c.present; k < volumes.size(); ++k) std::filesystem::remove(volumes[k]);
      auto images = handle_ude_archive_images(volumes[0]);
      ASSERT_TRUE(images.ok()) << images.error().display();
      EXPECT_EQ(nlohmann::json::parse(*images)["images"], nlohmann::json(c.listed));
      auto read = handle_ude_archive_read(volumes[0], c.cut);
      ASSERT_FALSE(read.ok()) << *read;
      EXPECT_EQ(read.error().display(), "rar read: Could not open next volume");
      auto whole = handle_ude_archive_read(volumes[0], "a.jpg");
      ASSERT_TRUE(whole.ok()) << whole.error().display();
      EXPECT_EQ(nlohmann::json::parse(*whole)["base64"], base64_encode(entries_[0].data));

      const std::filesystem::path target = dir_ / "out";
      auto out = extract_archive(volumes[0], target.string());
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_EQ(out.error().display(), "rar extract: Could not open next volume");
      std::vector<std::string> before(c.listed.begin(), c.listed.end() - 1);
      EXPECT_EQ(testing::tree(target), before);
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(dir_.path());
    }
  }
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// A FIFO named like the next volume is never waited on: it ends the set before it, as a
// missing volume does.
TEST_F(RarVolumeTest, AFifoNamedLikeTheNextVolumeEndsTheSet) {
  for (RarVersion version : VERSIONS) {
    SCOPED_TRACE(version_name(version));
    const std::vector<std::string> volumes = write_set("fifo.part1.rar", version, entries_);
    ASSERT_EQ(volumes.size(), 5u);
    std::filesystem::remove(volumes[1]);
    ASSERT_EQ(::mkfifo(volumes[1].c_str(), 0600), 0);
    auto read = handle_ude_archive_read(volumes[0], "big.jpg");
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().display(), "rar read: Could not open next volume");
    auto whole = handle_ude_archive_read(volumes[0], "a.jpg");
    ASSERT_TRUE(whole.ok()) << whole.error().display();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

}  // namespace
}  // namespace tandrel
