/*
 * Exercises both tracker transports through announce_tracker and their separate building and
 * parsing helpers. The HTTP tests cover percent-encoded URLs, bencoded replies with compact peers
 * and interval defaults, and the error text for failure pages, bad status and oversized bodies.
 * They also cover timeouts, cancellation through the stop callback and refused connections.
 * TestHttpServer in RawReply mode sends exact reply bytes. The UDP tests check target parsing,
 * event numbers and big-endian request layouts. A ScriptedUdpTracker on loopback plays out the
 * connect-then-announce exchange, including each way it can fail.
 */
#include "bt/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bt/byte_order.h"
#include "support/test_http_server.h"

namespace tandrel {
namespace {

using testing::HttpFault;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// The info hash bytes are 0xA0 to 0xB3 and the peer id is 'a' to 't', so offsets in encoded output
// are easy to check. The port is BT_ANNOUNCE_PORT, which the URL test expects to appear as 6881.
TrackerAnnounce sample_announce() {
  TrackerAnnounce a;
  a.timeout = 2s;
  for (std::size_t i = 0; i < 20; ++i) {
    a.info_hash[i] = static_cast<std::uint8_t>(0xA0 + i);
    a.peer_id[i] = static_cast<std::uint8_t>('a' + i);
  }
  a.left = 1;
  a.event = "started";
  a.port = BT_ANNOUNCE_PORT;
  return a;
}

// Builds a complete HTTP/1.1 reply with an exact Content-Length and Connection: close, so the
// client reads exactly the given body.
std::string http_reply(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

TEST(TrackerHttp, BuildsTheAnnounceUrlByHand) {
  const TrackerAnnounce a = sample_announce();
  const std::string url = http_announce_url("http://t/announce?passkey=x", a);
  const std::string prefix = "http://t/announce?passkey=x?info_hash=";
  ASSERT_TRUE(url.starts_with(prefix));
  // Each of the 20 hash bytes becomes three characters of lowercase percent-encoding, so the hash
  // takes 60 characters.
  const std::string hash = url.substr(prefix.size(), 60);
  EXPECT_EQ(hash.substr(0, 9), "%a0%a1%a2");
  const std::size_t peer_at = url.find("&peer_id=") + 9;
  // Printable peer id bytes are still percent-encoded, so 'a' becomes %61. percent_encode_bytes
  // likewise encodes letters and digits.
  EXPECT_EQ(url.substr(peer_at, 6), "%61%62");
  EXPECT_TRUE(url.ends_with("&port=6881&uploaded=0&downloaded=0&left=1&compact=1&event=started"));
  EXPECT_EQ(percent_encode_bytes("Az0"), "%41%7a%30");
}

TEST(TrackerHttp, ReadsCompactPeersAndIntervals) {
  const std::string body =
      std::string("d8:intervali900e5:peers6:") + std::string("\x7F\x00\x00\x01\x1A\xE1", 6) + "e";
  Result<TrackerResponse> r =
      parse_http_tracker_response(std::string_view(body.data(), body.size()));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(endpoint_text(r->peers[0]), "127.0.0.1:6881");
  EXPECT_EQ(r->interval, 900u);
  EXPECT_EQ(r->min_interval, 900u);

  // A list of peer dictionaries yields no peers rather than an error. A reply with no interval
  // gets 1800 for both intervals. A seven-byte peers string, not a multiple of six, also yields
  // none.
  r = parse_http_tracker_response("d5:peersld2:ip9:127.0.0.14:porti6881eeee");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->peers.empty());
  r = parse_http_tracker_response("de");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->interval, 1800u);
  EXPECT_EQ(r->min_interval, 1800u);
  r = parse_http_tracker_response("d8:intervali900e12:min intervali60e5:peers7:1234567e");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->min_interval, 60u);
  EXPECT_TRUE(r->peers.empty());
  // A bencoded failure reason is not an error at this level; it simply parses to an empty peer
  // list.
  r = parse_http_tracker_response("d14:failure reason3:bade");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->peers.empty());

  EXPECT_EQ(parse_http_tracker_response("oops").error().display(),
            "tracker response is not valid bencode");
  EXPECT_EQ(parse_http_tracker_response("i1e").error().display(),
            "tracker response root is not a dict");
}

