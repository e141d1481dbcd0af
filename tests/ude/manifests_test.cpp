/*
 * Checks the JSON form of HTTP download manifests. The writers must emit compact objects with
 * members in a fixed order and only the escapes JSON needs, and the readers must take that text
 * back unchanged. The readers also accept members in any order, unknown members, a positional
 * array form and white space around tokens. They refuse anything but one well-formed record, and
 * the final-manifest reader reports each refusal as a Json error. sample_part supplies the shared
 * part manifest, and most cases compare a parse result against it.
 */
#include "ude/manifests.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace tandrel {
namespace {

// Digests are shaped as a prefix plus 64 hex characters, but the readers never check this shape:
// TakeValuesAsTheyStand passes "x" and empty digests.
const std::string DIGEST_A = "sha256:" + std::string(64, 'a');
const std::string DIGEST_B = "sha256:" + std::string(64, 'b');

// Pieces 0 and 2 of 3 are done and no validator is set, so write_http_part_manifest leaves that
// member out.
HttpPartManifest sample_part() {
  HttpPartManifest m;
  m.url = "http://127.0.0.1:8080/file";
  m.total_size = 10;
  m.piece_count = 3;
  m.completed_pieces = {{0, DIGEST_A}, {2, DIGEST_B}};
  return m;
}

// Exact text: no spaces, version first, and pieces as index/digest objects in vector order. An
// empty vector gives [], and the largest uint64 size is written digit for digit.
TEST(ManifestWriters, WriteCompactJsonWithMembersInTableOrder) {
  EXPECT_EQ(write_http_part_manifest(sample_part()),
            "{\"version\":2,\"url\":\"http://127.0.0.1:8080/file\",\"total_size\":10,"
            "\"piece_count\":3,\"completed_pieces\":[{\"index\":0,\"digest\":\"" +
                DIGEST_A + "\"},{\"index\":2,\"digest\":\"" + DIGEST_B + "\"}]}");
  HttpPartManifest empty = sample_part();
  empty.completed_pieces.clear();
  EXPECT_EQ(write_http_part_manifest(empty),
            "{\"version\":2,\"url\":\"http://127.0.0.1:8080/file\",\"total_size\":10,"
            "\"piece_count\":3,\"completed_pieces\":[]}");
  // Aggregate order is version, url, total_size, digest. 18446744073709551615 is the uint64
  // maximum, so the size must come out without any rounding.
  HttpFinalManifest final_manifest{1, "u", 18446744073709551615ULL, DIGEST_A};
  EXPECT_EQ(write_http_final_manifest(final_manifest),
            "{\"version\":1,\"url\":\"u\",\"total_size\":18446744073709551615,\"digest\":\"" +
                DIGEST_A + "\"}");
}

// The validator member comes after completed_pieces, with its inner quotes escaped.
TEST(ManifestWriters, WriteTheValidatorLastAndOnlyWhenThereIsOne) {
  HttpPartManifest m = sample_part();
  m.validator = "W/\"65f0a1-800000\"";
  EXPECT_EQ(write_http_part_manifest(m),
            "{\"version\":2,\"url\":\"http://127.0.0.1:8080/file\",\"total_size\":10,"
            "\"piece_count\":3,\"completed_pieces\":[{\"index\":0,\"digest\":\"" +
                DIGEST_A + "\"},{\"index\":2,\"digest\":\"" + DIGEST_B +
                "\"}],\"validator\":\"W/\\\"65f0a1-800000\\\"\"}");
  // Without one the text is the one written before the validator was kept.
  EXPECT_EQ(write_http_part_manifest(sample_part()).find("validator"), std::string::npos);
}

TEST(ManifestWriters, EscapeTextsAndKeepEverythingElseRaw) {
  HttpFinalManifest m{1, "a\"b\\c/d\x01\b\t\n\f\r\x7f\xC3\xA9\xF0\x9F\x98\x80", 1, DIGEST_A};
  const std::string text = write_http_final_manifest(m);
  EXPECT_NE(
      text.find("\"url\":\"a\\\"b\\\\c/d\\u0001\\b\\t\\n\\f\\r\x7f\xC3\xA9\xF0\x9F\x98\x80\""),
      std::string::npos)
      << text;
  auto back = parse_http_final_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, m);
}

