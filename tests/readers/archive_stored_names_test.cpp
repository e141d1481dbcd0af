// Extraction checks the names as the archive stores them, in every layout libarchive reads:
// tar headers as libarchive reads them, RAR and 7z archives behind a self-extracting stub,
// 7z headers of odd but valid shapes. An entry whose name cannot be read or lined up with
// libarchive's is refused, never named by libarchive: RAR and 7z before anything is
// written, tar when that entry is reached. Archives made by the real tools always extract
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "platform/file.h"
#include "readers/archive_7z_names.h"
#include "readers/archive_byte_cursor.h"
#include "readers/archive_extract.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::put_7z_number;
using testing::TempDir;
using testing::tree;

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listed_images(const std::string& reply) {
  const auto listing = nlohmann::json::parse(reply);
  std::vector<std::string> names;
  for (const auto& name : listing["images"]) names.push_back(name);
  return sorted(names);
}

// The stub of a self-extracting archive: an executable's first bytes, then filler.
std::string executable_stub(std::size_t size) {
  std::string stub(size, 'x');
  stub.replace(0, 2, "MZ");
  return stub;
}

class StoredNamesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Result<std::string> extract(const std::string& archive, const std::string& target) const {
    return extract_archive(path(archive), path(target));
  }
  TempDir dir_{"tandrel-stored-names"};
};

// --- tar ------------------------------------------------------------------------------

// Tar archives that libarchive reads whole, built block by block (gzip-compressed when the
// path ends with .tgz): most hold ok.png and then an entry whose long name holds a NUL,
// behind headers our walk must read as libarchive does.
const char* const TAR_SCRIPT = R"(
import gzip, io, sys, tarfile
kind, path = sys.argv[1], sys.argv[2]
LONG = 'd' * 120 + '/evil\0tail'

def pad(data):
    return data + b'\0' * (-len(data) % 512)

def member(name, data, fmt, pax=None, type=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.type = type
    if pax:
        info.pax_headers = pax
    return info.tobuf(fmt) + pad(data)

# A special header of the given type ahead of an entry's own header.
def special(type, body):
    info = tarfile.TarInfo('././@LongLink' if type == tarfile.GNUTYPE_LONGNAME else 'PaxHeader')
    info.type = type
    info.size = len(body)
    fmt = tarfile.GNU_FORMAT if type == tarfile.GNUTYPE_LONGNAME else tarfile.USTAR_FORMAT
    return info.tobuf(fmt) + pad(body)

def records(*pairs):
    out = b''
    for key, value in pairs:
        line = b' %s=%s\n' % (key, value)
        n = len(line) + 1
        while len(str(n)) + len(line) != n:
            n += 1
        out += b'%d' % n + line
    return out

OK = member('ok.png', b'fine', tarfile.GNU_FORMAT)
INNER = b'evil\0/../../x'

def fix_checksum(buf, at):
    block = bytearray(buf[at:at + 512])
    block[148:156] = b' ' * 8
    block[148:156] = b'%06o\0 ' % sum(block)
    buf[at:at + 512] = block

if kind == 'tab':
    # A GNU long name whose size field starts with a tab instead of a zero.
    out = bytearray(member('ok.png', b'fine', tarfile.GNU_FORMAT) +
                    member(LONG, b'hidden', tarfile.GNU_FORMAT))
    for at in range(0, len(out), 512):
        if out[at + 156:at + 157] == b'L':
            assert out[at + 124:at + 125] == b'0'
            out[at + 124:at + 125] = b'\t'
            fix_checksum(out, at)
elif kind == 'pax-size':
    # A pax size record over a ustar size of 0; the data looks like a header.
    decoy = tarfile.TarInfo('decoy.png').tobuf(tarfile.USTAR_FORMAT)
    info = tarfile.TarInfo('padding.bin')
    info.size = 0
    info.pax_headers = {'size': '1024'}
    out = info.tobuf(tarfile.PAX_FORMAT) + pad(decoy + b'\0' * 512)
    out += member('ok.png', b'fine', tarfile.PAX_FORMAT)
    out += member('x', b'hidden', tarfile.PAX_FORMAT, {'path': 'evil\0tail'})
elif kind == 'two-long-names':
    out = (OK + special(tarfile.GNUTYPE_LONGNAME, b'evil\0') +
           special(tarfile.GNUTYPE_LONGNAME, INNER + b'\0') +
           member('x', b'hidden', tarfile.GNU_FORMAT))
elif kind in ('two-pax', 'x-then-X'):
    second = tarfile.XHDTYPE if kind == 'two-pax' else b'X'
    out = (OK + special(tarfile.XHDTYPE, records((b'path', b'evil'))) +
           special(second, records((b'path', INNER))) +
           member('x', b'hidden', tarfile.USTAR_FORMAT))
elif kind == 'two-clean-long-names':
    out = (OK + special(tarfile.GNUTYPE_LONGNAME, b'outer.txt\0') +
           special(tarfile.GNUTYPE_LONGNAME, b'inner.txt\0') +
           member('x', b'inner', tarfile.GNU_FORMAT))
elif kind == 'sun-sparse':
    # The Solaris form: the map in SUN.holesdata (hole, data, hole ... boundaries), the
    # size in SCHILY.realsize, and the data stored with its holes.
    data = bytearray(131072)
    data[0:61440] = b'a' * 61440
    data[65536:126976] = b'b' * 61440
    holes = records((b'SCHILY.realsize', b'131072'),
                    (b'SUN.holesdata', b' 0 61440 65536 126976 131072'))
    out = (OK + special(tarfile.XHDTYPE, holes) +
           member('sparse.bin', bytes(data), tarfile.USTAR_FORMAT, type=b'S') +
           member('after.txt', b'after', tarfile.USTAR_FORMAT))
elif kind == 'chain':
    # More special headers for one entry than libarchive follows.
    out = member('first.txt', b'first', tarfile.GNU_FORMAT)
    for n in range(33):
        name = b'a.txt\0' if n == 0 else b'name%02d\0' % n
        info = tarfile.TarInfo('././@LongLink')
        info.type = tarfile.GNUTYPE_LONGNAME
        info.size = len(name)
        out += info.tobuf(tarfile.GNU_FORMAT) + pad(name)
    out += member('x', b'second', tarfile.GNU_FORMAT)
out = bytes(out) + b'\0' * 1024
open(path, 'wb').write(gzip.compress(out) if path.endswith('.tgz') else out)
)";

