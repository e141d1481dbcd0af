// What extraction does with what the target already holds, with hard links in the archive,
// and with damage that must never pass for success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/extraction_files.h"
#include "readers/archive_extract.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree;

// Fixture that gives each test its own temporary directory; every name passed to its helpers is
// relative to that directory.
class ExtractReplaceTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
  }
  std::string read(const std::string& name) const { return testing::read_file(dir_ / name); }
  // Runs the extraction under test with both names resolved in the fixture directory, so each case
  // gets its own archive and target.
  Result<std::string> extract(const std::string& archive, const std::string& target) const {
    return extract_archive(path(archive), path(target));
  }
  // Counts the file's names without following a final symbolic link. A failed lstat gives 0, which
  // no existing file has, so a check for 1 or more fails on a missing file.
  static nlink_t links_of(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_nlink : 0;
  }
  // lstat again, so a symbolic link reports its own inode; 0 when the name cannot be read.
  static ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The bytes the file's allocated blocks take.
  static std::uint64_t disk_of(const fs::path& file) {
    struct stat st {};
    // st_blocks is counted in 512-byte units whatever the file system's block size, so 2048 blocks
    // read as 1048576 bytes.
    return ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  }
  TempDir dir_{"tandrel-extract-replace"};
};

// Six archives hold the same three names. Before extraction the target holds one of them as a hard
// link into a sibling directory, one as a symbolic link into it and one as a plain file.
// Afterwards the outside files must be untouched, and each name must be a new regular file with
// one link and the archive's bytes.
TEST_F(ExtractReplaceTest, NamesTheTargetHoldsAreReplacedNeverWrittenThrough) {
  for (const char* name : {"linked.txt", "planted.txt", "plain.txt"}) {
    write(std::string("src/") + name, std::string("new ") + name);
  }
  const std::vector<std::string> names = {"linked.txt", "planted.txt", "plain.txt"};
  // Appends the three member names to a tool's own arguments, so every archiver gets the same list
  // in the same order.
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), names.begin(), names.end());
    return args;
  };
  testing::run_tool(dir_ / "src", "zip", with({"-q", "../a.zip"}));
  testing::run_tool(dir_ / "src", "tar", with({"-cf", "../a.tar"}));
  testing::run_tool(dir_ / "src", "tar", with({"-czf", "../a.tar.gz"}));
  testing::run_tool(dir_ / "src", "7z", with({"a", "-bd", "../a.7z"}));
  // The RAR archives are built in-process from the files just written, once as RAR 5 and once as
  // RAR 4.
  std::vector<testing::RarEntry> rar;
  for (const std::string& name : names) rar.push_back(testing::rar_file(name, read("src/" + name)));
  testing::write_rar(dir_ / "a.rar", testing::RarVersion::Rar5, rar);
  testing::write_rar(dir_ / "a4.rar", testing::RarVersion::Rar4, rar);
  for (const char* archive : {"a.zip", "a.tar", "a.tar.gz", "a.7z", "a.rar", "a4.rar"}) {
    SCOPED_TRACE(archive);
    const std::string target = std::string("t-") + archive;
    const std::string outside = std::string("o-") + archive;
    // A hard link to a file outside, a symbolic link to another, and a plain file.
    write(outside + "/shared.txt", "outside data");
    write(outside + "/pointed.txt", "pointed data");
    write(target + "/plain.txt", "old plain");
    // From here the outside file has two links; the later check for 1 shows that extraction
    // removed the target's name instead of writing into the shared inode.
    fs::create_hard_link(dir_ / outside / "shared.txt", dir_ / target / "linked.txt");
    fs::create_symlink(dir_ / outside / "pointed.txt", dir_ / target / "planted.txt");
    auto out = extract(archive, target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(read(outside + "/shared.txt"), "outside data");
    EXPECT_EQ(read(outside + "/pointed.txt"), "pointed data");
    EXPECT_EQ(links_of(dir_ / outside / "shared.txt"), 1u);
    EXPECT_EQ(tree(dir_ / target),
              (std::vector<std::string>{"linked.txt", "plain.txt", "planted.txt"}));
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // symlink_status looks at the name itself, so a symbolic link left in place fails here even
      // if the file it points to held the new bytes.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / target / name)));
      EXPECT_EQ(links_of(dir_ / target / name), 1u);
      EXPECT_EQ(read(target + "/" + name), "new " + name);
    }
  }
}

