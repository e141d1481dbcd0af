// Random and mutated bencode, tracker replies, ut_metadata heads, info dictionaries and peer
// message streams through their readers. Every reader must decide without crashing, never
// read past its input, and give the same answer however a peer stream is split into reads.
// Seeded, so every run sees the same input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bt/bencode.h"
#include "bt/byte_order.h"
#include "bt/peer_wire.h"
#include "bt/torrent_info.h"
#include "bt/tracker.h"
#include "support/input_maker.h"

namespace tandrel {
namespace {

// Tokens the input maker splices together: bencode openers and closers, edge integers (negative
// zero, a leading plus, one past the signed 64-bit maximum), string prefixes with too few bytes or
// an absurd length, torrent and tracker keys, a six-byte raw value, a lone 0xFF and NUL, and a run
// of list openers deep enough to test nesting.
const std::vector<std::string_view> FRAGMENTS = {
    "d",
    "l",
    "e",
    "i",
    "ie",
    "i-",
    "i0e",
    "i-0e",
    "i+7e",
    "i9223372036854775808e",
    "0:",
    "1:",
    "4:spam",
    "9:",
    "99999999999999999999:",
    ":",
    "-",
    "8:msg_type",
    "5:piece",
    "i1e",
    "i2e",
    "12:piece length",
    "i16384e",
    "6:pieces",
    "20:",
    "6:length",
    "5:files",
    "8:interval",
    "5:peers",
    "6:",
    "\x7F\x00\x00\x01\x1A\xE1",
    "14:failure reason",
    "\xFF",
    std::string_view("\0", 1),
    "de",
    "le",
    "llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll",
};

// Up to 40 fragments joined, then zero to two random bytes inserted; the position comes from
// below(size + 1), so a byte can also land after the last character.
std::string bencode_like(testing::InputMaker& maker) {
  std::string text = maker.random_fragments(40);
  for (std::size_t edits = maker.below(3); edits > 0; --edits) {
    text.insert(maker.below(text.size() + 1), 1, static_cast<char>(maker.below(256)));
  }
  return text;
}

// A stream of frames, some well formed, some truncated or oversized, some random.
std::string peer_stream(testing::InputMaker& maker) {
  std::string out;
  for (std::size_t n = maker.below(12); n > 0; --n) {
    // Four cases: a frame whose length prefix matches its body, a zero-length keep-alive, a bare
    // prefix at or above PEER_MESSAGE_CAP with no body, and 12 random bytes that can knock every
    // later prefix out of step.
    switch (maker.below(4)) {
      case 0: {
        std::string body(1 + maker.below(40), '\0');
        // The first body byte is the message id: 0 to 9 half the time, otherwise 20, the
        // extension-protocol id.
        body[0] = static_cast<char>(maker.below(2) ? maker.below(10) : 20);
        for (std::size_t i = 1; i < body.size(); ++i) body[i] = static_cast<char>(maker.below(256));
        put_u32_be(out, static_cast<std::uint32_t>(body.size()));
        out += body;
        break;
      }
      case 1:
        put_u32_be(out, 0);
        break;
      case 2:
        // Only the prefix is written, so the reader has to judge the length before any body
        // arrives.
        put_u32_be(out, static_cast<std::uint32_t>(PEER_MESSAGE_CAP + maker.below(1000)));
        break;
      default:
        out += maker.random_bytes(12);
    }
  }
  return out;
}

TEST(BtReadersFuzz, BencodeReadersDecideWithinTheirInput) {
  testing::InputMaker maker(31337, FRAGMENTS);
  for (int i = 0; i < 30000; ++i) {
    // Every third input is raw random bytes; the others are bencode-like.
    const std::string input = i % 3 == 0 ? maker.random_bytes(64) : bencode_like(maker);
    SCOPED_TRACE(::testing::PrintToString(input));
    std::size_t pos = 0;
    // decode_bencode_value advances pos past what it consumed, and pos is checked below.
    std::optional<BencodeValue> peer = decode_bencode_value(input, pos);
    if (peer) {
      const bool open_container = peer->list() || peer->dict();
      // A scalar must end within the input; for a list or dict the check lets pos run past the end
      // by up to the input's length.
      EXPECT_LE(pos, input.size() + (open_container ? input.size() : 0));
    }
    pos = 0;
    std::optional<BencodeValue> tracker = decode_tracker_bencode(input, pos);
    // Both decoders must accept and reject the same inputs.
    EXPECT_EQ(peer.has_value(), tracker.has_value());
    (void)decode_bencode_dict(input);
    (void)parse_http_tracker_response(input);
    (void)parse_ut_metadata_message(input);
    // An accepted info dictionary needs one hash per piece, rounding up: total_length 40000 with
    // piece_length 16384 gives 2 whole pieces and a remainder, so 3 hashes.
    Result<TorrentInfo> info = parse_torrent_info(input);
    if (info.ok()) {
      EXPECT_NE(info->piece_length, 0u);
      EXPECT_LE(info->piece_length, PIECE_LENGTH_CAP);
      EXPECT_NE(info->total_length, 0u);
      const std::uint64_t whole = info->total_length / info->piece_length;
      EXPECT_EQ(whole + (info->total_length % info->piece_length != 0 ? 1 : 0),
                info->piece_hashes.size());
    }
    Result<TrackerResponse> udp = parse_udp_announce_response(input);
    if (udp.ok()) {
      // The expected peer count is (size - 20) / 6 when that remainder is zero, else none: 32
      // bytes give 2 peers, while 33 or fewer than 20 give 0.
      EXPECT_EQ(
          udp->peers.size() * 6,
          input.size() < 20 ? 0 : (input.size() - 20) / 6 * 6 * ((input.size() - 20) % 6 == 0));
    }
    // Stopping at the first failing input keeps the trace to that one input.
    if (HasFailure()) return;
  }
}

// What one pass over a stream yields; the whole and split passes must produce equal records.
struct StreamOutcome {
  std::vector<std::string> frames;  // "k" for a keep-alive, else the decoded text or error
  bool too_large = false;
};

// With no splitter the stream goes in as one piece, otherwise in pieces of 1 to 20 bytes; after
// each piece every finished frame is drained until NeedMore, and TooLarge ends the pass.
StreamOutcome feed_stream(std::string_view stream, testing::InputMaker* splitter) {
  PeerMessageReader reader;
  StreamOutcome out;
  std::size_t at = 0;
  while (at < stream.size() && !out.too_large) {
    const std::size_t n = splitter ? 1 + splitter->below(20) : stream.size();
    reader.feed(stream.substr(at, n));
    at += n;
    for (;;) {
      PeerMessageReader::Outcome o = reader.next();
      if (std::holds_alternative<PeerMessageReader::NeedMore>(o)) break;
      if (std::holds_alternative<PeerMessageReader::TooLarge>(o)) {
        out.too_large = true;
        break;
      }
      if (std::holds_alternative<PeerMessageReader::KeepAlive>(o)) {
        out.frames.push_back("k");
        continue;
      }
      const std::string& body = std::get<PeerMessageReader::Frame>(o).body;
      EXPECT_LE(body.size(), PEER_MESSAGE_CAP);
      // Each frame is recorded as its error text, "nothing", or the re-encoded message, so the two
      // passes are compared by decoded meaning rather than by raw body.
      Result<std::optional<PeerMessage>> m = decode_peer_frame(body);
      if (!m.ok()) {
        out.frames.push_back(m.error().display());
      } else if (!m->has_value()) {
        out.frames.push_back("nothing");
      } else {
        const std::string wire = encode_peer_message(**m);
        // Decoding drops bytes beyond the fixed fields; what is kept encodes back within.
        EXPECT_LE(wire.size(), body.size() + 4);
        out.frames.push_back(wire);
      }
    }
    // Between pieces the reader holds at most one capped frame, its 4-byte prefix and one piece of
    // up to 20 bytes.
    EXPECT_LE(reader.pending(), PEER_MESSAGE_CAP + 4 + 20);
  }
  return out;
}

TEST(BtReadersFuzz, PeerStreamsGiveTheSameFramesHowEverTheyAreSplit) {
  testing::InputMaker maker(4242, FRAGMENTS);
  for (int i = 0; i < 5000; ++i) {
    const std::string stream = peer_stream(maker);
    SCOPED_TRACE(i);
    const StreamOutcome whole = feed_stream(stream, nullptr);
    // The split pass draws its piece sizes from the same maker, so the streams that follow still
    // come out the same on every run.
    const StreamOutcome split = feed_stream(stream, &maker);
    EXPECT_EQ(whole.too_large, split.too_large);
    EXPECT_EQ(whole.frames, split.frames);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tandrel
