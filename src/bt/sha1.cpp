/*
 * Hashes a byte view into a 20-byte SHA-1 digest with OpenSSL's one-shot SHA1 call.
 */
#include "bt/sha1.h"

#include <openssl/sha.h>

namespace tandrel {

Sha1Digest sha1_digest(std::string_view bytes) {
  Sha1Digest digest{};
  // SHA1 fills all 20 bytes of digest, matching Sha1Digest's size.
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace tandrel