const std::string TAR_LONG_NAME = std::string(120, 'd') + std::string("/evil\0tail", 10);

TEST_F(StoredNamesTest, ATarLongNameHoldingANulIsSeenThroughEveryHeaderLibarchiveReads) {
  // An old GNU sparse file made by GNU tar, whose map runs on in extension blocks: twelve
  // pages of data (none ending in zeros, which a reader that took the map for headers
  // would pass over unharmed) between holes.
  fs::create_directories(dir_ / "src");
  {
    File holes = File::open_for_write(dir_ / "src/holes.bin", true).value();
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(
          holes.pwrite_all(std::string(4096, 'h'), static_cast<std::uint64_t>(i) * 65536).ok());
    }
    ASSERT_TRUE(holes.set_length(12 * 65536).ok());
  }
  testing::run_tool(dir_ / "src", "tar",
                    {"--format=gnu", "-S", "-cf", "../sparse.tar", "holes.bin"});
  testing::run_python(dir_.path(), R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'a', format=tarfile.GNU_FORMAT) as t:
    for name, data in (('ok.png', b'fine'), (sys.argv[2].replace('@', '\0'), b'hidden')):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)",
                      {path("sparse.tar"), std::string(120, 'd') + "/evil@tail"});
  const std::string headers = testing::read_file(dir_ / "sparse.tar");
  ASSERT_EQ(headers[156], 'S');
  ASSERT_NE(headers[482], '\0') << "the sparse map has extension blocks";

  struct Case {
    std::string archive;
    std::string kind;  // the script's kind; empty: already made
    std::string name;
  };
  const Case cases[] = {
      {"tab.tar", "tab", TAR_LONG_NAME},
      {"pax-size.tar", "pax-size", std::string("evil\0tail", 9)},
      {"sparse.tar", "", TAR_LONG_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    if (!c.kind.empty()) testing::run_python(dir_.path(), TAR_SCRIPT, {c.kind, path(c.archive)});
    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + c.name);
    EXPECT_EQ(testing::read_file(target / "ok.png"), "fine");  // tar writes as it goes
    EXPECT_FALSE(fs::exists(target / c.name.substr(0, c.name.find('\0'))));
  }
}

