// Entry names outside ASCII, in archives whose formats store them as UTF-16 (7z, RAR 4
// Unicode names) or as UTF-8 (RAR 5, zip). This process never sets a locale, as the service
// does not: every name must still be listed, read and extracted as its UTF-8 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct NamedFile {
  std::string name;
  std::string bytes;
};

// CJK, kana, Hangul, a character outside the Basic Multilingual Plane (a UTF-16 surrogate
// pair) and one ASCII name, sorted as the image listing sorts them.
const std::vector<NamedFile>& pages() {
  static const std::vector<NamedFile> files = {
      {"a.jpg", "ascii page"},
      {"\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8\xE4\xB8\x89.png", "page three"},  // ページ三
      {"\xE7\xAC\xAC"
       "01\xE8\xA9\xB1/\xE9\xA0\x81\xE4\xBA\x8C.jpg",
       "page two"},                                      // 第01話/頁二
      {"\xED\x95\x9C\xEA\xB8\x80.webp", "hangul page"},  // 한글
      {"\xF0\xA0\xAE\xB7.gif", "astral page"},           // 𠮷
  };
  return files;
}
const std::string FOLDER =
    "\xE7\xAC\xAC"
    "01\xE8\xA9\xB1";  // 第01話

class UnicodeNamesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The pages as files below dir_/src, packed by the 7z program (in a UTF-8 locale of its
  // own, so that it reads the file names as UTF-8) into dir_/archive.
  void make_with_7z(const std::string& archive, const std::vector<std::string>& options) const {
    for (const NamedFile& file : pages()) testing::write_file(dir_ / "src" / file.name, file.bytes);
    std::vector<std::string> args = {"LC_ALL=C.UTF-8", "7z", "a", "-bd", "-y"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back((dir_ / archive).string());
    // The top-level items: one folder holds one page.
    for (const NamedFile& file : pages()) args.push_back(file.name.substr(0, file.name.find('/')));
    testing::run_tool(dir_ / "src", "env", args);
  }
  void make_rar(const std::string& archive, testing::RarVersion version) const {
    std::vector<testing::RarEntry> entries = {testing::rar_directory(FOLDER)};
    for (const NamedFile& file : pages())
      entries.push_back(testing::rar_file(file.name, file.bytes));
    testing::write_rar(dir_ / archive, version, entries);
  }
  TempDir dir_{"tandrel-names"};
};

std::vector<std::string> page_names() {
  std::vector<std::string> names;
  for (const NamedFile& file : pages()) names.push_back(file.name);
  return names;
}

TEST_F(UnicodeNamesTest, EveryNameIsListedReadAndExtractedAsItsUtf8Text) {
  make_with_7z("comic.cb7", {});
  make_rar("comic4.cbr", testing::RarVersion::Rar4);
  make_rar("comic5.cbr", testing::RarVersion::Rar5);
  for (const std::string archive : {"comic.cb7", "comic4.cbr", "comic5.cbr"}) {
    SCOPED_TRACE(archive);
    auto images = handle_ude_archive_images(path(archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    const auto listed = nlohmann::json::parse(*images);
    EXPECT_EQ(listed["images"], page_names());
    EXPECT_EQ(listed["total"], pages().size() + 1);  // the folder is an entry too

    for (const NamedFile& file : pages()) {
      SCOPED_TRACE(file.name);
      auto read = handle_ude_archive_read(path(archive), file.name);
      ASSERT_TRUE(read.ok()) << read.error().display();
      const auto reply = nlohmann::json::parse(*read);
      EXPECT_EQ(reply["name"], file.name);
      EXPECT_EQ(reply["base64"], base64_encode(file.bytes));
    }

    const fs::path target = dir_ / ("out-" + archive);
    auto extracted = extract_archive(path(archive), target.string());
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], pages().size());  // top-level items
    for (const NamedFile& file : pages()) {
      SCOPED_TRACE(file.name);
      EXPECT_EQ(testing::read_file(target / file.name), file.bytes);
    }
  }
}

TEST_F(UnicodeNamesTest, ThePreviewOfAZipMadeBy7zListsTheSameNames) {
  make_with_7z("comic.zip", {"-tzip"});
  auto text = handle_ude_archive_list(path("comic.zip"));
  ASSERT_TRUE(text.ok()) << text.error().display();
  const auto preview = nlohmann::json::parse(*text);
  std::vector<std::string> files;
  for (const auto& file : preview["files"]) {
    if (file["kind"] != "dir") files.push_back(file["name"]);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, page_names());
}

// The general purpose flags of every central directory record of a zip file.
std::vector<int> central_directory_flags(const fs::path& zip) {
  const std::string bytes = testing::read_file(zip);
  std::vector<int> flags;
  for (std::size_t at = bytes.find("PK\x01\x02");
       at != std::string::npos && at + 10 <= bytes.size(); at = bytes.find("PK\x01\x02", at + 4)) {
    flags.push_back(static_cast<unsigned char>(bytes[at + 8]) |
                    (static_cast<unsigned char>(bytes[at + 9]) << 8));
  }
  return flags;
}

// The zip program of Linux stores each name's bytes as the file system gives them and
// leaves the UTF-8 flag clear: UTF-8 names, and a name whose 0x82 is code page 437's é.
TEST_F(UnicodeNamesTest, AZipMadeByTheZipProgramKeepsItsUtf8Names) {
  const std::string folder = "\xE6\xBC\xAB\xE7\x95\xAB";                          // 漫畫
  const std::string page = folder + "/\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA0\x81.png";  // 漫畫/第一頁.png
  // The same bytes read as code page 437, as the listing used to give them: µ╝½τò½/τ¼¼Σ╕ÇΘáü.png
  const std::string page_as_cp437 =
      "\xC2\xB5\xE2\x95\x9D\xC2\xBD\xCF\x84\xC3\xB2\xC2\xBD/"
      "\xCF\x84\xC2\xBC\xC2\xBC\xCE\xA3\xE2\x95\x95\xC3\x87\xCE\x98\xC3\xA1\xC3\xBC.png";
  const std::string cafe = "caf\xC3\xA9.png";  // café.png
  testing::write_file(dir_ / "src" / page, "page one");
  testing::write_file(dir_ / "src" / "caf\x82.png", "cafe page");
  testing::run_tool(dir_ / "src", "zip", {"-q", "-r", "../comic.zip", "."});
  const std::vector<int> flags = central_directory_flags(dir_ / "comic.zip");
  ASSERT_EQ(flags.size(), 3u);
  for (int flag : flags) EXPECT_EQ(flag & 0x800, 0) << "the UTF-8 flag is set";

  auto images = handle_ude_archive_images(path("comic.zip"));
  ASSERT_TRUE(images.ok()) << images.error().display();
  EXPECT_EQ(nlohmann::json::parse(*images)["images"], (std::vector<std::string>{cafe, page}));

  auto listed = handle_ude_archive_list(path("comic.zip"));
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  const auto preview = nlohmann::json::parse(*listed);
  std::vector<std::string> files;
  for (const auto& file : preview["files"]) files.push_back(file["name"]);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{cafe, folder + "/", page}));
  // The first image in the listing's order reads back under the name the preview gives it.
  const std::string first = preview["firstImage"];
  auto first_read = handle_ude_archive_read(path("comic.zip"), first);
  ASSERT_TRUE(first_read.ok()) << first << ": " << first_read.error().display();
  EXPECT_EQ(nlohmann::json::parse(*first_read)["base64"], preview["firstImageBase64"]);

  struct Case {
    std::string entry;
    std::string bytes;
  };
  const Case reads[] = {
      {page, "page one"},
      {cafe, "cafe page"},
      // A name kept from a preview file written before still reads.
      {page_as_cp437, "page one"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.entry);
    auto read = handle_ude_archive_read(path("comic.zip"), c.entry);
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto reply = nlohmann::json::parse(*read);
    EXPECT_EQ(reply["name"], c.entry);
    EXPECT_EQ(reply["base64"], base64_encode(c.bytes));
  }

  const fs::path target = dir_ / "out";
  auto extracted = extract_archive(path("comic.zip"), target.string());
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 2);
  std::vector<std::string> on_disk;
  for (const auto& item : fs::recursive_directory_iterator(target)) {
    on_disk.push_back(fs::relative(item.path(), target).string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, (std::vector<std::string>{cafe, folder, page}));
  EXPECT_EQ(testing::read_file(target / page), "page one");
  EXPECT_EQ(testing::read_file(target / cafe), "cafe page");
}

