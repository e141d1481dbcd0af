/*
 * Turns hexadecimal text into bytes, two digits at a time, with byte offsets in its error
 * messages.
 */
#include "bt/hex.h"

#include <optional>

#include "base/text.h"

namespace tandrel {
Result<std::uint8_t> decode_hex_pair(std::string_view pair) {
  if (pair.size() != 2) return CoreError::other("invalid digit found in string");
  const int high = hex_digit_value(pair[0]);
  const int low = hex_digit_value(pair[1]);
  if (high < 0 || low < 0) return CoreError::other("invalid digit found in string");
  // High digit times 16 plus the low digit: "3F" gives 3 * 16 + 15 = 63.
  return static_cast<std::uint8_t>(high << 4 | low);
}

Result<std::string> decode_hex(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  // The length is checked on the trimmed text before any digit, so "abc" fails as odd length even
  // though its digits are valid.
  if (digits.size() % 2 != 0) {
    return CoreError::other("odd hex length: " + std::to_string(digits.size()));
  }
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t pos = 0; pos < digits.size(); pos += 2) {
    auto byte = decode_hex_pair(digits.substr(pos, 2));
    if (!byte.ok()) {
      // pos is the offset in the trimmed text, so with leading blanks it differs from the offset
      // in the caller's text.
      return CoreError::other("hex decode error at position " + std::to_string(pos) + ": " +
                              byte.error().display());
    }
    bytes.push_back(static_cast<char>(*byte));
  }
  return bytes;
}

}  // namespace tandrel
