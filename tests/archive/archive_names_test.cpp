// Entry names outside ASCII, in archives whose formats store them as UTF-16 (7z, RAR 4
// Unicode names) or as UTF-8 (RAR 5, zip). This process never sets a locale, as the service
// does not: every name must still be listed, read and extracted as its UTF-8 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "archive/archive_extract.h"
#include "archive/archive_preview.h"
#include "archive/archive_routes.h"
#include "archive/archive_tools.h"
#include "archive/base64.h"
#include "support/rar_maker.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace tandrel