TEST_F(StoredNamesTest, OfTwoTarHeadersOfOneKindTheInnerOneNamesTheEntry) {
  // libarchive names the entry from the inner header of each kind (cut at its NUL: "evil"),
  // whatever the outer one says.
  const std::string inner("evil\0/../../x", 13);
  for (const std::string archive : {"two-long-names.tar", "two-pax.tar", "x-then-X.tar",
                                    "two-long-names.tgz", "x-then-X.tgz"}) {
    SCOPED_TRACE(archive);
    const std::string kind = archive.substr(0, archive.find('.'));
    testing::run_python(dir_.path(), TAR_SCRIPT, {kind, path(archive)});
    const fs::path target = dir_ / ("out-" + archive);
    auto extracted = extract(archive, "out-" + archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + inner);
    EXPECT_EQ(tree(target), std::vector<std::string>{"ok.png"});
    EXPECT_EQ(testing::read_file(target / "ok.png"), "fine");
  }
}

TEST_F(StoredNamesTest, TarLayoutsLibarchiveReadsAreExtractedAsBsdtarExtractsThem) {
  struct Case {
    std::string kind;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      // Two long names without a NUL: the inner one is the name.
      {"two-clean-long-names", {"inner.txt", "ok.png"}},
      // A Solaris sparse file, whose data libarchive reads otherwise than it passes it over.
      {"sun-sparse", {"after.txt", "ok.png", "sparse.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string archive = c.kind + ".tar";
    testing::run_python(dir_.path(), TAR_SCRIPT, {c.kind, path(archive)});
    const fs::path theirs = dir_ / ("bsdtar-" + c.kind);
    fs::create_directories(theirs);
    testing::run_tool(dir_.path(), "bsdtar", {"-xf", archive, "-C", theirs.string()});
    ASSERT_EQ(tree(theirs), c.tree);

    const fs::path ours = dir_ / ("out-" + c.kind);
    auto extracted = extract(archive, "out-" + c.kind);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(tree(ours), c.tree);
    for (const std::string& name : c.tree) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testing::read_file(ours / name), testing::read_file(theirs / name));
    }
  }
}

TEST_F(StoredNamesTest, TarHeadersTheWalkCannotFollowAreRefusedWhenTheirEntryIsReached) {
  // Read once, a compressed tar too: the entries before the one refused stay.
  for (const std::string archive : {"chain.tar", "chain.tgz"}) {
    SCOPED_TRACE(archive);
    testing::run_python(dir_.path(), TAR_SCRIPT, {"chain", path(archive)});
    const fs::path target = dir_ / ("out-" + archive);
    auto extracted = extract(archive, "out-" + archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    // The second entry's headers begin after first.txt's header and data block.
    EXPECT_EQ(extracted.error().display(),
              "archive names cannot be read: tar headers at offset 1024 could not be lined up "
              "with the entry");
    EXPECT_EQ(tree(target), std::vector<std::string>{"first.txt"});
    EXPECT_EQ(testing::read_file(target / "first.txt"), "first");
  }
}

// --- RAR ------------------------------------------------------------------------------

TEST_F(StoredNamesTest, RarNamesBehindASelfExtractingStubAreReadAsStored) {
  const std::string nul_name("evil.sh\0.png", 12);
  const std::vector<testing::RarEntry> entries = {testing::rar_file("ok.png", "fine"),
                                                  testing::rar_file(nul_name, "hidden")};
  struct Case {
    std::string archive;
    std::string bytes;
  };
  const Case cases[] = {
      {"sfx4.rar", executable_stub(64 * 1024) + testing::make_rar4(entries)},
      {"sfx5.rar", executable_stub(64 * 1024) + testing::make_rar5(entries)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::write_file(dir_ / c.archive, c.bytes);
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(listed_images(*images), sorted({nul_name, "ok.png"}));
    auto read = handle_ude_archive_read(path(c.archive), nul_name);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("hidden"));

    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + nul_name);
    EXPECT_TRUE(tree(dir_ / ("out-" + c.archive)).empty());
  }
}

// --- zip ------------------------------------------------------------------------------

