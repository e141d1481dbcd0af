/*
 * Pure helpers for the piece download: piece and block sizes from TorrentInfo, bitfield lookups,
 * the rarest-first pick, and a hex rendering of a digest for error texts.
 */
#include "bt/piece_picker.h"

#include <algorithm>
#include <cstdio>

namespace tandrel {

// Example: total 100000 bytes with piece length 32768 gives 4 pieces, and the last one is 100000 %
// 32768 = 1696 bytes.
std::uint64_t piece_length_of(const TorrentInfo& info, std::size_t index) {
  const std::uint64_t length = info.piece_length;
  if (index + 1 != info.piece_hashes.size()) return length;
  const std::uint64_t rest = info.total_length % length;
  return rest == 0 ? length : rest;
}

std::uint64_t piece_offset(const TorrentInfo& info, std::size_t index) {
  return static_cast<std::uint64_t>(index) * info.piece_length;
}

std::uint64_t block_count(std::uint64_t piece_length) {
  // Ceiling division: 40000 bytes is 2 full blocks plus a 7232-byte remainder, so 3 blocks.
  return piece_length / BT_BLOCK_SIZE + (piece_length % BT_BLOCK_SIZE != 0 ? 1 : 0);
}

std::uint32_t block_length(std::uint64_t piece_length, std::uint64_t begin) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(BT_BLOCK_SIZE, piece_length - begin));
}

bool bitfield_has(std::string_view bitfield, std::size_t index) {
  const std::size_t byte = index / 8;
  if (byte >= bitfield.size()) return false;
  // The most significant bit comes first: index 9 reads byte 1 shifted right by 6.
  return (static_cast<std::uint8_t>(bitfield[byte]) >> (7 - index % 8)) & 1;
}

std::optional<PiecePick> pick_rarest_piece(const std::vector<bool>& done,
                                           const std::vector<PickerPeer>& peers) {
  std::optional<PiecePick> best;
  std::size_t best_count = 0;
  for (std::size_t piece = 0; piece < done.size(); ++piece) {
    if (done[piece]) continue;
    std::size_t count = 0;
    std::optional<std::size_t> source;
    for (std::size_t p = 0; p < peers.size(); ++p) {
      if (!peers[p].bitfield || !bitfield_has(*peers[p].bitfield, piece)) continue;
      ++count;
      if (!source && !peers[p].choked) source = p;
    }
    if (!source) continue;
    // Choked peers still add to count, but only an unchoked peer can be the source. The strict <
    // keeps the lower index when counts are equal.
    if (!best || count < best_count) {
      best = PiecePick{piece, *source};
      best_count = count;
    }
  }
  return best;
}

bool announces_needed_piece(const std::vector<bool>& done, const std::vector<PickerPeer>& peers) {
  for (const PickerPeer& peer : peers) {
    if (!peer.bitfield) continue;
    // Only pieces both inside done and covered by the bitfield's bytes are looked at.
    const std::size_t announced = std::min(done.size(), peer.bitfield->size() * 8);
    for (std::size_t piece = 0; piece < announced; ++piece) {
      if (!done[piece] && bitfield_has(*peer.bitfield, piece)) return true;
    }
  }
  return false;
}

std::string digest_list_text(const PieceHash& digest) {
  std::string out = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    char buf[4];
    // %x prints no leading zero, so 0x0a becomes a; four bytes hold two digits and the terminator.
    std::snprintf(buf, sizeof buf, "%x", digest[i]);
    if (i > 0) out += ", ";
    out += buf;
  }
  return out + "]";
}

}  // namespace tandrel