// Names that a C string cuts (a NUL) or that UTF-8 cannot carry (a surrogate half that is
// not part of a pair).
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listed_images(const nlohmann::json& listing) {
  std::vector<std::string> names;
  for (const auto& name : listing["images"]) names.push_back(name);
  return sorted(names);
}

// A name flagged as UTF-8 whose bytes are not (bsdtar stores the bytes of a file name as it
// finds them and flags every name that is not ASCII), or that holds a control character,
// is read as UTF-8 with U+FFFD for each bad sequence; the entries around it are unaffected.
TEST_F(UnicodeNamesTest, AZipNameFlaggedAsUtf8ThatIsNotReadsWithReplacementCharacters) {
  const std::string bad_bytes = "bad\xFF\xFE.png";
  for (const NamedFile& file : std::vector<NamedFile>{
           {"first.png", "first page"}, {bad_bytes, "bad page"}, {"last.png", "last page"}}) {
    testing::write_file(dir_ / "src" / file.name, file.bytes);
  }
  testing::run_tool(dir_ / "src", "bsdtar",
                    {"--format", "zip", "-cf", "../made.zip", "first.png", bad_bytes, "last.png"});
  ASSERT_EQ(central_directory_flags(dir_ / "made.zip")[1] & 0x800, 0x800) << "bsdtar flags it";

  testing::RawZipEntry control = testing::stored_entry("ctl\x01.png", "control page");
  control.flags = 0x800;
  testing::RawZipEntry cut = testing::stored_entry("half\xE3\x81.png", "cut page");
  cut.flags = 0x800;
  testing::write_raw_zip(dir_ / "raw.zip", {control, testing::stored_entry("caf\x82.png", "cafe"),
                                            cut, testing::stored_entry("plain.png", "plain")});

  struct Case {
    std::string archive;
    std::vector<NamedFile> entries;  // in index order, with the names they read as
  };
  const std::vector<Case> cases = {
      {"made.zip",
       {{"first.png", "first page"},
        {"bad" + REPLACEMENT + REPLACEMENT + ".png", "bad page"},
        {"last.png", "last page"}}},
      {"raw.zip",
       {{"ctl\x01.png", "control page"},
        {"caf\xC3\xA9.png", "cafe"},  // unflagged, code page 437
        {"half" + REPLACEMENT + ".png", "cut page"},
        {"plain.png", "plain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::vector<std::string> names;
    for (const NamedFile& entry : c.entries) names.push_back(entry.name);

    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(listed_images(nlohmann::json::parse(*images)), sorted(names));

    auto listed = handle_ude_archive_list(path(c.archive));
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    const auto preview = nlohmann::json::parse(*listed);
    std::vector<std::string> files;
    for (const auto& file : preview["files"]) files.push_back(file["name"]);
    EXPECT_EQ(files, names);
    EXPECT_EQ(preview["firstImage"], names[0]);
    EXPECT_EQ(preview["firstImageBase64"], base64_encode(c.entries[0].bytes));

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path(c.archive), target.string());
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], c.entries.size());
    for (const NamedFile& entry : c.entries) {
      SCOPED_TRACE(entry.name);
      auto read = handle_ude_archive_read(path(c.archive), entry.name);
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode(entry.bytes));
      EXPECT_EQ(testing::read_file(target / entry.name), entry.bytes);
    }
  }
}

