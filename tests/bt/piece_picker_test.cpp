/*
 * Covers the pure piece-selection helpers. These include piece and block sizes with a short last
 * piece, offsets that exceed 32 bits, and most-significant-bit-first bitfields. The rarest-first
 * pick among peers must respect choking, and digests have their own list text. The file also tests
 * the two timers, WaitBudget (a per-read deadline inside an overall bound) and SourceWatch (a
 * give-up clock). Each timer is driven by explicit time points, so no test sleeps.
 */
#include "bt/piece_picker.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bt/source_watch.h"
#include "bt/wait_budget.h"

namespace tandrel {
namespace {

// Sets only the piece count (through empty hashes), the total length and the piece length; every
// other field keeps its default.
TorrentInfo torrent(std::size_t pieces, std::uint64_t total, std::uint32_t piece_length) {
  TorrentInfo info;
  info.piece_hashes.resize(pieces);
  info.total_length = total;
  info.piece_length = piece_length;
  return info;
}

TEST(PiecePicker, LastPieceIsTheRemainderAndOffsetsUse64Bits) {
  // 81920 = 2 × 32768 + 16384, so the last piece is 16384 bytes and starts at 2 × 32768 = 65536.
  // In the 98304 case the total divides evenly, so the last piece is full length rather than zero.
  const TorrentInfo short_tail = torrent(3, 81920, 32768);
  EXPECT_EQ(piece_length_of(short_tail, 0), 32768u);
  EXPECT_EQ(piece_length_of(short_tail, 1), 32768u);
  EXPECT_EQ(piece_length_of(short_tail, 2), 16384u);
  EXPECT_EQ(piece_offset(short_tail, 2), 65536u);
  EXPECT_EQ(piece_length_of(torrent(3, 98304, 32768), 2), 32768u);
  // 299999 × 2^31 is about 6.4e14, which would wrap in 32 bits, so the offset must be computed in
  // 64 bits.
  const TorrentInfo big = torrent(300000, 300000ULL * 0x80000000ULL, 0x80000000u);
  EXPECT_EQ(piece_offset(big, 299999), 299999ULL * 0x80000000ULL);
}

TEST(PiecePicker, BlocksAreSixteenKibWithAShortTail) {
  // 40000 = 2 × 16384 + 7232, giving three blocks with a 7232-byte tail. block_length takes a byte
  // offset within the piece, not a block index.
  EXPECT_EQ(block_count(40000), 3u);
  EXPECT_EQ(block_length(40000, 0), 16384u);
  EXPECT_EQ(block_length(40000, 16384), 16384u);
  EXPECT_EQ(block_length(40000, 32768), 7232u);
  EXPECT_EQ(block_count(16384), 1u);
}

TEST(PiecePicker, BitfieldsAreMostSignificantBitFirst) {
  // 0x80 is piece 0 (the top bit of byte 0) and 0x01 is piece 15 (the low bit of byte 1). Piece 16
  // lies past the two bytes and reads as absent.
  const std::string bits("\x80\x01", 2);
  EXPECT_TRUE(bitfield_has(bits, 0));
  EXPECT_FALSE(bitfield_has(bits, 1));
  EXPECT_TRUE(bitfield_has(bits, 15));
  EXPECT_FALSE(bitfield_has(bits, 16));
}

TEST(PiecePicker, ChoosesTheRarestAnnouncedPieceFromAnUnchokedPeerThatHasIt) {
  const std::string all("\xFF", 1);
  const std::string first_half("\xF0", 1);
  const std::string second_half("\x0F", 1);
  const std::string p1("\x40", 1);
  std::vector<bool> done(8, false);
  struct Case {
    std::string name;
    std::vector<PickerPeer> peers;
    std::optional<PiecePick> pick;
  };
  // 0xFF holds pieces 0-7, 0xF0 pieces 0-3, 0x0F pieces 4-7 and 0x40 only piece 1. Each pick is
  // {piece, peer index}. With all and first_half, pieces 0-3 have two holders and 4-7 one, so
  // piece 4 wins. A choked peer still counts toward rarity, but only an unchoked holder is chosen.
  // Ties go to the lowest index. A null bitfield announces nothing, and a piece whose holders are
  // all choked is never picked.
  const Case cases[] = {
      {"equal counts: lowest index", {{&all, false}}, PiecePick{0, 0}},
      {"rarest piece wins", {{&all, false}, {&first_half, false}}, PiecePick{4, 0}},
      {"choked peers count but do not serve",
       {{&first_half, true}, {&all, false}},
       PiecePick{4, 1}},
      {"only from a peer that announced it",
       {{&p1, false}, {&second_half, false}},
       PiecePick{1, 0}},
      {"two partial seeders", {{&second_half, false}, {&first_half, false}}, PiecePick{0, 1}},
      {"no bitfield, no choice", {{nullptr, false}}, std::nullopt},
      {"every holder choked", {{&all, true}, {nullptr, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PiecePick> pick = pick_rarest_piece(done, c.peers);
    ASSERT_EQ(pick.has_value(), c.pick.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->piece, c.pick->piece);
    EXPECT_EQ(pick->peer, c.pick->peer);
  }
  // Only piece 6 is missing, and the only peer announces pieces 0-3, so there is nothing to pick.
  std::vector<bool> most_done(8, true);
  most_done[6] = false;
  const std::vector<PickerPeer> halves = {{&first_half, false}};
  EXPECT_FALSE(pick_rarest_piece(most_done, halves).has_value());
}

TEST(PiecePicker, DigestsAreListedWithoutLeadingZeros) {
  PieceHash h{};
  h[0] = 0xDA;
  h[1] = 0x07;
  // Each byte is written in lowercase hex without padding, so 0xDA gives da, 0x07 gives 7 and 0
  // gives 0, separated by commas inside brackets.
  const std::string text = digest_list_text(h);
  EXPECT_TRUE(text.starts_with("[da, 7, 0, 0")) << text;
  EXPECT_TRUE(text.ends_with(", 0]")) << text;
}

TEST(WaitBudget, EachReadGetsItsTimeButTheWholeWaitIsBounded) {
  using namespace std::chrono_literals;
  const WaitBudget::Clock::time_point t0{};
  // Each read gets now + 30s, clamped to 60s past the start: at t0 + 45s the deadline is t0 + 60s,
  // not t0 + 75s. restart moves the start, so after t0 + 59s the bound becomes t0 + 119s.
  WaitBudget budget(t0, 30s);
  EXPECT_EQ(budget.read_deadline(t0), t0 + 30s);
  EXPECT_EQ(budget.read_deadline(t0 + 20s), t0 + 50s);
  EXPECT_EQ(budget.read_deadline(t0 + 45s), t0 + 60s);
  EXPECT_FALSE(budget.exhausted(t0 + 59s));
  EXPECT_TRUE(budget.exhausted(t0 + 60s));
  budget.restart(t0 + 59s);
  EXPECT_FALSE(budget.exhausted(t0 + 100s));
  EXPECT_EQ(budget.read_deadline(t0 + 100s), t0 + 119s);
}

// The check is true when any peer, choked or not, announces a piece not yet done. With pieces 0-3
// done, a peer holding only 0-3 adds nothing. With piece 0 missing, a choked holder of piece 0 is
// enough.
TEST(PiecePicker, NeededPiecesCountFromChokedPeersButNotDoneOnes) {
  const std::string first_half("\xF0", 1);
  const std::string none("\x00", 1);
  const std::vector<bool> first_done = {true, true, true, true, false, false, false, false};
  EXPECT_FALSE(announces_needed_piece(first_done, {{&first_half, false}, {&none, false}}));
  EXPECT_FALSE(announces_needed_piece(first_done, {{nullptr, false}}));
  const std::vector<bool> one_left = {false, true, true, true, true, true, true, true};
  EXPECT_TRUE(announces_needed_piece(one_left, {{&none, false}, {&first_half, true}}));
  // A short bitfield announces nothing past its end.
  EXPECT_FALSE(announces_needed_piece({true, true, true, true, true, true, true, true, false},
                                      {{&first_half, true}}));
}

TEST(SourceWatch, GivesUpOnlyAfterTheWholeBoundWithoutANeededPiece) {
  using namespace std::chrono_literals;
  const SourceWatch::Clock::time_point t0{};
  // The first call starts the clock, and with no needed piece in sight the watch gives up 120s
  // after it.
  SourceWatch watch;
  EXPECT_FALSE(watch.given_up(t0, false));
  EXPECT_FALSE(watch.given_up(t0 + 119s, false));
  EXPECT_TRUE(watch.given_up(t0 + 120s, false));

  // A choked peer holding a needed piece keeps the wait going for as long as it does.
  SourceWatch held;
  EXPECT_FALSE(held.given_up(t0, false));
  // Each call that sees a needed piece restarts the 120s count. The last one at t0 + 1000s puts
  // the give-up at t0 + 1120s, so t0 + 1100s is still waiting.
  EXPECT_FALSE(held.given_up(t0 + 100s, true));
  EXPECT_FALSE(held.given_up(t0 + 1000s, true));
  EXPECT_FALSE(held.given_up(t0 + 1100s, false));
  EXPECT_TRUE(held.given_up(t0 + 1120s, false));

  // A fetched piece ends the wait; the next one counts from its own first look.
  SourceWatch later;
  EXPECT_FALSE(later.given_up(t0, false));
  // reset clears the start, so the call at t0 + 200s becomes the new first look and the give-up
  // moves to t0 + 320s.
  later.reset();
  EXPECT_FALSE(later.given_up(t0 + 200s, false));
  EXPECT_FALSE(later.given_up(t0 + 319s, false));
  EXPECT_TRUE(later.given_up(t0 + 320s, false));
}

}  // namespace
}  // namespace tandrel
