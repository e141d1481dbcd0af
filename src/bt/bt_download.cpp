/*
 * Finds peers for one info hash by announcing to each tracker in order and merging their endpoint
 * lists. It then hands the merged list to the peer engine, which does the download. The stop flag
 * is read around each announce, so a cancelled task never reaches the peer phase.
 */
#include "bt/bt_download.h"

#include <algorithm>
#include <unordered_set>

namespace tandrel {
namespace {

std::uint64_t endpoint_key(const Ipv4Endpoint& e) {
  std::uint64_t key = 0;
  for (const std::uint8_t b : e.address) key = (key << 8) | b;
  return (key << 16) | e.port;
}

}  // namespace

void merge_peers(std::vector<Ipv4Endpoint>& list, const std::vector<Ipv4Endpoint>& found) {
  std::unordered_set<std::uint64_t> seen;
  for (const Ipv4Endpoint& e : list) seen.insert(endpoint_key(e));
  for (const Ipv4Endpoint& e : found) {
    // Entries of found are also checked against each other, so a peer repeated within one reply is
    // appended once.
    if (seen.insert(endpoint_key(e)).second) list.push_back(e);
  }
}

Result<BtDownloadResult> bt_download(const BtDownloadArgs& args) {
  Result<InfoHash> info_hash = info_hash_from_text(args.info_hash);
  // A bad hash fails before any tracker is contacted.
  if (!info_hash.ok()) return info_hash.error();
  const PeerId peer_id = generate_peer_id();

  std::vector<Ipv4Endpoint> peers;
  for (const std::string& tracker : args.trackers) {
    if (args.stop && args.stop->load()) return CoreError::stopped();
    TrackerAnnounce announce;
    announce.timeout = args.tracker_timeout;
    announce.info_hash = *info_hash;
    announce.peer_id = peer_id;
    announce.left = 1;
    announce.event = "started";
    announce.port = BT_ANNOUNCE_PORT;
    announce.stop = stop_check_of(args.stop);
    Result<TrackerResponse> response = announce_tracker(tracker, announce);
    // A failed announce is skipped and its error dropped; only an empty total ends the task.
    if (response.ok()) merge_peers(peers, response->peers);
    // A stop that cut the announce short is a stop, not a tracker that gave no peers.
    if (args.stop && args.stop->load()) return CoreError::stopped();
  }
  if (peers.empty()) return CoreError::other("no peers found from trackers");
  // Clamps the count to the 32-bit field the callback and result carry.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(peers.size(), UINT32_MAX));
  if (args.on_peers) args.on_peers(count);

  PeerEngineArgs engine;
  engine.info_hash = *info_hash;
  engine.peers = std::move(peers);
  engine.output_path = args.output_path;
  engine.limiter = args.limiter;
  engine.stop = args.stop;
  engine.on_progress = args.on_progress;
  engine.times = args.peer_times;
  Result<std::uint64_t> total = download_from_peers(engine);
  if (!total.ok()) return total.error();
  return BtDownloadResult{*total, count};
}

}  // namespace tandrel
