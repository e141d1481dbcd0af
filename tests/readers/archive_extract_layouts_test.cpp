// Archives as the tools that write them mean them: sparse tar entries, 7z pack digests, old
// tar directories, WinZip directories and zip names that hold record signatures, each made
// by the real tools and compared with what bsdtar or 7z make of them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "platform/file.h"
#include "readers/archive_entries_zip.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::tree;

// Each test works in its own temporary directory: path resolves names in it, extract unpacks one
// archive there into a target there, and python runs a script from it, so the files it writes are
// found by path.
class ExtractLayoutsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Result<std::string> extract(const std::string& archive, const std::string& target) const {
    return extract_archive(path(archive), path(target));
  }
  std::string python(const std::string& script) const {
    return testing::run_python(dir_.path(), script);
  }
  testing::TempDir dir_{"tandrel-layouts"};
};

// A failed stat fails the test, not the process, and then returns a zeroed stat.
struct stat stat_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st;
}

constexpr std::uint64_t MIB = 1024 * 1024;

TEST_F(ExtractLayoutsTest, SparseTarEntriesKeepTheirHolesAsBsdtarWritesThem) {
  // An empty disk image, data then a hole, and a hole then data.
  const fs::path src = dir_ / "src";
  fs::create_directories(src);
  {
    // set_length on the fresh file gives it a one-mebibyte size with nothing written, so all of it
    // is a hole.
    File image = File::open_for_write(src / "all_hole.img", true).value();
    ASSERT_TRUE(image.set_length(MIB).ok());
    // Eight kibibytes of data at offset zero, then the length raised to one mebibyte, leaving the
    // rest a hole.
    File data_first = File::open_for_write(src / "data_then_hole.bin", true).value();
    ASSERT_TRUE(data_first.pwrite_all(std::string(8192, 'd'), 0).ok());
    ASSERT_TRUE(data_first.set_length(MIB).ok());
    File hole_first = File::open_for_write(src / "hole_then_data.bin", true).value();
    // Writing four kibibytes at offset one mebibyte leaves that first mebibyte a hole and makes
    // the file 1 MiB plus 4 KiB long.
    ASSERT_TRUE(hole_first.pwrite_all(std::string(4096, 'e'), MIB).ok());
  }
  const std::vector<std::string> files = {"all_hole.img", "data_then_hole.bin",
                                          "hole_then_data.bin"};
  struct Case {
    std::string archive;
    std::vector<std::string> options;
  };
  // Each tar format and sparse map version named here, plus a gzip-compressed archive, so sparse
  // reading is checked under compression too.
  const Case cases[] = {
      {"gnu.tar", {"--format=gnu"}},
      {"oldgnu.tar", {"--format=oldgnu"}},
      {"posix.tar", {"--format=posix"}},
      {"posix-0.0.tar", {"--format=posix", "--sparse-version=0.0"}},
      {"posix-0.1.tar", {"--format=posix", "--sparse-version=0.1"}},
      {"posix-1.0.tar", {"--format=posix", "--sparse-version=1.0"}},
      {"gnu.tgz", {"--format=gnu", "-z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // The command line: --sparse, the case's options, the archive written one directory up into
    // the test directory, then the three files in order.
    std::vector<std::string> args = {"--sparse"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-cf", "../" + c.archive});
    args.insert(args.end(), files.begin(), files.end());
    // tar runs inside src so the entries carry bare file names.
    testing::run_tool(src, "tar", args);
    const fs::path ours = dir_ / ("out-" + c.archive);
    const fs::path theirs = dir_ / ("bsdtar-" + c.archive);
    fs::create_directories(theirs);
    // bsdtar extracts the same archive into its own directory, the layout ours is compared with.
    testing::run_tool(theirs, "bsdtar", {"-xf", path(c.archive)});

    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    // The summary JSON counts the three files as extracted.
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 3);
    EXPECT_EQ(tree(ours), tree(theirs));
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      EXPECT_EQ(testing::read_file(ours / file), testing::read_file(src / file));
      EXPECT_EQ(testing::read_file(ours / file), testing::read_file(theirs / file));
      const struct stat mine = stat_of(ours / file);
      const struct stat bsdtar = stat_of(theirs / file);
      EXPECT_EQ(mine.st_size, bsdtar.st_size);
      // Equal block counts show the holes are left unallocated as bsdtar leaves them, not filled
      // with zeros.
      EXPECT_EQ(mine.st_blocks, bsdtar.st_blocks);
      // Holes stay holes: no file takes more than its data and a block of slack.
      EXPECT_LE(static_cast<std::uint64_t>(mine.st_blocks) * 512, 8192u + 4096u);
    }
    // A file of holes only must take no blocks at all.
    EXPECT_EQ(stat_of(ours / "all_hole.img").st_blocks, 0);
  }
}

TEST_F(ExtractLayoutsTest, AnAllHolePaxSparseEntryIsItsRealSizeOfZeros) {
  // GNU sparse 1.0 with a map of holes only and a real size that is no block multiple.
  testing::write_file(dir_ / "src/odd.img", "");
  {
    // The file is created empty and then extended to 1279 bytes, so it holds no data, and 1279 is
    // no multiple of the 512-byte tar block.
    File odd = File::open_for_write(dir_ / "src/odd.img", true).value();
    ASSERT_TRUE(odd.set_length(1279).ok());
  }
  testing::run_tool(
      dir_ / "src", "tar",
      {"--sparse", "--format=posix", "--sparse-version=1.0", "-cf", "../odd.tar", "odd.img"});
  // Makes sure the archive records the real size in a PAX header, so the case tested is the one
  // intended.
  ASSERT_NE(testing::read_file(dir_ / "odd.tar").find("GNU.sparse.realsize=1279"),
            std::string::npos);
  auto extracted = extract("odd.tar", "out");
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  // The extracted file must be exactly the real size in zero bytes, nothing padded out to a block.
  EXPECT_EQ(testing::read_file(dir_ / "out/odd.img"), std::string(1279, '\0'));
}

TEST_F(ExtractLayoutsTest, SevenZipWithPackDigestsExtractsAs7zDoes) {
  const std::vector<testing::SevenZipFile> files = {
      {u"a.png", "first image"}, {u"dir/b.txt", "second"}, {u"dir/c.jpg", "third"}};
  // The same three files are written twice, with a plain header and with an LZMA-packed one, both
  // carrying pack digests.
  for (auto header : {testing::SevenZipHeader::Plain, testing::SevenZipHeader::Lzma}) {
    const std::string archive =
        header == testing::SevenZipHeader::Plain ? "digests.7z" : "digests-packed.7z";
    SCOPED_TRACE(archive);
    testing::SevenZipLayout layout;
    layout.header = header;
    layout.pack_digests = true;
    testing::write_file(dir_ / archive, testing::make_7z(files, layout));
    // 7z's own test command must accept the archive before anything is compared with it.
    const std::string tested = testing::run_tool(dir_.path(), "7z", {"t", path(archive)});
    EXPECT_NE(tested.find("Everything is Ok"), std::string::npos) << tested;

    const fs::path theirs = dir_ / ("7z-" + archive);
    // -bd turns off the progress indicator and -y answers yes to every prompt; 7z's output
    // directory is the reference tree.
    testing::run_tool(dir_.path(), "7z", {"x", "-bd", "-y", "-o" + theirs.string(), path(archive)});
    auto extracted = extract(archive, "out-" + archive);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    const fs::path ours = dir_ / ("out-" + archive);
    EXPECT_EQ(tree(ours), tree(theirs));
    for (const char* name : {"a.png", "dir/b.txt", "dir/c.jpg"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testing::read_file(ours / name), testing::read_file(theirs / name));
    }
    // The image listing leaves out b.txt and keeps the png and jpg entries.
    auto images = handle_ude_archive_images(path(archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(nlohmann::json::parse(*images)["images"],
              nlohmann::json::array({"a.png", "dir/c.jpg"}));
    // Reading one entry returns its bytes base64-encoded in the JSON reply.
    auto read = handle_ude_archive_read(path(archive), "dir/c.jpg");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("third"));
  }
}

// A tar header of the regular type whose name ends with '/' and whose size field says 1
// while no data block follows: libarchive reads a directory and passes over nothing.
TEST_F(ExtractLayoutsTest, OldTypeTarDirectoriesCarryNoData) {
  // The script writes each tar by hand: a 512-byte header per member, its checksum summed with the
  // checksum field as spaces, data padded to 512 bytes, and two zero blocks at the end. Each
  // starts with a dir/ member claiming one byte of size yet followed by no data block, variously
  // without magic, typed NUL or 0, behind a PAX or GNU long-name record, or typed 7.
  python(R"(
def header(name, size, kind, magic=b'ustar\x0000'):
    b = bytearray(512)
    b[0:len(name)] = name
    b[100:108] = b'0000755\0'; b[108:116] = b'0000000\0'; b[116:124] = b'0000000\0'
    b[124:136] = b'%011o\0' % size
    b[136:148] = b'00000000000\0'
    b[156:157] = kind
    if magic: b[257:265] = magic
    b[148:156] = b' ' * 8
    b[148:156] = b'%06o\0 ' % sum(b)
    return bytes(b)
def body(data): return data + b'\0' * (-len(data) % 512)
def pax(key, value):
    line = b' ' + key + b'=' + value + b'\n'
    n = len(line) + 2
    record = b'%d' % n + line
    return header(b'PaxHeaders/x', len(record), b'x') + body(record)
gnu = b'ustar  \x00'
inside = header(b'dir/f.txt', 6, b'0') + body(b'hello\n') + b'\0' * 1024
tars = {
    'old-nul.tar': header(b'dir/', 1, b'\0', None) + inside,
    'old-zero.tar': header(b'dir/', 1, b'0', None) + inside,
    'ustar-nul.tar': header(b'dir/', 1, b'\0') + inside,
    'gnu-zero.tar': header(b'dir/', 1, b'0', gnu) + inside,
    'pax-path.tar': pax(b'path', b'dir/') + header(b'dir', 1, b'0') + inside,
    'pax-size.tar': pax(b'size', b'3') + header(b'dir/', 1, b'0') + inside,
    'long-name.tar': header(b'././@LongLink', 5, b'L', gnu) + body(b'dir/') +
                     header(b'dir', 1, b'0', gnu) + inside,
    'contiguous.tar': header(b'dir/', 1, b'7') + inside,
}
for name, data in tars.items():
    open(name, 'wb').write(data)
)");
  // Each tar is also extracted by bsdtar, and ours must agree with it.
  for (const char* archive : {"old-nul.tar", "old-zero.tar", "ustar-nul.tar", "gnu-zero.tar",
                              "pax-path.tar", "pax-size.tar", "long-name.tar", "contiguous.tar"}) {
    SCOPED_TRACE(archive);
    const fs::path theirs = dir_ / ("bsdtar-" + std::string(archive));
    fs::create_directories(theirs);
    testing::run_tool(theirs, "bsdtar", {"-xf", path(archive)});
    auto extracted = extract(archive, "out-" + std::string(archive));
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    // The count of 1 covers f.txt alone: directories are made but not counted.
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 1);
    const fs::path ours = dir_ / ("out-" + std::string(archive));
    // Had one data block been skipped after dir/, f.txt's header would have been passed over and
    // this tree would lack it.
    EXPECT_EQ(tree(ours), (std::vector<std::string>{"dir/", "dir/f.txt"}));
    EXPECT_EQ(tree(ours), tree(theirs));
    EXPECT_EQ(testing::read_file(ours / "dir/f.txt"), "hello\n");
  }
}

// WinZip writes a directory as a name ending with '\' (with or without the MS-DOS directory
// attribute) and the entries inside it with '\' between the components.
TEST_F(ExtractLayoutsTest, WinZipDirectoriesEndingInABackslashAreDirectoriesOnEveryRoute) {
  // Python's zipfile writes each entry with create_system 0 and the given external attributes:
  // 0x10, the MS-DOS directory attribute, is set in one archive and left out of the other, and
  // 0x20 marks the files.
  python(R"(
import zipfile
for archive, dir_attr in (('winzip-attr.zip', 0x10), ('winzip-bare.zip', 0)):
    with zipfile.ZipFile(archive, 'w') as z:
        def add(name, data, attr):
            info = zipfile.ZipInfo(name)
            info.create_system = 0  # MS-DOS, as WinZip writes
            info.external_attr = attr
            z.writestr(info, data)
        add('\u00e4\\', b'', dir_attr)
        add('\u00e4\\file.txt', b'inside', 0x20)
        add('\u00e4\\sub\\', b'', dir_attr)
        add('\u00e4\\sub\\p.png', b'picture', 0x20)
        add('top.txt', b'top', 0x20)
)");
  const std::string dir = "\xC3\xA4";  // ä
  for (const char* archive : {"winzip-attr.zip", "winzip-bare.zip"}) {
    SCOPED_TRACE(archive);
    auto extracted = extract(archive, "out-" + std::string(archive));
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    // Three files extracted: the two directories are made but not counted.
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 3);
    const fs::path ours = dir_ / ("out-" + std::string(archive));
    // Backslashes become directory separators on extraction, so both backslash-ended entries
    // become real directories.
    EXPECT_EQ(tree(ours), (std::vector<std::string>{"top.txt", dir + "/", dir + "/file.txt",
                                                    dir + "/sub/", dir + "/sub/p.png"}));
    EXPECT_EQ(testing::read_file(ours / dir / "file.txt"), "inside");
    EXPECT_EQ(testing::read_file(ours / dir / "sub/p.png"), "picture");

    auto listed = handle_ude_archive_list(path(archive));
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    const auto items = nlohmann::json::parse(*listed)["files"];
    ASSERT_EQ(items.size(), 5u);
    // The listing keeps the stored name with its backslash yet reports the entry as a directory,
    // as it does the sub entry at index 2.
    EXPECT_EQ(items[0]["name"], dir + "\\");
    EXPECT_EQ(items[0]["kind"], "dir");
    EXPECT_EQ(items[2]["kind"], "dir");

    auto images = handle_ude_archive_images(path(archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    // The image listing gives the one png under its stored backslash name.
    EXPECT_EQ(nlohmann::json::parse(*images)["images"],
              nlohmann::json::array({dir + "\\sub\\p.png"}));
    auto read = handle_ude_archive_read(path(archive), dir + "\\sub\\p.png");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("picture"));
    // The backslash-ended directory name is refused as a directory, even in the archive without
    // the attribute.
    auto as_directory = read_zip_entry_bytes(path(archive), dir + "\\", 1024);
    ASSERT_FALSE(as_directory.ok());
    EXPECT_EQ(as_directory.error().display(), "entry is a directory");
  }
}

// Names holding the bytes of record signatures are names. A zip64 locator signature that
// ends a name 20 bytes before the end record looks to the zip library like a locator, and
// it refused such archives, which bsdtar and 7z read.
TEST_F(ExtractLayoutsTest, ZipNamesHoldingRecordSignaturesAreNames) {
  // For each of five record signatures, with and without the UTF-8 flag, the script writes a zip
  // holding first.txt and then names with the signature in the middle, alone, and at the start
  // followed by 16 bytes; each entry's data is "data of" and its name.
  python(R"(
import zipfile
signatures = [b'PK\x06\x07', b'PK\x06\x06', b'PK\x05\x06', b'PK\x01\x02', b'PK\x03\x04']
for flagged in (False, True):
    for i, signature in enumerate(signatures):
        with zipfile.ZipFile('sig%d%s.zip' % (i, '-utf8' if flagged else ''), 'w') as z:
            for name in (b'first.txt', b'a' + signature + b'b', signature,
                         signature + b'0123456789abcdef'):
                info = zipfile.ZipInfo(name.decode('latin-1'))
                if flagged:
                    info.flag_bits |= 0x800
                z.writestr(info, b'data of ' + name)
)");
  // The same signatures as the script in the same order, so index i names the same archive.
  const std::string signatures[] = {"PK\x06\x07", "PK\x06\x06", "PK\x05\x06", "PK\x01\x02",
                                    "PK\x03\x04"};
  for (const char* flagged : {"", "-utf8"}) {
    for (std::size_t i = 0; i < std::size(signatures); ++i) {
      const std::string archive = "sig" + std::to_string(i) + flagged + ".zip";
      SCOPED_TRACE(archive);
      const std::string& signature = signatures[i];
      const std::vector<std::string> names = {"first.txt", "a" + signature + "b", signature,
                                              signature + "0123456789abcdef"};
      auto extracted = extract(archive, "out-" + archive);
      ASSERT_TRUE(extracted.ok()) << extracted.error().display();
      EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 4);
      for (const std::string& name : names) {
        EXPECT_EQ(testing::read_file(dir_ / ("out-" + archive) / name), "data of " + name);
      }
      auto listed = handle_ude_archive_list(path(archive));
      ASSERT_TRUE(listed.ok()) << listed.error().display();
      const auto items = nlohmann::json::parse(*listed)["files"];
      ASSERT_EQ(items.size(), names.size());
      // The listing must give the names in the order they were written, byte for byte.
      for (std::size_t n = 0; n < names.size(); ++n) EXPECT_EQ(items[n]["name"], names[n]);
      // Reading the last name, the one starting with a signature, checks direct lookup as well as
      // the listing.
      auto read = read_zip_entry_bytes(path(archive), names.back(), 1024);
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(*read, "data of " + names.back());
    }
  }
}

}  // namespace
}  // namespace tandrel
