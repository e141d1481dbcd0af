/*
 * Checks the archive reader's helpers: how an extension is taken from a path and mapped to an
 * archive kind, which names count as images, how entry names sort, and how read_zip_entry_bytes
 * and ZipArchive look up, cap, check and name zip entries. The zip tests build archives in a fresh
 * temporary directory, either with the zip tool or from raw entries whose header fields they
 * alter.
 */
#include "readers/archive_entries_zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

using testing::RawZipEntry;
using testing::TempDir;

// The extension is taken after the last dot anywhere in the path, not only in the file name, so a
// dot in a directory gives an extension holding a separator; a path with no dot is its own
// extension.
TEST(ArchiveExtension, IsTheLowerCasedTextAfterTheLastDotOfTheWholePath) {
  struct Case {
    std::string path;
    std::string extension;
  };
  const Case cases[] = {
      {"C:\\books\\Vol.1\\page", "1\\page"},
      {"zip", "zip"},
      {"book.TAR.GZ", "gz"},
      {"trailing.", ""},
      {"", ""},
      {"x.\xC4\xB0", "i\xCC\x87"},  // U+0130 lowers to two characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(archive_extension(c.path), c.extension);
  }
}

// The kind goes by that extension alone, so a bare word such as rar counts, and any extension not
// listed is the unsupported-format error.
TEST(ArchiveKindFromPath, AcceptsZipRarAnd7zWithTheirComicNames) {
  struct Case {
    std::string path;
    std::optional<ArchiveKind> kind;
  };
  const Case cases[] = {
      {"D:\\comics\\Issue.CBZ", ArchiveKind::Zip},
      {"/tmp/a.zip", ArchiveKind::Zip},
      {"x.cbr", ArchiveKind::Rar},
      {"rar", ArchiveKind::Rar},
      {"D:\\comics\\issue.cb7", ArchiveKind::SevenZip},
      {"a.7Z", ArchiveKind::SevenZip},
      {"book.tar.gz", std::nullopt},
      {"C:\\books\\Vol.1\\page", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto kind = archive_kind_from_path(c.path);
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << kind.error().display();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error().display(), "unsupported archive format");
    }
  }
}

// Only the listed image extensions count, in any case; a name ending in a slash is no image even
// with jpg before the slash.
TEST(IsImageName, GoesByTheExtensionInAnyCase) {
  struct Case {
    std::string name;
    bool image;
  };
  const Case cases[] = {
      {"cover.JPG", true}, {"png", true},       {"a/b.jpeg", true},   {"x.WebP", true},
      {"a.avif", true},    {"a.bmp", true},     {"a.gif", true},      {"scan.tiff", false},
      {"a.jpe", false},    {"dir.jpg/", false}, {"notes.txt", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_image_name(c.name), c.image);
  }
}

TEST(CompareEntryNames, SortsCaseInsensitivelyThenByTheTextsThemselves) {
  std::vector<std::string> names = {"page2.jpg", "b.jpg", "page10.jpg", "B.jpg", "a.jpg"};
  std::sort(names.begin(), names.end(), compare_entry_names);
  const std::vector<std::string> expected = {"a.jpg", "B.jpg", "b.jpg", "page10.jpg", "page2.jpg"};
  EXPECT_EQ(names, expected);

  EXPECT_TRUE(compare_entry_names("a", "a.jpg"));  // a prefix comes first
  EXPECT_FALSE(compare_entry_names("a.jpg", "a.jpg"));
  EXPECT_TRUE(compare_entry_names("z.jpg", "\xC3\xA9.jpg"));         // bytes compare unsigned
  EXPECT_TRUE(compare_entry_names("\xC3\x89.jpg", "\xC3\xA9.jpg"));  // É before é
  EXPECT_FALSE(compare_entry_names("\xC3\xA9.jpg", "\xC3\x89.jpg"));
}

// Archives made once per test in a temporary directory.
class ZipEntryBytes : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
  }
  // Each test gets its own temporary directory, and path and write resolve names inside it.
  TempDir dir_{"tandrel-zip-entry"};
};

