/*
 * Tests extract_archive end to end on zip, tar, gzip, 7z and RAR archives, some made by the zip,
 * tar, bsdtar, gzip and 7z tools or by Python scripts and others built in-process with exact odd
 * names or damaged bytes. Free-standing tests pin the name helpers (enclosed_entry_components,
 * rebuilt_tar_components, gunzip_output_name) and read_extract_body, which parses a request body.
 * Fixture tests compare the JSON reply, the tree left in the target and the exact error text. Zip,
 * 7z and RAR names that leave the target are refused while tar names are rebuilt, and links and
 * devices come out as plain files.
 */
#include "readers/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/extraction_files.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::tree;

// Fixture that gives each test a fresh temporary directory; path, write, extract and python all
// resolve names inside it.
class ArchiveExtractTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
  }
  Result<std::string> extract(const std::string& archive, const std::string& target) const {
    return extract_archive(path(archive), path(target));
  }
  // Expected success reply, with keys in the order extracted, ok, target; reply(2, "c7") is
  // {"extracted":2,"ok":true,"target":"<fixture dir>/c7"}.
  std::string reply(std::uint64_t extracted, const std::string& target) const {
    return "{\"extracted\":" + std::to_string(extracted) + ",\"ok\":true,\"target\":\"" +
           path(target) + "\"}";
  }
  // Runs the script with the fixture directory as its working directory, so the relative file
  // names it opens land there.
  std::string python(const std::string& script) const {
    return testing::run_python(dir_.path(), script);
  }
  TempDir dir_{"tandrel-extract"};
};

