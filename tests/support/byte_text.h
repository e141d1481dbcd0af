// support/byte_text.h: bytes written out as text, for expected values, trace lines and query
// strings: hexadecimal digits and percent-encoding. Independent of the service's own
// encoders, so that a test never checks a reply against the code that wrote it.
#pragma once
#include <string>
#include <string_view>

namespace tandrel::testing {

enum class HexDigits { Upper, Lower };

// Every byte as two hexadecimal digits, with separator between bytes. The default is what
// SQLite's hex() writes: upper-case digits run together.
std::string hex_of(std::string_view bytes, HexDigits digits = HexDigits::Upper,
                   std::string_view separator = "");

enum class PercentEncode {
  AllButUnreserved,  // ASCII letters, digits and "-._~" stay as they are
  EveryByte,         // letters and digits too, to show that the reader decodes them
};

// A query-string value: '%' and two upper-case hexadecimal digits for each byte it encodes.
std::string percent_encoded(std::string_view bytes,
                            PercentEncode which = PercentEncode::AllButUnreserved);

}  // namespace tandrel::testing