// The zip directory read is the one libzip reads: an end record inside the archive comment
// that names disk 1 is passed over, as libzip passes it over, and the real directory's name
// with a NUL is seen. Where two directories libzip may read both say what libzip says but
// differ in a stored name, that name is not proven and the entry is refused when reached.
TEST_F(StoredNamesTest, TheZipDirectoryIsTheOneLibzipReads) {
  const std::string nul_name("evil\0tail", 9);
  const std::vector<testing::RawZipEntry> entries = {testing::stored_entry("ok.png", "fine"),
                                                     testing::stored_entry(nul_name, "hidden")};
  // The comment holds a second directory over the same local headers, naming "evil tail",
  // and its end record; the real end record's comment covers them.
  std::vector<testing::RawZipEntry> spaced = entries;
  spaced[1].name = "evil tail";
  const std::string archive = testing::raw_zip_bytes(entries);
  const std::string decoy = testing::raw_zip_bytes(spaced);
  const std::string record_magic("PK\x01\x02", 4);
  const std::string end_magic("PK\x05\x06", 4);
  struct Case {
    std::string archive;
    char disk;
    std::string error;
  };
  const Case cases[] = {
      {"disk1.zip", 1, "unsafe archive entry path: " + nul_name},
      {"disk0.zip", 0,
       "archive names cannot be read: zip central directories libzip may read disagree on "
       "entry 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string comment = decoy.substr(decoy.find(record_magic));
    const std::size_t end = comment.find(end_magic);
    comment[end + 4] = c.disk;  // this disk
    comment[end + 6] = c.disk;  // the directory's disk
    // Its directory lies in the comment, right after the real end record.
    for (int i = 0; i < 4; ++i)
      comment[end + 16 + i] = static_cast<char>(archive.size() >> (8 * i));
    testing::write_file(dir_ / c.archive, testing::raw_zip_bytes(entries, comment));
    ASSERT_EQ(testing::read_file(dir_ / c.archive).substr(0, archive.size() - 2),
              archive.substr(0, archive.size() - 2));
    // libzip reads the archive, the NUL shown as a space.
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(nlohmann::json::parse(*images)["total"], 2);

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), c.error);
    EXPECT_EQ(tree(target), std::vector<std::string>{"ok.png"});  // zip writes as it goes
  }
}

// A directory of any size is read, in pieces: 1,100 records with 64 KiB comments make a
// directory of 72 MB.
TEST_F(StoredNamesTest, AZipDirectoryOfAnySizeIsRead) {
  std::vector<testing::RawZipEntry> entries = {
      testing::stored_entry("ok.png", "fine"),
      testing::stored_entry(std::string("evil\0tail", 9), "hidden")};
  for (int i = 0; entries.size() < 1100; ++i) {
    entries.push_back(testing::stored_entry("f" + std::to_string(i) + ".txt", "f"));
  }
  testing::write_file(dir_ / "large.zip", testing::raw_zip_bytes(entries, {}, 0xFFFF));
  ASSERT_GT(fs::file_size(dir_ / "large.zip"), 64u * 1024 * 1024);

  auto extracted = extract("large.zip", "out");
  ASSERT_FALSE(extracted.ok()) << *extracted;
  EXPECT_EQ(extracted.error().display(),
            "unsafe archive entry path: " + std::string("evil\0tail", 9));
  EXPECT_EQ(tree(dir_ / "out"), std::vector<std::string>{"ok.png"});
}

// --- 7z -------------------------------------------------------------------------------

const std::vector<testing::SevenZipFile>& lone_surrogate_files() {
  static const std::vector<testing::SevenZipFile> files = {{u"ok.png", "fine"},
                                                           {u"lone\xD83D.png", "hidden"}};
  return files;
}

testing::SevenZipLayout layout(testing::SevenZipHeader header,
                               const std::function<void(testing::SevenZipLayout&)>& change) {
  testing::SevenZipLayout shape;
  shape.header = header;
  change(shape);
  return shape;
}

