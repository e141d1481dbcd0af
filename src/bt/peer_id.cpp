/*
 * Builds the client's peer id: the fixed prefix copied into the first bytes, then each later byte
 * filled from a wall-clock reading of its own.
 */
#include "bt/peer_id.h"

#include <chrono>
#include <cstring>

namespace tandrel {

PeerId generate_peer_id() {
  PeerId id{};
  std::memcpy(id.data(), BT_PEER_ID_PREFIX.data(), BT_PEER_ID_PREFIX.size());
  for (std::size_t i = BT_PEER_ID_PREFIX.size(); i < id.size(); ++i) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // For example, a count of 123456789 ns leaves 123456789 & 0xFF = 0x15 in that byte.
    id[i] = ns < 0 ? 0 : static_cast<std::uint8_t>((ns % 1000000000) & 0xFF);
  }
  return id;
}

}  // namespace tandrel
