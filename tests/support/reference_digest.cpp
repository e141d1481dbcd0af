/*
 * Digests come from a sha256sum child process, which reads the bytes on standard input ("-") or
 * opens the named file.
 */
#include "support/reference_digest.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tandrel::testing {
namespace {

std::string run_sha256sum(const ProcessSpec& child) {
  Result<ProcessOutput> out = run_process(child);
  EXPECT_TRUE(out.ok() && out->success());
  // Output shorter than 64 characters counts as failure, so substr never returns a partial digest.
  if (!out.ok() || !out->success() || out->out.size() < 64) return {};
  return "sha256:" + out->out.substr(0, 64);
}

}  // namespace

std::string reference_sha256(const std::string& bytes) {
  return run_sha256sum({"sha256sum", {"-"}, bytes, true});
}

std::string reference_sha256_of_file(const std::filesystem::path& path) {
  return run_sha256sum({"sha256sum", {path.string()}, "", true});
}

}  // namespace tandrel::testing
