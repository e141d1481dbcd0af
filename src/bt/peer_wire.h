// bt/peer_wire.h: the connection layer of the BitTorrent client: the outgoing TCP connection
// with the BitTorrent handshake, and the framing, encoding and decoding of peer messages.
// The client only connects out, never uploads, and sends only Interested, Request and
// Extended.
//
// Peer bytes are outside input. PeerMessageReader takes them as they arrive and never holds
// a frame whose length prefix exceeds PEER_MESSAGE_CAP: such a prefix fails the connection.
// A time-out that strikes inside a message leaves the stream out of step, so every later
// read of that connection fails. Every wait sees the stop check within a NET_WAIT_SLICE.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bt/magnet.h"
#include "bt/peer_id.h"
#include "base/result.h"
#include "platform/net.h"

namespace tandrel {

// A Piece of one 16 KiB block is far below it; a Bitfield of 8 million pieces fits.
inline constexpr std::size_t PEER_MESSAGE_CAP = 1024 * 1024 + 13;
inline constexpr std::size_t BT_HANDSHAKE_BYTES = 68;
inline constexpr std::string_view BT_PROTOCOL_NAME = "BitTorrent protocol";
inline constexpr std::chrono::seconds PEER_CONNECT_TIMEOUT{15};
// The 68-byte exchange after the connect; the connect's limit does not cover it.
inline constexpr std::chrono::seconds PEER_HANDSHAKE_TIMEOUT{15};
// A write that a peer does not take within this fails.
inline constexpr std::chrono::seconds PEER_SEND_TIMEOUT{30};

enum class PeerMessageKind : std::uint8_t {
  Choke = 0,
  Unchoke = 1,
  Interested = 2,
  NotInterested = 3,
  Have = 4,
  Bitfield = 5,
  Request = 6,
  Piece = 7,
  Cancel = 8,
  Port = 9,
  Extended = 20,
};

struct PeerMessage {
  PeerMessageKind kind = PeerMessageKind::Choke;
  std::uint32_t index = 0;        // Have, Request, Piece, Cancel
  std::uint32_t begin = 0;        // Request, Piece, Cancel
  std::uint32_t length = 0;       // Request, Cancel
  std::uint16_t port = 0;         // Port
  std::uint8_t extension_id = 0;  // Extended
  std::string bytes;              // Bitfield bits, Piece data, Extended payload

  friend bool operator==(const PeerMessage&, const PeerMessage&) = default;
};

// A message of this kind with every field zero.
inline PeerMessage peer_message(PeerMessageKind kind) {
  PeerMessage m;
  m.kind = kind;
  return m;
}

// The wire bytes of a message, its 4-byte length included. Cannot fail.
std::string encode_peer_message(const PeerMessage& message);

// A frame body (the bytes its length prefix counts, at least 1) decoded: the message,
// nothing for an id without a kind, or "truncated have message" (request, piece, cancel,
// port, extended) when the body is shorter than its fixed fields.
Result<std::optional<PeerMessage>> decode_peer_frame(std::string_view body);

// The 68-byte handshake record with the extension bit (byte 25, 0x10) and the DHT bit
// (byte 27, 0x01) set.
std::string build_handshake(const InfoHash& info_hash, const PeerId& peer_id);
// Checks a 68-byte reply, in order: "peer returned unexpected pstrlen: {}", "peer returned
// wrong protocol string", "peer returned mismatched info_hash".
Status check_handshake_reply(std::string_view reply, const InfoHash& info_hash);

// Splits a byte stream into frames. Fed bytes in any pieces, it answers the same.
class PeerMessageReader {
 public:
  struct NeedMore {};
  struct KeepAlive {};
  struct Frame {
    std::string body;
  };
  struct TooLarge {
    std::uint32_t length;
  };
  using Outcome = std::variant<NeedMore, KeepAlive, Frame, TooLarge>;

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next frame once it is whole. TooLarge stays the answer from then on.
  Outcome next();
  // n raw bytes (the handshake), once that many are there.
  std::optional<std::string> take_raw(std::size_t n);
  // Bytes held that are not yet part of a whole frame.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  void compact();
  std::string buffer_;
  std::size_t start_ = 0;
};

struct PeerConnection {
  Socket stream;
  InfoHash info_hash{};
  PeerId peer_id{};
  bool am_interested = false;
  bool peer_choking = true;
  PeerMessageReader reader;
  bool out_of_step = false;  // a time-out struck inside a message
};

struct PeerTimeLimits {
  std::chrono::milliseconds connect = PEER_CONNECT_TIMEOUT;
  std::chrono::milliseconds handshake = PEER_HANDSHAKE_TIMEOUT;
};
// Connects (PEER_CONNECT_TIMEOUT) and exchanges handshakes (PEER_HANDSHAKE_TIMEOUT). Fails
// with "connect timeout to {}", "connect to {}: {}", "send handshake: {}", "read from peer:
// {}", "peer connection closed", "handshake timeout with {}", the checks of
// check_handshake_reply, or "cancelled" when stop answers true.
Result<PeerConnection> connect_and_handshake(const Ipv4Endpoint& peer, const InfoHash& info_hash,
                                             const PeerId& own_id, const StopCheck& stop,
                                             const PeerTimeLimits& limits = {});

// connect_and_handshake taken one step at a time, so that a caller's one wait can run many
// side by side. Each keeps its own limits: the connect's from its start, the exchange's from
// the connect's end. It fails with the texts of connect_and_handshake; the stop is the
// caller's to watch.
class PeerDial {
 public:
  using Clock = std::chrono::steady_clock;

