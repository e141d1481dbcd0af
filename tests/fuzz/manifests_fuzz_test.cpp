// Random and mutated manifest texts through the two strict readers. A reader must never
// crash or recurse without bound (deep nesting included), a record it accepts must hold
// valid UTF-8 texts, and writing an accepted record and reading it again must give the same
// record. Seeded, so every run sees the same input.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/input_maker.h"

#include "base/text.h"
#include "ude/manifests.h"

namespace tandrel {
namespace {

const std::vector<std::string_view> FRAGMENTS = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "\\ud83d",
    "\\ude00",
    "00e9",
    "null",
    "true",
    "false",
    "0",
    "1",
    "-1",
    "1.0",
    "1e3",
    "255",
    "256",
    "18446744073709551615",
    "18446744073709551616",
    " ",
    "\t",
    "\r\n",
    "\"version\"",
    "\"url\"",
    "\"total_size\"",
    "\"piece_count\"",
    "\"completed_pieces\"",
    "\"index\"",
    "\"digest\"",
    "\"validator\"",
    "\"x\"",
    "\xEF\xBB\xBF",
    "\xFF",
    "\xC3\xA9",
    "\xED\xA0\x80",
    std::string_view("\0", 1),
};

// Builds the starting texts from the writers themselves: a part record with a non-ASCII,
// quote-holding URL, the same record with a validator, and a final record. Three hand-written
// texts follow, two shaped as bare arrays and one object whose unknown "extra" member nests arrays
// and objects ahead of the known members.
std::vector<std::string> seeds() {
  HttpPartManifest part;
  part.url = "http://127.0.0.1:1/caf\xC3\xA9?a=\"b\"";
  part.total_size = 1234;
  part.piece_count = 8;
  part.completed_pieces = {{0, "sha256:00"}, {3, "fnv1a64:0123456789abcdef"}};
  HttpPartManifest with_validator = part;
  with_validator.validator = "W/\"5f-1a\"";
  HttpFinalManifest final_manifest;
  final_manifest.url = "http://127.0.0.1:1/f";
  final_manifest.total_size = 5;
  final_manifest.digest = "sha256:ab";
  return {write_http_part_manifest(part),
          write_http_part_manifest(with_validator),
          write_http_final_manifest(final_manifest),
          "[2,\"u\",1,8,[[0,\"d\"]]]",
          "[1,\"u\",5,\"d\"]",
          R"({"extra":[{"x":[1,{"y":null}]}],"version":1,"url":"u","total_size":5,"digest":"d"})"};
}

// Both readers are tried on every text, each on its own. Whatever a reader accepts must hold valid
// UTF-8 in each text field and must survive a write and a second read unchanged. An ASSERT failing
// here leaves only this call; the loop in the test stops on HasFailure.
void check(std::string_view text) {
  const auto part = parse_http_part_manifest(text);
  if (part.ok()) {
    EXPECT_TRUE(is_valid_utf8(part->url));
    for (const auto& piece : part->completed_pieces) EXPECT_TRUE(is_valid_utf8(piece.digest));
    EXPECT_TRUE(is_valid_utf8(part->validator.value_or("")));
    // The writer's output for an accepted record must itself be accepted, so a record the reader
    // takes but the writer cannot express shows up here.
    const auto again = parse_http_part_manifest(write_http_part_manifest(*part));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *part);
  }
  const auto final_manifest = parse_http_final_manifest(text);
  if (final_manifest.ok()) {
    EXPECT_TRUE(is_valid_utf8(final_manifest->url));
    EXPECT_TRUE(is_valid_utf8(final_manifest->digest));
    const auto again = parse_http_final_manifest(write_http_final_manifest(*final_manifest));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *final_manifest);
  }
}

// The seeds are checked unmutated first, so a writer/reader mismatch on plain records is reported
// before any random text. Even rounds join 40 random fragments; odd rounds mutate a randomly
// chosen seed.
TEST(ManifestsFuzz, RandomAndMutatedTextsNeverCrashAndAcceptedRecordsRoundTrip) {
  testing::InputMaker maker(20261216, FRAGMENTS);
  const std::vector<std::string> base = seeds();
  for (const std::string& seed : base) check(seed);
  for (int i = 0; i < 4000; ++i) {
    const std::string text =
        i % 2 == 0 ? maker.random_fragments(40) : maker.mutated(base[maker.below(base.size())]);
    SCOPED_TRACE(text);
    check(text);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ManifestsFuzz, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Depth 10 is shallow enough to be skipped normally. Depth 100000 would exhaust the stack if the
  // readers recursed once per bracket.
  for (const std::size_t depth : {10u, 100000u}) {
    SCOPED_TRACE(depth);
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(parse_http_part_manifest(arrays).ok());
    // A complete final record whose unknown member "x" holds the nested arrays. At depth 10 the
    // member is skipped and the record is accepted. At 100000 the reader must refuse the record
    // instead of descending.
    std::string skipped = "{\"x\":" + arrays +
                          ",\"version\":1,\"url\":\"u\",\"total_size\":5,"
                          "\"digest\":\"d\"}";
    EXPECT_EQ(parse_http_final_manifest(skipped).ok(), depth == 10);
  }
}

}  // namespace
}  // namespace tandrel
