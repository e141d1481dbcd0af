// bt/peer_id.h: the client's 20-byte peer id: "-TD0001-" and twelve bytes of clock.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace tandrel {

inline constexpr std::string_view BT_PEER_ID_PREFIX = "-TD0001-";
using PeerId = std::array<std::uint8_t, 20>;

// A fresh id: the prefix, then for each of bytes 8 to 19 a new reading of the wall clock,
// the low 8 bits of its sub-second nanoseconds (0 for a clock before 1970).
PeerId generate_peer_id();

}  // namespace tandrel
