#include "bt/tracker.h"

#include <charconv>
#include <chrono>
#include <map>

#include "bt/bencode.h"
#include "bt/byte_order.h"
#include "base/text.h"
#include "ude/http_client.h"

namespace tandrel {
namespace {

constexpr std::string_view UDP_SCHEME = "udp://";
// Announce reply head: action at offset 0, transaction id at 4, interval at 8, then 8 more bytes
// this parser skips; peers start after it.
constexpr std::size_t UDP_REPLY_HEAD = 20;
// Connect reply: action, transaction id, then the 8-byte connection id at offset 8.
constexpr std::size_t UDP_CONNECT_REPLY = 16;
constexpr std::size_t COMPACT_PEER_BYTES = 6;

std::string_view as_chars(const std::array<std::uint8_t, 20>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compact peers: 4 address bytes and a big-endian port each.
std::vector<Ipv4Endpoint> compact_peers(std::string_view bytes) {
  std::vector<Ipv4Endpoint> peers;
  // A trailing partial entry is ignored: 14 bytes give two peers and drop the last 2.
  for (std::size_t at = 0; at + COMPACT_PEER_BYTES <= bytes.size(); at += COMPACT_PEER_BYTES) {
    Ipv4Endpoint e;
    for (std::size_t i = 0; i < 4; ++i) e.address[i] = static_cast<std::uint8_t>(bytes[at + i]);
    e.port = get_u16_be(bytes.substr(at + 4));
    peers.push_back(e);
  }
  return peers;
}

// An empty stop check counts as not stopped.
bool stopped(const TrackerAnnounce& a) { return a.stop && a.stop(); }

}  // namespace

std::string percent_encode_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Every byte becomes exactly three characters, so a 20-byte hash becomes 60.
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back('%');
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

std::string http_announce_url(std::string_view tracker, const TrackerAnnounce& a) {
  std::string url(tracker);
  url += "?info_hash=" + percent_encode_bytes(as_chars(a.info_hash));
  url += "&peer_id=" + percent_encode_bytes(as_chars(a.peer_id));
  url += "&port=" + std::to_string(a.port);
  url += "&uploaded=" + std::to_string(a.uploaded);
  url += "&downloaded=" + std::to_string(a.downloaded);
  url += "&left=" + std::to_string(a.left);
  url += "&compact=1";
  // The event text is appended as given, without encoding.
  if (a.event) url += "&event=" + *a.event;
  return url;
}

Result<TrackerResponse> parse_http_tracker_response(std::string_view body) {
  std::size_t pos = 0;
  std::optional<BencodeValue> root = decode_tracker_bencode(body, pos);
  if (!root) return CoreError::other("tracker response is not valid bencode");
  const BencodeDict* dict = root->dict();
  if (!dict) return CoreError::other("tracker response root is not a dict");
  TrackerResponse response;
  response.interval = DEFAULT_ANNOUNCE_INTERVAL;
  const BencodeValue* interval = bencode_find(*dict, "interval");
  if (interval && interval->integer()) {
    // Only the low 32 bits are kept, so -1 becomes 4294967295.
    response.interval =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(*interval->integer()));
  }
  // Without its own key, min_interval follows interval, whether that was read or defaulted to
  // 1800.
  response.min_interval = response.interval;
  const BencodeValue* min_interval = bencode_find(*dict, "min interval");
  if (min_interval && min_interval->integer()) {
    response.min_interval =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(*min_interval->integer()));
  }
  const BencodeValue* peers = bencode_find(*dict, "peers");
  // A peer list in dictionary form, an empty string or a length that is not a multiple of 6 leaves
  // the peers empty without failing.
  if (peers && peers->bytes() && peers->bytes()->size() >= COMPACT_PEER_BYTES &&
      peers->bytes()->size() % COMPACT_PEER_BYTES == 0) {
    response.peers = compact_peers(*peers->bytes());
  }
  return response;
}

