/*
 * Helpers for the multi-connection download tests. DownloadFixture::download runs
 * download_url_multi_connection into the fixture's dest and records the progress and total
 * callbacks. download_async runs that call on another thread, and finish waits for it up to
 * HANG_GUARD. Other helpers poll the stored part manifest, or turn the server's logged Range
 * headers into "start-end" strings that tests compare with the ones piece_texts builds from
 * plan_piece_ranges.
 */
#include "ude/download_fixture.h"

#include <algorithm>
#include <random>
#include <thread>

#include "support/service.h"
#include "ude/byte_ranges.h"

namespace tandrel::testing {

// The seed picks the content, so tests can make different payloads that repeat from run to run.
std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

DownloadOutcome DownloadFixture::download(const std::string& url, const DownloadArgs& args) const {
  // The callbacks can run on several connection threads, so both lock this mutex. calls keeps
  // progress and total events in arrival order, while progress keeps only the progress values.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::uint64_t> progress;
  const ProgressCallback on_progress = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    calls.push_back("progress " + std::to_string(n));
    progress.push_back(n);
  };
  const ProgressCallback on_total = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    calls.push_back("total " + std::to_string(n));
  };
  auto client = HttpClient::build(args.headers);
  // If the client cannot be built, its error becomes the outcome's result, the logs stay empty and
  // no download starts.
  if (!client.ok()) return DownloadOutcome{client.error(), {}, {}};
  const DownloadContext context{std::move(client).value(), args.stop, args.limiter, on_progress,
                                on_total};
  // The callbacks refer to locals of this frame, so they must not be called after
  // download_url_multi_connection returns.
  auto result = download_url_multi_connection(dest, url, context, args.connections);
  return DownloadOutcome{std::move(result), std::move(calls), std::move(progress)};
}

std::future<DownloadOutcome> DownloadFixture::download_async(const std::string& url,
                                                             DownloadArgs args) const {
  // url is copied and args is moved into the task, so it holds no reference to the caller's
  // values. It does capture this, so the fixture must outlive the task until finish collects it.
  return std::async(std::launch::async,
                    [this, url, args = std::move(args)] { return download(url, args); });
}

DownloadOutcome DownloadFixture::finish(std::future<DownloadOutcome>& running) {
  if (running.wait_for(HANG_GUARD) != std::future_status::ready) {
    ADD_FAILURE() << "the download did not end";
    std::abort();  // the call still uses the fixture; nothing sane can follow
  }
  return running.get();
}

// A missing file and contents that do not parse both give nullopt, so pollers simply try again.
std::optional<HttpPartManifest> DownloadFixture::stored_part_manifest() const {
  std::error_code ec;
  if (!std::filesystem::exists(part_manifest, ec)) return std::nullopt;
  auto parsed = parse_http_part_manifest(read_file(part_manifest));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::vector<std::uint64_t> DownloadFixture::listed_pieces() const {
  std::vector<std::uint64_t> indexes;
  if (auto manifest = stored_part_manifest()) {
    for (const auto& piece : manifest->completed_pieces) indexes.push_back(piece.index);
  }
  return indexes;
}

// The listed indexes must equal the expected ones exactly and in order before HANG_GUARD runs out.
bool DownloadFixture::wait_for_listed(const std::vector<std::uint64_t>& indexes) const {
  return wait_until([&] { return listed_pieces() == indexes; }, HANG_GUARD);
}

std::optional<std::string> range_of(const LoggedRequest& request) {
  auto value = request.header("Range");
  // A missing value, or one without "bytes=", is returned as it is; "bytes=0-99" becomes "0-99".
  if (!value || !value->starts_with("bytes=")) return value;
  return value->substr(6);
}

std::vector<std::string> requested_ranges(const TestHttpServer& server, bool skip_probe) {
  std::vector<std::string> ranges;
  for (const LoggedRequest& request : server.requests()) {
    auto range = range_of(request);
    if (request.method != "GET" || !range) continue;
    // Only a "0-0" that comes before any other range is dropped as the probe, and only once. A
    // later "0-0" is kept.
    if (skip_probe && *range == "0-0" && ranges.empty()) {
      skip_probe = false;
      continue;
    }
    ranges.push_back(*range);
  }
  return ranges;
}

// The texts use the same "start-end" form that range_of returns. If planning fails, the test is
// marked failed and an empty list comes back.
std::vector<std::string> piece_texts(std::uint64_t total, std::size_t connections) {
  std::vector<std::string> texts;
  auto plan = plan_piece_ranges(total, connections);
  EXPECT_TRUE(plan.ok());
  if (!plan.ok()) return texts;
  for (const PieceRange& piece : *plan) {
    texts.push_back(std::to_string(piece.start) + "-" + std::to_string(piece.end));
  }
  return texts;
}

}  // namespace tandrel::testing
