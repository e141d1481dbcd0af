/*
 * Tests the download range helpers against tables of cases, each named with SCOPED_TRACE. It
 * covers how plan_piece_ranges splits a size into contiguous inclusive pieces, piece_length, the
 * parsing of Content-Range and Content-Length values, and the side-file paths (.part, .part.json,
 * .tandrel-ude.json, .tmp) derived from a destination path. Plans are checked two ways: as a list
 * of lengths, and by chaining each piece's start to the previous end plus one.
 */
#include "ude/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Ranges are inclusive, so the piece {0, 3} has length 4; comparing lengths keeps each case table
// short.
std::vector<std::uint64_t> lengths_of(const std::vector<PieceRange>& pieces) {
  std::vector<std::uint64_t> lengths;
  for (const PieceRange& p : pieces) lengths.push_back(piece_length(p));
  return lengths;
}

// The remainder goes to the leading pieces: 17 over 8 is 2 each with 1 left, so the first piece
// gets 3. For 10 over 3 it is 3 each with 1 left, giving {4, 3, 3}. With more connections than
// bytes, as in {3, 8}, there is one single-byte piece per byte.
TEST(PlanPieceRanges, SplitsIntoContiguousPiecesWithTheLongerOnesFirst) {
  struct Case {
    std::uint64_t size;
    std::size_t connections;
    std::vector<std::uint64_t> lengths;
  };
  const Case cases[] = {
      {1, 8, {1}},
      {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
      {17, 8, {3, 2, 2, 2, 2, 2, 2, 2}},
      {10, 3, {4, 3, 3}},
      {3, 8, {1, 1, 1}},
      {5, 1, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.connections));
    auto plan = plan_piece_ranges(c.size, c.connections);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(lengths_of(*plan), c.lengths);
    // next holds the expected start. Each piece must begin one past the previous end, and the
    // final next must equal size, so the pieces cover 0..size-1 with no gap and no overlap.
    std::uint64_t next = 0;
    for (const PieceRange& p : *plan) {
      EXPECT_EQ(p.start, next);
      next = p.end + 1;
    }
    EXPECT_EQ(next, c.size);
  }
  auto ten = plan_piece_ranges(10, 3);
  ASSERT_TRUE(ten.ok());
  const std::vector<PieceRange> expected = {{0, 3}, {4, 6}, {7, 9}};
  EXPECT_EQ(*ten, expected);
}

// A size of U64_MAX covers offsets 0..U64_MAX-1, so the last end is U64_MAX-1. The uint64 sum of
// the lengths must land on U64_MAX exactly, with no wrap in the planner's arithmetic.
TEST(PlanPieceRanges, LargestSizeSumsExactlyWithoutOverflow) {
  auto plan = plan_piece_ranges(U64_MAX, 8);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->size(), 8u);
  EXPECT_EQ(plan->front().start, 0u);
  EXPECT_EQ(plan->back().end, U64_MAX - 1);
  std::uint64_t sum = 0;
  for (std::uint64_t length : lengths_of(*plan)) sum += length;
  EXPECT_EQ(sum, U64_MAX);
}

// The {0, 0} case expects "empty file", so the size is checked before the connection count. Both
// refusals are ErrorKind::Other.
TEST(PlanPieceRanges, RefusesAnEmptyFileBeforeZeroConnections) {
  struct Case {
    std::uint64_t size;
    std::size_t connections;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, "empty file"},
      {0, 8, "empty file"},
      {10, 0, "connections must be >= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto plan = plan_piece_ranges(c.size, c.connections);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().kind(), ErrorKind::Other);
    EXPECT_EQ(plan.error().display(), c.message);
  }
}

// {5, 4} has its end before its start and still gives 1, not a wrapped value. {0, U64_MAX} would
// be U64_MAX + 1 bytes, so the expected result is capped at U64_MAX.
TEST(PieceLength, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(piece_length({5, 4}), 1u);
  EXPECT_EQ(piece_length({0, U64_MAX}), U64_MAX);
  EXPECT_EQ(piece_length({7, 7}), 1u);
}