TEST(EnclosedEntryComponents, RefusesNamesThatLeaveTheTarget) {
  struct Case {
    std::string name;
    // nullopt where the name must be refused, otherwise the components it is written under.
    std::optional<std::vector<std::string>> components;
  };
  using V = std::vector<std::string>;
  // Slash and backslash both separate, and "." and empty components drop out. ".." removes the
  // component before it, so "a/../b.txt" gives b.txt, but the name is refused once ".." has
  // nothing left to remove. A root, drive prefix, UNC share or NUL byte also refuses the name.
  const Case cases[] = {
      {"a/b.txt", V{"a", "b.txt"}},
      {"a\\b.txt", V{"a", "b.txt"}},
      {"a/../b.txt", V{"b.txt"}},
      {"./a//b/", V{"a", "b"}},
      {"../evil.txt", std::nullopt},
      {"a/../../evil.txt", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\windows\\x", std::nullopt},
      {"C:x.txt", std::nullopt},
      {"c:\\x.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"//server/share/x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enclosed_entry_components(c.name), c.components);
  }
}

TEST(RebuiltTarComponents, DropsRootsPrefixesAndParents) {
  struct Case {
    std::string name;
    std::vector<std::string> components;
  };
  // Tar names are rebuilt, never refused. Roots, drive prefixes and the UNC server and share are
  // dropped, and every ".." is dropped rather than undoing the component before it, so "a/../../b"
  // keeps a and b. A "." is kept, and ".." or "/" alone rebuilds to nothing.
  const Case cases[] = {
      {"../evil.txt", {"evil.txt"}},
      {"/etc/x", {"etc", "x"}},
      {"a/../../b", {"a", "b"}},
      {"./a/b", {".", "a", "b"}},
      {"C:\\x\\y", {"x", "y"}},
      {"\\\\server\\share\\x", {"x"}},
      {"\\\\?\\UNC\\server\\share\\x", {"x"}},
      {"..", {}},
      {"/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebuilt_tar_components(c.name), c.components);
  }
}

TEST(GunzipOutputName, IsTheFileStem) {
  struct Case {
    std::string path;
    std::string name;
  };
  // The name is the last component with one trailing ".gz" removed. A name that would be left
  // empty keeps ".gz", ".." becomes "output", and a backslash separates like a slash.
  const Case cases[] = {
      {"/d/notes.txt.gz", "notes.txt"},
      {"/d/archive.tar.gz", "archive.tar"},
      {"C:\\d\\x.gz", "x"},
      {"/d/.gz", ".gz"},
      {"/d/..", "output"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gunzip_output_name(c.path), c.name);
  }
}

TEST_F(ArchiveExtractTest, ChecksItsInputsFirst) {
  // Both inputs are checked before anything on disk is touched.
  auto no_path = extract_archive("", path("out"));
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error().display(), "archive_path and target_dir required");
  auto no_target = extract_archive(path("a.zip"), "");
  ASSERT_FALSE(no_target.ok());
  EXPECT_EQ(no_target.error().display(), "archive_path and target_dir required");
  write("file", "x");
  // out cannot be made under a regular file, so mkdir fails and its errno text is returned.
  auto under_file = extract_archive(path("a.zip"), path("file/out"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().display(), "mkdir: Not a directory (os error 20)");
  // The target stays created whatever happens next.
  auto missing = extract("missing.zip", "made/deep");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "open: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir_ / "made/deep"));
}

TEST_F(ArchiveExtractTest, ZipCountsFilesAndKeepsWhatCameBeforeARefusedName) {
  // Ten files over three directories: 0, 3, 6 and 9 in d0; 1, 4 and 7 in d1; 2, 5 and 8 in d2.
  for (int i = 0; i < 10; ++i)
    write("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
  testing::run_tool(dir_ / "src", "zip", {"-q", "-r", "../ten.zip", "."});
  auto ten = extract("ten.zip", "ten");
  ASSERT_TRUE(ten.ok()) << ten.error().display();
  // The count is 10 although zip -r also stores the three directory entries, so only files are
  // counted.
  EXPECT_EQ(*ten, reply(10, "ten"));

  // good.txt is written, and so is a/../b.txt as b.txt, before ../evil.txt stops the run;
  // after.txt is never reached.
  testing::write_raw_zip(
      dir_ / "evil.zip",
      {testing::stored_entry("good.txt", "good"), testing::stored_entry("a/../b.txt", "b"),
       testing::stored_entry("../evil.txt", "evil"), testing::stored_entry("after.txt", "after")});
  auto evil = extract("evil.zip", "evil");
  ASSERT_FALSE(evil.ok());
  EXPECT_EQ(evil.error().display(), "unsafe archive entry path: ../evil.txt");
  EXPECT_EQ(tree(dir_ / "evil"), (std::vector<std::string>{"b.txt", "good.txt"}));
  // Nothing was written beside the target either.
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(ArchiveExtractTest, ZipRefusesEveryNameThatLeavesTheTarget) {
  for (const std::string name : {"/tmp/abs.txt", "..\\evil.txt", "C:\\evil.txt", "C:evil.txt",
                                 "\\\\server\\share\\evil.txt", "a/../../evil.txt"}) {
    SCOPED_TRACE(name);
    testing::write_raw_zip(dir_ / "bad.zip", {testing::stored_entry(name, "evil")});
    auto out = extract("bad.zip", "bad");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "unsafe archive entry path: " + name);
    // Each archive holds only the bad name, so nothing at all is written.
    EXPECT_TRUE(tree(dir_ / "bad").empty());
  }
}

TEST_F(ArchiveExtractTest, ZipRefusesANameHoldingANul) {
  // libzip hands names out as C strings; the raw name must still be seen whole.
  for (int flags : {0, 0x800}) {
    SCOPED_TRACE(flags);
    // The length 7 keeps the NUL and the bytes after it, which the C-string constructor would cut
    // off after "a".
    testing::RawZipEntry nul = testing::stored_entry(std::string("a\0b.txt", 7), "nul");
    nul.flags = flags;
    testing::write_raw_zip(dir_ / "nul.zip", {testing::stored_entry("good.txt", "g"), nul});
    auto out = extract("nul.zip", "nul");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "unsafe archive entry path: " + std::string("a\0b.txt", 7));
    EXPECT_EQ(tree(dir_ / "nul"), (std::vector<std::string>{"good.txt"}));
  }
}

// A file entry whose name resolves to the target itself is refused when it is reached, as a
// name that leaves the target is, in every kind. A directory entry under such a name names
// a directory that is already there (bsdtar stores "./" in a zip and "." in a 7z) and is
// passed over.
TEST_F(ArchiveExtractTest, AFileEntryNamingTheTargetItselfIsRefusedWhenReached) {
  enum class Kind { Zip, SevenZip, Rar4, Rar5, Tar };
  struct Case {
    Kind kind;
    std::string name;
  };
  // (libarchive refuses a RAR 5 header without a name as damaged, before anything is
  // written, so that entry is never reached.)
  const Case cases[] = {
      {Kind::Zip, "x/.."},     {Kind::Zip, "."},         {Kind::Zip, ""},
      {Kind::Zip, "x\\..\\."}, {Kind::SevenZip, "x/.."}, {Kind::SevenZip, "."},
      {Kind::SevenZip, ""},    {Kind::Rar4, "x/.."},     {Kind::Rar4, "."},
      {Kind::Rar4, ""},        {Kind::Rar5, "x/.."},     {Kind::Rar5, "."},
      {Kind::Tar, "."},        {Kind::Tar, "./."},
  };
  // Indexed by Kind's value, so this array must keep Kind's order; RAR 5 archives get .cbr.
  const char* const extensions[] = {".zip", ".7z", ".rar", ".cbr", ".tar"};
  int n = 0;
  for (const Case& c : cases) {
    const std::string archive = "c" + std::to_string(n++) + extensions[static_cast<int>(c.kind)];
    SCOPED_TRACE(archive + " named '" + c.name + "'");
    switch (c.kind) {
      case Kind::Zip:
        testing::write_raw_zip(dir_ / archive, {testing::stored_entry("before.txt", "before"),
                                                testing::stored_entry(c.name, "self"),
                                                testing::stored_entry("after.txt", "after")});
        break;
      case Kind::SevenZip:
        // Widening each char to char16_t yields the right UTF-16 name only for ASCII, which every
        // name here is.
        testing::write_7z(dir_ / archive,
                          {{u"before.txt", "before"},
                           {std::u16string(c.name.begin(), c.name.end()), "self"},
                           {u"after.txt", "after"}},
                          testing::SevenZipHeader::Plain);
        break;
      case Kind::Rar4:
      case Kind::Rar5:
        testing::write_rar(
            dir_ / archive,
            c.kind == Kind::Rar4 ? testing::RarVersion::Rar4 : testing::RarVersion::Rar5,
            {testing::rar_file("before.txt", "before"), testing::rar_file(c.name, "self"),
             testing::rar_file("after.txt", "after")});
        break;
      case Kind::Tar:
        testing::run_python(dir_.path(),
                            "import io, sys, tarfile\n"
                            "with tarfile.open(sys.argv[1], 'w') as t:\n"
                            "    for name, data in (('before.txt', b'before'), (sys.argv[2], "
                            "b'self'), ('after.txt', b'after')):\n"
                            "        i = tarfile.TarInfo(name); i.size = len(data)\n"
                            "        t.addfile(i, io.BytesIO(data))\n",
                            {archive, c.name});
        break;
    }
    const std::string target = "t-" + archive;
    auto out = extract(archive, target);
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().display(), "unsafe archive entry path: " + c.name);
    // zip and tar write as they go; every 7z and RAR name is tested before anything is.
    const bool as_it_goes = c.kind == Kind::Zip || c.kind == Kind::Tar;
    EXPECT_EQ(tree(dir_ / target),
              as_it_goes ? std::vector<std::string>{"before.txt"} : std::vector<std::string>{});
  }

  write("src/a.txt", "a");
  struct Dot {
    std::string format;
    std::string archive;
  };
  // Given "." as its input, bsdtar stores a directory entry for it before a.txt in each format.
  for (const Dot& d : {Dot{"zip", "dot.zip"}, Dot{"7zip", "dot.7z"}, Dot{"ustar", "dot.tar"}}) {
    SCOPED_TRACE(d.archive);
    testing::run_tool(dir_ / "src", "bsdtar",
                      {"--format", d.format, "-cf", "../" + d.archive, "."});
    auto out = extract(d.archive, "d-" + d.archive);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Only a.txt: the directory entry for the target itself made nothing and raised no error.
    EXPECT_EQ(tree(dir_ / ("d-" + d.archive)), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(ArchiveExtractTest, ZipKindIsTheFallbackForEveryOtherExtension) {
  write("src/a.txt", "a");
  testing::run_tool(dir_ / "src", "zip", {"-q", "../book.zip", "a.txt"});
  // Upper-case .ZIP, no extension and other extensions all reach the zip reader by falling back to
  // it.
  for (const std::string name : {"book.cbz", "report.docx", "noext", "PHOTOS.ZIP"}) {
    SCOPED_TRACE(name);
    fs::copy_file(dir_ / "book.zip", dir_ / name);
    auto out = extract(name, "k-" + name);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(*out, reply(1, "k-" + name));
  }
  // A .docx that holds no zip fails with libzip's text, not another reader's.
  write("notes.docx", "not a zip");
  auto bad = extract("notes.docx", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "zip: invalid Zip archive: Not a zip archive");
}

TEST_F(ArchiveExtractTest, ZipWritesLinksAsPlainFilesAndStopsAtLyingSizes) {
  write("src/target.txt", "t");
  fs::create_symlink("/etc/passwd", dir_ / "src/link");
  // -y stores the link itself rather than the contents of /etc/passwd.
  testing::run_tool(dir_ / "src", "zip", {"-q", "-y", "../links.zip", "target.txt", "link"});
  auto links = extract("links.zip", "links");
  ASSERT_TRUE(links.ok()) << links.error().display();
  EXPECT_EQ(tree(dir_ / "links"), (std::vector<std::string>{"link", "target.txt"}));
  // The link comes out as a plain file whose bytes are its link text.
  EXPECT_EQ(testing::read_file(dir_ / "links/link"), "/etc/passwd");

  // 1 MiB of deflated data declared as 10 bytes.
  testing::RawZipEntry bomb = testing::deflated_entry("bomb.bin", std::string(1 << 20, 'b'));
  bomb.size = 10;
  testing::write_raw_zip(dir_ / "bomb.zip", {bomb});
  auto out = extract("bomb.zip", "bomb");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "write: Zip archive inconsistent");
  // The partial file is not left behind.
  EXPECT_FALSE(fs::exists(dir_ / "bomb/bomb.bin"));
}

TEST_F(ArchiveExtractTest, NeverFollowsALinkPlantedInTheTarget) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "planted");
  // planted/sub points into outside, and planted/file.txt is a dangling link to a name in outside.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "planted/sub");
  fs::create_symlink(dir_ / "outside/file.txt", dir_ / "planted/file.txt");
  testing::write_raw_zip(dir_ / "p.zip", {testing::stored_entry("sub/x.txt", "x")});
  auto through_dir = extract("p.zip", "planted");
  ASSERT_FALSE(through_dir.ok());
  // An entry under sub fails at create rather than being written through the directory link.
  EXPECT_EQ(through_dir.error().display().rfind("create: ", 0), 0u)
      << through_dir.error().display();
  // A link at an entry's own name is replaced, never followed.
  testing::write_raw_zip(dir_ / "f.zip", {testing::stored_entry("file.txt", "x")});
  auto through_file = extract("f.zip", "planted");
  ASSERT_TRUE(through_file.ok()) << through_file.error().display();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "planted/file.txt")));
  EXPECT_EQ(testing::read_file(dir_ / "planted/file.txt"), "x");
  // outside stays empty: neither x.txt through sub nor file.txt through the dangling link was
  // created.
  EXPECT_TRUE(tree(dir_ / "outside").empty());
}

