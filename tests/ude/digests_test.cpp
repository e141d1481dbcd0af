/*
 * Tests the file digest helpers. sha256_file and sha256_file_range are checked against a reference
 * SHA-256, and fnv1a64_file_range against known values. The tests also cover the incremental
 * Sha256 and how errors are reported. Digests are strings with a "sha256:" or "fnv1a64:" prefix
 * followed by lowercase hex, and ranges use inclusive byte offsets.
 */
#include "ude/digests.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "support/reference_digest.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::reference_sha256;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The fixed seed 42 gives every run the same bytes, taken from the low byte of each mt19937
// output.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class DigestFile : public ::testing::Test {
 protected:
  // 20000 bytes: two whole read chunks and a partial one.
  const std::string content = random_bytes(20000);
  testing::TempDir dir;
  const std::filesystem::path path = dir / "piece.bin";
  void SetUp() override { testing::write_file(path, content); }
};

TEST_F(DigestFile, WholeFileMatchesSha256sum) {
  auto whole = sha256_file(path);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, reference_sha256(content));
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  EXPECT_EQ(whole->size(), 71u);
  // An inclusive end of size-1 covers the whole file, so it must give the same digest as
  // sha256_file.
  auto range = sha256_file_range(path, 0, content.size() - 1);
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(*range, *whole);
}

TEST_F(DigestFile, RangesMatchSha256sumOfTheSameBytes) {
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    std::string bytes;
  };
  // {100, 12345} is inclusive, so it spans 12246 bytes. {8191, 8192} takes one byte on each side
  // of offset 8192.
  const Case cases[] = {
      {0, 0, content.substr(0, 1)},          {100, 12345, content.substr(100, 12246)},
      {8191, 8192, content.substr(8191, 2)}, {19999, 19999, content.substr(19999, 1)},
      {500, 3, content.substr(500, 1)},  // an end before the start covers the start alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    auto digest = sha256_file_range(path, c.start, c.end);
    ASSERT_TRUE(digest.ok()) << digest.error().display();
    EXPECT_EQ(*digest, reference_sha256(c.bytes));
  }
}

TEST_F(DigestFile, RangePastTheEndFailsWithEarlyEof) {
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
  };
  // Every range reaching past the last byte fails. With {0, U64_MAX}, adding 1 to find the length
  // would wrap to 0 and give the digest of no bytes, which the test rules out.
  const Case cases[] = {
      {0, 20000},      // one byte too many
      {0, U64_MAX},    // must not wrap around to an empty range
      {20000, 20000},  // a start at the end
      {30000, 30005},  // a start past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    // Each case is checked through both the SHA-256 and the FNV-1a range functions.
    for (auto digest :
         {sha256_file_range(path, c.start, c.end), fnv1a64_file_range(path, c.start, c.end)}) {
      ASSERT_FALSE(digest.ok());
      EXPECT_EQ(digest.error().kind(), ErrorKind::Io);
      EXPECT_EQ(digest.error().message(), "early eof");
    }
  }
}

TEST(Digests, EmptyFileGivesTheDigestOfNoBytes) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  auto digest = sha256_file(dir / "empty");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*digest, reference_sha256(""));
}

TEST(Digests, MissingFileFailsWithTheOsErrorText) {
  testing::TempDir dir;
  for (auto digest : {sha256_file(dir / "missing"), sha256_file_range(dir / "missing", 0, 1),
                      fnv1a64_file_range(dir / "missing", 0, 1)}) {
    ASSERT_FALSE(digest.ok());
    // All three functions give the OS text with the errno in the "(os error N)" form.
    EXPECT_EQ(digest.error().message(), "No such file or directory (os error 2)");
  }
}

// The updates split the input at offsets 1 and 9000 and include an empty update, so chunk
// boundaries and empty input must not change the digest.
TEST(Digests, IncrementalSha256EqualsTheDigestOfTheWhole) {
  const std::string content = random_bytes(10000);
  Sha256 sha;
  sha.update(content.substr(0, 1));
  sha.update("");
  sha.update(content.substr(1, 8999));
  sha.update(content.substr(9000));
  auto digest = sha.finish();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, reference_sha256(content));
}

TEST(Fnv1a64, MatchesThePublishedValuesWithZeroPadding) {
  struct Case {
    std::string bytes;
    std::string digest;
  };
  const Case cases[] = {
      {"a", "fnv1a64:af63dc4c8601ec8c"},
      {"foobar", "fnv1a64:85944171f73967e8"},
      {"baa", "fnv1a64:0039231913392937"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The range is taken from the middle of a file, so the offsets count.
    testing::write_file(dir / "f", "xx" + c.bytes + "yy");
    // The inclusive range 2..1+n is exactly the n bytes of c.bytes between "xx" and "yy".
    auto digest = fnv1a64_file_range(dir / "f", 2, 1 + c.bytes.size());
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, c.digest);
  }
  // Updating with no bytes returns the FNV-1a 64 offset basis unchanged.
  EXPECT_EQ(fnv1a64_update(FNV1A64_OFFSET_BASIS, ""), 0xcbf29ce484222325ULL);
}

}  // namespace
}  // namespace tandrel
