/*
 * Checks the peer wire format end to end. Messages are encoded as a four-byte big-endian length
 * and a kind byte, and frame bodies are decoded with that prefix already removed. The streaming
 * reader turns arbitrary chunks of bytes into keep-alives and frames, and it rejects oversized
 * lengths. The tests also cover the handshake bytes and the order of reply checks, that a
 * handshaken connection disables Nagle's algorithm, and the peer id prefix. The helpers dump and
 * body turn bytes into readable hex and build raw frame bodies.
 */
#include "bt/peer_wire.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "bt/byte_order.h"
#include "bt/peer_id.h"
#include "support/byte_text.h"

namespace tandrel {
namespace {

// Bytes as a wire dump shows them: "00 00 00 0d 06".
std::string dump(std::string_view bytes) {
  return testing::hex_of(bytes, testing::HexDigits::Lower, " ");
}

// Lists the leading bytes and then appends extra filler bytes of 0x07, so a case can reach an
// exact length without spelling it out. For example, body({6}, 11) is 12 bytes: the kind and
// eleven filler bytes, one short of the 13 a request needs.
std::string body(std::initializer_list<int> bytes, std::size_t extra = 0) {
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out + std::string(extra, '\x07');
}

TEST(PeerWire, EncodesMessagesWithTheirFrames) {
  // Interested has no payload, so the length is 1, covering only the kind byte 02.
  EXPECT_EQ(dump(encode_peer_message(peer_message(PeerMessageKind::Interested))), "00 00 00 01 02");
  PeerMessage request = peer_message(PeerMessageKind::Request);
  request.index = 3;
  request.begin = 16384;
  request.length = 16384;
  // Length 0x0d = 13 is the kind byte plus three four-byte fields, and 16384 encodes as 00 00 40
  // 00.
  EXPECT_EQ(dump(encode_peer_message(request)),
            "00 00 00 0d 06 00 00 00 03 00 00 40 00 00 00 40 00");
  PeerMessage ext = peer_message(PeerMessageKind::Extended);
  ext.extension_id = 3;
  ext.bytes = "de";
  // Extended is kind 0x14 (20), then the extension id byte, then the raw payload "de" as 64 65,
  // for a length of 1 + 1 + 2 = 4.
  EXPECT_EQ(dump(encode_peer_message(ext)), "00 00 00 04 14 03 64 65");
  PeerMessage port = peer_message(PeerMessageKind::Port);
  port.port = 6881;
  // 6881 is 0x1ae1, written as two big-endian bytes, so the length is 3.
  EXPECT_EQ(dump(encode_peer_message(port)), "00 00 00 03 09 1a e1");
}

TEST(PeerWire, EveryKindRoundTrips) {
  std::vector<PeerMessage> messages;
  for (const PeerMessageKind k : {PeerMessageKind::Choke, PeerMessageKind::Unchoke,
                                  PeerMessageKind::Interested, PeerMessageKind::NotInterested}) {
    messages.push_back(peer_message(k));
  }
  PeerMessage have = peer_message(PeerMessageKind::Have);
  have.index = 0xDEADBEEF;
  PeerMessage bits = peer_message(PeerMessageKind::Bitfield);
  bits.bytes = "\xF0\x01";
  PeerMessage piece = peer_message(PeerMessageKind::Piece);
  piece.index = 1;
  piece.begin = 2;
  piece.bytes = "data";
  PeerMessage cancel = peer_message(PeerMessageKind::Cancel);
  cancel.index = 4;
  cancel.begin = 5;
  cancel.length = 6;
  messages.insert(messages.end(), {have, bits, piece, cancel});
  for (const PeerMessage& m : messages) {
    SCOPED_TRACE(static_cast<int>(m.kind));
    const std::string wire = encode_peer_message(m);
    // substr(4) drops the length prefix, because decode_peer_frame takes only the body. The
    // comparison then needs every field set above to survive the round trip.
    Result<std::optional<PeerMessage>> back = decode_peer_frame(std::string_view(wire).substr(4));
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, m);
  }
}

TEST(PeerWire, DecodesShortAndLongFramesByTheirFixedFields) {
  struct Case {
    std::string body;
    std::optional<PeerMessageKind> kind;  // none: nothing
    std::string error;
  };
  // Unknown kinds such as 10 and 21 decode to no message rather than an error. Bytes past a kind's
  // fixed fields are accepted, as for Choke or Have with trailing bytes, and Piece and Bitfield
  // may have empty data. A body one byte short of the fixed fields fails: Have needs 5, Request
  // and Cancel 13, Piece 9, Port 3, and Extended 2 for its id.
  const Case cases[] = {
      {body({10}), std::nullopt, ""},
      {body({21, 1, 2}), std::nullopt, ""},
      {body({0, 9, 9}), PeerMessageKind::Choke, ""},
      {body({4, 0, 0, 0, 7, 1, 1}), PeerMessageKind::Have, ""},
      {body({7, 0, 0, 0, 0, 0, 0, 0, 0}), PeerMessageKind::Piece, ""},
      {body({5}), PeerMessageKind::Bitfield, ""},
      {body({20, 0}), PeerMessageKind::Extended, ""},
      {body({20}), std::nullopt, "truncated extended message"},
      {body({4, 0, 0, 0}), std::nullopt, "truncated have message"},
      {body({6}, 11), std::nullopt, "truncated request message"},
      {body({7}, 7), std::nullopt, "truncated piece message"},
      {body({8}, 11), std::nullopt, "truncated cancel message"},
      {body({9, 1}), std::nullopt, "truncated port message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.body));
    Result<std::optional<PeerMessage>> r = decode_peer_frame(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ((*r)->kind, *c.kind);
    }
  }
  // Reads the Have index big-endian from bytes 0 0 0 7, giving 7; the trailing 1 1 are ignored.
  Result<std::optional<PeerMessage>> have = decode_peer_frame(body({4, 0, 0, 0, 7, 1, 1}));
  EXPECT_EQ((*have)->index, 7u);
}

// The stream holds a zero length (a keep-alive), an Unchoke frame and a 300-byte Piece. Chunks of
// 1, 3 and 7 bytes split the prefixes and bodies at many points, and a chunk of 1000 bytes
// delivers the whole stream at once. Every split must give the same three outcomes.
TEST(PeerWire, ReaderSplitsFramesHowEverTheBytesArrive) {
  std::string stream;
  put_u32_be(stream, 0);
  stream += encode_peer_message(peer_message(PeerMessageKind::Unchoke));
  PeerMessage piece = peer_message(PeerMessageKind::Piece);
  piece.bytes = std::string(300, 'p');
  stream += encode_peer_message(piece);
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(step);
    PeerMessageReader reader;
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.feed(std::string_view(stream).substr(at, step));
      // One feed can complete several frames, so next() is drained until it reports NeedMore.
      for (;;) {
        PeerMessageReader::Outcome o = reader.next();
        if (std::holds_alternative<PeerMessageReader::NeedMore>(o)) break;
        if (std::holds_alternative<PeerMessageReader::KeepAlive>(o)) seen.push_back("keep-alive");
        // A frame body starts with the kind byte, since the length prefix has been removed: 0x01
        // is Unchoke and 0x07 is Piece.
        if (auto* f = std::get_if<PeerMessageReader::Frame>(&o))
          seen.push_back(f->body.substr(0, 1));
      }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "keep-alive");
    EXPECT_EQ(seen[1], "\x01");
    EXPECT_EQ(seen[2], "\x07");
    EXPECT_EQ(reader.pending(), 0u);
  }
}

