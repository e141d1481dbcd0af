// support/reference_digest.h: SHA-256 digests computed by the system's sha256sum, never by
// our own hashing, so tests check the engine against an independent implementation.
#pragma once
#include <filesystem>
#include <string>

namespace tandrel::testing {

// "sha256:" and the 64 hexadecimal digits of bytes; "" (and a test failure) when sha256sum
// cannot run.
std::string reference_sha256(const std::string& bytes);
// The same for a file's content.
std::string reference_sha256_of_file(const std::filesystem::path& path);

}  // namespace tandrel::testing
