#include "archive/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define TANDREL_BASE64_AVX2 1
#endif

namespace tandrel {

namespace {
// EVP_EncodeBlock counts in int; whole groups of three keep the chunks joinable.
constexpr std::size_t CHUNK_BYTES = 3 * 1024 * 1024;

#ifdef TANDREL_BASE64_AVX2
// Thirty-two characters from each 24 bytes, in the two 128-bit lanes of a register (the way
// of Muła and Lemire's "Faster Base64 Encoding and Decoding using AVX2 Instructions"): the
// bytes are spread so that each 32-bit word holds one group of three, the four 6-bit values
// of each group moved into their own bytes by two multiplies, and each value turned into its
// character by adding an offset looked up by its range.
__attribute__((target("avx2"))) __m256i groups_to_values(__m256i input) {
  // Input: the group bytes sit at 4..15 of the low lane and 0..11 of the high lane.
  const __m256i spread = _mm256_shuffle_epi8(
      input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11,
                             12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
  const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)),
                                         _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(high, low);
}

__attribute__((target("avx2"))) __m256i values_to_characters(__m256i values) {
  // The offset to add by range: 0..25 'A' (65), 26..51 'a' - 26 (71), 52..61 '0' - 52 (-4),
  // 62 '+' - 62 (-19), 63 '/' - 63 (-16).
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 0 for 0..25, 1 for 26..51, 2..12 for 52..63.
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole groups of 24 bytes from the front of in while at least 28 remain (each load
// after the first reads 4 bytes before its group and 4 after: all inside in); returns the
// bytes encoded, their characters written to out.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* in, std::size_t n,
                                                        char* out) {
  if (n < 32) return 0;
  // The first load starts at the group: moved up by 4 bytes to where the others have it.
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  block = _mm256_permutevar8x32_epi32(block, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      values_to_characters(groups_to_values(block)));
  std::size_t done = 24;
  out += 32;
  while (n - done >= 28) {
    block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        values_to_characters(groups_to_values(block)));
    done += 24;
    out += 32;
  }
  return done;
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  std::size_t written = out.size();
  out.resize(written + (bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t pos = 0;
#ifdef TANDREL_BASE64_AVX2
  if (HAS_AVX2) {
    pos = encode_avx2(in, bytes.size(), out.data() + written);
    written += pos / 3 * 4;
  }
#endif
  for (; pos < bytes.size(); pos += CHUNK_BYTES) {
    const std::size_t n = std::min(CHUNK_BYTES, bytes.size() - pos);
    // Writes the characters and a NUL, which the next chunk overwrites or which lands on
    // the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written), in + pos, static_cast<int>(n)));
  }
}

}  // namespace tandrel
