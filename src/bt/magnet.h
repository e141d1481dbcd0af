// bt/magnet.h: magnet links, and the info hash they name.
//
// A BitTorrent task starts from a magnet link. parse_magnet_link reads one into its three
// parts and judges nothing else: the info hash is kept as written, so a link with a short
// or base32 hash is still a link (the parse route shows it, the task URL check accepts it)
// and only the download refuses it, through info_hash_from_text. Everything here is a pure
// function of its input: no network, no files, no database, no state.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tandrel {

inline constexpr std::string_view MAGNET_PREFIX = "magnet:?";
inline constexpr std::size_t INFO_HASH_BYTES = 20;
// The one accepted text form of an info hash: hexadecimal digits, either case.
inline constexpr std::size_t INFO_HASH_HEX_CHARS = 40;

// The SHA-1 digest of a torrent's info dictionary, as trackers and peers carry it.
using InfoHash = std::array<std::uint8_t, INFO_HASH_BYTES>;

struct MagnetLink {
  std::string info_hash;                    // after the last "xt=urn:btih:", unchanged
  std::optional<std::string> display_name;  // the last "dn=", decoded; absent without one
  std::vector<std::string> trackers;        // every "tr=", decoded, in link order
};

// The link, when text begins with exactly "magnet:?" and holds at least one parameter
// (split at '&') beginning with exactly "xt=urn:btih:"; nothing otherwise. Names are
// matched in lower case only; parameters shorter than 3 bytes and unknown ones are
// skipped. A later xt or dn replaces an earlier one; every tr is kept, empty ones too.
std::optional<MagnetLink> parse_magnet_link(std::string_view text);

// A dn or tr value with each '%' and two hexadecimal digits turned into that byte; every
// other byte ('+' and malformed escapes included) stays. Read as UTF-8, each invalid
// sequence becoming U+FFFD. Never fails.
std::string percent_decode_magnet_param(std::string_view value);

// {"display_name": text or null, "info_hash": text, "trackers": [texts]}, keys in byte
// order. Never fails; texts that are not UTF-8 are left to the writer's replacement.
nlohmann::json magnet_link_to_json(const MagnetLink& link);

// The info hash of a link's hash text. Fails with Other "invalid info_hash length: expected
// 40 hex chars, got {}" (the byte length) unless it is 40 bytes long, with decode_hex's
// failure, or with "info_hash decode failed" when white space at its ends left fewer bytes.
Result<InfoHash> info_hash_from_text(std::string_view text);

}  // namespace tandrel