  // Begins the connect at now; a connect refused at once has ended already.
  PeerDial(const Ipv4Endpoint& peer, const InfoHash& info_hash, const PeerId& own_id,
           const PeerTimeLimits& limits, Clock::time_point now);

  bool ended() const { return stage_ == Stage::Done || stage_ == Stage::Failed; }
  // Until it has ended: what to wait on, and the end of its present limit.
  WaitItem wait_item() const;
  Clock::time_point deadline() const { return deadline_; }

  // Its descriptor polled ready at now.
  void on_ready(Clock::time_point now);
  // The wait itself failed with error_number.
  void on_wait_failed(int error_number);
  // Its deadline passed while it was not ready.
  void on_deadline();

  // Once ended, and only once: the connection whose handshake is done, or the failure.
  Result<PeerConnection> take();

 private:
  enum class Stage { Connecting, Exchanging, Done, Failed };
  void begin_exchange(Socket socket, Clock::time_point now);
  void fail(std::string text);

  std::string address_;
  PeerTimeLimits limits_;
  Stage stage_ = Stage::Connecting;
  Clock::time_point deadline_{};
  Socket connecting_;
  PeerConnection connection_;
  std::string error_;
};

// Writes the whole message; "send message: {}" on failure.
Status send_peer_message(PeerConnection& connection, const PeerMessage& message);
// Sets am_interested (even when the send fails), then sends Interested.
Status send_interested(PeerConnection& connection);

// How one read of a message ended.
struct PeerRead {
  enum class End { Message, Nothing, Failed, TimedOut, Stopped };
  End end = End::Nothing;
  PeerMessage message;  // End::Message
  std::string error;    // End::Failed: "read from peer: {}", "peer connection closed", ...
};

// Reads one whole message within timeout (the length prefix included), started afresh by
// each call. Nothing for a keep-alive or an unknown id.
PeerRead read_peer_message(PeerConnection& connection, std::chrono::milliseconds timeout,
                           const StopCheck& stop);
// The same with an absolute deadline.
PeerRead read_peer_message_until(PeerConnection& connection,
                                 std::chrono::steady_clock::time_point deadline,
                                 const StopCheck& stop);

// The parts of a read for waits that poll several connections together. A message whole in
// the bytes taken in so far (Nothing for a keep-alive or an unknown id, Failed once out of
// step or for a bad frame); nullopt while more bytes are needed.
std::optional<PeerRead> take_held_peer_message(PeerConnection& connection);
// Takes in what has arrived once a poll found the connection readable: nullopt, or Failed
// when it closed or the read failed.
std::optional<PeerRead> take_in_peer_bytes(PeerConnection& connection);
// The read ran out of time: TimedOut, and a message cut short puts the stream out of step.
PeerRead peer_read_timed_out(PeerConnection& connection);

}  // namespace tandrel