TEST_F(ArchiveExtractTest, TarRebuildsPathsAndWritesEveryTypeAsAPlainFile) {
  // Eight entries: a directory, a file under it, a name with a parent step, an absolute name, a
  // symbolic link, a hard link to dir/ok.txt, a character device and a FIFO.
  python(
      "import tarfile, io\n"
      "with tarfile.open('hostile.tar', 'w') as t:\n"
      "    def add(name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
      "        i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
      "        i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
      "        t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
      "    add('dir', kind=tarfile.DIRTYPE)\n"
      "    add('dir/ok.txt', b'ok')\n"
      "    add('../evil.txt', b'evil')\n"
      "    add('/etc/x', b'abs')\n"
      "    add('sym', kind=tarfile.SYMTYPE, link='/etc/passwd')\n"
      "    add('hard', kind=tarfile.LNKTYPE, link='dir/ok.txt')\n"
      "    add('dev', kind=tarfile.CHRTYPE)\n"
      "    add('fifo', kind=tarfile.FIFOTYPE)\n");
  auto out = extract("hostile.tar", "t");
  ASSERT_TRUE(out.ok()) << out.error().display();
  // 7 of the 8 entries; the directory entry is not counted.
  EXPECT_EQ(*out, reply(7, "t"));
  // ../evil.txt lands as evil.txt and /etc/x as etc/x, both inside the target.
  EXPECT_EQ(tree(dir_ / "t"),
            (std::vector<std::string>{"dev", "dir/", "dir/ok.txt", "etc/", "etc/x", "evil.txt",
                                      "fifo", "hard", "sym"}));
  for (const char* name : {"dev", "fifo", "hard", "sym"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "t" / name)));
  }
  for (const char* name : {"dev", "fifo", "sym"}) {
    SCOPED_TRACE(name);
    // The link and device entries carry no data in the archive, so these files are empty.
    EXPECT_EQ(fs::file_size(dir_ / "t" / name), 0u);
  }
  // A hard link to a file written before it holds that file's bytes.
  EXPECT_EQ(testing::read_file(dir_ / "t/hard"), "ok");
  EXPECT_EQ(testing::read_file(dir_ / "t/evil.txt"), "evil");
}

