/*
 * Computes SipHash. The four state words start from the key XORed with fixed constants. Each whole
 * 8-byte block is compressed with c rounds, then a last block holds the leftover bytes with the
 * length's low byte on top. The finish flips v2 with 0xff and runs d rounds, and the four words
 * XORed together give the result.
 */
#include "base/siphash.h"

#include <bit>

namespace tandrel {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // One SipRound of additions, rotations and XORs over the four words.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block, int rounds) {
    // The block is XORed into v3 before the rounds and into v0 after them.
    v3 ^= block;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= block;
  }
};

// Eight bytes read least significant first, whatever the machine's byte order.
std::uint64_t load_le(std::string_view bytes, std::size_t at, std::size_t n) {
  // The loop reads the n bytes given, from zero to eight, so n of 0 gives 0.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // For 13 bytes, one whole block is 8 bytes and the last block carries 5 bytes with 13 in its top
  // byte.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(load_le(bytes, at, 8), c_rounds);
  // When the length is a multiple of 8, the last block holds only the length byte; for 8 bytes it
  // is 0x08 << 56.
  const std::uint64_t last =
      (std::uint64_t{bytes.size() & 0xff} << 56) | load_le(bytes, whole, bytes.size() - whole);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(1, 3, k0, k1, bytes);
}

}  // namespace tandrel
