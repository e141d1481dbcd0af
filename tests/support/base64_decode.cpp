/*
 * Decodes standard base64 by shifting six bits per character into an accumulator and emitting one
 * byte whenever eight or more bits are pending.
 */
#include "support/base64_decode.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tandrel::testing {

std::string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    // Padding stops decoding and spare bits are dropped: "TQ==" gives 12 bits, one byte 'M' and
    // four bits left over.
    if (c == '=') break;
    const std::size_t v = alphabet.find(c);
    if (v == std::string::npos) {
      ADD_FAILURE() << "not base64: " << c;
      return {};
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace tandrel::testing