struct NulNameCase {
  std::string archive;
  testing::RarVersion version;
  testing::RarEntry entry;  // stored after ok.png, holding "hidden"
  std::string name;         // the whole stored name, as UTF-8
  std::string cut;          // the text before its NUL
};

TEST_F(UnicodeNamesTest, ANameHoldingANulIsListedWholeAndRefusedByExtractionBeforeItIsWritten) {
  const std::string plain("evil.sh\0.png", 12);
  testing::RarEntry unicode = testing::rar_file("", "hidden");
  unicode.utf16_name = std::u16string(u"\u00E9vil.sh\0.png", 12);  // RAR 4's Unicode form
  const std::vector<NulNameCase> cases = {
      {"plain4.rar", testing::RarVersion::Rar4, testing::rar_file(plain, "hidden"), plain,
       "evil.sh"},
      {"unicode4.rar", testing::RarVersion::Rar4, unicode, std::string("\xC3\xA9vil.sh\0.png", 13),
       "\xC3\xA9vil.sh"},
      {"plain5.rar", testing::RarVersion::Rar5, testing::rar_file(plain, "hidden"), plain,
       "evil.sh"},
  };
  for (const NulNameCase& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::write_rar(dir_ / c.archive, c.version, {testing::rar_file("ok.png", "fine"), c.entry});
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    const auto listing = nlohmann::json::parse(*images);
    EXPECT_EQ(listed_images(listing), sorted({c.name, "ok.png"}));
    EXPECT_EQ(listing["total"], 2);

    auto read = handle_ude_archive_read(path(c.archive), c.name);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("hidden"));

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path(c.archive), target.string());
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + c.name);
    EXPECT_FALSE(fs::exists(target / c.cut));
  }
}

