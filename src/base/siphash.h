// base/siphash.h: SipHash, the short-input keyed hash. The download engine uses SipHash-1-3
// with the zero key to turn a clock reading into the id of an unsaved task: an id, not a
// secret, so the weak round count and the fixed key are what that id needs and nothing
// here may be used to authenticate anything.
#pragma once
#include <cstdint>
#include <string_view>

namespace tandrel {

// SipHash-c-d of bytes under the key (k0, k1): c compression rounds per 8-byte block and d
// finalisation rounds, the standard padding (the length's low byte in the top byte of the
// last block). Never fails.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes);

// SipHash-1-3 (one compression round, three finalisation rounds).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace tandrel
