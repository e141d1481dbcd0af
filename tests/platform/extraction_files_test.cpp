#include "platform/extraction_files.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace tandrel
