// Mutated small archives of every kind through the reading routes and extraction. Whatever
// the bytes, each call must end with a reply or an error, never read an entry past the
// reader's cap, and never write outside the target directory. Seeded, so every run sees the
// same input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_extract.h"
#include "archive/archive_routes.h"
#include "platform/process.h"
#include "support/input_maker.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int MUTATIONS_PER_KIND = 120;

void run_in(const fs::path& dir, const std::string& command) {
  ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", "cd \"$0\" && " + command, dir.string()};
  const auto out = run_process(child);
  ASSERT_TRUE(out.ok() && out->success()) << command << "\n" << (out.ok() ? out->err : "");
}

struct Seed {
  std::string extension;
  std::string bytes;
};

std::vector<Seed> make_seeds(const fs::path& dir) {
  const fs::path src = dir / "src";
  testing::write_file(src / "img/01.jpg", std::string(700, 'j'));
  testing::write_file(src / "img/02.png", "png image bytes");
  testing::write_file(src / "notes.txt", "notes");
  run_in(src,
         "zip -q -r ../s.zip . && 7z a -bd -y ../s.7z . >/dev/null && "
         "bsdtar -cf ../s.tar . && bsdtar -czf ../s.tgz . && gzip -c notes.txt > ../s.gz");
  std::vector<Seed> seeds;
  for (const char* ext : {"zip", "7z", "tar", "tgz", "gz"}) {
    seeds.push_back({ext, testing::read_file(dir / (std::string("s.") + ext))});
  }
  const std::vector<testing::RarEntry> entries = {
      testing::rar_directory("img"), testing::rar_file("img/01.jpg", std::string(700, 'j')),
      testing::rar_file("notes.txt", "notes")};
  seeds.push_back({"rar", testing::make_rar4(entries)});
  seeds.push_back({"cbr", testing::make_rar5(entries)});
  // Names that libarchive loses (a surrogate half alone), which our own header walk reads.
  const std::vector<testing::SevenZipFile> lone = {{u"img/01\xD83D.jpg", std::string(700, 'j')},
                                                   {u"notes\xDC00.txt", "notes"}};
  seeds.push_back({"7z", testing::make_7z(lone, testing::SevenZipHeader::Plain)});
  seeds.push_back({"cb7", testing::make_7z(lone, testing::SevenZipHeader::Lzma)});
  testing::RarEntry unicode = testing::rar_file("", "notes");
  unicode.utf16_name = u"notes\xDC00.txt";
  seeds.push_back({"rar", testing::make_rar4({unicode})});
  return seeds;
}

TEST(ArchiveReaderFuzz, MutatedArchivesEndInAReplyOrAnErrorInsideTheTarget) {
  TempDir dir("tandrel-archive-fuzz");
  const std::vector<Seed> seeds = make_seeds(dir.path());
  testing::InputMaker maker(20261215, {});
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    const Seed& seed = seeds[index];
    SCOPED_TRACE(std::to_string(index) + " " + seed.extension);
    for (int round = 0; round < MUTATIONS_PER_KIND; ++round) {
      SCOPED_TRACE(round);
      const fs::path root = dir / ("r" + std::to_string(index) + "-" + std::to_string(round));
      const fs::path file = root / ("in." + seed.extension);
      testing::write_file(file, round == 0 ? seed.bytes : maker.mutated_bytes(seed.bytes));
      auto images = handle_ude_archive_images(file.string());
      for (const char* entry : {"img/01.jpg", "IMG\\02.PNG"}) {
        auto read = handle_ude_archive_read(file.string(), entry);
        if (read.ok()) {
          EXPECT_LE(read->size(), 4 * READER_ENTRY_MAX_BYTES / 3 + 200);
        }
      }
      const fs::path target = root / "target";
      auto extracted = extract_archive(file.string(), target.string());
      (void)images;
      (void)extracted;
      // Only the archive and the target may exist in root.
      for (const auto& item : fs::directory_iterator(root)) {
        EXPECT_TRUE(item.path() == file || item.path() == target) << item.path();
      }
      for (const auto& item : fs::recursive_directory_iterator(target)) {
        EXPECT_FALSE(item.is_symlink()) << item.path();
        EXPECT_TRUE(item.is_directory() || item.is_regular_file()) << item.path();
      }
      fs::remove_all(root);
    }
  }
}

}  // namespace
}  // namespace tandrel
