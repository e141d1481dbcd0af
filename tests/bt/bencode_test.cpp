/*
 * Tests the bencode readers and the two message readers built on them. decode_bencode_value and
 * decode_tracker_bencode take the input and a position they advance, and give no value on
 * malformed input. decode_bencode_dict gives an empty dictionary instead.
 * parse_ut_metadata_message reads the bencoded head of a metadata message and says where its data
 * starts. parse_torrent_info checks an info dictionary's lengths, piece length and hashes, each
 * failure being compared with its exact error text.
 */
#include "bt/bencode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bt/torrent_info.h"

namespace tandrel {
namespace {

TEST(Bencode, ReadsIntegersAndStringsByTheirPermissiveRules) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> integer;
    std::optional<std::string> bytes;
  };
  // Integers may carry a plus sign, leading zeros or a negative zero, and reach both ends of the
  // signed 64-bit range. String lengths may have leading zeros. In every case pos ends at the
  // input's end.
  const Case cases[] = {
      {"i-0e", 0, {}},
      {"i007e", 7, {}},
      {"i+5e", 5, {}},
      {"i-9223372036854775808e", INT64_MIN, {}},
      {"i9223372036854775807e", INT64_MAX, {}},
      {"4:spam", {}, "spam"},
      {"04:spam", {}, "spam"},
      {"0:", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::size_t pos = 0;
    std::optional<BencodeValue> v = decode_bencode_value(c.input, pos);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(pos, c.input.size());
    if (c.integer) {
      ASSERT_NE(v->integer(), nullptr);
      EXPECT_EQ(*v->integer(), *c.integer);
    } else {
      ASSERT_NE(v->bytes(), nullptr);
      EXPECT_EQ(*v->bytes(), *c.bytes);
    }
  }
}

TEST(Bencode, RefusesMalformedValues) {
  // Both readers refuse each of these: an empty or sign-only integer, one without its e, one past
  // either end of the 64-bit range, and a string longer than what follows or without its colon. So
  // are a negative or huge length, a non-string dictionary key, a stray byte, and a key with no
  // value.
  const std::string inputs[] = {
      "",
      "ie",
      "i-e",
      "i5",
      "i9223372036854775808e",
      "i-9223372036854775809e",
      "i1x2e",
      "5:spam",
      "4spam",
      "-1:a",
      "99999999999999999999999:a",
      "18446744073709551615:a",
      "di1ei2ee",
      "x",
      "e",
      "l4:spam5:spam",
      "d3:foo",
      "d3:fooi1e3:bar",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    std::size_t pos = 0;
    EXPECT_FALSE(decode_bencode_value(input, pos).has_value());
    pos = 0;
    EXPECT_FALSE(decode_tracker_bencode(input, pos).has_value());
  }
}

TEST(Bencode, LaterDuplicateKeysWinAndOpenContainersEndPastTheInput) {
  std::size_t pos = 0;
  // With a repeated key the later value replaces the earlier one.
  std::optional<BencodeValue> v = decode_bencode_value("d3:fooi1e3:fooi2ee", pos);
  ASSERT_TRUE(v && v->dict());
  EXPECT_EQ(*bencode_find(*v->dict(), "foo")->integer(), 2);

  const std::string open = "d3:fooi1e";
  pos = 0;
  v = decode_bencode_value(open, pos);
  ASSERT_TRUE(v && v->dict());
  EXPECT_EQ(*bencode_find(*v->dict(), "foo")->integer(), 1);
  // A dictionary missing its closing e is still accepted, and pos ends one past the input as if
  // the e had been read.
  EXPECT_EQ(pos, open.size() + 1);

  pos = 0;
  v = decode_bencode_value("ll", pos);
  ASSERT_TRUE(v && v->list());
  // Each of the two open lists adds one past the end: 2 bytes of input plus 2 gives 4.
  EXPECT_EQ(pos, 4u);
  pos = 0;
  v = decode_bencode_value("l", pos);
  ASSERT_TRUE(v && v->list() && v->list()->empty());
}

// The tracker reader returns the list with none of its items, while the general reader keeps both.
TEST(Bencode, TrackerReaderDropsListItems) {
  std::size_t pos = 0;
  std::optional<BencodeValue> v = decode_tracker_bencode("li1e4:spame", pos);
  ASSERT_TRUE(v && v->list());
  EXPECT_TRUE(v->list()->empty());
  pos = 0;
  v = decode_bencode_value("li1e4:spame", pos);
  ASSERT_TRUE(v && v->list());
  EXPECT_EQ(v->list()->size(), 2u);
}

TEST(Bencode, NestingBeyondTheDepthBoundGivesNoValue) {
  // Exactly BENCODE_MAX_DEPTH nested lists decode; one more level gives no value.
  const std::string ok = std::string(BENCODE_MAX_DEPTH, 'l') + std::string(BENCODE_MAX_DEPTH, 'e');
  const std::string deep = "l" + ok + "e";
  std::size_t pos = 0;
  EXPECT_TRUE(decode_bencode_value(ok, pos).has_value());
  pos = 0;
  EXPECT_FALSE(decode_bencode_value(deep, pos).has_value());
  pos = 0;
  // The tracker reader keeps a bound too, so 100000 open lists are refused.
  EXPECT_FALSE(decode_tracker_bencode(std::string(100000, 'l'), pos).has_value());
  // BENCODE_MAX_DEPTH + 1 dictionaries, each the value of key k, with an integer at the centre:
  // dictionaries count toward depth as lists do.
  const std::string dicts = [] {
    std::string s;
    for (std::size_t i = 0; i <= BENCODE_MAX_DEPTH; ++i) s += "d1:k";
    return s + "i1e";
  }();
  pos = 0;
  EXPECT_FALSE(decode_bencode_value(dicts, pos).has_value());
}

TEST(Bencode, DictShortcutGivesAnEmptyDictForAnythingElse) {
  // Anything not starting as a dictionary, empty input included, gives an empty dictionary.
  EXPECT_TRUE(decode_bencode_dict("li1ee").empty());
  EXPECT_TRUE(decode_bencode_dict("xyz").empty());
  EXPECT_TRUE(decode_bencode_dict("").empty());
  EXPECT_TRUE(decode_bencode_dict(std::string("de\xFF\x00garbage", 11)).empty());
  // Bytes after the closing e are ignored. The key holding the invalid byte 0xFF is stored with
  // U+FFFD in its place, so bencode_find finds it under the replacement character followed by b.
  const BencodeDict d = decode_bencode_dict("d1:ai1e2:\xFF\x62i2eeXYZ");
  EXPECT_EQ(d.size(), 2u);
  EXPECT_NE(bencode_find(d,
                         "\xEF\xBF\xBD"
                         "b"),
            nullptr);
}

TEST(UtMetadataMessage, ReadsTheHeadAndWhereTheDataBegins) {
  const std::string data = "d8:msg_typei1e5:piecei0e10:total_sizei5ee" + std::string("abcde");
  Result<UtMetadataHeader> h = parse_ut_metadata_message(data);
  ASSERT_TRUE(h.ok());
  // data_offset is the length of the bencoded head: 1 for d, 10 for 8:msg_type, 3 for i1e, 7 for
  // 5:piece, 3 for i0e, 13 for 10:total_size, 3 for i5e and 1 for e make 41.
  EXPECT_EQ(h->data_offset, 41u);
  EXPECT_EQ(h->msg_type, 1);
  EXPECT_EQ(h->piece, 0);

  h = parse_ut_metadata_message("d8:msg_typei2e5:piecei3ee");
  ASSERT_TRUE(h.ok());
  // With nothing after the head, the offset equals the message length, 25.
  EXPECT_EQ(h->data_offset, 25u);
  EXPECT_EQ(h->msg_type, 2);
  EXPECT_EQ(h->piece, 3);

  struct Case {
    std::string payload;
    std::string error;
  };
  // The last payload has both keys but no closing e. decode_bencode_value accepts that, but this
  // reader refuses it with its own text.
  const Case failures[] = {
      {"d5:piecei0ee", "missing msg_type in metadata response"},
      {"d8:msg_typei1ee", "missing piece in metadata response"},
      {"li1ee", "missing msg_type in metadata response"},
      {"d8:msg_typei1e5:piecei0e", "unterminated bencoded dict in metadata"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.payload);
    Result<UtMetadataHeader> r = parse_ut_metadata_message(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(TorrentInfoReader, ReadsPiecesAndLengthsInItsOrder) {
  const std::string pieces40(40, 'x');
  // A length of 20000 in 16384-byte pieces needs two pieces, so the 40 hash bytes make two 20-byte
  // hashes.
  Result<TorrentInfo> info =
      parse_torrent_info("d6:lengthi20000e12:piece lengthi16384e6:pieces40:" + pieces40 + "e");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->piece_hashes.size(), 2u);
  EXPECT_EQ(info->total_length, 20000u);
  EXPECT_EQ(info->piece_length, 16384u);

  const std::string pieces20(20, 'x');
  // In multi-file form the total is the sum of the file lengths, 3 + 4 = 7, which one piece
  // covers.
  info = parse_torrent_info(
      "d5:filesld6:lengthi3eed6:lengthi4eee12:piece lengthi16384e6:pieces20:" + pieces20 + "e");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->total_length, 7u);
  EXPECT_EQ(info->piece_hashes.size(), 1u);

  struct Case {
    std::string metadata;
    std::string error;
  };
  // A piece length of the wrong type reads as missing, as does an input that is not a dictionary.
  // A length or files of the wrong type gets its own text.
  const Case failures[] = {
      {"d12:piece lengthi16384e6:pieces30:" + std::string(30, 'x') + "6:lengthi1ee",
       "invalid pieces length: 30 (not multiple of 20)"},
      {"d12:piece lengthi16384e6:pieces0:e", "info missing length or files"},
      {"i5e", "info missing piece length"},
      {"d12:piece length1:x6:pieces0:6:lengthi1ee", "info missing piece length"},
      {"d12:piece lengthi0e6:pieces0:6:lengthi1ee", "info piece length is 0"},
      {"d12:piece lengthi4294967296e6:pieces0:6:lengthi1ee",
       "info piece length 4294967296 exceeds 67108864 bytes"},
      {"d12:piece lengthi1e6:piecesi0e6:lengthi1ee", "info missing pieces"},
      {"d12:piece lengthi1e6:pieces0:6:length1:xe", "info.length is not an integer"},
      {"d12:piece lengthi1e6:pieces0:5:filesi1ee", "info.files is not a list"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.metadata);
    Result<TorrentInfo> r = parse_torrent_info(c.metadata);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// The piece phase holds one piece in memory and trusts the hashes to cover the file, so both
// are checked where the metadata is read.
TEST(TorrentInfoReader, PieceLengthIsCappedAndTheHashesMustCoverTheLength) {
  // Builds a single-file info dictionary with 20 hash bytes per piece.
  const auto info_text = [](std::uint64_t length, std::uint64_t piece_length, std::size_t pieces) {
    return "d6:lengthi" + std::to_string(length) + "e12:piece lengthi" +
           std::to_string(piece_length) + "e6:pieces" + std::to_string(pieces * 20) + ":" +
           std::string(pieces * 20, 'h') + "e";
  };
  constexpr std::uint64_t MIB64 = 67108864;
  struct Case {
    std::string name;
    std::string metadata;
    std::string error;  // empty: accepted
  };
  // The piece count must be the length divided by the piece length, rounded up. So 81920 / 32768 =
  // 2.5 needs 3 pieces and 98304 needs exactly 3, while 98305 needs 4 and 65536 needs 2. Zero
  // length is refused even with zero pieces.
  const Case cases[] = {
      {"64 MiB pieces", info_text(3 * MIB64 - 5, MIB64, 3), ""},
      {"one byte more", info_text(3 * MIB64, MIB64 + 1, 3),
       "info piece length 67108865 exceeds 67108864 bytes"},
      {"1 GiB pieces", info_text(300000, 1073741824, 1),
       "info piece length 1073741824 exceeds 67108864 bytes"},
      {"exactly covering, short last piece", info_text(81920, 32768, 3), ""},
      {"last piece a whole piece", info_text(98304, 32768, 3), ""},
      {"one piece short", info_text(98305, 32768, 3),
       "info length 98305 does not match 3 pieces of 32768 bytes"},
      {"one piece extra", info_text(65536, 32768, 3),
       "info length 65536 does not match 3 pieces of 32768 bytes"},
      {"no pieces for a length", info_text(10485760, 16384, 0),
       "info length 10485760 does not match 0 pieces of 16384 bytes"},
      {"one piece for 2 TiB", info_text(2199023255552, 16384, 1),
       "info length 2199023255552 does not match 1 pieces of 16384 bytes"},
      {"length 0", info_text(0, 16384, 0), "info length 0 does not match 0 pieces of 16384 bytes"},
      {"length 0 with a piece", info_text(0, 16384, 1),
       "info length 0 does not match 1 pieces of 16384 bytes"},
      {"files summing to 0", "d5:filesle12:piece lengthi16384e6:pieces0:e",
       "info length 0 does not match 0 pieces of 16384 bytes"},
      {"a negative length",
       "d6:lengthi-1e12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e",
       "info length -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TorrentInfo> r = parse_torrent_info(c.metadata);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Lengths that no torrent tool writes would otherwise wrap to a small total that the pieces
// cover, and the task would end complete without its data; the texts quote the torrent's own
// numbers.
TEST(TorrentInfoReader, RefusesNegativeLengthsAndSumsPastSixtyFourBits) {
  // Length texts go in as written, so signs, zeros and out-of-range digits reach the reader
  // unchanged.
  const auto files_text = [](const std::vector<std::string>& lengths, std::string piece_length,
                             std::size_t pieces) {
    std::string files;
    for (const std::string& n : lengths) files += "d6:lengthi" + n + "ee";
    return "d5:filesl" + files + "e12:piece lengthi" + piece_length + "e6:pieces" +
           std::to_string(pieces * 20) + ":" + std::string(pieces * 20, 'h') + "e";
  };
  const auto length_text = [](std::string length, std::string piece_length, std::size_t pieces) {
    return "d6:lengthi" + length + "e12:piece lengthi" + piece_length + "e6:pieces" +
           std::to_string(pieces * 20) + ":" + std::string(pieces * 20, 'h') + "e";
  };
  const std::string max63 = "9223372036854775807";
  struct Case {
    std::string name;
    std::string metadata;
    std::string error;
  };
  // Worked through: two files of 2^63 - 1 sum to 2^64 - 2, and 40002 more would wrap to 40000,
  // which 3 pieces of 16384 cover; the sum is refused instead. Once the running sum is past range,
  // the later negative file gives no error. A total of exactly 2^64 - 1 is kept and then fails the
  // piece count. Piece lengths are quoted whole, not cut to their low 32 bits.
  const Case cases[] = {
      {"files wrapping to 40,000", files_text({max63, max63, "40002"}, "16384", 3),
       "info total length exceeds 18446744073709551615 bytes"},
      {"a negative file cancelling another", files_text({"50000", "-10000"}, "16384", 3),
       "info length -10000 is negative"},
      {"a negative length", length_text("-425", "16384", 3), "info length -425 is negative"},
      {"a negative file after the sum is past the range",
       files_text({max63, max63, "2", "-1"}, "16384", 1),
       "info total length exceeds 18446744073709551615 bytes"},
      {"a negative length beside good files",
       "d6:lengthi-5e5:filesld6:lengthi5eee12:piece lengthi16384e6:pieces20:" +
           std::string(20, 'h') + "e",
       "info length -5 is negative"},
      {"files summing to exactly the largest value", files_text({max63, max63, "1"}, "16384", 1),
       "info length 18446744073709551615 does not match 1 pieces of 16384 bytes"},
      {"a piece length past 32 bits, as written", length_text("1", "4294983680", 0),
       "info piece length 4294983680 exceeds 67108864 bytes"},
      {"a piece length over the cap past 32 bits, as written", length_text("1", "4429185024", 1),
       "info piece length 4429185024 exceeds 67108864 bytes"},
      {"a negative piece length, as written", length_text("1", "-1", 1),
       "info piece length -1 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TorrentInfo> r = parse_torrent_info(c.metadata);
    // The streamed total_length is read only when the assertion fails, that is when r holds a
    // value.
    ASSERT_FALSE(r.ok()) << r->total_length;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // -0 counts as zero, not negative, so the total is 40000.
  Result<TorrentInfo> zero = parse_torrent_info(files_text({"-0", "40000"}, "16384", 3));
  ASSERT_TRUE(zero.ok()) << zero.error().display();
  EXPECT_EQ(zero->total_length, 40000u);
}

// A torrent tool refuses these too: a "files" item that names no file, a piece length the
// 32-bit piece arithmetic cannot hold, and a number that no 64-bit reader holds, which is named
// instead of making the whole dictionary read as missing.
TEST(TorrentInfoReader, RefusesMalformedFilesItemsAndNumbersPastTheirWidth) {
  const std::string hash(20, 'h');
  const auto files_text = [&](const std::string& items) {
    return "d5:filesl" + items + "e12:piece lengthi16384e6:pieces20:" + hash + "e";
  };
  const auto piece_length_text = [&](const std::string& piece_length) {
    return "d6:lengthi16384e12:piece lengthi" + piece_length + "e6:pieces20:" + hash + "e";
  };
  const std::string long_digits(200, '9');
  struct Case {
    std::string name;
    std::string metadata;
    std::string error;
  };
  // A files item must be a dictionary with an integer length, and the error names its index. A
  // number past the signed 64-bit range is named with its key and digits as written, even inside a
  // path. Outside any dictionary, or in digits that fail to decode, it only leaves the piece
  // length missing.
  const Case cases[] = {
      {"an integer item", files_text("i9e"), "info.files[0] is not a dictionary"},
      {"a list item after a good one", files_text("d6:lengthi3eel1:ae"),
       "info.files[1] is not a dictionary"},
      {"an item without a length", files_text("d4:pathl1:aee"), "info.files[0] missing length"},
      {"a length written as a string", files_text("d6:length1:3e"),
       "info.files[0].length is not an integer"},
      {"a piece length of 2^32 + 16384", piece_length_text("4294983680"),
       "info piece length 4294983680 exceeds 67108864 bytes"},
      {"a piece length whose low 32 bits are 16384", piece_length_text("-4294950912"),
       "info piece length -4294950912 is negative"},
      {"a piece length of 2^64", piece_length_text("18446744073709551616"),
       "info piece length 18446744073709551616 does not fit a signed 64-bit integer"},
      {"a length of 2^63", "d6:lengthi9223372036854775808e12:piece lengthi16384e6:pieces0:e",
       "info length 9223372036854775808 does not fit a signed 64-bit integer"},
      {"a file's length, sign and zeros as written",
       files_text("d6:lengthi-00099999999999999999999ee"),
       "info length -00099999999999999999999 does not fit a signed 64-bit integer"},
      {"a number inside a file's path", files_text("d6:lengthi1e4:pathli99999999999999999999eee"),
       "info path 99999999999999999999 does not fit a signed 64-bit integer"},
      {"a number of 200 digits", piece_length_text(long_digits),
       "info piece length " + long_digits + " does not fit a signed 64-bit integer"},
      {"past 64 bits outside any dictionary", "li99999999999999999999ee",
       "info missing piece length"},
      {"digits that are not a number", piece_length_text("99999999999999999999x"),
       "info missing piece length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TorrentInfo> r = parse_torrent_info(c.metadata);
    ASSERT_FALSE(r.ok()) << r->total_length;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tandrel
