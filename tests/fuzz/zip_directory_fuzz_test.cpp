// Mutated zip files through our own reading of the central directory, and through the
// routes that stand on it. The reading must decide without crashing, never name a record it
// did not read or a flag outside the file, and give the same answer however its reads are
// served; the routes must end in a reply or an error and write only inside the target.
// Seeded, so every run sees the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "readers/archive_extract.h"
#include "readers/archive_preview.h"
#include "readers/archive_routes.h"
#include "readers/zip_directory.h"
#include "readers/zip_local_headers.h"
#include "support/input_maker.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::run_shell_in;
using testing::TempDir;

constexpr int SCAN_ROUNDS = 3000;
constexpr int ROUTE_ROUNDS = 60;

// Zip files made by the zip program (plain and zip64), by bsdtar with a name flagged as
// UTF-8 that is not, and one whose name holds a NUL.
std::vector<std::string> make_seeds(const fs::path& dir) {
  const fs::path src = dir / "src";
  testing::write_file(src / "img/01.jpg", std::string(300, 'j'));
  testing::write_file(src / "notes.txt", "notes");
  testing::write_file(src / "bad\xFF\xFE.png", "bad name");
  testing::write_file(src / "evil_.png", "hidden");
  run_shell_in(src,
               "zip -q -r ../plain.zip img notes.txt && zip -q -fz ../wide.zip img notes.txt && "
               "bsdtar --format zip -cf ../flagged.zip notes.txt \"$(printf 'bad\\377\\376.png')\" "
               "img && zip -q ../nul.zip evil_.png notes.txt");
  std::vector<std::string> seeds;
  for (const char* name : {"plain.zip", "wide.zip", "flagged.zip", "nul.zip"}) {
    std::string bytes = testing::read_file(dir / name);
    if (std::string(name) == "nul.zip") {
      for (std::size_t at = bytes.find("evil_"); at != std::string::npos;
           at = bytes.find("evil_", at)) {
        bytes[at + 4] = '\0';
      }
    }
    seeds.push_back(std::move(bytes));
  }
  return seeds;
}

const std::vector<std::string_view> FRAGMENTS = {
    "PK\x05\x06",
    "PK\x01\x02",
    "PK\x06\x07",
    "PK\x06\x06",
    "PK\x03\x04",
    std::string_view("\0\0\0\0", 4),
    "\xFF\xFF\xFF\xFF",
    "\xFF\xFF",
    "\x08\x08",
    "\x00\x08",
    "\xFF\xFE",
    std::string_view("\0", 1),
    "\x01",
};

// The local headers of every directory read, checked to name only entries and places there
// are.
ZipLocalHeaders checked_local_headers(const std::vector<ZipDirectoryScan>& scans,
                                      const std::string& bytes) {
  std::vector<const ZipDirectoryScan*> directories;
  for (const ZipDirectoryScan& scan : scans) {
    if (scan.records.size() == scans.front().records.size()) directories.push_back(&scan);
  }
  const ZipLocalHeaders local =
      read_zip_local_headers(directories, [&bytes](std::uint64_t offset, std::size_t size) {
        if (offset >= bytes.size()) return std::string();
        return bytes.substr(static_cast<std::size_t>(offset), size);
      });
  const std::size_t count = directories.empty() ? 0 : directories.front()->records.size();
  EXPECT_EQ(local.entries.size(), count);
  for (const auto& entry : local.entries) {
    if (entry) {
      EXPECT_LE(entry->data_at, bytes.size());
    }
  }
  for (const auto& [index, problem] : local.problems) {
    EXPECT_LT(index, count);
    EXPECT_FALSE(local.entries[index]) << problem;
  }
  if (local.overlap) {
    EXPECT_LT(local.overlap->first, local.overlap->second);
    EXPECT_LT(local.overlap->second, count);
  }
  return local;
}

// Serves reads from bytes, noting whether any asked for more than the file holds there.
ZipByteReader reader_over(const std::string& bytes, bool& asked_past_end) {
  return [&bytes, &asked_past_end](std::uint64_t offset, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) asked_past_end = true;
    if (offset >= bytes.size()) return std::string();
    return bytes.substr(static_cast<std::size_t>(offset), size);
  };
}

