// The first half of an HTTP download: the short cut through the final manifest, the size
// probe, the piece plan, the resume from the part manifest and the part file's preparation.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "ude/digests.h"
#include "ude/download.h"
#include "ude/download_state.h"
#include "ude/download_worker.h"
#include "ude/manifests.h"

namespace tandrel {
namespace {

// A probe the server answers at once runs to its end whatever the stop flag says; one that
// hangs is cut within about this long after a stop.
constexpr auto PROBE_STOP_GRACE = std::chrono::seconds(1);

// The destination is already there, intact, for this url: report it and clear the side files.
// The files beside a destination.
struct SidePaths {
  std::filesystem::path part;
  std::filesystem::path part_manifest;
  std::filesystem::path final_manifest;
};

std::optional<DownloadTotals> take_short_cut(const std::filesystem::path& destination,
                                             const std::string& url, const SidePaths& side,
                                             const DownloadContext& context) {
  auto bytes = read_file_bytes(side.final_manifest);
  if (!bytes.ok()) return std::nullopt;
  auto manifest = parse_http_final_manifest(*bytes);
  if (!manifest.ok() || manifest->version != HTTP_FINAL_MANIFEST_VERSION || manifest->url != url ||
      manifest->total_size == 0) {
    return std::nullopt;
  }
  const std::uint64_t total = manifest->total_size;
  auto length = file_length(destination);
  if (!length.ok() || *length != total) return std::nullopt;
  auto digest = sha256_file(destination);
  if (!digest.ok() || *digest != manifest->digest) return std::nullopt;
  if (context.on_total) context.on_total(total);
  if (context.on_progress) context.on_progress(total);
  (void)unlink_file(side.part);
  (void)unlink_file(side.part_manifest);
  return DownloadTotals{total, total};
}

// What the probe learnt: the size, and the validator (the ETag, else Last-Modified, as the
// server wrote it) that tells a later resume whether the file is still the same.
struct ProbeResult {
  std::uint64_t total = 0;
  std::optional<std::string> validator;
};

std::optional<std::string> response_validator(const HttpHeaders& headers) {
  for (const std::string_view name : {"ETag", "Last-Modified"}) {
    // An empty value tells no version from another.
    if (auto value = headers.first(name); value && !value->empty()) return std::string(*value);
  }
  return std::nullopt;
}

// Sends one probe request under a stop check that cuts it once a stop has waited
// PROBE_STOP_GRACE. Its failure is a stop only when that check cut it: a refused connection
// fails the download even while a pause or cancel is pending.
template <class Send>
Result<HttpResponseHead> send_probe(const TaskStopFlag& stop, Send send) {
  bool cut = false;
  HttpAbortCheck check;
  if (stop) {
    const auto started = std::chrono::steady_clock::now();
    check = [&stop, &cut, started] {
      cut = cut || (stop->load() && std::chrono::steady_clock::now() - started >= PROBE_STOP_GRACE);
      return cut;
    };
  }
  auto response = send(check);
  if (response.ok()) return response;
  return cut ? CoreError::stopped() : download_failure(response.error());
}

// The resource's size: HEAD's Content-Length, else the complete length of a one-byte range;
// the validator comes from the answer that gave the size.
Result<ProbeResult> probe_total(const DownloadContext& context, const std::string& url) {
  const HttpClient& client = context.client;
  auto head = send_probe(context.stop,
                         [&](const HttpAbortCheck& check) { return client.head(url, check); });
  if (!head.ok()) return head.error();
  const bool head_ok = head->status >= 200 && head->status <= 299;
  if (head_ok) {
    if (auto length = response_content_length(head->headers)) {
      return ProbeResult{*length, response_validator(head->headers)};
    }
  }
  auto get = send_probe(context.stop, [&](const HttpAbortCheck& check) {
    return client.get_head_only(url, {{"Range", "bytes=0-0"}}, check);
  });
  if (!get.ok()) return get.error();
  if (get->status == 206) {
    const std::string text = visible_header_text(get->headers, "Content-Range");
    if (auto range = parse_content_range(text)) {
      return ProbeResult{range->length, response_validator(get->headers)};
    }
    return CoreError::other("server returned invalid Content-Range for metadata probe: " + text);
  }
  if (!head_ok) {
    return CoreError::other("HEAD request failed with " + http_status_text(head->status) +
                            "; range metadata probe returned " + http_status_text(get->status));
  }
  return CoreError::other("server did not return Content-Length or does not support range");
}

// Marks the pieces that the part manifest lists and that still verify against the part file,
// each checked in the form it is listed with.
void resume_listed_pieces(HttpDownloadState& s) {
  auto bytes = read_file_bytes(s.part_manifest_path);
  if (!bytes.ok()) return;
  auto manifest = parse_http_part_manifest(*bytes);
  if (!manifest.ok() || manifest->version != HTTP_PART_MANIFEST_VERSION || manifest->url != s.url ||
      manifest->total_size != s.total || manifest->piece_count != s.pieces.size()) {
    return;
  }
  // A file replaced on the server at the same size must not be finished from the old one's
  // pieces. A manifest without a validator resumes on size and piece count alone.
  if (manifest->validator && manifest->validator != s.validator) return;
  for (const HttpPartManifestPiece& entry : manifest->completed_pieces) {
    if (entry.index >= s.pieces.size()) continue;
    const PieceRange& piece = s.pieces[entry.index];
    auto digest = entry.digest.starts_with("fnv1a64:")
                      ? fnv1a64_file_range(s.part_path, piece.start, piece.end)
                      : sha256_file_range(s.part_path, piece.start, piece.end);
    if (digest.ok() && *digest == entry.digest) s.completed[entry.index] = true;
  }
  // From here on every held digest is a SHA-256 text, whatever form the manifest used.
  for (std::size_t i = 0; i < s.pieces.size(); ++i) {
    if (!s.completed[i]) continue;
    auto digest = sha256_file_range(s.part_path, s.pieces[i].start, s.pieces[i].end);
    if (digest.ok()) s.digests[i] = std::move(digest).value();
  }
}

void forget_resumed_pieces(HttpDownloadState& s) {
  std::fill(s.completed.begin(), s.completed.end(), false);
  std::fill(s.digests.begin(), s.digests.end(), std::nullopt);
}

// Kept pieces need a part file of at least the total (cut back to it when longer); without
// any, the part file starts over as total zero bytes.
Status prepare_part_file(HttpDownloadState& s) {
  bool resuming = std::find(s.completed.begin(), s.completed.end(), true) != s.completed.end();
  if (resuming) {
    auto length = file_length(s.part_path);
    if (!length.ok() || *length < s.total) {
      forget_resumed_pieces(s);
      (void)unlink_file(s.part_manifest_path);
      resuming = false;
    } else if (auto again = file_length(s.part_path); again.ok() && *again > s.total) {
      auto file = File::open_existing_for_write(s.part_path);
      if (!file.ok()) return file.error();
      if (auto cut = file->set_length(s.total); !cut.ok()) return cut;
    }
  } else {
    (void)unlink_file(s.part_manifest_path);
  }
  auto file = File::open_for_write(s.part_path, !resuming);
  if (!file.ok()) return file.error();
  if (!resuming) return file->set_length(s.total);
  return {};
}

}  // namespace

Result<DownloadTotals> download_url_multi_connection(const std::filesystem::path& destination,
                                                     const std::string& url,
                                                     const DownloadContext& context,
                                                     std::size_t connections) {
  if (connections == 0) return CoreError::other("connections must be >= 1");
  const std::filesystem::path part = part_file_path(destination);
  const SidePaths side{part, part_manifest_path(part), final_manifest_path(destination)};
  if (auto done = take_short_cut(destination, url, side, context)) return *done;

  auto probe = probe_total(context, url);
  if (!probe.ok()) return probe.error();
  const std::uint64_t total = probe->total;
  if (total == 0) return CoreError::other("empty file");
  if (context.on_total) context.on_total(total);
  auto plan = plan_piece_ranges(total, connections);
  if (!plan.ok()) return plan.error();

  const std::size_t n = plan->size();
  HttpDownloadState state{url,
                          destination,
                          side.part,
                          side.part_manifest,
                          side.final_manifest,
                          total,
                          std::move(plan).value(),
                          std::vector<bool>(n, false),
                          std::vector<std::optional<std::string>>(n),
                          std::move(probe->validator)};
  resume_listed_pieces(state);
  if (auto prepared = prepare_part_file(state); !prepared.ok()) {
    return download_failure(prepared.error());
  }
  return complete_http_download(std::move(state), context);
}

}  // namespace tandrel
