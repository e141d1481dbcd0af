// bt/bt_download.h: one BitTorrent task from its magnet link's info hash and trackers to the
// finished output file. Asks each tracker in turn (a failed one is dropped without a trace),
// merges their peers without duplicates in first-seen order, reports their number, and
// hands them to the peer engine. It touches no database and writes no file itself; what it
// needs of the download engine (stop flag, limiter, callbacks) comes in as arguments.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bt/peer_engine.h"
#include "bt/tracker.h"
#include "base/result.h"
#include "ude/bandwidth_limiter.h"
#include "ude/progress.h"
#include "ude/task_registry.h"

namespace tandrel {

struct BtDownloadArgs {
  std::string info_hash;  // unchecked text of the link
  std::filesystem::path output_path;
  std::vector<std::string> trackers;
  const BandwidthLimiter* limiter = nullptr;
  TaskStopFlag stop;
  ProgressCallback on_progress;  // verified bytes so far, once per written piece
  PeerCountCallback on_peers;    // once, with the merged peer count, before the peer phase
  std::chrono::milliseconds tracker_timeout = TRACKER_TIMEOUT;
  PeerEngineTimes peer_times;
};

struct BtDownloadResult {
  std::uint64_t total_bytes = 0;
  std::uint32_t peer_count = 0;
};

// Fails with the info-hash rule's texts (before any traffic), "cancelled" (the stop flag,
// read before each tracker and throughout the peer phase), "no peers found from trackers",
// or the peer engine's failure unchanged.
Result<BtDownloadResult> bt_download(const BtDownloadArgs& args);

// Appends the peers of a reply not yet in list.
void merge_peers(std::vector<Ipv4Endpoint>& list, const std::vector<Ipv4Endpoint>& found);

}  // namespace tandrel
