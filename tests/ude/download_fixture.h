// ude/download_fixture.h: what the download tests share: a temporary destination, a call of
// the download that records its callbacks, readers of the side files and of the test
// server's request log, and digests computed by the system's sha256sum (never our hashing).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/reference_digest.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "ude/download.h"
#include "ude/manifests.h"

namespace tandrel::testing {

// A bound on anything that could hang when the code under test is wrong.
inline constexpr auto HANG_GUARD = std::chrono::seconds(30);

// Deterministic bytes that differ from piece to piece.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

// One call of the download: its result and every callback in call order ("total N",
// "progress N").
struct DownloadOutcome {
  Result<DownloadTotals> result;
  std::vector<std::string> calls;
  std::vector<std::uint64_t> progress;
  // The failure's display text, or "ok".
  std::string text() const { return result.ok() ? "ok" : result.error().display(); }
};

struct DownloadArgs {
  std::size_t connections = 8;
  std::map<std::string, std::string> headers;
  TaskStopFlag stop;
  std::optional<BandwidthLimiter> limiter;
};

class DownloadFixture : public ::testing::Test {
 protected:
  TempDir dir{"tandrel-download"};
  const std::filesystem::path dest = dir / "book.cbz";
  const std::filesystem::path part = dir / "book.cbz.part";
  const std::filesystem::path part_manifest = dir / "book.cbz.part.json";
  const std::filesystem::path final_manifest = dir / "book.cbz.tandrel-ude.json";

  DownloadOutcome download(const std::string& url, const DownloadArgs& args = {}) const;
  // The same call on a thread of its own.
  std::future<DownloadOutcome> download_async(const std::string& url, DownloadArgs args) const;
  // Waits (bounded) for a call started by download_async; fails the test when it hangs.
  static DownloadOutcome finish(std::future<DownloadOutcome>& running);

  // The part manifest as stored now, nothing when absent or unreadable.
  std::optional<HttpPartManifest> stored_part_manifest() const;
  // The indexes it lists, in file order (empty when absent).
  std::vector<std::uint64_t> listed_pieces() const;
  // Polls until the part manifest lists exactly these indexes.
  bool wait_for_listed(const std::vector<std::uint64_t>& indexes) const;
};

// The Range values of the server's ranged GETs, without "bytes=" ("0-99"), in arrival order;
// the first "0-0" (the size probe) is left out when skip_probe is set.
std::vector<std::string> requested_ranges(const TestHttpServer& server, bool skip_probe = false);
// The pieces that 8 connections (or `connections`) make of total bytes, as "a-b" texts.
std::vector<std::string> piece_texts(std::uint64_t total, std::size_t connections = 8);
// The Range header value of a request, nothing for a request without one.
std::optional<std::string> range_of(const LoggedRequest& request);

}  // namespace tandrel::testing