// A length above PEER_MESSAGE_CAP is refused from the four prefix bytes alone, without waiting for
// a body. A length exactly at the cap is accepted, and the reader waits for its body.
TEST(PeerWire, ReaderRefusesALengthBeyondTheCap) {
  PeerMessageReader reader;
  std::string prefix;
  put_u32_be(prefix, PEER_MESSAGE_CAP + 1);
  reader.feed(prefix);
  EXPECT_TRUE(std::holds_alternative<PeerMessageReader::TooLarge>(reader.next()));
  PeerMessageReader at_cap;
  std::string ok;
  put_u32_be(ok, PEER_MESSAGE_CAP);
  at_cap.feed(ok);
  EXPECT_TRUE(std::holds_alternative<PeerMessageReader::NeedMore>(at_cap.next()));
}

TEST(PeerWire, HandshakeCarriesTheExtensionBitAndChecksTheReplyInOrder) {
  InfoHash hash{};
  hash.fill(0x11);
  const PeerId id = generate_peer_id();
  const std::string hs = build_handshake(hash, id);
  ASSERT_EQ(hs.size(), BT_HANDSHAKE_BYTES);
  // The eight reserved bytes sit at offsets 20 to 27. Byte 25 carries 0x10 (the extension-protocol
  // bit) and the last byte carries 0x01.
  EXPECT_EQ(dump(hs.substr(20, 8)), "00 00 00 00 00 10 00 01");
  EXPECT_TRUE(check_handshake_reply(hs, hash).ok());
  std::string zero_reserved = hs;
  zero_reserved.replace(20, 8, std::string(8, '\0'));
  // A reply with all reserved bits clear still passes, so the peer is not required to support
  // extensions.
  EXPECT_TRUE(check_handshake_reply(zero_reserved, hash).ok());

  std::string bad = hs;
  // Byte 1 is changed too, but the error names pstrlen, which shows that the length byte is
  // checked before the protocol string.
  bad[0] = 20;
  bad[1] = 'X';
  EXPECT_EQ(check_handshake_reply(bad, hash).error().display(),
            "peer returned unexpected pstrlen: 20");
  bad = hs;
  bad[5] = 'X';
  EXPECT_EQ(check_handshake_reply(bad, hash).error().display(),
            "peer returned wrong protocol string");
  bad = hs;
  // Byte 30 lies inside the info hash, which follows the reserved bytes at offset 28.
  bad[30] = 0;
  EXPECT_EQ(check_handshake_reply(bad, hash).error().display(),
            "peer returned mismatched info_hash");
}

