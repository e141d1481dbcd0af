// ude/download_state.h: the two halves of an HTTP download and what passes between them.
// download_prepare.cpp probes the size, plans the pieces, resumes from the part manifest and
// prepares the part file; download_transfer.cpp fetches the missing pieces and promotes the
// part file once download_verify.cpp has checked it. Internal to the download: callers use
// ude/download.h.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "base/result.h"
#include "ude/bandwidth_limiter.h"
#include "ude/byte_ranges.h"
#include "ude/download.h"
#include "ude/http_client.h"
#include "ude/task_registry.h"

namespace tandrel {

// A prepared download. pieces cover bytes 0 to total − 1 in ascending order; completed and
// digests hold one entry per piece (a digest is a "sha256:" text). validator is the ETag or
// Last-Modified value the size probe saw, kept in the part manifest.
struct HttpDownloadState {
  std::string url;
  std::filesystem::path destination;
  std::filesystem::path part_path;
  std::filesystem::path part_manifest_path;
  std::filesystem::path final_manifest_path;
  std::uint64_t total = 0;
  std::vector<PieceRange> pieces;
  std::vector<bool> completed;
  std::vector<std::optional<std::string>> digests;
  std::optional<std::string> validator;
};

// Fetches every piece not completed, one worker each and all at once, recording each
// finished piece in the part manifest; then verifies the part file, renames it onto the
// destination, writes the final manifest (best effort) and removes the part manifest.
// Returns (total, total) or the failure texts of download.h. The stop flag is tested at
// least every 50 ms while workers run; with no piece left to fetch it is not read at all.
Result<DownloadTotals> complete_http_download(HttpDownloadState state,
                                              const DownloadContext& context);

// Compares each piece's SHA-256 with its digest, the pieces side by side, and hashes the
// whole file alongside them. Returns the whole file's digest text (nothing when it could not
// be had), or fails, for the earliest failing piece, with "missing digest for completed piece {}",
// "part file digest mismatch before final rename for piece {}" or the os error text.
Result<std::optional<std::string>> verify_part_file(
    const std::filesystem::path& part_path, const std::vector<PieceRange>& pieces,
    const std::vector<std::optional<std::string>>& digests);

}  // namespace tandrel
