/*
 * Writes bytes as hexadecimal or percent-encoded text; both go through one helper that emits a
 * byte's two digits from a 16-character table.
 */
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

void append_hex(std::string& out, unsigned char byte, HexDigits digits) {
  static constexpr char UPPER[] = "0123456789ABCDEF";
  static constexpr char LOWER[] = "0123456789abcdef";
  const char* table = digits == HexDigits::Upper ? UPPER : LOWER;
  // High nibble first: byte 0xA7 gives table[10] then table[7], "A7" in upper case.
  out += table[byte >> 4];
  out += table[byte & 15];
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string hex_of(std::string_view bytes, HexDigits digits, std::string_view separator) {
  std::string out;
  for (const char c : bytes) {
    // The separator goes before every byte but the first; empty input gives empty text.
    if (!out.empty()) out += separator;
    append_hex(out, static_cast<unsigned char>(c), digits);
  }
  return out;
}

std::string percent_encoded(std::string_view bytes, PercentEncode which) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // "a b" gives "a%20b" with AllButUnreserved and "%61%20%62" with EveryByte.
    if (which == PercentEncode::AllButUnreserved && unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      append_hex(out, byte, HexDigits::Upper);
    }
  }
  return out;
}

}  // namespace tandrel::testing