// Accepted forms include whitespace around every token, a leading '+' and a start above its end.
// Rejected forms include a total past U64_MAX, an extra dash, '*' in place of numbers, "Bytes",
// "bytes=", a missing unit, total or number, and the empty string.
TEST(ParseContentRange, ReadsTheTripleWithoutOrderingIt) {
  struct Case {
    std::string value;
    std::optional<ContentRange> expected;
  };
  const Case cases[] = {
      {"bytes 0-1023/4096", ContentRange{0, 1023, 4096}},
      {"  bytes  0 - 1023 / 4096  ", ContentRange{0, 1023, 4096}},
      {"bytes 5-4/10", ContentRange{5, 4, 10}},
      {"bytes +0-+9/+10", ContentRange{0, 9, 10}},
      {"bytes 0-0/18446744073709551615", ContentRange{0, 0, U64_MAX}},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-9-12/100", std::nullopt},
      {"bytes */4096", std::nullopt},
      {"bytes 0-1023/*", std::nullopt},
      {"Bytes 0-1023/4096", std::nullopt},
      {"bytes=0-1023/4096", std::nullopt},
      {"0-1023/4096", std::nullopt},
      {"bytes 0-1023", std::nullopt},
      {"bytes 01023/4096", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 0--5/10", std::nullopt},
      {"bytes 0-5/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_range(c.value), c.expected);
  }
}

// Header names match in any case. The value must be digits with an optional leading '+' and no
// whitespace. Only the first Content-Length counts, so a bad first value gives nullopt even when a
// later one is valid.
TEST(ResponseContentLength, TakesTheFirstValueStrictly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{{"Content-Length", "42"}}, 42},
      {{{"content-length", "+42"}}, 42},
      {{{"CONTENT-LENGTH", "18446744073709551615"}}, U64_MAX},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", " 42"}}, std::nullopt},
      {{{"Content-Length", "42 "}}, std::nullopt},
      {{{"Content-Length", "4\t2"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "+"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "4\x80"}}, std::nullopt},
      {{{"Content-Length", "7"}, {"Content-Length", "9"}}, 7},
      {{{"Content-Length", "x"}, {"Content-Length", "9"}}, std::nullopt},
      {{{"Content-Type", "text/plain"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpHeaders headers;
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      headers.add(name, value);
      trace += name + ": " + value + "; ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(response_content_length(headers), c.expected);
  }
}

// The suffix is appended to the whole file name and does not replace the extension: "book.cbz"
// becomes "book.cbz.part". A trailing "/", "//" or "/." is dropped first, and dots in a directory
// name have no effect.
TEST(DownloadSidePaths, AppendTheirSuffixThroughTheExtension) {
  struct Case {
    std::string destination;
    std::string part;
    std::string part_manifest;
    std::string final_manifest;
  };
  const Case cases[] = {
      {"/dl/book.cbz", "/dl/book.cbz.part", "/dl/book.cbz.part.json",
       "/dl/book.cbz.tandrel-ude.json"},
      {"README", "README.part", "README.part.json", "README.tandrel-ude.json"},
      {"/dl/.cache", "/dl/.cache.part", "/dl/.cache.part.json", "/dl/.cache.tandrel-ude.json"},
      {"/dl/data.", "/dl/data..part", "/dl/data..part.json", "/dl/data..tandrel-ude.json"},
      {"/dl/a.b.c", "/dl/a.b.c.part", "/dl/a.b.c.part.json", "/dl/a.b.c.tandrel-ude.json"},
      {"/dl/book/", "/dl/book.part", "/dl/book.part.json", "/dl/book.tandrel-ude.json"},
      {"/dl/book//", "/dl/book.part", "/dl/book.part.json", "/dl/book.tandrel-ude.json"},
      {"/dl/book/.", "/dl/book.part", "/dl/book.part.json", "/dl/book.tandrel-ude.json"},
      {"/dl.d/book", "/dl.d/book.part", "/dl.d/book.part.json", "/dl.d/book.tandrel-ude.json"},
      {"/dl/...", "/dl/....part", "/dl/....part.json", "/dl/....tandrel-ude.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto part = part_file_path(c.destination);
    EXPECT_EQ(part.native(), c.part);
    EXPECT_EQ(part_manifest_path(part).native(), c.part_manifest);
    EXPECT_EQ(final_manifest_path(c.destination).native(), c.final_manifest);
  }
}

// Paths that have no file name (root, empty, ".", ".." and their variants) come back unchanged
// from all four functions.
TEST(DownloadSidePaths, PathsWithoutAFileNameComeBackUnchanged) {
  for (const std::string path : {"/", "//", "", ".", "/dl/..", "..", "/dl/../", "/."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(part_file_path(path).native(), path);
    EXPECT_EQ(part_manifest_path(path).native(), path);
    EXPECT_EQ(final_manifest_path(path).native(), path);
    EXPECT_EQ(temporary_manifest_path(path).native(), path);
  }
}

TEST(DownloadSidePaths, AnExtensionThatIsNotUtf8GetsTheReplacementCharacter) {
  // The stem's bytes stay as they are; only the extension is taken as text.
  EXPECT_EQ(part_file_path("/dl/b\xFFk.c\xFFz").native(), "/dl/b\xFFk.c\xEF\xBF\xBDz.part");
  EXPECT_EQ(final_manifest_path("/dl/x.\xC3").native(), "/dl/x.\xEF\xBF\xBD.tandrel-ude.json");
  // "\xFF" alone has no extension, so its byte is kept raw and only ".part" is added.
  EXPECT_EQ(part_file_path("/dl/\xFF").native(), "/dl/\xFF.part");
}

// ".tmp" goes after the full manifest name, and a trailing slash on the destination is still
// dropped before the manifest name is formed.
TEST(DownloadSidePaths, TemporaryManifestAppendsTmpToTheManifestName) {
  const auto part_manifest = part_manifest_path(part_file_path("/dl/book.cbz"));
  EXPECT_EQ(temporary_manifest_path(part_manifest).native(), "/dl/book.cbz.part.json.tmp");
  EXPECT_EQ(temporary_manifest_path(final_manifest_path("/dl/book.cbz")).native(),
            "/dl/book.cbz.tandrel-ude.json.tmp");
  EXPECT_EQ(temporary_manifest_path(final_manifest_path("/dl/book/")).native(),
            "/dl/book.tandrel-ude.json.tmp");
}

}  // namespace
}  // namespace tandrel
