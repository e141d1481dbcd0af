// bt/torrent_info.h: the two readers of what peers send in the metadata exchange: the head
// of a ut_metadata message, and the info dictionary that the joined metadata holds. Pure
// functions of their bytes; the failures are Other texts. A head that does not read fails
// that peer alone; a verified info dictionary that is refused ends the download, since every
// peer holds the same one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

inline constexpr std::size_t PIECE_HASH_BYTES = 20;
// The piece download holds one whole piece in memory, so a larger piece length is refused.
inline constexpr std::uint32_t PIECE_LENGTH_CAP = 64 * 1024 * 1024;
using PieceHash = std::array<std::uint8_t, PIECE_HASH_BYTES>;

// What the piece download needs of a torrent.
struct TorrentInfo {
  std::vector<PieceHash> piece_hashes;  // their number is the piece count
  std::uint64_t total_length = 0;       // "length", or the sum over "files"
  std::uint32_t piece_length = 0;       // "piece length", 1 to PIECE_LENGTH_CAP
};

struct UtMetadataHeader {
  std::size_t data_offset = 0;  // first byte after the bencoded dictionary
  std::int64_t msg_type = 0;    // 0 request, 1 data, 2 reject
  std::int64_t piece = 0;
};

// The head of a ut_metadata payload (the bytes after the extension id). Fails with "missing
// msg_type in metadata response", "missing piece in metadata response", or "unterminated
// bencoded dict in metadata" when the dictionary is not closed before the payload ends.
Result<UtMetadataHeader> parse_ut_metadata_message(std::string_view payload);

// The torrent of a bencoded info dictionary. Fails with "info {member} {digits} does not fit
// a signed 64-bit integer" for an integer the reader cannot hold (the member that held it and
// the digits as written, each cut after 64 bytes with "..."), "info missing piece length",
// "info piece length {} is negative", "info piece length is 0", "info piece length {}
// exceeds 67108864 bytes" (the whole integer, so 2^32 + 16384 is refused), "info missing
// pieces", "invalid pieces length: {} (not multiple of 20)", "info.length is not an
// integer", "info length {} is negative" (the "length" or a "files" item's), "info.files is
// not a list", "info.files[{i}] is not a dictionary", "info.files[{i}] missing length",
// "info.files[{i}].length is not an integer", "info total length exceeds
// 18446744073709551615 bytes" when the sum over "files" leaves the unsigned 64-bit range,
// "info missing length or files", or "info length {} does not match {} pieces of {} bytes"
// when the hashes do not cover the length exactly (a length of 0 included): such a torrent
// would end complete without its data. Every number a text quotes from the torrent is
// printed as the torrent wrote it.
Result<TorrentInfo> parse_torrent_info(std::string_view metadata);

}  // namespace tandrel