// A piece's requests go out one message at a time; Nagle's algorithm would hold each behind
// the peer's acknowledgement of the one before.
TEST(PeerWire, APeerConnectionSendsSmallMessagesAtOnce) {
  // Port 0 lets the system pick a free loopback port, and the backlog is 1. The peer thread reads
  // until it has the full handshake, since read_some may return fewer bytes. It then echoes the
  // bytes back, which carry the same info hash the client checks for. On an error or end of stream
  // it returns, so join cannot hang.
  Result<TcpListener> listener = TcpListener::bind_loopback(0, 1);
  ASSERT_TRUE(listener.ok());
  InfoHash hash{};
  hash.fill(0x22);
  std::thread peer([&] {
    Result<Socket> conn = listener->accept();
    if (!conn.ok()) return;
    char hs[BT_HANDSHAKE_BYTES];
    std::size_t got = 0;
    while (got < sizeof hs) {
      const ReadOutcome r = conn->read_some(hs + got, sizeof hs - got);
      if (r.error != 0 || r.bytes == 0) return;
      got += r.bytes;
    }
    (void)conn->write_all(std::string_view(hs, sizeof hs));
  });
  Result<PeerConnection> c = connect_and_handshake(
      Ipv4Endpoint{{127, 0, 0, 1}, listener->local_port()}, hash, generate_peer_id(), {}, {});
  // The peer thread is joined before any assertion, so a failed assertion cannot leave it running.
  peer.join();
  ASSERT_TRUE(c.ok()) << c.error().display();
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  // Reads TCP_NODELAY back from the connection's own descriptor; a nonzero value means Nagle's
  // algorithm is off.
  ASSERT_EQ(::getsockopt(c->stream.fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_NE(no_delay, 0);
}

TEST(PeerWire, PeerIdsStartWithTheClientPrefix) {
  const PeerId id = generate_peer_id();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), 8), "-TD0001-");
}

}  // namespace
}  // namespace tandrel
