/*
 * Parses magnet links by splitting the text after the prefix at '&' and applying each recognised
 * parameter to a MagnetLink. It also turns links into JSON and hash text into an InfoHash. A link
 * counts only if it had an info-hash parameter; whether that hash is valid is checked later by
 * info_hash_from_text.
 */
#include "bt/magnet.h"

#include <algorithm>

#include "bt/hex.h"
#include "base/text.h"

namespace tandrel {
namespace {

constexpr std::string_view INFO_HASH_PARAM = "xt=urn:btih:";
constexpr std::string_view NAME_PARAM = "dn=";
constexpr std::string_view TRACKER_PARAM = "tr=";
constexpr std::size_t SHORTEST_PARAM = 3;

// Applies one parameter to the link; answers whether it was an info hash.
bool apply_magnet_param(std::string_view param, MagnetLink& link) {
  if (param.starts_with(INFO_HASH_PARAM)) {
    // The hash text is kept raw, not percent-decoded, and a later xt parameter replaces an earlier
    // one, as a later dn does; each tr is appended.
    link.info_hash = std::string(param.substr(INFO_HASH_PARAM.size()));
    return true;
  }
  if (param.starts_with(NAME_PARAM)) {
    link.display_name = percent_decode_magnet_param(param.substr(NAME_PARAM.size()));
  } else if (param.starts_with(TRACKER_PARAM)) {
    link.trackers.push_back(percent_decode_magnet_param(param.substr(TRACKER_PARAM.size())));
  }
  return false;
}

}  // namespace

std::optional<MagnetLink> parse_magnet_link(std::string_view text) {
  if (!text.starts_with(MAGNET_PREFIX)) return std::nullopt;
  std::string_view rest = text.substr(MAGNET_PREFIX.size());
  MagnetLink link;
  bool has_info_hash = false;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // Pieces under three bytes, such as the empty piece between "&&", are skipped; "xt=urn:btih:"
    // with nothing after it still counts and gives an empty hash.
    if (param.size() >= SHORTEST_PARAM && apply_magnet_param(param, link)) has_info_hash = true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!has_info_hash) return std::nullopt;
  return link;
}

std::string percent_decode_magnet_param(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside the value; an incomplete or invalid escape keeps the '%' as a
    // literal byte and goes on with the next one.
    if (value[i] == '%' && i + 2 < value.size()) {
      auto byte = decode_hex_pair(value.substr(i + 1, 2));
      if (byte.ok()) {
        bytes.push_back(static_cast<char>(*byte));
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  // Decoded bytes need not be valid UTF-8; each invalid sequence becomes U+FFFD.
  return utf8_lossy(bytes);
}

nlohmann::json magnet_link_to_json(const MagnetLink& link) {
  nlohmann::json value = nlohmann::json::object();
  value["display_name"] = link.display_name ? nlohmann::json(*link.display_name) : nullptr;
  value["info_hash"] = link.info_hash;
  value["trackers"] = link.trackers;
  return value;
}

Result<InfoHash> info_hash_from_text(std::string_view text) {
  if (text.size() != INFO_HASH_HEX_CHARS) {
    return CoreError::other("invalid info_hash length: expected 40 hex chars, got " +
                            std::to_string(text.size()));
  }
  auto bytes = decode_hex(text);
  if (!bytes.ok()) return bytes.error();
  // decode_hex trims white space after the length check, so " " plus 39 digits fails there as odd
  // length, and two blanks plus 38 digits decode to too few bytes and fail here.
  if (bytes->size() != INFO_HASH_BYTES) return CoreError::other("info_hash decode failed");
  InfoHash hash{};
  std::transform(bytes->begin(), bytes->end(), hash.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return hash;
}

}  // namespace tandrel
