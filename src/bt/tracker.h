// bt/tracker.h: one announce to one tracker for the peers of a torrent. "udp://" trackers
// speak the UDP tracker protocol (BEP 15); every other text is an HTTP(S) announce URL
// (BEP 3 with the compact peer list of BEP 23). One request, one reply: no retry, no
// re-announce, no scrape; the intervals are read and not used.
//
// Tracker replies are outside bytes: an HTTP body larger than TRACKER_REPLY_CAP fails the
// announce, a UDP reply is read into TRACKER_UDP_REPLY_BYTES. Every wait ends within a
// NET_WAIT_SLICE of the announce's stop check answering true; the announce then fails with
// "cancelled". Failures are Other texts; the driver drops them and asks the next tracker.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bt/magnet.h"
#include "bt/peer_id.h"
#include "base/result.h"
#include "platform/net.h"

namespace tandrel {

inline constexpr std::chrono::seconds TRACKER_TIMEOUT{30};
inline constexpr std::string_view BT_USER_AGENT = "Tandrel-Desktop/UDE BT 0.1";
inline constexpr std::uint32_t DEFAULT_ANNOUNCE_INTERVAL = 1800;
inline constexpr std::uint64_t UDP_TRACKER_PROTOCOL_ID = 0x41727101980ULL;
inline constexpr std::size_t TRACKER_UDP_REPLY_BYTES = 2048;
inline constexpr std::size_t TRACKER_REPLY_CAP = 4 * 1024 * 1024;
inline constexpr std::uint16_t BT_ANNOUNCE_PORT = 6881;

struct TrackerAnnounce {
  std::chrono::milliseconds timeout = TRACKER_TIMEOUT;  // the HTTP exchange; each UDP wait
  InfoHash info_hash{};
  PeerId peer_id{};
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t left = 0;
  std::optional<std::string> event;
  std::uint16_t port = 0;
  StopCheck stop;  // consulted throughout every wait
};

struct TrackerResponse {
  std::vector<Ipv4Endpoint> peers;  // reply order, duplicates kept
  std::uint32_t interval = 0;
  std::uint32_t min_interval = 0;
};

// Asks one tracker: announce_udp_tracker when the text begins with exactly "udp://",
// announce_http_tracker otherwise.
Result<TrackerResponse> announce_tracker(std::string_view tracker, const TrackerAnnounce& announce);
Result<TrackerResponse> announce_http_tracker(std::string_view tracker,
                                              const TrackerAnnounce& announce);
Result<TrackerResponse> announce_udp_tracker(std::string_view tracker,
                                             const TrackerAnnounce& announce);

// The announce URL: tracker, '?' (always), then info_hash, peer_id, port, uploaded,
// downloaded, left, compact=1 and, when given, event.
std::string http_announce_url(std::string_view tracker, const TrackerAnnounce& announce);

// Every byte as '%' and two lower-case hex digits, letters and digits too.
std::string percent_encode_bytes(std::string_view bytes);

// A bencoded reply dictionary: intervals (1800 and the interval by default) and the compact
// peers. Fails with "tracker response is not valid bencode" or "tracker response root is not
// a dict".
Result<TrackerResponse> parse_http_tracker_response(std::string_view body);

// Host and port of a "udp://" tracker: every leading "udp://" removed, cut at the first
// '/', split at the last ':'; port 80 when it is missing, empty or not a 16-bit number.
struct UdpTrackerTarget {
  std::string host;
  std::uint16_t port = 80;
};
UdpTrackerTarget udp_tracker_target(std::string_view tracker);

// Event numbers: none 0, "completed" 1, "started" 2, "stopped" 3, any other 0.
std::uint32_t udp_event_number(const std::optional<std::string>& event);

// The low 32 bits of the Unix time in nanoseconds (0 before 1970).
std::uint32_t udp_transaction_id();

// The 16-byte connect request with this transaction id.
std::string build_udp_connect_request(std::uint32_t transaction_id);
// The 98-byte announce request; the transaction id is taken from the clock.
std::string build_udp_announce_request(std::uint64_t connection_id, const TrackerAnnounce& announce,
                                       std::uint32_t event);
std::string build_udp_announce_request(std::uint64_t connection_id, const TrackerAnnounce& announce,
                                       std::uint32_t event, std::uint32_t transaction_id);

// An announce reply (action 1, peers when their bytes are a multiple of 6) or its failure:
// "UDP announce response too short: {} bytes", "UDP tracker error: {}", "UDP announce
// response unexpected action: {}". The transaction id is the caller's to check.
Result<TrackerResponse> parse_udp_announce_response(std::string_view datagram);

}  // namespace tandrel
