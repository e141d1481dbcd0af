#include "archive/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tandrel {

namespace {
// EVP_EncodeBlock counts in int; whole groups of three keep the chunks joinable.
constexpr std::size_t CHUNK_BYTES = 3 * 1024 * 1024;
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  std::size_t written = out.size();
  out.resize(written + (bytes.size() + 2) / 3 * 4);
  for (std::size_t pos = 0; pos < bytes.size(); pos += CHUNK_BYTES) {
    const std::size_t n = std::min(CHUNK_BYTES, bytes.size() - pos);
    // Writes the characters and a NUL, which the next chunk overwrites or which lands on
    // the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n)));
  }
}

}  // namespace tandrel