TEST(TrackerHttp, AnnouncesWithItsUserAgentAndNamesEachFailure) {
  TestHttpServer server;
  server.set_fault(HttpFault::RawReply);
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::string page = "<html>failure reason: banned</html>";
  // The three failures are a 200 page that is not bencode but mentions a failure reason, which is
  // reported as a tracker failure quoting the whole page; an unparsable 200 body; and a non-200
  // status, reported with its reason and body.
  const Case cases[] = {
      {http_reply(200, "OK", page), "tracker failure: " + page},
      {http_reply(200, "OK", "oops"), "tracker returned unparsable response (4)"},
      {http_reply(404, "Not Found", "nope"), "tracker returned status 404 Not Found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.set_raw_reply(c.reply);
    Result<TrackerResponse> r = announce_tracker(server.url("/announce"), sample_announce());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  server.set_raw_reply(
      http_reply(200, "OK", std::string("d5:peers6:\x0A\x00\x00\x01\x1A\xE1", 16) + "e"));
  Result<TrackerResponse> ok = announce_tracker(server.url("/announce"), sample_announce());
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  ASSERT_EQ(ok->peers.size(), 1u);
  EXPECT_EQ(endpoint_text(ok->peers[0]), "10.0.0.1:6881");
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The last recorded request must carry BT_USER_AGENT as its User-Agent header.
  EXPECT_EQ(requests.back().header("User-Agent"), std::string(BT_USER_AGENT));
}

TEST(TrackerHttp, ABodyBeyondTheCapFailsTheTracker) {
  TestHttpServer server;
  server.set_fault(HttpFault::RawReply);
  // One byte over TRACKER_REPLY_CAP fails the read, and the message names the cap as 4194304
  // bytes.
  server.set_raw_reply(http_reply(200, "OK", std::string(TRACKER_REPLY_CAP + 1, 'x')));
  Result<TrackerResponse> r = announce_tracker(server.url("/announce"), sample_announce());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "read tracker response: body exceeds 4194304 bytes");
}

TEST(TrackerHttp, ASilentTrackerTimesOutAndAStopEndsTheWaitAtOnce) {
  TestHttpServer server("d5:peers0:e");
  // In Stall mode the server never answers, so a 300ms timeout fails the read.
  server.set_fault(HttpFault::Stall);
  TrackerAnnounce a = sample_announce();
  a.timeout = 300ms;
  Result<TrackerResponse> r = announce_tracker(server.url("/announce"), a);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("read tracker response: ")) << r.error().display();

  a.timeout = 60s;
  std::atomic<bool> stop{false};
  // With a 60s timeout, only the stop callback can end the wait early. It turns true after 200ms,
  // and the announce must report cancelled rather than a timeout.
  a.stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  r = announce_tracker(server.url("/announce"), a);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cancelled");
}

TEST(TrackerHttp, ARefusedConnectionIsAnAnnounceFailure) {
  std::uint16_t port = 0;
  {
    TestHttpServer gone;
    port = gone.port();
  }
  Result<TrackerResponse> r =
      announce_tracker("http://127.0.0.1:" + std::to_string(port) + "/announce", sample_announce());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("tracker announce failed: ")) << r.error().display();
  // An upper-case scheme fails with the same announce-failure prefix.
  r = announce_tracker("UDP://127.0.0.1:1", sample_announce());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("tracker announce failed: ")) << r.error().display();
}