TEST_F(ArchiveExtractTest, GzipIsProbedForTarAndOtherwiseWrittenAsOneFile) {
  write("src/a.txt", "alpha");
  write("src/b/c.txt", "gamma");
  testing::run_tool(dir_ / "src", "bsdtar", {"-czf", "../data.tar.gz", "a.txt", "b"});
  fs::copy_file(dir_ / "data.tar.gz", dir_ / "data.tgz");
  write("notes.txt", std::string(1000, 'n'));
  write("short", "tiny");
  // -k keeps the source files. short compresses only 4 bytes, less than one 512-byte tar header,
  // so the probe has to handle a stream too short to be a tar.
  testing::run_tool(dir_.path(), "gzip", {"-k", "notes.txt", "short"});
  write("plain", std::string(600, 'p'));
  testing::run_tool(dir_.path(), "gzip", {"-k", "plain"});
  // A gzip of data that is not a tar, under a tar name: the probe decides, not the extension.
  fs::copy_file(dir_ / "plain.gz", dir_ / "archive.tar.gz");
  struct Case {
    std::string archive;
    std::string target;
    std::vector<std::string> tree;
    std::uint64_t extracted;
  };
  const Case cases[] = {
      {"data.tar.gz", "g1", {"a.txt", "b/", "b/c.txt"}, 2},
      {"data.tgz", "g2", {"a.txt", "b/", "b/c.txt"}, 2},
      {"notes.txt.gz", "g3", {"notes.txt"}, 1},
      {"short.gz", "g4", {"short"}, 1},
      {"archive.tar.gz", "g5", {"archive.tar"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto out = extract(c.archive, c.target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(*out, reply(c.extracted, c.target));
    EXPECT_EQ(tree(dir_ / c.target), c.tree);
  }
  EXPECT_EQ(testing::read_file(dir_ / "g3/notes.txt"), std::string(1000, 'n'));
  EXPECT_EQ(testing::read_file(dir_ / "g5/archive.tar"), std::string(600, 'p'));
}

TEST_F(ArchiveExtractTest, GzipFailuresAreErrorsNotCopies) {
  write("fake.gz", "this is not gzip data at all");
  // Gzips a 100000-byte file. Its compressed bytes cut in half make a stream that ends early.
  const std::string whole = [&] {
    write("big", std::string(100000, 'q'));
    testing::run_tool(dir_.path(), "gzip", {"-k", "big"});
    return testing::read_file(dir_ / "big.gz");
  }();
  write("cut.gz", whole.substr(0, whole.size() / 2));
  struct Case {
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"fake.gz", "gunzip: incorrect header check"},
      {"cut.gz", "gunzip: unexpected end of file"},
      {"missing.gz", "open: No such file or directory (os error 2)"},
      {"cut.tgz", "write: unexpected end of file"},
  };
  // Seeded random bytes barely compress, so cutting the .tgz in half ends inside the file data.
  // Seed 7 gives the same archive on every run.
  python("import random\nrandom.seed(7)\nopen('noise', 'wb').write(random.randbytes(200000))\n");
  testing::run_tool(dir_.path(), "bsdtar", {"-czf", "noise.tgz", "noise"});
  const std::string tgz = testing::read_file(dir_ / "noise.tgz");
  write("cut.tgz", tgz.substr(0, tgz.size() / 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto out = extract(c.archive, "bad-" + c.archive);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "bad-fake.gz"));
  // The target directory is made, but no output file is left for a stream that failed.
  EXPECT_FALSE(fs::exists(dir_ / "bad-fake.gz/fake"));
  EXPECT_FALSE(fs::exists(dir_ / "bad-cut.gz/cut"));
}

// Damage ends a tar extraction with the tar forms and a text that names it; the entries
// before it stay.
TEST_F(ArchiveExtractTest, TarDamageIsNamedInTheTarForms) {
  // member pads each data part to whole 512-byte blocks, so every header lies where a reader looks
  // for it, and end adds the two zero blocks that close a tar.
  python(R"(
import io, tarfile
def member(name, data, fmt=tarfile.USTAR_FORMAT, type=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.size, info.type = len(data), type
    return info.tobuf(fmt) + data + b'\0' * (-len(data) % 512)
first = member('first.txt', b'first')
end = b'\0' * 1024
# The second header's checksum is off by one.
second = bytearray(member('second.txt', b'second'))
second[148:156] = b'%06o\0 ' % (int(second[148:154], 8) + 1)
open('checksum.tar', 'wb').write(first + second + member('third.txt', b'third') + end)
# A pax record whose key starts with '='.
body = b'9 =bad=v\n'
open('key.tar', 'wb').write(first + member('PaxHeader', body, type=tarfile.XHDTYPE) +
                            member('x', b'x') + end)
)");
  write("src/a.txt", "alpha");
  write("src/b.txt", "beta");
  testing::run_tool(dir_ / "src", "bsdtar", {"-czf", "../small.tgz", "a.txt", "b.txt"});
  const std::string small = testing::read_file(dir_ / "small.tgz");
  // Half of this small .tgz ends before its first entry is whole, so nothing is written.
  write("cut.tgz", small.substr(0, small.size() / 2));
  struct Case {
    std::string archive;
    std::string error;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"checksum.tar", "tar entry: Damaged tar archive", {"first.txt"}},
      {"key.tar",
       "tar entry: Invalid pax extended attribute: a key starts with '='",
       {"first.txt"}},
      {"cut.tgz", "tar entries: unexpected end of file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    auto out = extract(c.archive, "out-" + c.archive);
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().display(), c.error);
    EXPECT_EQ(tree(dir_ / ("out-" + c.archive)), c.tree);
  }
}

TEST_F(ArchiveExtractTest, GzipMembersFollowingOneAnotherAreAllDecoded) {
  write("one", "first ");
  write("two", "second");
  testing::run_tool(dir_.path(), "gzip", {"one", "two"});
  // Two gzip members joined in one file; the output is named both, the file name without ".gz".
  write("both.gz", testing::read_file(dir_ / "one.gz") + testing::read_file(dir_ / "two.gz"));
  auto out = extract("both.gz", "m");
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Only decoding both members gives the joined text.
  EXPECT_EQ(testing::read_file(dir_ / "m/both"), "first second");
}

TEST_F(ArchiveExtractTest, SevenZipCountsTopLevelItemsAndRefusesUnsafeNames) {
  // f0 is empty and f3 holds 300 bytes.
  for (int i = 0; i < 4; ++i) write("src/top/f" + std::to_string(i), std::string(100 * i, 'x'));
  testing::run_tool(dir_ / "src", "7z", {"a", "-bd", "-y", "../c.cb7", "top"});
  // A file already in the target before extraction, which the count includes.
  write("c7/before.txt", "old");
  auto out = extract("c.cb7", "c7");
  ASSERT_TRUE(out.ok()) << out.error().display();
  // The single folder and the file that was there before.
  EXPECT_EQ(*out, reply(2, "c7"));
  EXPECT_EQ(testing::read_file(dir_ / "c7/top/f3"), std::string(300, 'x'));

  write("e/good.txt", "good");
  for (const std::string name : {"../evil.txt", "/tmp/evil.txt"}) {
    SCOPED_TRACE(name);
    fs::remove(dir_ / "evil.7z");
    // -s renames good.txt to the unsafe name as it is stored, and -P keeps that name from being
    // made relative.
    testing::run_tool(dir_ / "e", "bsdtar",
                      {"-P", "--format", "7zip", "-s", ",^good.txt$," + name + ",", "-cf",
                       "../evil.7z", "good.txt"});
    auto evil = extract("evil.7z", "e7");
    ASSERT_FALSE(evil.ok());
    EXPECT_EQ(evil.error().display(), "unsafe archive entry path: " + name);
    // 7z names are all checked before any is written, so the target stays empty.
    EXPECT_TRUE(tree(dir_ / "e7").empty());
  }
  write("not.7z", "not an archive");
  auto bad = extract("not.7z", "n7");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "7z extract: Unrecognized archive format");
}

TEST_F(ArchiveExtractTest, SevenZipWritesLinksAsFilesHoldingTheLinkText) {
  write("src/d/target.txt", "target bytes");
  fs::create_symlink("target.txt", dir_ / "src/d/near");
  fs::create_symlink("/etc/passwd", dir_ / "src/d/far");
  fs::create_symlink("../../outside", dir_ / "src/d/up");
  // -snl stores symbolic links as links rather than the files they point to.
  testing::run_tool(dir_ / "src", "7z", {"a", "-bd", "-y", "-snl", "../links.7z", "d"});
  auto out = extract("links.7z", "l7");
  ASSERT_TRUE(out.ok()) << out.error().display();
  // One top-level item, the folder d.
  EXPECT_EQ(*out, reply(1, "l7"));
  EXPECT_EQ(tree(dir_ / "l7"),
            (std::vector<std::string>{"d/", "d/far", "d/near", "d/target.txt", "d/up"}));
  EXPECT_EQ(testing::read_file(dir_ / "l7/d/near"), "target.txt");
  EXPECT_EQ(testing::read_file(dir_ / "l7/d/far"), "/etc/passwd");
  EXPECT_EQ(testing::read_file(dir_ / "l7/d/up"), "../../outside");
  EXPECT_EQ(testing::read_file(dir_ / "l7/d/target.txt"), "target bytes");
}

TEST_F(ArchiveExtractTest, RarChecksEveryNameFirstAndWritesNoLinks) {
  using testing::RarEntry;
  using testing::RarVersion;
  for (RarVersion version : {RarVersion::Rar4, RarVersion::Rar5}) {
    SCOPED_TRACE(version == RarVersion::Rar4 ? "rar4" : "rar5");
    const std::string suffix = version == RarVersion::Rar4 ? "4" : "5";
    RarEntry link = testing::rar_file("link", "/etc/passwd");
    link.kind = RarEntry::Kind::Symlink;
    testing::write_rar(dir_ / ("ok" + suffix + ".cbr"), version,
                       {testing::rar_directory("pages"), testing::rar_file("pages/01.jpg", "one"),
                        testing::rar_file("notes.txt", "notes"), link});
    const std::string target = "r" + suffix;
    auto out = extract("ok" + suffix + ".cbr", target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // pages/01.jpg, notes.txt and link; the pages directory entry is not counted.
    EXPECT_EQ(*out, reply(3, target));
    EXPECT_EQ(tree(dir_ / target),
              (std::vector<std::string>{"link", "notes.txt", "pages/", "pages/01.jpg"}));
    // A link is a plain file holding its link text.
    EXPECT_EQ(testing::read_file(dir_ / target / "link"), "/etc/passwd");
    EXPECT_EQ(testing::read_file(dir_ / target / "pages/01.jpg"), "one");

    testing::write_rar(
        dir_ / "evil.rar", version,
        {testing::rar_file("good.txt", "good"), testing::rar_file("../evil.txt", "evil")});
    auto evil = extract("evil.rar", "evil" + suffix);
    ASSERT_FALSE(evil.ok());
    EXPECT_EQ(evil.error().display(), "unsafe archive entry path: ../evil.txt");
    // The bad name is found before good.txt is written, so the target stays empty.
    EXPECT_TRUE(tree(dir_ / ("evil" + suffix)).empty());

    // Data that fails its CRC stops the extraction; what came before it stays.
    RarEntry damaged = testing::rar_file("damaged.txt", "damaged data");
    damaged.bad_crc = true;
    testing::write_rar(dir_ / "crc.rar", version,
                       {testing::rar_file("first.txt", "first"), damaged});
    auto crc = extract("crc.rar", "crc" + suffix);
    ASSERT_FALSE(crc.ok()) << *crc;
    // first.txt, written before the bad entry, stays.
    EXPECT_EQ(crc.error().display(), "rar extract: File CRC error");
    EXPECT_EQ(tree(dir_ / ("crc" + suffix)), (std::vector<std::string>{"first.txt"}));

    RarEntry secret = testing::rar_file("secret.txt", "hidden");
    secret.encrypted = true;
    testing::write_rar(dir_ / "secret.rar", version, {secret});
    auto locked = extract("secret.rar", "s" + suffix);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().display(),
              "rar extract: Password for encrypted archive not specified");
  }
  write("not.rar", "not an archive");
  auto bad = extract("not.rar", "nr");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "rar open: Not a RAR archive");
}

