// bt/sha1.h: the SHA-1 digest (FIPS 180-4) that checks metadata against the info hash and
// each piece against its hash. Through OpenSSL's libcrypto; it cannot fail.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace tandrel {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1_digest(std::string_view bytes);

}  // namespace tandrel