// Round trip for a part manifest with pieces, one without pieces, and a final manifest whose url
// holds non-ASCII bytes.
TEST(ManifestReaders, ReadBackWhatTheWritersWrite) {
  HttpPartManifest empty = sample_part();
  empty.completed_pieces.clear();
  for (const HttpPartManifest& m : {sample_part(), empty}) {
    auto back = parse_http_part_manifest(write_http_part_manifest(m));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, m);
  }
  HttpFinalManifest f{1, "http://h/\xE2\x82\xAC", 10, DIGEST_B};
  auto back = parse_http_final_manifest(write_http_final_manifest(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
}

// A validator is optional both ways. Texts without it, including the array form, parse with none.
// It may be the first member, and an empty string stays distinct from absent.
TEST(ManifestReaders, ReadTheValidatorAndManifestsWrittenWithoutIt) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> validator;
  };
  const std::string old_text = write_http_part_manifest(sample_part());
  // Strips the outer braces, leaving the member list so that cases can splice a validator before
  // or after it.
  const std::string members = old_text.substr(1, old_text.size() - 2);
  const Case cases[] = {
      {"written before", old_text, std::nullopt},
      {"array form",
       "[2,\"http://127.0.0.1:8080/file\",10,3,[[0,\"" + DIGEST_A + "\"],[2,\"" + DIGEST_B +
           "\"]]]",
       std::nullopt},
      {"etag", "{" + members + ",\"validator\":\"\\\"abc\\\"\"}", "\"abc\""},
      {"first member", "{\"validator\":\"Tue, 04 Jun 2024 10:00:00 GMT\"," + members + "}",
       "Tue, 04 Jun 2024 10:00:00 GMT"},
      {"empty", "{" + members + ",\"validator\":\"\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_http_part_manifest(c.text);
    ASSERT_TRUE(m.ok()) << m.error().display();
    HttpPartManifest expected = sample_part();
    expected.validator = c.validator;
    EXPECT_EQ(*m, expected);
    // Writing the parsed value and parsing it again must give the same manifest, so an empty
    // validator survives the round trip.
    auto again = parse_http_part_manifest(write_http_part_manifest(*m));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, expected);
  }
  // These are refused: a null or numeric validator, a repeated validator member, a lone surrogate
  // escape, and a sixth element in the array form, which has no slot for a validator.
  const std::string refused[] = {
      "{" + members + ",\"validator\":null}",
      "{" + members + ",\"validator\":5}",
      "{" + members + ",\"validator\":\"a\",\"validator\":\"a\"}",
      "{" + members + ",\"validator\":\"\\ud800\"}",
      "[2,\"u\",10,3,[],\"etag\"]",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_http_part_manifest(text).ok());
  }
}

TEST(ManifestReaders, AcceptOtherMemberOrdersUnknownMembersArraysAndWhiteSpace) {
  const std::string d = "\"" + DIGEST_A + "\"";
  const std::string e = "\"" + DIGEST_B + "\"";
  const std::string part_texts[] = {
      "{\"completed_pieces\":[{\"digest\":" + d + ",\"index\":0},[2," + e +
          "]],\"piece_count\":3,\"total_size\":10,\"url\":\"http://127.0.0.1:8080/file\","
          "\"version\":2}",
      "{\"note\":{\"a\":[1,-2.5e3,true,false,null,\"\\ud800\",{}]},\"version\":2,"
      "\"url\":\"http://127.0.0.1:8080/file\",\"total_size\":10,\"piece_count\":3,"
      "\"completed_pieces\":[{\"index\":0,\"x\":[],\"digest\":" +
          d + "},{\"index\":2,\"digest\":" + e + "}],\"note\":0}",
      "[2,\"http://127.0.0.1:8080/file\",10,3,[[0," + d + "],[2," + e + "]]]",
      " \t\r\n{ \"version\" : 2 , \"url\" : \"http:\\/\\/127.0.0.1:8080\\/file\" , "
      "\"total_size\" : 10 , \"piece_count\" : 3 , \"completed_pieces\" : [ { \"index\" : 0 "
      ", \"digest\" : " +
          d + " } , { \"index\" : 2 , \"digest\" : " + e + " } ] }\r\n\t ",
      "{\"\\u0076ersion\":2,\"url\":\"http://127.0.0.1:8080/file\",\"total_size\":10,"
      "\"piece_count\":3,\"completed_pieces\":[{\"index\":0,\"digest\":" +
          d + "},{\"index\":2,\"digest\":" + e + "}]}\n",
  };
  for (const std::string& text : part_texts) {
    SCOPED_TRACE(text);
    auto m = parse_http_part_manifest(text);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(*m, sample_part());
  }
  // The final manifest's array form is version, url, size, digest.
  auto f = parse_http_final_manifest("[1, \"u\", 10, " + d + "]");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (HttpFinalManifest{1, "u", 10, DIGEST_A}));
}

TEST(ManifestReaders, TakeValuesAsTheyStand) {
  // Versions, sizes, indexes, order and digests are the caller's to judge.
  auto m = parse_http_part_manifest(
      "{\"version\":0,\"url\":\"\",\"total_size\":18446744073709551615,\"piece_count\":0,"
      "\"completed_pieces\":[{\"index\":9,\"digest\":\"x\"},{\"index\":1,\"digest\":\"x\"},"
      "{\"index\":1,\"digest\":\"\"}]}");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->version, 0);
  EXPECT_EQ(m->total_size, std::numeric_limits<std::uint64_t>::max());
  // Pieces keep their text order, duplicates included, and index 9 is accepted although
  // piece_count is 0.
  ASSERT_EQ(m->completed_pieces.size(), 3u);
  EXPECT_EQ(m->completed_pieces[0].index, 9u);
  // 255 is accepted and 256 is refused below, so a version must fit in eight bits.
  auto v255 = parse_http_final_manifest(
      "{\"version\":255,\"url\":\"u\",\"total_size\":0,"
      "\"digest\":\"d\"}");
  ASSERT_TRUE(v255.ok());
  EXPECT_EQ(v255->version, 255);
}

