#include "bt/torrent_info.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "bt/bencode.h"

namespace tandrel {
namespace {

// The dictionary at offset 0 (an empty one for anything else) and the reader's end.
BencodeDict read_top_dict(std::string_view input, std::size_t& end) {
  end = 0;
  std::optional<BencodeValue> value = decode_bencode_value(input, end);
  if (!value || !value->dict()) {
    end = 0;
    return {};
  }
  return std::move(std::get<BencodeDict>(value->value));
}

const std::int64_t* find_integer(const BencodeDict& dict, std::string_view key) {
  const BencodeValue* v = bencode_find(dict, key);
  return v ? v->integer() : nullptr;
}

// The hashes must cover the length exactly: one per piece length, a remainder counting as
// one more piece. written_piece_length is the integer as the torrent wrote it, which the
// text quotes.
Result<TorrentInfo> covered(TorrentInfo torrent, std::int64_t written_piece_length) {
  const std::uint64_t length = torrent.total_length;
  const std::uint64_t needed =
      length / torrent.piece_length + (length % torrent.piece_length != 0 ? 1 : 0);
  if (length == 0 || needed != torrent.piece_hashes.size()) {
    return CoreError::other("info length " + std::to_string(length) + " does not match " +
                            std::to_string(torrent.piece_hashes.size()) + " pieces of " +
                            std::to_string(written_piece_length) + " bytes");
  }
  return torrent;
}

// A length no torrent tool writes is refused rather than read as its two's complement.
std::optional<CoreError> negative_length(std::int64_t length) {
  if (length >= 0) return std::nullopt;
  return CoreError::other("info length " + std::to_string(length) + " is negative");
}

// The sum over "files", refused when it leaves the unsigned 64-bit range instead of wrapping
// to a small total that would complete without the data. An item that is not a dictionary
// with an integer "length" is refused, as a missing or mistyped member of the info
// dictionary is: passing it over would take a torrent whose files no tool can lay out.
Result<std::uint64_t> files_total(const BencodeList& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string item = "info.files[" + std::to_string(i) + "]";
    const BencodeDict* file = files[i].dict();
    if (!file) return CoreError::other(item + " is not a dictionary");
    const BencodeValue* value = bencode_find(*file, "length");
    if (!value) return CoreError::other(item + " missing length");
    const std::int64_t* n = value->integer();
    if (!n) return CoreError::other(item + ".length is not an integer");
    if (std::optional<CoreError> negative = negative_length(*n)) return *negative;
    const auto length = static_cast<std::uint64_t>(*n);
    if (length > std::numeric_limits<std::uint64_t>::max() - total) {
      return CoreError::other("info total length exceeds " +
                              std::to_string(std::numeric_limits<std::uint64_t>::max()) + " bytes");
    }
    total += length;
  }
  return total;
}

}  // namespace

Result<UtMetadataHeader> parse_ut_metadata_message(std::string_view payload) {
  std::size_t end = 0;
  const BencodeDict dict = read_top_dict(payload, end);
  const std::int64_t* msg_type = find_integer(dict, "msg_type");
  if (!msg_type) return CoreError::other("missing msg_type in metadata response");
  const std::int64_t* piece = find_integer(dict, "piece");
  if (!piece) return CoreError::other("missing piece in metadata response");
  if (end > payload.size()) return CoreError::other("unterminated bencoded dict in metadata");
  return UtMetadataHeader{end, *msg_type, *piece};
}

Result<TorrentInfo> parse_torrent_info(std::string_view metadata) {
  std::size_t end = 0;
  std::optional<BencodeIntegerOverflow> overflow;
  std::optional<BencodeValue> top = decode_bencode_value(metadata, end, overflow);
  // A number the reader cannot hold is named, not read as a missing dictionary.
  if (!top && overflow && metadata.starts_with('d')) {
    return CoreError::other("info " + overflow->key + " " + overflow->digits +
                            " does not fit a signed 64-bit integer");
  }
  const BencodeDict info =
      top && top->dict() ? std::move(std::get<BencodeDict>(top->value)) : BencodeDict();
  TorrentInfo torrent;
  const std::int64_t* piece_length = find_integer(info, "piece length");
  if (!piece_length) return CoreError::other("info missing piece length");
  // The whole integer is checked, not its low 32 bits: 2^32 + 16384 is no piece length.
  if (*piece_length < 0) {
    return CoreError::other("info piece length " + std::to_string(*piece_length) + " is negative");
  }
  // Every piece offset and length is a multiple or remainder of it.
  if (*piece_length == 0) return CoreError::other("info piece length is 0");
  if (*piece_length > PIECE_LENGTH_CAP) {
    return CoreError::other("info piece length " + std::to_string(*piece_length) + " exceeds " +
                            std::to_string(PIECE_LENGTH_CAP) + " bytes");
  }
  torrent.piece_length = static_cast<std::uint32_t>(*piece_length);
  const BencodeValue* pieces = bencode_find(info, "pieces");
  if (!pieces || !pieces->bytes()) return CoreError::other("info missing pieces");
  const std::string& hashes = *pieces->bytes();
  if (hashes.size() % PIECE_HASH_BYTES != 0) {
    return CoreError::other("invalid pieces length: " + std::to_string(hashes.size()) +
                            " (not multiple of 20)");
  }
  torrent.piece_hashes.resize(hashes.size() / PIECE_HASH_BYTES);
  for (std::size_t i = 0; i < torrent.piece_hashes.size(); ++i) {
    std::memcpy(torrent.piece_hashes[i].data(), hashes.data() + i * PIECE_HASH_BYTES,
                PIECE_HASH_BYTES);
  }
  if (const BencodeValue* length = bencode_find(info, "length")) {
    if (!length->integer()) return CoreError::other("info.length is not an integer");
    if (std::optional<CoreError> negative = negative_length(*length->integer())) return *negative;
    torrent.total_length = static_cast<std::uint64_t>(*length->integer());
    return covered(std::move(torrent), *piece_length);
  }
  if (const BencodeValue* files = bencode_find(info, "files")) {
    if (!files->list()) return CoreError::other("info.files is not a list");
    Result<std::uint64_t> total = files_total(*files->list());
    if (!total.ok()) return total.error();
    torrent.total_length = *total;
    return covered(std::move(torrent), *piece_length);
  }
  return CoreError::other("info missing length or files");
}

}  // namespace tandrel