// Flips one byte of bytes inside the first occurrence of part.
std::string flipped_in(std::string bytes, const std::string& part) {
  const std::size_t at = bytes.find(part);
  // The test fails if part is absent, for then no byte is changed.
  EXPECT_NE(at, std::string::npos) << "the data lies in the archive as it is";
  // Flips bit 0x20 of the byte halfway into part; "second entry data" has 17 bytes, so offset 8,
  // the 'n', becomes 'N'.
  if (at != std::string::npos) bytes[at + part.size() / 2] ^= 0x20;
  return bytes;
}

TEST_F(ArchiveExtractTest, DataThatFailsItsCheckLeavesNoFileOfItsOwn) {
  using testing::RarVersion;
  const std::string first = "first entry, written whole";
  write("src/first.txt", first);
  python(
      "import random\nrandom.seed(3)\nopen('src/second.txt', 'wb').write(random.randbytes(60000))\n");
  const std::string second = testing::read_file(dir_ / "src/second.txt");
  const std::string plain_part = "second entry data";

  // zip: a stored entry whose CRC fails, and a deflate stream damaged in its middle.
  testing::RawZipEntry bad_crc = testing::stored_entry("second.txt", plain_part);
  // The data is changed after its CRC was taken, so the stored CRC no longer matches.
  bad_crc.data[3] ^= 0x20;
  testing::write_raw_zip(dir_ / "crc.zip", {testing::stored_entry("first.txt", first), bad_crc});
  testing::RawZipEntry deflated = testing::deflated_entry("second.txt", std::string(50000, 's'));
  // Damages the compressed stream in its middle, past the first part that decodes.
  deflated.data[deflated.data.size() / 2] ^= 0x5A;
  testing::write_raw_zip(dir_ / "deflate.zip",
                         {testing::stored_entry("first.txt", first), deflated});
  // rar: stored entries with one data byte flipped.
  const std::vector<testing::RarEntry> rar_entries = {testing::rar_file("first.txt", first),
                                                      testing::rar_file("second.txt", plain_part)};
  // Stored entries keep plain_part as it is in the archive, so flipped_in can find it there.
  write("flip4.rar", flipped_in(testing::make_rar4(rar_entries), plain_part));
  write("flip5.rar", flipped_in(testing::make_rar5(rar_entries), plain_part));
  // 7z: stored (copy method), one byte of the second file flipped.
  testing::run_tool(dir_ / "src", "7z",
                    {"a", "-bd", "-y", "-mx0", "../stored.7z", "first.txt", "second.txt"});
  // -mx0 stores without compression, so the first 64 bytes of second.txt appear in the archive as
  // they are.
  write("flip.7z", flipped_in(testing::read_file(dir_ / "stored.7z"), second.substr(0, 64)));
  // tar and tar.gz cut inside the second entry's data; gz with a damaged stream.
  testing::run_tool(dir_ / "src", "bsdtar", {"-cf", "../whole.tar", "first.txt", "second.txt"});
  const std::string tar = testing::read_file(dir_ / "whole.tar");
  // first.txt is short and second.txt is 60000 bytes, so half the tar ends inside second.txt's
  // data.
  write("cut.tar", tar.substr(0, tar.size() / 2));
  testing::run_tool(dir_ / "src", "bsdtar", {"-czf", "../whole.tgz", "first.txt", "second.txt"});
  const std::string tgz = testing::read_file(dir_ / "whole.tgz");
  // Three quarters of the compressed stream, which again ends inside second.txt.
  write("cut.tgz", tgz.substr(0, tgz.size() * 3 / 4));
  testing::run_tool(dir_ / "src", "gzip", {"-k", "second.txt"});
  std::string gz = testing::read_file(dir_ / "src/second.txt.gz");
  // This gz holds only second.txt, so its failing stream is the whole output, and first_written is
  // false.
  gz[gz.size() / 2] ^= 0x20;
  write("second.txt.gz", gz);

  struct Case {
    std::string archive;
    std::string error;  // the whole text, or its start when it ends with ": "
    bool first_written;
  };
  const Case cases[] = {
      {"crc.zip", "write: Invalid checksum", true},
      {"deflate.zip", "write: ", true},
      {"flip4.rar", "rar extract: File CRC error", true},
      {"flip5.rar", "rar extract: File CRC error", true},
      {"flip.7z", "7z extract: ", true},
      {"cut.tar", "write: ", true},
      {"cut.tgz", "write: ", true},
      {"second.txt.gz", "gunzip: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path target = dir_ / ("out-" + c.archive);
    auto out = extract_archive(path(c.archive), target.string());
    ASSERT_FALSE(out.ok()) << *out;
    // An expected text ending in ": " is matched as a prefix, since the reader's own words after
    // it vary.
    if (c.error.back() == ' ') {
      EXPECT_EQ(out.error().display().rfind(c.error, 0), 0u) << out.error().display();
    } else {
      EXPECT_EQ(out.error().display(), c.error);
    }
    // In no route does the damaged entry leave a file of its own.
    EXPECT_FALSE(fs::exists(target / "second.txt"));
    if (c.first_written) {
      EXPECT_EQ(tree(target), (std::vector<std::string>{"first.txt"}));
      EXPECT_EQ(testing::read_file(target / "first.txt"), first);
    } else {
      EXPECT_TRUE(tree(target).empty());
    }
  }
}

TEST_F(ArchiveExtractTest, RarLinksAreNotCheckedAgainstTheCrcOfTheirHeader) {
  using testing::RarEntry;
  using testing::RarVersion;
  // A RAR 5 hard link's header carries the size and CRC of the file it names.
  RarEntry hard;
  hard.name = "hard.txt";
  hard.kind = RarEntry::Kind::Hardlink;
  hard.data = "first.txt";
  hard.target_data = "first data";
  RarEntry symlink = testing::rar_file("sym.txt", "first.txt");
  symlink.kind = RarEntry::Kind::Symlink;
  // A bad CRC on the symbolic link's data, which must not fail the extraction.
  symlink.bad_crc = true;
  struct Case {
    RarVersion version;
    std::vector<RarEntry> links;
  };
  // The RAR 4 case has only the symbolic link.
  const Case cases[] = {
      {RarVersion::Rar5, {hard, symlink}},
      {RarVersion::Rar4, {symlink}},
  };
  for (const Case& c : cases) {
    const std::string suffix = c.version == RarVersion::Rar4 ? "4" : "5";
    SCOPED_TRACE("rar" + suffix);
    std::vector<RarEntry> entries = {testing::rar_file("first.txt", "first data")};
    entries.insert(entries.end(), c.links.begin(), c.links.end());
    entries.push_back(testing::rar_file("after.txt", "after"));
    testing::write_rar(dir_ / ("links" + suffix + ".rar"), c.version, entries);
    auto out = extract("links" + suffix + ".rar", "links" + suffix);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Every entry is counted: 4 for RAR 5 and 3 for RAR 4.
    EXPECT_EQ(*out, reply(entries.size(), "links" + suffix));
    for (const RarEntry& link : c.links) {
      SCOPED_TRACE(link.name);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / ("links" + suffix) / link.name)));
      // A hard link to a file written before it holds that file's bytes; a symbolic link its
      // link text.
      EXPECT_EQ(testing::read_file(dir_ / ("links" + suffix) / link.name),
                link.kind == RarEntry::Kind::Hardlink ? "first data" : "first.txt");
    }
    // after.txt is written, so neither link stopped the run.
    EXPECT_EQ(testing::read_file(dir_ / ("links" + suffix) / "after.txt"), "after");
  }
}

