// bt/hex.h: hexadecimal text to bytes, for info hashes. Pure functions of their input: no
// state, no I/O. Positions and lengths are counted in bytes, never in characters, so that
// the messages name the same offsets whatever the text holds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// The byte of two hexadecimal digits (0-9, a-f, A-F), the first one the high half. Fails
// with Other "invalid digit found in string" when pair is not exactly two such digits
// (signs, blanks and non-ASCII bytes included).
Result<std::uint8_t> decode_hex_pair(std::string_view pair);

// The bytes of a hexadecimal text, after white space at both ends is trimmed. Fails with
// Other "odd hex length: {}" (the trimmed length), or "hex decode error at position {}: {}"
// with the offset of the bad pair in the trimmed text and decode_hex_pair's message.
Result<std::string> decode_hex(std::string_view text);

}  // namespace tandrel
