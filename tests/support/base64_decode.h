// support/base64_decode.h: reading back the base64 texts of the service's replies.
#pragma once
#include <string>

namespace tandrel::testing {

// Standard base64 decoding (no line breaks); a character outside the alphabet fails the
// test and gives the empty text.
std::string base64_decode(const std::string& text);

}  // namespace tandrel::testing