// A zip name holding a NUL reads under the name its listings give, flagged or not, as a
// RAR 5 name does; extraction refuses it (above).
TEST_F(UnicodeNamesTest, AZipNameHoldingANulReadsUnderItsListedName) {
  const std::string name("evil\0.png", 9);
  for (int flags : {0, 0x800}) {
    SCOPED_TRACE(flags);
    testing::RawZipEntry nul = testing::stored_entry(name, "hidden");
    nul.flags = flags;
    testing::write_raw_zip(dir_ / "nul.zip", {nul, testing::stored_entry("ok.png", "fine")});

    auto images = handle_ude_archive_images(path("nul.zip"));
    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(listed_images(nlohmann::json::parse(*images)), sorted({name, "ok.png"}));
    auto listed = handle_ude_archive_list(path("nul.zip"));
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    const auto preview = nlohmann::json::parse(*listed);
    EXPECT_EQ(preview["files"][0]["name"], name);
    EXPECT_EQ(preview["firstImage"], name);
    EXPECT_EQ(preview["firstImageBase64"], base64_encode("hidden"));

    auto read = handle_ude_archive_read(path("nul.zip"), name);
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto reply = nlohmann::json::parse(*read);
    EXPECT_EQ(reply["name"], name);
    EXPECT_EQ(reply["base64"], base64_encode("hidden"));
    // libzip's own form of the name, the NUL turned into a space, names no entry.
    auto spaced = handle_ude_archive_read(path("nul.zip"), "evil .png");
    ASSERT_FALSE(spaced.ok());
    EXPECT_EQ(spaced.error().display(), "zip entry: specified file not found in archive");
  }
}