TEST_F(ZipEntryBytes, FindsTheEntryWhateverItsSeparatorsAndCase) {
  write("OEBPS/content.opf", "<package/>");
  write("Cover.jpg", "upper");
  write("cover.jpg", "lower");
  // The zip tool adds entries in the listed order, so the indexes the cases name follow it: the
  // directory at 0, content.opf at 1, Cover.jpg at 2, cover.jpg at 3.
  testing::run_zip_command(
      dir_.path(), {"-q", "book.zip", "OEBPS/", "OEBPS/content.opf", "Cover.jpg", "cover.jpg"});
  struct Case {
    std::string wanted;
    std::string result;  // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"OEBPS/content.opf", "<package/>", true},
      {"OEBPS\\content.opf", "<package/>", true},
      {"oebps/CONTENT.OPF", "<package/>", true},
      // The case-insensitive match at index 2 wins over the exact one at index 3.
      {"cover.jpg", "upper", true},
      {"OEBPS/", "entry is a directory", false},
      {"OEBPS\\", "entry is a directory", false},
      {"missing\\x.txt", "zip entry not found: missing\\x.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    // The one-mebibyte cap is far above every entry here, so only the lookup decides each case.
    auto bytes = read_zip_entry_bytes(path("book.zip"), c.wanted, 1 << 20);
    if (c.ok) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().display();
      EXPECT_EQ(*bytes, c.result);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().display(), c.result);
    }
  }
}

TEST_F(ZipEntryBytes, ReadsUpToTheCapByDeclaredSize) {
  write("data.bin", std::string(1000, 'x'));
  testing::run_zip_command(dir_.path(), {"-q", "cap.zip", "data.bin"});
  // The cap is inclusive: an entry whose declared size equals it is read, while a cap one byte
  // under it gives the size-limit error.
  auto at_cap = read_zip_entry_bytes(path("cap.zip"), "data.bin", 1000);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().display();
  EXPECT_EQ(*at_cap, std::string(1000, 'x'));
  auto over = read_zip_entry_bytes(path("cap.zip"), "data.bin", 999);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "entry exceeds size limit");
}

TEST_F(ZipEntryBytes, PassesOverEncryptedEntries) {
  write("secret.txt", "hidden");
  write("plain.txt", "open");
  // Only secret.txt gets the password; the second call adds plain.txt to the same archive without
  // one.
  testing::run_zip_command(dir_.path(), {"-q", "-P", "pw", "enc.zip", "secret.txt"});
  testing::run_zip_command(dir_.path(), {"-q", "enc.zip", "plain.txt"});
  auto secret = read_zip_entry_bytes(path("enc.zip"), "secret.txt", 1 << 20);
  ASSERT_FALSE(secret.ok());
  // An encrypted entry is passed over as if absent, so asking for it reports not found rather than
  // a password error.
  EXPECT_EQ(secret.error().display(), "zip entry not found: secret.txt");
  auto plain = read_zip_entry_bytes(path("enc.zip"), "plain.txt", 1 << 20);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_EQ(*plain, "open");
}

TEST_F(ZipEntryBytes, FailsOnDataThatDoesNotMatchItsHeaders) {
  RawZipEntry wrong_crc = testing::stored_entry("crc.txt", "payload");
  // Flipping the lowest bit makes the stored checksum surely differ from the data's.
  wrong_crc.crc ^= 1;
  RawZipEntry runs_on = testing::deflated_entry("long.txt", std::string(5000, 'y'));
  runs_on.size = 10;  // the stream gives far more than declared
  // A stored entry with a short declared size checks the same rule without any decompression.
  RawZipEntry stored_runs_on = testing::stored_entry("stored.txt", std::string(100, 'z'));
  stored_runs_on.size = 10;
  testing::write_raw_zip(dir_ / "bad.zip", {wrong_crc, runs_on, stored_runs_on});
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"crc.txt", "read entry: Invalid checksum"},
      {"long.txt", "read entry: Zip archive inconsistent"},
      {"stored.txt", "read entry: Zip archive inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_zip_entry_bytes(path("bad.zip"), c.name, 1 << 20);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().display(), c.error);
  }
}