TEST_F(StoredNamesTest, SevenZipNamesAreReadInEveryLayoutLibarchiveReads) {
  using testing::SevenZipHeader;
  using testing::SevenZipLayout;
  const auto behind_stub = [](SevenZipLayout& l) { l.stub = executable_stub(0x30000); };
  const auto endless_size = [](SevenZipLayout& l) { l.next_header_size = UINT64_MAX; };
  const auto extra_name = [](SevenZipLayout& l) { l.extra_names = {u"extra.png"}; };
  const auto pack_digests = [](SevenZipLayout& l) { l.pack_digests = true; };
  struct Case {
    std::string archive;
    SevenZipLayout shape;
  };
  const Case cases[] = {
      {"stub-plain.7z", layout(SevenZipHeader::Plain, behind_stub)},
      {"stub-packed.7z", layout(SevenZipHeader::Lzma, behind_stub)},
      {"endless-plain.7z", layout(SevenZipHeader::Plain, endless_size)},
      {"endless-packed.7z", layout(SevenZipHeader::Lzma, endless_size)},
      {"extra-plain.7z", layout(SevenZipHeader::Plain, extra_name)},
      {"extra-packed.7z", layout(SevenZipHeader::Lzma, extra_name)},
      {"digests-plain.7z", layout(SevenZipHeader::Plain, pack_digests)},
      {"digests-packed.7z", layout(SevenZipHeader::Lzma, pack_digests)},
  };
  const std::string lone = "lone" + REPLACEMENT + ".png";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::write_file(dir_ / c.archive, testing::make_7z(lone_surrogate_files(), c.shape));
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(listed_images(*images), sorted({lone, "ok.png"}));
    EXPECT_EQ(nlohmann::json::parse(*images)["total"], 2);
    auto read = handle_ude_archive_read(path(c.archive), lone);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("hidden"));

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(tree(target), sorted({lone, "ok.png"}));
    EXPECT_EQ(testing::read_file(target / lone), "hidden");
  }
}

TEST_F(StoredNamesTest, SevenZipHeadersNotReadHereAreRefusedBeforeAnythingIsWritten) {
  using testing::SevenZipHeader;
  using testing::SevenZipLayout;
  const std::vector<testing::SevenZipFile> plain = {{u"a.png", "a"}, {u"ok.png", "fine"}};
  struct Case {
    std::string archive;
    SevenZipLayout shape;
    const std::vector<testing::SevenZipFile>& files;
    std::vector<std::string> listed;
    std::string reason;
  };
  const Case cases[] = {
      {"large.7z",
       layout(SevenZipHeader::Lzma,
              [](SevenZipLayout& l) { l.padding = SEVEN_ZIP_MAX_HEADER_BYTES + 1; }),
       lone_surrogate_files(),
       {"ok.png"},
       "7z header exceeds 67108864 bytes"},
      {"deflated.7z",
       layout(SevenZipHeader::Deflate, [](SevenZipLayout&) {}),
       lone_surrogate_files(),
       {"ok.png"},
       "7z header is packed by a method not read here"},
      // Names libarchive gives whole are still not proven: there is no falling back on them.
      {"deflated-plain.7z",
       layout(SevenZipHeader::Deflate, [](SevenZipLayout&) {}),
       plain,
       {"a.png", "ok.png"},
       "7z header is packed by a method not read here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::write_file(dir_ / c.archive, testing::make_7z(c.files, c.shape));
    // Listing keeps libarchive's names: one it could not convert is left out.
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(listed_images(*images), c.listed);

    auto extracted = extract(c.archive, "out-" + c.archive);
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "archive names cannot be read: " + c.reason);
    EXPECT_TRUE(tree(dir_ / ("out-" + c.archive)).empty());
  }
}

