// bt/piece_picker.h: the arithmetic and choices of the piece download, as pure functions:
// piece lengths and offsets, the bitfield rule, blocks, and the rarest-first choice.
// Computed in 64 bits; nothing here touches a peer or a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bt/torrent_info.h"

namespace tandrel {

inline constexpr std::uint32_t BT_BLOCK_SIZE = 16384;
inline constexpr std::size_t BT_MAX_OUTSTANDING_REQUESTS = 5;

// Length of piece index: the piece length, the last piece the remainder of the total (or
// the piece length when there is none).
std::uint64_t piece_length_of(const TorrentInfo& info, std::size_t index);
// Where piece index begins in the file.
std::uint64_t piece_offset(const TorrentInfo& info, std::size_t index);
// Blocks of a piece of this length (16 KiB each, a remainder counting as one more).
std::uint64_t block_count(std::uint64_t piece_length);
// Length of the block that begins at begin.
std::uint32_t block_length(std::uint64_t piece_length, std::uint64_t begin);

// Bit 7 - (index mod 8) of byte index / 8; bytes past the end count as 0.
bool bitfield_has(std::string_view bitfield, std::size_t index);

// What the choice sees of one peer.
struct PickerPeer {
  const std::string* bitfield = nullptr;  // null: none received yet
  bool choked = true;
};

struct PiecePick {
  std::size_t piece = 0;
  std::size_t peer = 0;  // index into the peers given
};

// Rarest first: among the pieces not done that some unchoked peer with a bitfield has
// announced, the one the fewest bitfields (of every peer) announce, the lower index on equal
// counts; fetched from the first such peer in order that announced it. Nothing when no
// unchoked peer announced a missing piece.
std::optional<PiecePick> pick_rarest_piece(const std::vector<bool>& done,
                                           const std::vector<PickerPeer>& peers);

// True when some peer's bitfield, choked or not, announces a piece not done.
bool announces_needed_piece(const std::vector<bool>& done, const std::vector<PickerPeer>& peers);

// "[da, 39, a3, ...]": the bytes in lower-case hex without leading zeros.
std::string digest_list_text(const PieceHash& digest);

}  // namespace tandrel