Result<TrackerResponse> announce_http_tracker(std::string_view tracker, const TrackerAnnounce& a) {
  Result<HttpClient> client = HttpClient::build({{"User-Agent", std::string(BT_USER_AGENT)}});
  if (!client.ok()) return CoreError::other("build tracker client: " + client.error().display());
  // The time-out covers the whole exchange; the abort check enforces it with the stop.
  const auto deadline = std::chrono::steady_clock::now() + a.timeout;
  // These flags are set from inside the handlers and read after get returns to tell the ways a
  // transfer can end apart.
  bool timed_out = false;
  bool too_large = false;
  bool head_seen = false;
  int status = 0;
  std::string body;
  HttpGetHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    head_seen = true;
    status = head.status;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Written as a subtraction so that no sum can overflow; body never grows past the cap, so the
    // subtraction cannot wrap.
    if (chunk.size() > TRACKER_REPLY_CAP - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  handlers.should_abort = [&] {
    // Once set, timed_out stays true, so a stop check that answers later cannot hide the time-out.
    if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
    return timed_out || stopped(a);
  };
  Result<HttpTransferEnd> end = client->get(http_announce_url(tracker, a), {}, handlers);
  // The prefix tells whether the failure came before any response head or while the body was being
  // read.
  const std::string prefix = head_seen ? "read tracker response: " : "tracker announce failed: ";
  if (!end.ok()) return CoreError::other(prefix + end.error().display());
  if (*end == HttpTransferEnd::Aborted) {
    // An abort without the deadline passing can only come from the stop check.
    if (!timed_out) return CoreError::stopped();
    return CoreError::other(prefix + "operation timed out after " +
                            std::to_string(a.timeout.count()) + " milliseconds");
  }
  // Checked after the Aborted branch, since refusing a chunk may also end the transfer.
  if (too_large) {
    return CoreError::other("read tracker response: body exceeds " +
                            std::to_string(TRACKER_REPLY_CAP) + " bytes");
  }
  // A non-2xx status fails with the body text attached, whatever it holds.
  if (status < 200 || status > 299) {
    return CoreError::other("tracker returned status " + http_status_text(status) + ": " +
                            utf8_lossy(body));
  }
  Result<TrackerResponse> parsed = parse_http_tracker_response(body);
  if (parsed.ok()) return parsed;
  const std::string text = utf8_lossy(body);
  // An unparsable body that mentions a failure reason is reported with its full text; any other is
  // reported only by its size.
  if (text.find("failure reason") != std::string::npos) {
    return CoreError::other("tracker failure: " + text);
  }
  return CoreError::other("tracker returned unparsable response (" + std::to_string(body.size()) +
                          ")");
}

UdpTrackerTarget udp_tracker_target(std::string_view tracker) {
  while (tracker.starts_with(UDP_SCHEME)) tracker.remove_prefix(UDP_SCHEME.size());
  tracker = tracker.substr(0, tracker.find('/'));
  UdpTrackerTarget target;
  // Splitting at the last ':' gives "host:6969" host "host" and port 6969. Without a colon, substr
  // keeps the whole text and the port stays 80.
  const std::size_t colon = tracker.rfind(':');
  target.host = std::string(tracker.substr(0, colon));
  if (colon == std::string_view::npos) return target;
  const std::string_view port = tracker.substr(colon + 1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Out-of-range or partly numeric ports such as "70000" or "69x" leave the default 80.
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) target.port = value;
  return target;
}

std::uint32_t udp_event_number(const std::optional<std::string>& event) {
  if (!event) return 0;
  if (*event == "completed") return 1;
  if (*event == "started") return 2;
  if (*event == "stopped") return 3;
  return 0;
}

std::uint32_t udp_transaction_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 gives 0; otherwise the count is cut to its low 32 bits.
  return ns < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
}

std::string build_udp_connect_request(std::uint32_t transaction_id) {
  std::string out;
  // 8 + 4 + 4 = 16 bytes: protocol id, action 0 (connect) and the transaction id.
  put_u64_be(out, UDP_TRACKER_PROTOCOL_ID);
  put_u32_be(out, 0);
  put_u32_be(out, transaction_id);
  return out;
}

std::string build_udp_announce_request(std::uint64_t connection_id, const TrackerAnnounce& a,
                                       std::uint32_t event) {
  // The transaction id comes from the clock, so the caller cannot check the reply against it.
  return build_udp_announce_request(connection_id, a, event, udp_transaction_id());
}

std::string build_udp_announce_request(std::uint64_t connection_id, const TrackerAnnounce& a,
                                       std::uint32_t event, std::uint32_t transaction_id) {
  std::string out;
  put_u64_be(out, connection_id);
  // Action 1 is announce. The fields total 98 bytes: 8 + 4 + 4 + 20 + 20 + 8 + 8 + 8 + 4 + 4 + 4 +
  // 4 + 2.
  put_u32_be(out, 1);
  put_u32_be(out, transaction_id);
  out.append(as_chars(a.info_hash));
  out.append(as_chars(a.peer_id));
  // The protocol order is downloaded, left, uploaded, unlike the URL.
  put_u64_be(out, a.downloaded);
  put_u64_be(out, a.left);
  put_u64_be(out, a.uploaded);
  put_u32_be(out, event);
  put_u32_be(out, 0);           // IP address: the sender's
  put_u32_be(out, 0);           // key
  put_u32_be(out, 0xFFFFFFFF);  // num_want: as many as the tracker gives
  put_u16_be(out, a.port);
  return out;
}

