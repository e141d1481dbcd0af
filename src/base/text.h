// base/text.h: UTF-8 and Unicode helpers shared by every module. White space means the
// Unicode White_Space property everywhere the service trims or splits a text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the code point at pos and advances pos past it; nullopt (pos unchanged) when the
// bytes there are not a well-formed UTF-8 sequence.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Encodes UTF-16 code units as UTF-8, with U+FFFD for each surrogate half that is not part
// of a pair; NUL units are kept.
std::string utf16_to_utf8_lossy(const std::vector<std::uint16_t>& units);

// Removes white space at both ends, at the start, or at the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// Splits at runs of white space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-case mapping (ICU, root locale). Input is valid UTF-8.
std::string to_lower_unicode(std::string_view text);
// The text in Unicode Normalization Form C (ICU). Input is valid UTF-8.
std::string nfc_normalized(std::string_view text);
// Lower-cases the ASCII letters A to Z only.
std::string ascii_lower(std::string_view text);

// The value of one ASCII hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);

// True when a and b are equal once the ASCII letters A to Z are lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

// Unsigned decimal with one optional leading '+', digits only, no white space.
std::optional<unsigned long long> parse_u64_plus(std::string_view text);
// One optional '+' or '-', then digits only, fitting a signed 64-bit integer; the whole text.
std::optional<std::int64_t> parse_i64_signed(std::string_view text);

}  // namespace tandrel