TEST_F(ArchiveExtractTest, RarDataThatCannotBeDecodedKeepsTheDecodersText) {
  // RAR 2.0 compressed data that is no valid stream, which libunarr (the reader of RAR 2.0
  // data) refuses in its own words.
  testing::RarEntry old = testing::rar_file("old.txt", std::string(300, 'Z'));
  old.rar4_version = 20;
  old.rar4_method = 0x33;
  testing::write_rar(dir_ / "old.rar", testing::RarVersion::Rar4,
                     {testing::rar_file("first.txt", "first"), old});
  auto out = extract("old.rar", "old");
  ASSERT_FALSE(out.ok()) << *out;
  EXPECT_EQ(out.error().display(), "rar extract: Invalid data in bitstream");
  // first.txt was written before the entry that failed to decode.
  EXPECT_EQ(tree(dir_ / "old"), (std::vector<std::string>{"first.txt"}));
}

TEST_F(ArchiveExtractTest, TheSharedDefaultMustBeARealDirectoryOfThisUser) {
  fs::create_directories(dir_ / "real");
  EXPECT_TRUE(check_own_directory(dir_ / "real").ok());
  // A symbolic link is refused even though it points to a real directory.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  Status link = check_own_directory(dir_ / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), (dir_ / "link").string() + " is a symbolic link");
  fs::create_directories(dir_ / "theirs");
  // Giving a directory to another uid needs privilege such as root, hence the ASSERT message when
  // chown fails.
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0)
      << "the test needs to give a directory away";
  Status theirs = check_own_directory(dir_ / "theirs");
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().message(), (dir_ / "theirs").string() + " belongs to another user");
}

TEST(ExtractBody, TakesPathAndTargetWithTheDefaultTarget) {
  struct Case {
    std::string body;
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {R"({"path":"/a/b.zip"})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":null})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":7})", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":"unclosed)", "/a/b.zip", "/tmp/ude-extracted"},
      {R"({"path":"/a/b.zip","targetDir":""})", "/a/b.zip", ""},
      {R"({"targetDir":"/out\/x"})", "", "/out/x"},
      {"", "", "/tmp/ude-extracted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ExtractRequest request = read_extract_body(c.body);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.target_dir, c.target);
  }
  EXPECT_EQ(default_extract_dir(), "/tmp/ude-extracted");
}

}  // namespace
}  // namespace tandrel