// Tar keeps a long name in a pax "path" record or a GNU long name, where a NUL can stand.
TEST_F(UnicodeNamesTest, ATarLongNameHoldingANulIsRefusedBeforeItIsWritten) {
  const std::string script = R"(
import io, sys, tarfile
path, form, long_name = sys.argv[1], sys.argv[2], sys.argv[3].replace('@', '\0')
fmt = tarfile.PAX_FORMAT if form == 'pax' else tarfile.GNU_FORMAT
with tarfile.open(path, 'w:gz' if path.endswith('.tgz') else 'w', format=fmt) as t:
    for name, data in (('ok.png', b'fine'), (long_name, b'hidden')):
        info = tarfile.TarInfo(name)
        if form == 'pax' and name == long_name:
            info.name, info.pax_headers = 'x', {'path': name}
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)";
  const std::string folder(120, 'd');  // past the 100 bytes of a header's name field
  struct TarCase {
    std::string archive;
    std::string form;
    std::string name;  // '@' for the NUL
    std::string cut;
  };
  const std::vector<TarCase> cases = {
      {"pax.tar", "pax", "evil.sh@.png", "evil.sh"},
      {"pax.tgz", "pax", "evil.sh@.png", "evil.sh"},
      {"gnu.tar", "gnu", folder + "/evil.sh@.png", folder + "/evil.sh"},
  };
  for (const TarCase& c : cases) {
    SCOPED_TRACE(c.archive);
    testing::run_python(dir_.path(), script, {path(c.archive), c.form, c.name});
    std::string name = c.name;
    std::replace(name.begin(), name.end(), '@', '\0');
    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path(c.archive), target.string());
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + name);
    EXPECT_EQ(testing::read_file(target / "ok.png"), "fine");  // tar writes as it goes
    EXPECT_FALSE(fs::exists(target / c.cut));
  }
}

struct SurrogateCase {
  std::string archive;
  std::function<void(const fs::path&, const std::vector<testing::SevenZipFile>&)> make;
};

TEST_F(UnicodeNamesTest, AnUnpairedSurrogateInAUtf16NameIsReadAsAReplacementCharacter) {
  const std::vector<testing::SevenZipFile> files = {
      {u"lone\xD83D.png", "high half alone"},
      {u"\xDC00low.png", "low half alone"},
      {u"ok\U0001F600.png", "a whole pair"},
  };
  const std::vector<std::string> names = {"lone" + REPLACEMENT + ".png", REPLACEMENT + "low.png",
                                          "ok\xF0\x9F\x98\x80.png"};
  const std::vector<SurrogateCase> cases = {
      {"plain.7z",
       [](const fs::path& p, const std::vector<testing::SevenZipFile>& f) {
         testing::write_7z(p, f, testing::SevenZipHeader::Plain);
       }},
      {"packed.cb7",
       [](const fs::path& p, const std::vector<testing::SevenZipFile>& f) {
         testing::write_7z(p, f, testing::SevenZipHeader::Lzma);
       }},
      {"unicode4.rar",
       [](const fs::path& p, const std::vector<testing::SevenZipFile>& f) {
         std::vector<testing::RarEntry> entries;
         for (const auto& file : f) {
           entries.push_back(testing::rar_file("", file.data));
           entries.back().utf16_name = file.name;
         }
         testing::write_rar(p, testing::RarVersion::Rar4, entries);
       }},
  };
  for (const SurrogateCase& c : cases) {
    SCOPED_TRACE(c.archive);
    c.make(dir_ / c.archive, files);
    auto images = handle_ude_archive_images(path(c.archive));
    ASSERT_TRUE(images.ok()) << images.error().display();
    const auto listing = nlohmann::json::parse(*images);
    EXPECT_EQ(listed_images(listing), sorted(names));
    EXPECT_EQ(listing["total"], 3);

    const fs::path target = dir_ / ("out-" + c.archive);
    auto extracted = extract_archive(path(c.archive), target.string());
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(nlohmann::json::parse(*extracted)["extracted"], 3);
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto read = handle_ude_archive_read(path(c.archive), names[i]);
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode(files[i].data));
      EXPECT_EQ(testing::read_file(target / names[i]), files[i].data);
    }
  }
}

TEST_F(UnicodeNamesTest, The7zProgramTestsWhatThe7zMakerWritesAsSound) {
  const std::vector<testing::SevenZipFile> files = {{u"a.png", "first"},
                                                    {u"dir/\u00E9.txt", "second"}};
  for (auto header : {testing::SevenZipHeader::Plain, testing::SevenZipHeader::Lzma}) {
    const fs::path archive = dir_ / (header == testing::SevenZipHeader::Plain ? "p.7z" : "l.7z");
    testing::write_7z(archive, files, header);
    const std::string out = testing::run_tool(dir_.path(), "7z", {"t", archive.string()});
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    EXPECT_NE(out.find("Files: 2"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tandrel