// An archive file entry d meets a non-empty directory d in the target. The extraction fails with
// the EISDIR text and keeps the directory and what it holds.
TEST_F(ExtractReplaceTest, ADirectoryInTheWayStaysAndFails) {
  write("src/d", "data");
  testing::run_tool(dir_ / "src", "zip", {"-q", "../d.zip", "d"});
  write("t/d/inner.txt", "inner");
  auto out = extract("d.zip", "t");
  ASSERT_FALSE(out.ok()) << *out;
  EXPECT_EQ(out.error().display(), "create: Is a directory (os error 21)");
  EXPECT_EQ(read("t/d/inner.txt"), "inner");
}

TEST_F(ExtractReplaceTest, AHardLinkToAFileWrittenBeforeIsALinkToIt) {
  // GNU tar writes the second name of a file as a hard link to the first.
  write("src/first.txt", "first data");
  // One inode under three names, one of them in a subdirectory, so the archivers store the later
  // two as links to first.txt.
  testing::run_shell_in(dir_ / "src",
                        "ln first.txt second.txt && mkdir sub && ln first.txt sub/third.txt");
  testing::run_tool(dir_ / "src", "tar", {"-cf", "../links.tar", "first.txt", "second.txt", "sub"});
  testing::run_tool(dir_ / "src", "tar",
                    {"-czf", "../links.tgz", "first.txt", "second.txt", "sub"});
  testing::run_tool(dir_ / "src", "bsdtar",
                    {"-cf", "../links-bsd.tar", "first.txt", "second.txt", "sub"});
  using testing::RarEntry;
  // RAR 5 hard-link entry: data holds the name it links to and target_data the bytes of that file.
  RarEntry hard;
  hard.name = "second.txt";
  hard.kind = RarEntry::Kind::Hardlink;
  hard.data = "first.txt";
  hard.target_data = "first data";
  // A copy of every field, so third differs from hard only in its name.
  RarEntry third = hard;
  third.name = "sub/third.txt";
  testing::write_rar(
      dir_ / "links.rar", testing::RarVersion::Rar5,
      {testing::rar_file("first.txt", "first data"), testing::rar_directory("sub"), hard, third});
  for (const char* archive : {"links.tar", "links.tgz", "links-bsd.tar", "links.rar"}) {
    SCOPED_TRACE(archive);
    const std::string target = std::string("t-") + archive;
    auto out = extract(archive, target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(tree(dir_ / target),
              (std::vector<std::string>{"first.txt", "second.txt", "sub/", "sub/third.txt"}));
    // One file under three names, as bsdtar makes them.
    for (const char* name : {"first.txt", "second.txt", "sub/third.txt"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read(target + "/" + name), "first data");
      // 3, one per name, shows the names were linked rather than written as copies.
      EXPECT_EQ(links_of(dir_ / target / name), 3u);
      EXPECT_EQ(inode_of(dir_ / target / name), inode_of(dir_ / target / "first.txt"));
    }
  }

  // A link to a name not written before keeps its plain form: an empty file (tar), the
  // link text (RAR 5).
  testing::run_python(dir_.path(),
                      "import tarfile\n"
                      "with tarfile.open('dangling.tar', 'w') as t:\n"
                      "    i = tarfile.TarInfo('link.txt'); i.type = tarfile.LNKTYPE\n"
                      "    i.linkname = 'missing.txt'; t.addfile(i)\n");
  // The same hard-link entry, now pointing at a name the archive never holds.
  RarEntry dangling = hard;
  dangling.name = "link.txt";
  dangling.data = "missing.txt";
  testing::write_rar(dir_ / "dangling.rar", testing::RarVersion::Rar5, {dangling});
  // Each pair is an archive and the bytes its link.txt must hold.
  for (const auto& [archive, data] :
       {std::pair{"dangling.tar", ""}, std::pair{"dangling.rar", "missing.txt"}}) {
    SCOPED_TRACE(archive);
    const std::string target = std::string("t-") + archive;
    auto out = extract(archive, target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(tree(dir_ / target), std::vector<std::string>{"link.txt"});
    EXPECT_EQ(read(target + "/link.txt"), data);
  }
}

// A sparse image and a hard link to it, as GNU tar writes them: one file, its holes kept.
// Where the file system makes no link, the second name is a copy that keeps the holes too;
// any other failure of the link is the extraction's failure.
TEST_F(ExtractReplaceTest, AHardLinkToASparseFileTakesNoMoreDiskAndACopyKeepsTheHoles) {
  // 8 << 20 is 8388608 bytes, the size truncate gives the image.
  constexpr std::uint64_t IMAGE_BYTES = 8ull << 20;
  fs::create_directories(dir_ / "src");
  // The image holds "head" at offset 0 and "tail" at 5 MiB, with holes elsewhere. copy.img is a
  // second name of the same inode, which GNU tar writes as a link entry, and --sparse stores only
  // the data regions.
  testing::run_shell_in(dir_ / "src",
                        "truncate -s 8M disk.img && printf head | dd of=disk.img conv=notrunc "
                        "status=none && printf tail | dd of=disk.img bs=1M seek=5 conv=notrunc "
                        "status=none && ln disk.img copy.img && tar --sparse --format=gnu -cf "
                        "../sparse.tar disk.img copy.img");
  // The whole contents, zeros of the holes included, compared byte for byte with each extracted
  // name.
  const std::string image = read("src/disk.img");
  // Well under a megabyte each: two data blocks of the file system, nowhere near its size.
  constexpr std::uint64_t SPARSE_DISK_BYTES = 1 << 20;
  struct Case {
    int refusal;  // the errno linkat fails with; 0: it is called
    nlink_t links;
    std::string error;
  };
  // With 0 the real linkat runs and gives one inode with 2 links. EPERM, EMLINK, EXDEV and
  // EOPNOTSUPP make the second name a copy with 1 link. EACCES ends the extraction with its text.
  const Case cases[] = {
      {0, 2, ""},     {EPERM, 1, ""},      {EMLINK, 1, ""},
      {EXDEV, 1, ""}, {EOPNOTSUPP, 1, ""}, {EACCES, 0, "create: Permission denied (os error 13)"},
  };
  // Clears the seam on every way out of the test, an ASSERT's early return included, so no later
  // test meets a forced linkat failure.
  struct SeamReset {
    ~SeamReset() { set_link_seam(nullptr); }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE("linkat fails with " + std::to_string(c.refusal));
    if (c.refusal != 0) {
      // The seam returns the errno the link attempt must fail with.
      set_link_seam([refusal = c.refusal] { return refusal; });
    } else {
      set_link_seam(nullptr);
    }
    // A separate target per case, since earlier cases leave their files behind.
    const std::string target = "t-sparse-" + std::to_string(c.refusal);
    auto out = extract("sparse.tar", target);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_EQ(out.error().display(), c.error);
      // disk.img was written before the link failed, and it stays.
      EXPECT_EQ(tree(dir_ / target), std::vector<std::string>{"disk.img"});
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(tree(dir_ / target), (std::vector<std::string>{"copy.img", "disk.img"}));
    for (const char* name : {"disk.img", "copy.img"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::file_size(dir_ / target / name), IMAGE_BYTES);
      EXPECT_TRUE(read(target + "/" + name) == image);
      EXPECT_EQ(links_of(dir_ / target / name), c.links);
      // Holds for the copies too: a copy that wrote out the zeros of the holes would take about 8
      // MiB.
      EXPECT_LT(disk_of(dir_ / target / name), SPARSE_DISK_BYTES);
    }
  }
}

// Each archive holds before.txt, then one entry whose name rebuilds to no components, then
// after.txt. A file entry so named fails when reached, so before.txt is left and after.txt never
// written.
TEST_F(ExtractReplaceTest, ATarFileEntryRebuildingToNothingIsRefusedWhenReached) {
  struct Case {
    std::string name;
    bool directory;
  };
  const Case cases[] = {
      {"..", false},
      {"../..", false},
      {"C:..", false},
      {"\\\\?\\UNC\\srv\\f2", false},
      {"\\\\srv\\share", false},
      {"..", true},
      {"C:", true},
  };
  // The archives are numbered so that names with slashes or backslashes never become part of a
  // file name.
  int n = 0;
  for (const Case& c : cases) {
    const std::string archive = "n" + std::to_string(n++) + ".tar";
    SCOPED_TRACE(archive + " named '" + c.name + "'" + (c.directory ? " (directory)" : ""));
    // argv[1] is the archive, argv[2] the odd name, and argv[3] is "1" to store that name as a
    // directory entry instead of a file.
    testing::run_python(dir_.path(),
                        "import io, sys, tarfile\n"
                        "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
                        "    for name, data in (('before.txt', b'before'), (sys.argv[2], b'data'),"
                        " ('after.txt', b'after')):\n"
                        "        i = tarfile.TarInfo(name)\n"
                        "        if sys.argv[3] == '1' and data == b'data':\n"
                        "            i.type = tarfile.DIRTYPE; t.addfile(i); continue\n"
                        "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n",
                        {archive, c.name, c.directory ? "1" : "0"});
    const std::string target = "t-" + archive;
    auto out = extract(archive, target);
    if (c.directory) {
      // A directory so named is the target itself and makes nothing.
      ASSERT_TRUE(out.ok()) << out.error().display();
      EXPECT_EQ(tree(dir_ / target), (std::vector<std::string>{"after.txt", "before.txt"}));
      continue;
    }
    ASSERT_FALSE(out.ok()) << *out;
    // The error quotes the raw name from the archive, not its rebuilt form.
    EXPECT_EQ(out.error().display(), "unsafe archive entry path: " + c.name);
    EXPECT_EQ(tree(dir_ / target), std::vector<std::string>{"before.txt"});
  }
}

TEST_F(ExtractReplaceTest, AZipEntryWhoseDataDiffersFromItsDeclaredSizeIsDamage) {
  // 1000 bytes of one repeated letter.
  const std::string data(1000, 'd');
  testing::RawZipEntry shorter = testing::deflated_entry("short.bin", data);
  shorter.size = 2000;  // the CRC is that of the data that is there
  testing::RawZipEntry stored = testing::stored_entry("short-stored.bin", data);
  stored.size = 2000;
  // Declares one byte fewer than the 1000 the stream inflates to.
  testing::RawZipEntry longer = testing::deflated_entry("long.bin", data);
  longer.size = 999;
  struct Case {
    testing::RawZipEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {shorter, "entry data ends before its declared size"},
      // libzip's own words for a stored entry whose sizes differ.
      {stored, "Zip archive inconsistent"},
      {longer, "Zip archive inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const std::string archive = c.entry.name + ".zip";
    const std::string image = c.entry.name + ".jpg";
    testing::RawZipEntry as_image = c.entry;
    as_image.name = image;
    // Each damaged entry goes two ways: extraction of a zip with a good entry before it, and a
    // single read of the same entry renamed as an image inside a .cbz.
    testing::write_raw_zip(dir_ / archive, {testing::stored_entry("before.txt", "b"), c.entry});
    testing::write_raw_zip(dir_ / (archive + ".cbz"), {as_image});
    auto out = extract(archive, "t-" + archive);
    ASSERT_FALSE(out.ok()) << *out;
    // Extraction puts "write: " before the reader's text and a single read puts "read entry: ", so
    // the same damage is named alike on both routes.
    EXPECT_EQ(out.error().display(), "write: " + c.error);
    EXPECT_EQ(tree(dir_ / ("t-" + archive)), std::vector<std::string>{"before.txt"});
    // This read hides the fixture's read helper inside the loop.
    auto read = handle_ude_archive_read(path(archive + ".cbz"), image);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), "read entry: " + c.error);
  }
}

// The start header of a 7z made by 7z: the 20 bytes after the signature, its version and
// the CRC of those 20 bytes.
constexpr std::size_t START_HEADER_AT = 8;
// Byte 32 is where the start header ends; 7z's own empty archive is exactly this long.
constexpr std::size_t START_HEADER_END = 32;

TEST_F(ExtractReplaceTest, ASevenZipWhoseStartHeaderIsDamagedFailsOnEveryRoute) {
  write("src/page.jpg", std::string(5000, 'p'));
  testing::run_tool(dir_ / "src", "7z", {"a", "-bd", "../good.7z", "page.jpg"});
  testing::run_tool(dir_ / "src", "7z", {"a", "-bd", "../empty.7z", "page.jpg"});
  // Deleting the only file leaves 7z's empty archive.
  testing::run_tool(dir_ / "src", "7z", {"d", "-bd", "../empty.7z", "page.jpg"});
  const std::string good = read("good.7z");
  const std::string empty = read("empty.7z");
  ASSERT_EQ(empty.size(), START_HEADER_END);  // 7z's own empty archive
  struct Case {
    std::string name;
    std::string bytes;
    std::string damage;  // empty: any text of the reader
  };
  std::vector<Case> cases;
  // Each of the 24 bytes from 8 to 31 is flipped in turn in both archives, 48 cases whose text is
  // not fixed.
  for (std::size_t at = START_HEADER_AT; at < START_HEADER_END; ++at) {
    std::string bytes = good;
    // XOR with 0x5A changes four bits, so the byte always differs from before.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    cases.push_back({"good byte " + std::to_string(at), bytes, ""});
    bytes = empty;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    cases.push_back({"empty byte " + std::to_string(at), bytes, ""});
  }
  std::string zeroed = good;
  // All 24 bytes become zero, the CRC included, and this must be reported as damage rather than
  // read.
  std::fill(zeroed.begin() + START_HEADER_AT, zeroed.begin() + START_HEADER_END, '\0');
  cases.push_back({"zeroed", zeroed, "7z start header is damaged"});
  // A start header whose CRC holds but whose next header (of no bytes) lies past the end.
  std::string outside = empty;
  outside[12] = '\x40';
  const std::uint32_t crc = testing::crc32_of(outside.substr(12, 20));
  // Writes the CRC of bytes 12 to 31 into bytes 8 to 11, low byte first, so the header passes its
  // check and only the value set at byte 12 is wrong.
  for (int i = 0; i < 4; ++i) outside[8 + i] = static_cast<char>(crc >> (8 * i));
  cases.push_back({"outside", outside, "7z next header lies outside the file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("bad.cb7", c.bytes);
    // The image listing, a single page read and extraction are three routes into the same data,
    // and each must fail.
    auto images = handle_ude_archive_images(path("bad.cb7"));
    auto page = handle_ude_archive_read(path("bad.cb7"), "page.jpg");
    auto out = extract("bad.cb7", "t");
    ASSERT_FALSE(images.ok()) << *images;
    ASSERT_FALSE(page.ok()) << *page;
    ASSERT_FALSE(out.ok()) << *out;
    if (c.damage.empty()) {
      // rfind at 0 tests that the text starts with the prefix.
      EXPECT_EQ(images.error().display().rfind("7z open: ", 0), 0u) << images.error().display();
      EXPECT_EQ(out.error().display().rfind("7z extract: ", 0), 0u) << out.error().display();
    } else {
      EXPECT_EQ(images.error().display(), "7z open: " + c.damage);
      EXPECT_EQ(page.error().display(), "7z open: " + c.damage);
      EXPECT_EQ(out.error().display(), "7z extract: " + c.damage);
    }
  }
  // 7z's own empty archive still reads as empty.
  auto images = handle_ude_archive_images(path("empty.7z"));
  ASSERT_TRUE(images.ok()) << images.error().display();
  EXPECT_EQ(*images, "{\"images\":[],\"ok\":true,\"total\":0,\"truncated\":false}");
  auto out = extract("empty.7z", "t-empty");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out, "{\"extracted\":0,\"ok\":true,\"target\":\"" + path("t-empty") + "\"}");
}

}  // namespace
}  // namespace tandrel