// Headers that declare far more than they hold: the walk must give up after reading what is
// there, whatever the counts say (a count per folder times the folders, read naively, runs
// for minutes).
TEST(SevenZipHeaderWalk, StopsAtTheFirstFailedReadWhateverTheCountsDeclare) {
  constexpr std::uint64_t FOLDERS = 50000;
  std::string many_streams = "\x04\x06";  // main streams, pack information
  many_streams += '\0';                   // at 0
  put_7z_number(many_streams, FOLDERS);
  many_streams += '\x09';
  many_streams += std::string(FOLDERS, '\x01');    // a byte each
  many_streams += std::string("\x00\x07\x0B", 3);  // end; unpack information, folders
  put_7z_number(many_streams, FOLDERS);
  many_streams += '\0';
  for (std::uint64_t i = 0; i < FOLDERS; ++i) many_streams += std::string("\x01\x01\x00", 3);
  many_streams += '\x0C';
  for (std::uint64_t i = 0; i < FOLDERS; ++i) many_streams += '\x10';
  many_streams += std::string("\x00\x08\x0D", 3);  // end; substreams, their counts
  for (std::uint64_t i = 0; i < FOLDERS; ++i) put_7z_number(many_streams, 100000);
  many_streams += "\x09\x05\x05";  // sizes, of which two are there

  std::string many_packs("\x04\x06\x00", 3);  // main streams, pack information at 0
  put_7z_number(many_packs, 100000000);
  many_packs += "\x09\x01\x02";

  std::string many_names = "\x05";
  put_7z_number(many_names, 100000000);
  many_names += "\x0E\x01\xFF";  // empty streams: one byte of bits for a hundred million

  struct Case {
    std::string name;
    std::string header;
  };
  const Case cases[] = {
      {"streams of every folder", many_streams},
      {"pack sizes", many_packs},
      {"bits of every file", many_names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(c.header);
    auto names = read_7z_header_names(cursor, c.header.size(), UINT64_MAX);
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().message(), "7z header is damaged");
    EXPECT_LE(cursor.reads(), 2 * c.header.size() + 64);
  }
}

// --- Archives made by the real tools --------------------------------------------------

struct SourceFile {
  std::string name;
  std::string bytes;
  bool long_name = false;  // only for formats that store long names
};

std::vector<SourceFile> source_files() {
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7919) % 251);
  return {
      {"a.txt", "alpha"},
      {"empty.txt", ""},
      {"dir/b.bin", binary},
      {"dir/sub/c.txt", "gamma"},
      {"caf\xC3\xA9/\xE6\xBC\xAB.txt", "comic"},  // café/漫.txt
      {"long/" + std::string(120, 'l') + "/" + std::string(110, 'm') + ".txt", "long", true},
  };
}

constexpr std::uint64_t HOLE_STRIDE = 65536;
constexpr int HOLE_CHUNKS = 12;

std::string holes_content() {
  std::string bytes(HOLE_STRIDE * HOLE_CHUNKS, '\0');
  for (int i = 0; i < HOLE_CHUNKS; ++i) bytes.replace(i * HOLE_STRIDE, 100, std::string(100, 'h'));
  return bytes;
}

