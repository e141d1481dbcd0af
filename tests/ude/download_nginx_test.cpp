// One download against a real web server: Debian's nginx serving a generated file.
#include <gtest/gtest.h>

#include "support/nginx_server.h"
#include "support/reference_digest.h"
#include "ude/download.h"
#include "ude/download_fixture.h"

namespace tandrel {
namespace {

using NginxDownloadTest = testing::DownloadFixture;

TEST_F(NginxDownloadTest, SixtyFourMebibytesOverEightConnectionsArriveByteIdentical) {
  const auto nginx = testing::find_nginx();
  ASSERT_TRUE(nginx.has_value()) << "nginx is not installed (scripts/deps.sh --test)";
  const std::filesystem::path root = dir / "www";
  // Adding 3 bytes means 64 MiB cannot split into eight pieces of equal length.
  const std::uint64_t size = 64ull * 1024 * 1024 + 3;  // pieces of unequal length
  testing::write_file(root / "big.bin", testing::pattern_bytes(size, 11));
  auto server = testing::NginxServer::start(*nginx, root);
  ASSERT_NE(server, nullptr);

  auto outcome = download(server->url("/big.bin"));
  ASSERT_TRUE(outcome.result.ok()) << outcome.text() << "\n" << server->error_log();
  EXPECT_EQ(*outcome.result, (DownloadTotals{size, size}));
  // Both digests come from the system's sha256sum, so a fault in the engine's own hashing cannot
  // hide a mismatch.
  const std::string digest = testing::reference_sha256_of_file(dest);
  EXPECT_EQ(digest, testing::reference_sha256_of_file(root / "big.bin"));
  EXPECT_EQ(outcome.progress.back(), size);
  EXPECT_FALSE(std::filesystem::exists(part));
  // The final manifest must carry the destination's digest; a substring search keeps the check
  // independent of the manifest's field order.
  EXPECT_NE(testing::read_file(final_manifest).find(digest), std::string::npos);
}

}  // namespace
}  // namespace tandrel
