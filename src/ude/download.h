// ude/download.h: the multi-connection HTTP download of one task. It fetches one http or
// https URL into a destination file over several range requests at once (one piece per
// connection), gathering the bytes in "<destination>.part" with a resumable part manifest
// beside it ("<destination>.part.json": the finished pieces and their SHA-256 digests, and
// the server's ETag or Last-Modified, so a file replaced at the same size starts over), then
// verifies every piece, renames the part file onto the destination and writes the final
// manifest ("<destination>.tandrel-ude.json"). A later call for the same URL and an intact
// destination returns at once without any request.
//
// What it must never do: count a piece as finished that was not written whole and checked,
// promote a part file whose bytes differ from the recorded digests, or write to the part
// file after it has returned (a retry may already be preparing it again). Removals unlink
// files only, never directories. It never throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include "base/result.h"
#include "ude/bandwidth_limiter.h"
#include "ude/http_client.h"
#include "ude/progress.h"
#include "ude/task_registry.h"

namespace tandrel {

struct DownloadTotals {
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  bool operator==(const DownloadTotals&) const = default;
};

// What a download is handed, and hands down to its size probe, its transfer, its range
// workers and, through them, the part file's writer. Copies share the stop flag, the
// limiter's bucket and the client's headers.
struct DownloadContext {
  // Built with the task's request headers (pairs with an invalid name or value are skipped;
  // a User-Agent replaces the default one).
  HttpClient client;
  // A pause or cancel (may be null): the download then fails with exactly "cancelled",
  // within about a second even while the server sends nothing.
  TaskStopFlag stop;
  // When given, paid for every received chunk before it is written.
  std::optional<BandwidthLimiter> limiter;
  // Receives the bytes held, at most once per PROGRESS_REPORT_STEP bytes and once more with
  // the total at the end. Called on the download's thread only, never by a range worker.
  ProgressCallback on_progress;
  // Receives the size once it is known.
  ProgressCallback on_total;
};

// Downloads url to destination over at most `connections` range requests and blocks until
// the download ends, reporting and stopping through context. An empty callback is not
// called.
//
// Returns (total, downloaded), both the file's size on success. Fails with an Other error:
// "connections must be >= 1", "empty file", the probe's and the workers' texts, the HTTP
// client's error text, or an operating system's error text (without the "I/O error: "
// prefix). After a failure the part file and the part manifest stay for a later resume.
Result<DownloadTotals> download_url_multi_connection(const std::filesystem::path& destination,
                                                     const std::string& url,
                                                     const DownloadContext& context,
                                                     std::size_t connections);

// on_progress is called during the transfer only after at least this many more bytes.
inline constexpr std::uint64_t PROGRESS_REPORT_STEP = 262145;

}  // namespace tandrel
