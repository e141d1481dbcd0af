// A reading session's readers answer every work as a reader opened for that work alone would,
// in any order of entries: a stream reader (7z, RAR, libunarr's solid RAR) goes on from where
// it stands when the entry asked lies ahead, and starts again only for one behind (a first
// match already passed, or after a listing), so entries read in order are decoded once. A
// session reads one file.
#include "readers/reading_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_entries.h"
#include "readers/archive_routes.h"
#include "readers/epub_reader.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::run_tool;
using testing::TempDir;
using testing::write_file;

// What a work answered: its reply, or its error's text.
std::string answer(const Result<std::string>& result) {
  return result.ok() ? result.value() : "error: " + result.error().display();
}

// Text that compresses, different for each page, so that a solid block decodes page by page.
std::string page_text(int page) {
  std::string text;
  for (int i = 0; text.size() < 60'000; ++i) {
    text += "page " + std::to_string(page) + " line " + std::to_string(i * 7919 % 1000) + "\n";
  }
  return text;
}

// A RAR 4 archive header's flag for a solid archive.
constexpr std::uint16_t RAR4_MAIN_SOLID = 0x08;

class ReadingSessionTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  TempDir dir_{"tandrel-session"};
};

// One step of a session: a listing, or a read of a name, and the starts of a 7z and a RAR
// reader after it.
struct Step {
  std::string entry;  // empty: the listing of images
  std::uint64_t seven_zip_starts;
  std::uint64_t rar_starts;
};

TEST_F(ReadingSessionTest, AnswersEveryReadAsAFreshReaderAndStartsAgainOnlyForAnEntryBehind) {
  // Pages a to d and a second a.jpg (RAR: the same name; 7z: the same name in other case),
  // so that the first match's rule is tested too.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
    write_file(dir_ / "src" / name, page_text(name[0]));
  }
  write_file(dir_ / "src" / "A.JPG", "the second a");
  run_tool(dir_ / "src", "7z",
           {"a", "-bd", "-ms=on", "../book.cb7", "a.jpg", "b.jpg", "c.jpg", "d.jpg", "A.JPG"});
  run_tool(dir_ / "src", "zip", {"-q", "../book.cbz", "a.jpg", "b.jpg", "c.jpg", "d.jpg"});
  std::vector<testing::RarEntry> rar;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
    rar.push_back(testing::rar_file(name, page_text(name[0])));
  }
  rar.push_back(testing::rar_file("a.jpg", "the second a"));
  testing::write_rar(dir_ / "book4.cbr", testing::RarVersion::Rar4, rar);
  testing::write_rar(dir_ / "book5.cbr", testing::RarVersion::Rar5, rar);
  // A solid RAR 4, which libunarr reads: the same contract.
  std::string solid = testing::RAR4_MARKER + testing::rar4_main_block(RAR4_MAIN_SOLID);
  for (std::size_t i = 0; i < rar.size(); ++i) {
    rar[i].rar4_solid = i > 0;
    solid += testing::rar4_file_block(rar[i]);
  }
  write_file(dir_ / "book4s.cbr", solid + testing::rar4_end_block());

  // The starts a stream reader makes: the listing leaves it at the end, the pages in order
  // go on, b again lies behind, the missing name is looked for to the end, c lies behind it,
  // and so does a. A.jpg is a.jpg to 7z's rule, passed already; RAR's exact rule finds none.
  const std::vector<Step> steps = {
      {"", 1, 1},      {"a.jpg", 2, 2}, {"b.jpg", 2, 2}, {"d.jpg", 2, 2}, {"b.jpg", 3, 3},
      {"x.jpg", 3, 3}, {"c.jpg", 4, 4}, {"a.jpg", 5, 5}, {"A.jpg", 6, 5}, {"", 7, 6},
  };
  for (const char* name : {"book.cb7", "book4.cbr", "book5.cbr", "book4s.cbr", "book.cbz"}) {
    SCOPED_TRACE(name);
    const std::string kind = archive_extension(name);
    ReadingSession session;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.entry.empty() ? "images" : step.entry);
      const std::string kept =
          answer(step.entry.empty() ? handle_ude_archive_images(session, path(name))
                                    : handle_ude_archive_read(session, path(name), step.entry));
      const std::string fresh =
          answer(step.entry.empty() ? handle_ude_archive_images(path(name))
                                    : handle_ude_archive_read(path(name), step.entry));
      EXPECT_EQ(kept, fresh);
      // Only the missing name, and A.jpg but to 7z's rule, fail.
      const bool fails = step.entry == "x.jpg" || (step.entry == "A.jpg" && kind != "cb7");
      EXPECT_EQ(fresh.rfind("error: ", 0) == 0, fails) << fresh.substr(0, 200);
      EXPECT_EQ(session.archive_starts(), kind == "cbz"   ? 1u
                                          : kind == "cb7" ? step.seven_zip_starts
                                                          : step.rar_starts);
    }
  }
}

TEST_F(ReadingSessionTest, ReadsOneFileOnly) {
  write_file(dir_ / "src" / "01.jpg", "first image");
  run_tool(dir_ / "src", "zip", {"-q", "../one.cbz", "01.jpg"});
  run_tool(dir_ / "src", "zip", {"-q", "../two.cbz", "01.jpg"});
  ReadingSession session;
  ASSERT_TRUE(handle_ude_archive_read(session, path("one.cbz"), "01.jpg").ok());
  const Result<std::string> other = handle_ude_archive_read(session, path("two.cbz"), "01.jpg");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), "a reading session reads one file");
  const Result<std::string> book = handle_ude_epub_spine(session, path("two.cbz"));
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().display(), "a reading session reads one file");
}

}  // namespace
}  // namespace tandrel