TEST(TrackerUdp, FindsTheTargetHostAndPort) {
  struct Case {
    std::string tracker;
    std::string host;
    std::uint16_t port;
  };
  // The port comes after the last colon of the host part. A missing, empty or out-of-range port
  // falls back to 80, and the path after a slash is dropped. A repeated scheme is skipped, an
  // empty host is allowed, and a bracketed address keeps its brackets.
  const Case cases[] = {
      {"udp://host:6969/announce", "host", 6969},
      {"udp://host/announce", "host", 80},
      {"udp://host:", "host", 80},
      {"udp://host:99999", "host", 80},
      {"udp://udp://host:1", "host", 1},
      {"udp://", "", 80},
      {"udp://[::1]:7", "[::1]", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tracker);
    const UdpTrackerTarget t = udp_tracker_target(c.tracker);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
  // No event and unknown events are 0; completed, started and stopped are 1, 2 and 3.
  EXPECT_EQ(udp_event_number(std::nullopt), 0u);
  EXPECT_EQ(udp_event_number("completed"), 1u);
  EXPECT_EQ(udp_event_number("started"), 2u);
  EXPECT_EQ(udp_event_number("stopped"), 3u);
  EXPECT_EQ(udp_event_number("other"), 0u);
}

TEST(TrackerUdp, LaysOutTheRequestsBigEndian) {
  // The connect request is 16 bytes: the 8-byte protocol id, action 0 at offset 8 and the
  // transaction id at 12.
  const std::string connect = build_udp_connect_request(0x01020304);
  ASSERT_EQ(connect.size(), 16u);
  EXPECT_EQ(get_u64_be(connect), UDP_TRACKER_PROTOCOL_ID);
  EXPECT_EQ(get_u32_be(connect.substr(8)), 0u);
  EXPECT_EQ(get_u32_be(connect.substr(12)), 0x01020304u);

  TrackerAnnounce a = sample_announce();
  a.downloaded = 5;
  a.left = 6;
  a.uploaded = 7;
  // The announce request is 98 bytes. It holds the connection id, action 1 at 8 and the
  // transaction id 9 at 12. The info hash follows at 16 and the peer id at 36, then downloaded,
  // left and uploaded at 56, 64 and 72, the event 2 at 80, zeros at 84 and 88, all ones at 92 and
  // the port at 96.
  const std::string r = build_udp_announce_request(0x1122334455667788ULL, a, 2, 9);
  ASSERT_EQ(r.size(), 98u);
  EXPECT_EQ(get_u64_be(r), 0x1122334455667788ULL);
  EXPECT_EQ(get_u32_be(r.substr(8)), 1u);
  EXPECT_EQ(get_u32_be(r.substr(12)), 9u);
  EXPECT_EQ(static_cast<std::uint8_t>(r[16]), 0xA0);
  EXPECT_EQ(r[36], 'a');
  EXPECT_EQ(get_u64_be(r.substr(56)), 5u);
  EXPECT_EQ(get_u64_be(r.substr(64)), 6u);
  EXPECT_EQ(get_u64_be(r.substr(72)), 7u);
  EXPECT_EQ(get_u32_be(r.substr(80)), 2u);
  EXPECT_EQ(get_u32_be(r.substr(84)), 0u);
  EXPECT_EQ(get_u32_be(r.substr(88)), 0u);
  EXPECT_EQ(get_u32_be(r.substr(92)), 0xFFFFFFFFu);
  EXPECT_EQ(get_u16_be(r.substr(96)), 6881u);
}

// Builds the 8-byte reply header, the action and transaction id as big-endian 32-bit values, then
// appends the rest.
std::string udp_reply(std::uint32_t action, std::uint32_t txid, std::string_view rest) {
  std::string out;
  put_u32_be(out, action);
  put_u32_be(out, txid);
  out += rest;
  return out;
}

TEST(TrackerUdp, ReadsAnnounceRepliesByLengthAndAction) {
  std::string head;
  put_u32_be(head, 900);
  head += std::string(8, '\0');
  const std::string peer("\x7F\x00\x00\x01\x1A\xE1", 6);
  // An announce reply carries the interval and 8 further bytes after the header, then six-byte
  // peers.
  Result<TrackerResponse> r = parse_udp_announce_response(udp_reply(1, 0, head + peer));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->interval, 900u);
  EXPECT_EQ(r->min_interval, 900u);
  // Appending "abc" makes the peer data 9 bytes, not a multiple of six, and no peers are returned.
  r = parse_udp_announce_response(udp_reply(1, 0, head + peer + "abc"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->peers.empty());
  // The literal is split so that \xFF and x stay separate characters, giving 13 bytes in all. That
  // is rejected as too short before the action is read, while the 23-byte error reply at the next
  // line is long enough to be shown as the tracker's message.
  EXPECT_EQ(parse_udp_announce_response(udp_reply(3, 0,
                                                  "bad\xFF"
                                                  "x"))
                .error()
                .display(),
            "UDP announce response too short: 13 bytes");
  EXPECT_EQ(parse_udp_announce_response(udp_reply(3, 0, "denied, go away")).error().display(),
            "UDP tracker error: denied, go away");
  EXPECT_EQ(parse_udp_announce_response(udp_reply(7, 0, head)).error().display(),
            "UDP announce response unexpected action: 7");
}

// A UDP tracker of our own on loopback that answers each datagram with reply(datagram).
class ScriptedUdpTracker {
 public:
  // Binds a loopback UDP socket and answers each datagram with the scripted reply. A reply of
  // nullopt sends nothing, which plays a silent tracker. The receive loop waits 50ms at a time so
  // it notices done_ soon after the destructor sets it.
  explicit ScriptedUdpTracker(std::function<std::optional<std::string>(const std::string&)> reply)
      : reply_(std::move(reply)) {
    Result<UdpSocket> s = UdpSocket::bind_loopback();
    EXPECT_TRUE(s.ok());
    socket_ = std::move(*s);
    port_ = socket_.local_port();
    thread_ = std::thread([this] {
      while (!done_) {
        std::optional<UdpSocket::Datagram> d = socket_.receive_from(50ms);
        if (!d) continue;
        if (std::optional<std::string> answer = reply_(d->data)) socket_.reply_to(*d, *answer);
      }
    });
  }
  // Joining in the destructor body stops the thread before reply_ and socket_ are destroyed.
  ~ScriptedUdpTracker() {
    done_ = true;
    thread_.join();
  }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }

 private:
  std::function<std::optional<std::string>(const std::string&)> reply_;
  UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TrackerUdp, ConnectsThenAnnouncesAndChecksTransactionIds) {
  std::string interval;
  put_u32_be(interval, 900);
  ScriptedUdpTracker good([&](const std::string& d) -> std::optional<std::string> {
    const std::uint32_t txid = get_u32_be(std::string_view(d).substr(12));
    if (d.size() == 16) return udp_reply(0, txid, std::string("\0\0\0\0\0\0\0\x2A", 8));
    if (d.size() != 98 || get_u64_be(d) != 42) return std::nullopt;
    return udp_reply(1, txid,
                     interval + std::string(8, '\0') + std::string("\x0A\0\0\x02\x1A\xE2", 6));
  });
  Result<TrackerResponse> r = announce_tracker(good.url(), sample_announce());
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(endpoint_text(r->peers[0]), "10.0.0.2:6882");

  struct Case {
    std::function<std::optional<std::string>(const std::string&)> reply;
    std::string error;
  };
  // The first four cases fail the connect step: a 5-byte reply, the wrong action, a transaction id
  // off by one and silence. The last three accept the connect with id 0, then fail the announce by
  // silence, a wrong transaction id or an action-3 error message.
  const Case cases[] = {
      {[](const std::string&) { return std::string("short"); },
       "UDP connection response too short: 5 bytes"},
      {[](const std::string& d) {
         return udp_reply(2, get_u32_be(std::string_view(d).substr(12)), std::string(8, '\0'));
       },
       "UDP connection response unexpected action: 2"},
      {[](const std::string& d) {
         return udp_reply(0, get_u32_be(std::string_view(d).substr(12)) + 1, std::string(8, '\0'));
       },
       "UDP connection response transaction id mismatch"},
      {[](const std::string&) { return std::nullopt; }, "UDP connection response timeout"},
      {[&](const std::string& d) -> std::optional<std::string> {
         const std::uint32_t txid = get_u32_be(std::string_view(d).substr(12));
         if (d.size() == 16) return udp_reply(0, txid, std::string(8, '\0'));
         return std::nullopt;
       },
       "UDP announce response timeout"},
      {[&](const std::string& d) -> std::optional<std::string> {
         const std::uint32_t txid = get_u32_be(std::string_view(d).substr(12));
         if (d.size() == 16) return udp_reply(0, txid, std::string(8, '\0'));
         return udp_reply(1, txid + 1, interval + std::string(8, '\0'));
       },
       "UDP announce response transaction id mismatch"},
      {[&](const std::string& d) -> std::optional<std::string> {
         const std::uint32_t txid = get_u32_be(std::string_view(d).substr(12));
         if (d.size() == 16) return udp_reply(0, txid, std::string(8, '\0'));
         return udp_reply(3, txid, "torrent not registered");
       },
       "UDP tracker error: torrent not registered"},
  };
  TrackerAnnounce a = sample_announce();
  // A 300ms timeout keeps the silent cases short.
  a.timeout = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedUdpTracker tracker(c.reply);
    Result<TrackerResponse> failed = announce_tracker(tracker.url(), a);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), c.error);
  }
}

// The tracker never answers and the timeout is 60s, so only the stop callback, set after 200ms,
// can end the wait with cancelled.
TEST(TrackerUdp, AStopEndsASilentWait) {
  ScriptedUdpTracker silent([](const std::string&) { return std::nullopt; });
  TrackerAnnounce a = sample_announce();
  a.timeout = 60s;
  std::atomic<bool> stop{false};
  a.stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  Result<TrackerResponse> r = announce_tracker(silent.url(), a);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cancelled");
}

}  // namespace
}  // namespace tandrel
