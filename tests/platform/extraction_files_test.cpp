#include "platform/extraction_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

TEST(ExtractionTarget, RemovesOnlyARegularFileBelowItAndFollowsNoLink) {
  testing::TempDir dir("tandrel-extraction-files");
  testing::write_file(dir / "outside/x.txt", "outside");
  testing::write_file(dir / "target/real/x.txt", "inside");
  fs::create_directory_symlink(dir / "outside", dir / "target/planted");
  fs::create_symlink(dir / "outside/x.txt", dir / "target/link.txt");
  auto target = ExtractionTarget::open(dir / "target", false);
  ASSERT_TRUE(target.ok()) << target.error().display();

  target->remove_file({"planted", "x.txt"});  // through a linked directory: left alone
  target->remove_file({"link.txt"});          // the link itself goes, never its target
  target->remove_file({"real"});              // a directory stays
  target->remove_file({"missing", "x.txt"});  // nothing is made on the way
  EXPECT_EQ(testing::read_file(dir / "outside/x.txt"), "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target/link.txt")));
  EXPECT_TRUE(fs::is_directory(dir / "target/real"));
  EXPECT_FALSE(fs::exists(dir / "target/missing"));

  target->remove_file({"real", "x.txt"});
  EXPECT_FALSE(fs::exists(dir / "target/real/x.txt"));
}

// A hard link is made between two names below the target, relative to the directories opened
// there: a name in the way is replaced (an outside file sharing it keeps its bytes), a
// directory in the way stays and fails, a name linked to itself is the file already, and a
// link on the way to either name is never followed.
TEST(ExtractionTarget, LinksTwoNamesBelowItAndFollowsNoLink) {
  testing::TempDir dir("tandrel-extraction-links");
  testing::write_file(dir / "outside/shared.txt", "outside");
  testing::write_file(dir / "target/a.txt", "data");
  fs::create_hard_link(dir / "outside/shared.txt", dir / "target/taken.txt");
  fs::create_directories(dir / "target/dir/inner");
  fs::create_directory_symlink(dir / "outside", dir / "target/planted");
  auto target = ExtractionTarget::open(dir / "target", false);
  ASSERT_TRUE(target.ok()) << target.error().display();
  auto source = target->open_file({"a.txt"});
  ASSERT_TRUE(source.ok()) << source.error().display();
  struct Case {
    std::vector<std::string> name;
    std::string error;  // empty: the link is made
  };
  const Case cases[] = {
      {{"b.txt"}, ""},
      {{"sub", "c.txt"}, ""},
      {{"taken.txt"}, ""},
      {{"a.txt"}, ""},
      {{"dir"}, "Is a directory (os error 21)"},
      {{"planted", "d.txt"}, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.back());
    auto link = target->link_file(c.name, {"a.txt"}, *source);
    if (!c.error.empty()) {
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(link.ok()) << link.error().display();
    EXPECT_EQ(*link, ExtractionTarget::Link::Made);
    fs::path made = dir / "target";
    for (const std::string& part : c.name) made /= part;
    EXPECT_TRUE(fs::equivalent(made, dir / "target/a.txt"));
  }
  EXPECT_EQ(fs::hard_link_count(dir / "target/a.txt"), 4u);
  EXPECT_EQ(testing::read_file(dir / "outside/shared.txt"), "outside");
  EXPECT_EQ(fs::hard_link_count(dir / "outside/shared.txt"), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "target/dir/inner"));
  EXPECT_FALSE(fs::exists(dir / "outside/d.txt"));
  // A name to link that no longer is the file opened (a link put in its place) is refused,
  // so that the caller copies what it opened; nothing is left under the new name.
  fs::remove(dir / "target/a.txt");
  fs::create_symlink(dir / "outside/shared.txt", dir / "target/a.txt");
  auto swapped = target->link_file({"e.txt"}, {"a.txt"}, *source);
  ASSERT_TRUE(swapped.ok()) << swapped.error().display();
  EXPECT_EQ(*swapped, ExtractionTarget::Link::Refused);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target/e.txt")));
}

// A copy takes the data regions alone: the holes of the source stay holes.
TEST(ExtractionFiles, ACopyKeepsTheHoles) {
  testing::TempDir dir("tandrel-extraction-holes");
  constexpr std::uint64_t LENGTH = 16ull << 20;
  {
    auto file = File::open_for_write(dir / "sparse.bin", true);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(write_all_at(*file, 1 << 20, "one").ok());
    ASSERT_TRUE(write_all_at(*file, 9 << 20, "two").ok());
    ASSERT_TRUE(file->set_length(LENGTH).ok());
  }
  auto from = File::open_for_read(dir / "sparse.bin");
  auto to = File::open_for_write(dir / "copy.bin", true);
  ASSERT_TRUE(from.ok() && to.ok());
  ASSERT_TRUE(copy_file_keeping_holes(*from, *to).ok());
  EXPECT_TRUE(testing::read_file(dir / "copy.bin") == testing::read_file(dir / "sparse.bin"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copy.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), LENGTH);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
}

}  // namespace
}  // namespace tandrel