// Every text fails with ErrorKind::Json. The causes are versions outside 0..255 or not written as
// a plain integer (-0, 1.0, 1e0, 01), a size past uint64, duplicate or mistyped known members, and
// bad UTF-8, raw controls or bad escapes in strings. Also refused: a missing member, text after
// the closing brace, a vertical tab, a byte-order mark, a trailing comma, a missing separator, a
// broken literal, wrong array lengths, a top level that is not a record, empty input and truncated
// input.
TEST(ManifestReaders, RefuseAnythingButAWellFormedRecord) {
  const std::string tail = ",\"url\":\"u\",\"total_size\":10,\"digest\":\"d\"}";
  const std::string cases[] = {
      "{\"version\":256" + tail,
      "{\"version\":-1" + tail,
      "{\"version\":-0" + tail,
      "{\"version\":1.0" + tail,
      "{\"version\":1e0" + tail,
      "{\"version\":01" + tail,
      "{\"version\":null" + tail,
      "{\"version\":\"1\"" + tail,
      "{\"version\":1,\"url\":\"u\",\"total_size\":10.0,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"u\",\"total_size\":18446744073709551616,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"u\",\"url\":\"u\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":null,\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":5,\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"\\ud800\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"\\udc00\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"\\ud800\\u0041\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"\xFF\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"a\x01\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"\\x\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"u\",\"total_size\":10}",
      "{\"version\":1" + tail + "x",
      "{\"version\":1" + tail + "\n}",
      "{\"version\":1" + tail + "\v",
      "\xEF\xBB\xBF{\"version\":1" + tail,
      "{\"version\":1,\"url\":\"u\",\"total_size\":10,\"digest\":\"d\",}",
      "{\"version\":1 \"url\":\"u\",\"total_size\":10,\"digest\":\"d\"}",
      "{\"version\":1,\"url\":\"u\",\"total_size\":10,\"digest\":\"d\",\"n\":tru}",
      "{\"version\":1,\"url\":\"u\",\"total_size\":10,\"digest\":\"d\",\"n\":\"\x02\"}",
      "[1,\"u\",10,\"d\",5]",
      "[1,\"u\",10]",
      "[]",
      "null",
      "\"text\"",
      "1",
      "true",
      "",
      "   ",
      "{\"version\":1" + tail.substr(0, tail.size() - 1),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto m = parse_http_final_manifest(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::Json);
  }
}

// Completed pieces must be an array whose elements are index/digest objects or two-element arrays.
// A missing digest, a repeated index, a negative index, a trailing comma or a missing
// completed_pieces member fails.
TEST(ManifestReaders, RefuseBadCompletedPieces) {
  const std::string head =
      "{\"version\":2,\"url\":\"u\",\"total_size\":10,\"piece_count\":3,\"completed_pieces\":";
  const std::string cases[] = {
      head + "null}",
      head + "{}}",
      head + "[null]}",
      head + "[[0]]}",
      head + "[[0,\"d\",1]]}",
      head + "[{\"index\":0}]}",
      head + "[{\"index\":0,\"digest\":\"d\",\"index\":0}]}",
      head + "[{\"index\":-1,\"digest\":\"d\"}]}",
      head + "[{\"index\":0,\"digest\":\"d\"},]}",
      "[2,\"u\",10,3]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_http_part_manifest(text).ok());
  }
}

// Depth counts the record's own object: with_note(127) nests 126 arrays, for 127 levels, and
// passes. with_note(128) nests 127 arrays and fails, and 100000 levels fail as well.
TEST(ManifestReaders, NestingOf128LevelsFailsAnywhere127Pass) {
  const auto with_note = [](int levels) {
    // The record's own object is the first level.
    const std::string open(static_cast<std::size_t>(levels - 1), '[');
    const std::string close(static_cast<std::size_t>(levels - 1), ']');
    return "{\"note\":" + open + close +
           ",\"version\":1,\"url\":\"u\",\"total_size\":10,\"digest\":\"d\"}";
  };
  EXPECT_TRUE(parse_http_final_manifest(with_note(127)).ok());
  EXPECT_FALSE(parse_http_final_manifest(with_note(128)).ok());
  EXPECT_FALSE(parse_http_final_manifest(with_note(100000)).ok());
}

}  // namespace
}  // namespace tandrel
