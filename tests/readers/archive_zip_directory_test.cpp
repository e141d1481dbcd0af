// The search for a zip's end records: every one libzip weighs in the file's last 64 KiB,
// wherever it stands in that tail, and no other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/zip_directory.h"
#include "support/zip_maker.h"

namespace tandrel {
namespace {

ZipByteReader reader_over(const std::string& bytes) {
  return [&bytes](std::uint64_t offset, std::size_t size) {
    if (offset >= bytes.size()) return std::string();
    return bytes.substr(static_cast<std::size_t>(offset), size);
  };
}

TEST(ZipEndRecordSearch, FindsEveryEndRecordWhereverItStandsInTheTail) {
  const std::vector<testing::RawZipEntry> entries = {testing::stored_entry("a.txt", "a"),
                                                     testing::stored_entry("b.txt", "bb")};
  const std::string plain = testing::raw_zip_bytes(entries);
  const std::string end_record = plain.substr(plain.size() - 22);
  // Signature prefixes and first bytes everywhere, which no end record begins.
  std::string teasing;
  while (teasing.size() < 65535 - 22) teasing += "PPK\x05PK\x05\x07P";
  teasing.resize(65535 - 22);
  struct Case {
    std::string name;
    std::string comment;
    std::size_t found;  // end records libzip takes
  };
  const Case cases[] = {
      {"no comment", "", 1},
      {"a comment of 'P's as long as a comment may be", std::string(65535, 'P'), 1},
      {"a comment of signature prefixes", teasing, 1},
      // A copy of the end record at the very end of the comment: libzip weighs both.
      {"a second end record ending the comment", teasing + end_record, 2},
      {"a second end record alone as the comment", end_record, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::raw_zip_bytes(entries, c.comment);
    const auto scans = scan_zip_directory(bytes.size(), reader_over(bytes));
    ASSERT_EQ(scans.size(), c.found);
    EXPECT_EQ(scans[0].end_record_at, bytes.size() - 22 - c.comment.size());
    if (c.found == 2) {
      EXPECT_EQ(scans[1].end_record_at, bytes.size() - 22);
    }
    for (const ZipDirectoryScan& scan : scans) {
      ASSERT_EQ(scan.records.size(), 2u);
      EXPECT_EQ(scan.records[1].stored_name, "b.txt");
      EXPECT_EQ(scan.records[1].local_header_at, 30u + 5 + 1);
    }
  }
  // An archive of no entries is its end record alone, at the file's first byte.
  const std::string empty = testing::raw_zip_bytes({});
  const auto scans = scan_zip_directory(empty.size(), reader_over(empty));
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].end_record_at, 0u);
  EXPECT_TRUE(scans[0].records.empty());
}

}  // namespace
}  // namespace tandrel