Result<TrackerResponse> parse_udp_announce_response(std::string_view d) {
  if (d.size() < UDP_REPLY_HEAD) {
    return CoreError::other("UDP announce response too short: " + std::to_string(d.size()) +
                            " bytes");
  }
  const std::uint32_t action = get_u32_be(d);
  // Action 3 carries the tracker's message from offset 8 on.
  if (action == 3) return CoreError::other("UDP tracker error: " + utf8_lossy(d.substr(8)));
  if (action != 1) {
    return CoreError::other("UDP announce response unexpected action: " + std::to_string(action));
  }
  TrackerResponse response;
  response.interval = get_u32_be(d.substr(8));
  response.min_interval = response.interval;
  const std::string_view peers = d.substr(UDP_REPLY_HEAD);
  // A peer area that is not a multiple of 6 yields no peers rather than a failure.
  if (peers.size() % COMPACT_PEER_BYTES == 0) response.peers = compact_peers(peers);
  return response;
}

Result<TrackerResponse> announce_udp_tracker(std::string_view tracker, const TrackerAnnounce& a) {
  const UdpTrackerTarget target = udp_tracker_target(tracker);
  Result<UdpSocket> socket = UdpSocket::bind_any();
  if (!socket.ok()) return CoreError::other("bind UDP socket: " + socket.error().display());

  // The id comes from the clock; the reply must echo it at offset 4.
  const std::uint32_t connect_id = udp_transaction_id();
  Status sent = socket->send_to(target.host, target.port, build_udp_connect_request(connect_id));
  if (!sent.ok()) {
    return CoreError::other("send UDP connection request: " + sent.error().display());
  }
  // Each receive gets the full timeout, so the two waits together may take about twice a.timeout.
  UdpSocket::Received reply = socket->receive(TRACKER_UDP_REPLY_BYTES, a.timeout, a.stop);
  if (reply.outcome == WaitOutcome::Stopped) return CoreError::stopped();
  if (reply.outcome == WaitOutcome::TimedOut) {
    return CoreError::other("UDP connection response timeout");
  }
  if (reply.outcome == WaitOutcome::Failed) {
    return CoreError::other("recv UDP connection response: " + reply.error);
  }
  const std::string_view c = reply.data;
  if (c.size() < UDP_CONNECT_REPLY) {
    return CoreError::other("UDP connection response too short: " + std::to_string(c.size()) +
                            " bytes");
  }
  if (get_u32_be(c) != 0) {
    return CoreError::other("UDP connection response unexpected action: " +
                            std::to_string(get_u32_be(c)));
  }
  // A mismatched id fails the announce at once; no further datagram is awaited.
  if (get_u32_be(c.substr(4)) != connect_id) {
    return CoreError::other("UDP connection response transaction id mismatch");
  }
  // The connection id is carried unchanged into the announce request.
  const std::uint64_t connection_id = get_u64_be(c.substr(8));

  const std::uint32_t announce_id = udp_transaction_id();
  sent = socket->send_to(
      target.host, target.port,
      build_udp_announce_request(connection_id, a, udp_event_number(a.event), announce_id));
  if (!sent.ok()) return CoreError::other("send UDP announce request: " + sent.error().display());
  reply = socket->receive(TRACKER_UDP_REPLY_BYTES, a.timeout, a.stop);
  if (reply.outcome == WaitOutcome::Stopped) return CoreError::stopped();
  if (reply.outcome == WaitOutcome::TimedOut)
    return CoreError::other("UDP announce response timeout");
  if (reply.outcome == WaitOutcome::Failed) {
    return CoreError::other("recv UDP announce response: " + reply.error);
  }
  // The id is only checked when the reply holds a full head; a shorter reply reaches the parser,
  // which reports it as too short.
  if (reply.data.size() >= UDP_REPLY_HEAD &&
      get_u32_be(std::string_view(reply.data).substr(4)) != announce_id) {
    return CoreError::other("UDP announce response transaction id mismatch");
  }
  return parse_udp_announce_response(reply.data);
}

Result<TrackerResponse> announce_tracker(std::string_view tracker, const TrackerAnnounce& a) {
  if (tracker.starts_with(UDP_SCHEME)) return announce_udp_tracker(tracker, a);
  return announce_http_tracker(tracker, a);
}

}  // namespace tandrel