TEST_F(StoredNamesTest, ArchivesMadeByTheRealToolsExtractWhole) {
  // Two trees: one every format stores, and one with a name past the ustar limits.
  for (const std::string tree_name : {"short", "long"}) {
    for (const SourceFile& file : source_files()) {
      if (file.long_name && tree_name == "short") continue;
      testing::write_file(dir_ / tree_name / file.name, file.bytes);
    }
    // A sparse file: data in twelve places, holes between them.
    File holes = File::open_for_write(dir_ / tree_name / "holes.bin", true).value();
    for (int i = 0; i < HOLE_CHUNKS; ++i) {
      ASSERT_TRUE(holes.pwrite_all(std::string(100, 'h'), i * HOLE_STRIDE).ok());
    }
    ASSERT_TRUE(holes.set_length(HOLE_STRIDE * HOLE_CHUNKS).ok());
  }
  const std::vector<std::string> items = {"a.txt", "empty.txt", "dir", "caf\xC3\xA9", "holes.bin"};
  struct Case {
    std::string archive;
    std::vector<std::string> command;  // run in the tree; the archive goes to ../archive
    bool long_names = true;
  };
  const auto bsdtar = [](const std::string& archive, std::vector<std::string> options) {
    options.insert(options.begin(), "bsdtar");
    options.insert(options.end(), {"-cf", "../" + archive});
    return options;
  };
  const auto gnu_tar = [](const std::string& archive, std::vector<std::string> options) {
    options.insert(options.begin(), "tar");
    options.insert(options.end(), {"-cf", "../" + archive});
    return options;
  };
  const auto seven_zip = [](const std::string& archive, std::vector<std::string> options) {
    options.insert(options.begin(), {"7z", "a", "-bd", "-y"});
    options.push_back("../" + archive);
    return options;
  };
  const std::vector<Case> cases = {
      {"zip.zip", {"zip", "-q", "-r", "../zip.zip"}},
      {"zip64.zip", {"zip", "-q", "-r", "-fz", "../zip64.zip"}},
      {"7z.7z", seven_zip("7z.7z", {})},
      {"7z-plain.7z", seven_zip("7z-plain.7z", {"-mhc=off"})},
      {"7z-ppmd.7z", seven_zip("7z-ppmd.7z", {"-m0=PPMd"})},
      {"7z-bzip2.7z", seven_zip("7z-bzip2.7z", {"-m0=BZip2", "-ms=off"})},
      {"7z-zip.zip", seven_zip("7z-zip.zip", {"-tzip"})},
      {"bsd-pax.tar", bsdtar("bsd-pax.tar", {"--format", "pax"})},
      {"bsd-paxr.tar", bsdtar("bsd-paxr.tar", {"--format", "paxr"})},
      {"bsd-gnutar.tar", bsdtar("bsd-gnutar.tar", {"--format", "gnutar"})},
      {"bsd-ustar.tar", bsdtar("bsd-ustar.tar", {"--format", "ustar"}), false},
      {"bsd-v7.tar", bsdtar("bsd-v7.tar", {"--format", "v7"}), false},
      {"bsd-pax.tgz", bsdtar("bsd-pax.tgz", {"-z", "--format", "pax"})},
      {"bsd.zip", bsdtar("bsd.zip", {"--format", "zip"})},
      {"bsd-store.7z",
       bsdtar("bsd-store.7z", {"--format", "7zip", "--options", "7zip:compression=store"})},
      {"bsd-deflate.7z",
       bsdtar("bsd-deflate.7z", {"--format", "7zip", "--options", "7zip:compression=deflate"})},
      {"bsd-bzip2.7z",
       bsdtar("bsd-bzip2.7z", {"--format", "7zip", "--options", "7zip:compression=bzip2"})},
      {"bsd-lzma1.7z",
       bsdtar("bsd-lzma1.7z", {"--format", "7zip", "--options", "7zip:compression=lzma1"})},
      {"bsd-lzma2.7z",
       bsdtar("bsd-lzma2.7z", {"--format", "7zip", "--options", "7zip:compression=lzma2"})},
      {"bsd-ppmd.7z",
       bsdtar("bsd-ppmd.7z", {"--format", "7zip", "--options", "7zip:compression=ppmd"})},
      {"gnu.tar", gnu_tar("gnu.tar", {"--format=gnu", "-S"})},
      {"oldgnu.tar", gnu_tar("oldgnu.tar", {"--format=oldgnu", "-S"})},
      {"gnu-pax.tar", gnu_tar("gnu-pax.tar", {"--format=pax"})},
      {"gnu-pax-sparse-0.0.tar",
       gnu_tar("gnu-pax-sparse-0.0.tar", {"--format=pax", "-S", "--sparse-version=0.0"})},
      {"gnu-pax-sparse-0.1.tar",
       gnu_tar("gnu-pax-sparse-0.1.tar", {"--format=pax", "-S", "--sparse-version=0.1"})},
      {"gnu-pax-sparse-1.0.tar",
       gnu_tar("gnu-pax-sparse-1.0.tar", {"--format=pax", "-S", "--sparse-version=1.0"})},
      {"gnu-ustar.tar", gnu_tar("gnu-ustar.tar", {"--format=ustar"}), false},
      {"gnu-v7.tar", gnu_tar("gnu-v7.tar", {"--format=v7"}), false},
      {"gnu-sparse.tgz", gnu_tar("gnu-sparse.tgz", {"-z", "--format=gnu", "-S"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string tree_name = c.long_names ? "long" : "short";
    std::vector<std::string> args = {"LC_ALL=C.UTF-8"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    args.insert(args.end(), items.begin(), items.end());
    if (c.long_names) args.push_back("long");
    testing::run_tool(dir_ / tree_name, "env", args);

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path(c.archive), target.string());
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    std::vector<std::string> expected;
    for (const SourceFile& file : source_files()) {
      if (file.long_name && !c.long_names) continue;
      SCOPED_TRACE(file.name);
      EXPECT_EQ(testing::read_file(target / file.name), file.bytes);
      expected.push_back(file.name);
    }
    EXPECT_EQ(testing::read_file(target / "holes.bin"), holes_content());
    expected.push_back("holes.bin");
    std::vector<std::string> written;
    for (const std::string& item : tree(target)) {
      if (item.back() != '/') written.push_back(item);
    }
    EXPECT_EQ(written, sorted(expected));
  }
}

}  // namespace
}  // namespace tandrel