TEST_F(ZipEntryBytes, ReportsFilesThatCannotBeOpenedAsZip) {
  write("notes.txt", "plain text, not an archive");
  testing::run_zip_command(dir_.path(), {"-q", "real.zip", "notes.txt"});
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {path("missing.zip"), "open failed: No such file or directory (os error 2)"},
      {path("notes.txt"), "zip open: invalid Zip archive: Not a zip archive"},
      // Every C interface would stop at the NUL and open real.zip.
      {path("real.zip") + std::string(1, '\0') + ".rar",
       "open failed: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Every archive is asked for notes.txt, which real.zip holds, so only the opening can fail.
    auto bytes = read_zip_entry_bytes(c.path, "notes.txt", 1 << 20);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().display(), c.error);
  }
}

TEST_F(ZipEntryBytes, DecodesStoredNamesAsUtf8WhenTheyAreUtf8) {
  struct Case {
    std::string stored;
    int flags;
    std::string name;
    std::string strict_form;  // the code page 437 form a listing once gave; "" when the same
  };
  const Case cases[] = {
      {"caf\x82.txt", 0, "caf\xC3\xA9.txt", ""},  // code page 437: é
      {"caf\xC3\xA9-utf8.txt", 0x800, "caf\xC3\xA9-utf8.txt", ""},
      // Unflagged UTF-8, as the zip tools of Linux and macOS write it; once read as ├⌐.
      {"caf\xC3\xA9.txt", 0, "caf\xC3\xA9.txt", "caf\xE2\x94\x9C\xE2\x8C\x90.txt"},
      // A control character is UTF-8 too; libzip's strict decoding drew it as ☺.
      {"bell\x01.txt", 0, "bell\x01.txt", "bell\xE2\x98\xBA.txt"},
      // An overlong sequence is not UTF-8: code page 437 └Ç.
      {"\xC0\x80.txt", 0, "\xE2\x94\x94\xC3\x87.txt", ""},
      // Flagged but not UTF-8: each bad sequence is U+FFFD.
      {"x\xC0\x80.txt", 0x800, "x\xEF\xBF\xBD\xEF\xBF\xBD.txt", ""},
  };
  // Each entry stores its own name as its data, so a read shows which entry a lookup reached.
  std::vector<RawZipEntry> entries;
  for (const Case& c : cases) {
    entries.push_back(testing::stored_entry(c.stored, c.stored));
    // 0x800 is the zip flag bit for UTF-8 names; the assignment replaces whatever flags
    // stored_entry set.
    entries.back().flags = c.flags;
  }
  testing::write_raw_zip(dir_ / "names.zip", entries);
  auto archive = ZipArchive::open(path("names.zip"));
  ASSERT_TRUE(archive.ok()) << archive.error().display();
  ASSERT_EQ(archive->entry_count(), std::size(cases));
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archive->entry_name(index), c.name);
    // The first entry of a name wins: caf\x82.txt and the unflagged café.txt read alike.
    const std::uint64_t first = c.name == "caf\xC3\xA9.txt" ? 0 : index;
    // find_exact matches decoded names, so the first entry whose name decodes to the same text is
    // returned.
    EXPECT_EQ(archive->find_exact(c.name), first);
    if (!c.strict_form.empty()) {
      // The strict form still finds its own entry, so a name once listed that way stays reachable.
      EXPECT_EQ(archive->find_exact(c.strict_form), index);
    }
  }
  // find_exact is case-sensitive, unlike read_zip_entry_bytes below.
  EXPECT_EQ(archive->find_exact("CAF\xC3\xA9.txt"), std::nullopt);

  // read_zip_entry_bytes matches without regard to case and returns the first matching entry's
  // bytes, here that entry's own stored name.
  auto bytes = read_zip_entry_bytes(path("names.zip"), "CAF\xC3\x89.TXT", 1 << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  EXPECT_EQ(*bytes, "caf\x82.txt");
}

}  // namespace
}  // namespace tandrel
