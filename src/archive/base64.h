// archive/base64.h: standard base64 (RFC 4648 alphabet, '=' padding, no line breaks) for
// the entry, preview and build replies. It never fails and keeps no state.
#pragma once
#include <string>
#include <string_view>

namespace tandrel {

// The base64 text of bytes; the empty text for no bytes. The text is allocated once at its
// final length, four characters for every three bytes or part of three.
std::string base64_encode(std::string_view bytes);

// Appends the base64 text of bytes to out, growing it once.
void base64_encode_append(std::string& out, std::string_view bytes);

}  // namespace tandrel