TEST(ZipDirectoryFuzz, MutatedDirectoriesAreReadWithinTheirBytes) {
  TempDir dir("tandrel-zipdir-fuzz");
  const std::vector<std::string> seeds = make_seeds(dir.path());
  std::vector<std::string_view> seed_views(seeds.begin(), seeds.end());
  // The seeds themselves: one directory each, every record read; the flagged name is one
  // libzip refuses, the NUL name is seen.
  const std::size_t expected_records[] = {3, 2, 4, 2};
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    bool asked_past_end = false;
    const auto scans = scan_zip_directory(seeds[i].size(), reader_over(seeds[i], asked_past_end));
    ASSERT_EQ(scans.size(), 1u) << i;
    EXPECT_EQ(scans[0].records.size(), expected_records[i]) << i;
    EXPECT_EQ(refused_flag_offsets(scans).size(), i == 2 ? 1u : 0u) << i;
    const auto& records = scans[0].records;
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const ZipDirectoryRecord& record) {
                              return record.stored_name.find('\0') != std::string::npos;
                            }),
              i == 3 ? 1 : 0)
        << i;
    // Every local header the tools wrote agrees with its record, and no bytes are shared.
    const ZipLocalHeaders local = checked_local_headers(scans, seeds[i]);
    EXPECT_TRUE(local.problems.empty()) << i;
    EXPECT_FALSE(local.overlap) << i;
  }
  testing::InputMaker maker(20261216, FRAGMENTS);
  for (int round = 0; round < SCAN_ROUNDS; ++round) {
    SCOPED_TRACE(round);
    std::string bytes;
    switch (round % 3) {
      case 0:
        bytes = maker.mutated_bytes(seeds[maker.below(seeds.size())]);
        break;
      case 1:
        // A directory's end record pointing into random fragments.
        bytes = maker.next(seed_views, 40) + "PK\x05\x06" + maker.random_bytes(24);
        break;
      default:
        bytes = maker.mutated(seeds[maker.below(seeds.size())], 4);
    }
    bool asked_past_end = false;
    const auto scans = scan_zip_directory(bytes.size(), reader_over(bytes, asked_past_end));
    // Sizes are tested against the file before anything is read, so a lying directory
    // never makes it ask for more than the file holds.
    EXPECT_FALSE(asked_past_end);
    if (!scans.empty()) (void)checked_local_headers(scans, bytes);
    for (const ZipDirectoryScan& scan : scans) {
      EXPECT_LE(scan.end_record_at + 22, bytes.size());
      EXPECT_LE(scan.records.size() * 46, bytes.size());
      for (const ZipDirectoryRecord& record : scan.records) {
        EXPECT_LE(record.stored_name.size(), 0xFFFFu);
        if (record.refused_flags_at) {
          EXPECT_TRUE(record.utf8_flag);
          EXPECT_LE(*record.refused_flags_at + 2, bytes.size());
        }
      }
    }
  }
}

TEST(ZipDirectoryFuzz, MutatedZipsThroughTheRoutesEndInAReplyOrAnErrorInsideTheTarget) {
  TempDir dir("tandrel-zipdir-routes-fuzz");
  const std::vector<std::string> seeds = make_seeds(dir.path());
  testing::InputMaker maker(20261217, {});
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    SCOPED_TRACE(index);
    for (int round = 0; round < ROUTE_ROUNDS; ++round) {
      SCOPED_TRACE(round);
      const fs::path root = dir / ("r" + std::to_string(index) + "-" + std::to_string(round));
      const fs::path file = root / "in.zip";
      testing::write_file(file, round == 0 ? seeds[index] : maker.mutated_bytes(seeds[index]));
      auto images = handle_ude_archive_images(file.string());
      auto listed = handle_ude_archive_list(file.string());
      if (round == 0) {
        EXPECT_TRUE(images.ok() && listed.ok()) << "every seed reads";
      }
      for (const std::string& entry :
           {std::string("img/01.jpg"), std::string("bad\xEF\xBF\xBD\xEF\xBF\xBD.png"),
            std::string("evil\0.png", 9)}) {
        auto read = handle_ude_archive_read(file.string(), entry);
        if (read.ok()) {
          EXPECT_LE(read->size(), 4 * READER_ENTRY_MAX_BYTES / 3 + 200);
        }
      }
      const fs::path target = root / "target";
      (void)extract_archive(file.string(), target.string());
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
