/*
 * Implements the peer wire: framing and decoding of length-prefixed messages, the handshake
 * record, and an outgoing connect plus handshake run as a small state machine. Socket bytes enter
 * a PeerConnection's PeerMessageReader through take_in. take_held_peer_message then cuts whole
 * frames out of that reader and decodes them with decode_peer_frame. read_peer_message_until
 * alternates these two steps until it has a message, hits a deadline or sees a stop, and callers
 * that poll many connections call the same steps separately. PeerDial moves from Connecting to
 * Exchanging to Done or Failed as its owner reports readiness, failed waits and deadlines, and
 * connect_and_handshake drives one such dial alone in a loop.
 */
#include "bt/peer_wire.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "bt/byte_order.h"
#include "platform/os_error.h"

namespace tandrel {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Size of the stack buffer that one read fills; anything more that has arrived stays in the socket
// for the next read.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Views the 20 bytes as characters so they can be appended to or compared with strings without a
// copy.
std::string_view as_chars(const std::array<std::uint8_t, 20>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The length prefix counts the id byte plus the payload: a Have's 4-byte payload gives prefix 5,
// and 9 bytes in all.
std::string frame(std::uint8_t id, std::string_view payload) {
  std::string out;
  put_u32_be(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(static_cast<char>(id));
  out.append(payload);
  return out;
}

// How one fill attempt ended; fill_failure turns every value except Done into a PeerRead.
enum class FillEnd { Done, Closed, Failed, TimedOut, Stopped };

// Takes in what has arrived on a readable stream.
FillEnd take_in(PeerConnection& c, std::string& error) {
  char buf[READ_CHUNK];
  const ReadOutcome r = c.stream.read_some(buf, sizeof buf);
  if (r.error != 0) {
    error = os_error_text(r.error);
    return FillEnd::Failed;
  }
  // A read of zero bytes with no error means the peer closed its side.
  if (r.bytes == 0) return FillEnd::Closed;
  // One piece at a time with five blocks in flight leaves the seeder waiting for our acks;
  // delayed acks would cost tens of milliseconds per piece.
  c.stream.quick_ack();
  // The bytes are only appended here; frames are cut out of them later by next or take_raw.
  c.reader.feed(std::string_view(buf, r.bytes));
  return FillEnd::Done;
}

// Reads once from the stream into the reader, waiting until deadline.
FillEnd fill_once(PeerConnection& c, SteadyClock::time_point deadline, const StopCheck& stop,
                  std::string& error) {
  // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as timed
  // out rather than as a zero-length wait.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return FillEnd::TimedOut;
  int wait_error = 0;
  // Only Ready goes on to read; the other outcomes map one to one onto FillEnd values.
  switch (wait_readable(c.stream.fd(), left, stop, &wait_error)) {
    case WaitOutcome::Ready:
      break;
    case WaitOutcome::TimedOut:
      return FillEnd::TimedOut;
    case WaitOutcome::Stopped:
      return FillEnd::Stopped;
    case WaitOutcome::Failed:
      error = os_error_text(wait_error);
      return FillEnd::Failed;
  }
  return take_in(c, error);
}

PeerRead failed_read(std::string error) {
  PeerRead out;
  out.end = PeerRead::End::Failed;
  out.error = std::move(error);
  return out;
}

// The end of a fill that brought no bytes; nullopt when it did.
std::optional<PeerRead> fill_failure(PeerConnection& c, FillEnd end, const std::string& error) {
  // TimedOut goes through peer_read_timed_out, so a partly received message marks the stream out
  // of step. Stopped falls through to the Stopped read at the end.
  switch (end) {
    case FillEnd::Done:
      return std::nullopt;
    case FillEnd::Closed:
      return failed_read("peer connection closed");
    case FillEnd::Failed:
      return failed_read("read from peer: " + error);
    case FillEnd::TimedOut:
      return peer_read_timed_out(c);
    case FillEnd::Stopped:
      break;
  }
  PeerRead out;
  out.end = PeerRead::End::Stopped;
  return out;
}

}  // namespace

// The kind's value is its wire id, and only the fields that kind uses are written. For example, a
// Request for index 1, begin 16384, length 16384 has a 12-byte payload and takes 17 bytes on the
// wire.
std::string encode_peer_message(const PeerMessage& m) {
  const auto id = static_cast<std::uint8_t>(m.kind);
  std::string payload;
  switch (m.kind) {
    case PeerMessageKind::Choke:
    case PeerMessageKind::Unchoke:
    case PeerMessageKind::Interested:
    case PeerMessageKind::NotInterested:
      break;
    case PeerMessageKind::Have:
      put_u32_be(payload, m.index);
      break;
    case PeerMessageKind::Bitfield:
      payload = m.bytes;
      break;
    case PeerMessageKind::Request:
    case PeerMessageKind::Cancel:
      put_u32_be(payload, m.index);
      put_u32_be(payload, m.begin);
      put_u32_be(payload, m.length);
      break;
    case PeerMessageKind::Piece:
      put_u32_be(payload, m.index);
      put_u32_be(payload, m.begin);
      payload += m.bytes;
      break;
    case PeerMessageKind::Port:
      put_u16_be(payload, m.port);
      break;
    case PeerMessageKind::Extended:
      // The extension id goes first in the payload, ahead of the extension's own bytes.
      payload.push_back(static_cast<char>(m.extension_id));
      payload += m.bytes;
      break;
  }
  return frame(id, payload);
}

// An empty body decodes to nothing rather than to an error. The size checks count the id byte, so
// a Have needs 1 + 4 = 5 bytes.
Result<std::optional<PeerMessage>> decode_peer_frame(std::string_view body) {
  if (body.empty()) return std::optional<PeerMessage>();
  const auto id = static_cast<std::uint8_t>(body[0]);
  const std::size_t length = body.size();
  PeerMessage m;
  switch (id) {
    case 0:
    case 1:
    case 2:
    case 3:
      // Ids 0 to 3 carry no payload; any bytes after the id are ignored.
      m.kind = static_cast<PeerMessageKind>(id);
      return std::optional<PeerMessage>(std::move(m));
    case 4:
      if (length < 5) return CoreError::other("truncated have message");
      m.kind = PeerMessageKind::Have;
      m.index = get_u32_be(body.substr(1));
      return std::optional<PeerMessage>(std::move(m));
    case 5:
      m.kind = PeerMessageKind::Bitfield;
      // The Bitfield payload is kept whole, an empty one included.
      m.bytes = std::string(body.substr(1));
      return std::optional<PeerMessage>(std::move(m));
    case 6:
    case 8:
      // Request and Cancel share the layout index, begin, length: 1 + 3 × 4 = 13 bytes.
      if (length < 13) {
        return CoreError::other(id == 6 ? "truncated request message" : "truncated cancel message");
      }
      m.kind = static_cast<PeerMessageKind>(id);
      m.index = get_u32_be(body.substr(1));
      m.begin = get_u32_be(body.substr(5));
      m.length = get_u32_be(body.substr(9));
      return std::optional<PeerMessage>(std::move(m));
    case 7:
      // Piece needs its id, index and begin (1 + 8 = 9 bytes); the rest, possibly empty, is the
      // block data.
      if (length < 9) return CoreError::other("truncated piece message");
      m.kind = PeerMessageKind::Piece;
      m.index = get_u32_be(body.substr(1));
      m.begin = get_u32_be(body.substr(5));
      m.bytes = std::string(body.substr(9));
      return std::optional<PeerMessage>(std::move(m));
    case 9:
      if (length < 3) return CoreError::other("truncated port message");
      m.kind = PeerMessageKind::Port;
      m.port = get_u16_be(body.substr(1));
      return std::optional<PeerMessage>(std::move(m));
    case 20:
      // Extended needs at least its extension id byte after the message id.
      if (length == 1) return CoreError::other("truncated extended message");
      m.kind = PeerMessageKind::Extended;
      m.extension_id = static_cast<std::uint8_t>(body[1]);
      m.bytes = std::string(body.substr(2));
      return std::optional<PeerMessage>(std::move(m));
    // Ids with no kind, such as 10, decode to nothing instead of failing the connection.
    default:
      return std::optional<PeerMessage>();
  }
}

// Lays out 1 + 19 + 8 + 20 + 20 = 68 bytes: name length, name, reserved bytes, info hash, peer id.
std::string build_handshake(const InfoHash& info_hash, const PeerId& peer_id) {
  std::string out;
  out.push_back(static_cast<char>(BT_PROTOCOL_NAME.size()));
  out += BT_PROTOCOL_NAME;
  const char reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x01};
  out.append(reserved, sizeof reserved);
  out += as_chars(info_hash);
  out += as_chars(peer_id);
  return out;
}

// Compares the name-length byte, the 19-byte name at offset 1 and the info hash at offset 28 (1 +
// 19 + 8). The reserved bytes and the remote peer id at offset 48 are taken as they come.
Status check_handshake_reply(std::string_view reply, const InfoHash& info_hash) {
  const auto pstrlen = static_cast<std::uint8_t>(reply[0]);
  if (pstrlen != BT_PROTOCOL_NAME.size()) {
    return CoreError::other("peer returned unexpected pstrlen: " + std::to_string(pstrlen));
  }
  if (reply.substr(1, 19) != BT_PROTOCOL_NAME) {
    return CoreError::other("peer returned wrong protocol string");
  }
  if (reply.substr(28, 20) != as_chars(info_hash)) {
    return CoreError::other("peer returned mismatched info_hash");
  }
  return {};
}

// Drops consumed bytes only once they make up at least half the buffer, which spreads the erase
// cost over many frames. For example, start_ 600 in a 1000-byte buffer erases, while start_ 400
// does not.
void PeerMessageReader::compact() {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

PeerMessageReader::Outcome PeerMessageReader::next() {
  if (pending() < 4) return NeedMore{};
  const std::uint32_t length = get_u32_be(std::string_view(buffer_).substr(start_));
  // The cap is checked before the body arrives and start_ does not move, so the same oversized
  // prefix is found, and TooLarge returned, on every later call.
  if (length > PEER_MESSAGE_CAP) return TooLarge{length};
  // Cannot underflow, since pending() is at least 4 here.
  if (pending() - 4 < length) return NeedMore{};
  const std::size_t body_start = start_ + 4;
  start_ = body_start + length;
  // The body is copied into out before compact can erase it from the buffer.
  Outcome out =
      length == 0 ? Outcome(KeepAlive{}) : Outcome(Frame{buffer_.substr(body_start, length)});
  compact();
  return out;
}

// Takes bytes with no length prefix; the 68-byte handshake reply has none.
std::optional<std::string> PeerMessageReader::take_raw(std::size_t n) {
  if (pending() < n) return std::nullopt;
  std::string out = buffer_.substr(start_, n);
  start_ += n;
  compact();
  return out;
}

// If start_connect opened no socket, the dial fails at once. A connect that completed immediately
// goes straight to the exchange. Otherwise the pending socket waits under the connect limit,
// counted from now.
PeerDial::PeerDial(const Ipv4Endpoint& peer, const InfoHash& info_hash, const PeerId& own_id,
                   const PeerTimeLimits& limits, Clock::time_point now)
    : address_(endpoint_text(peer)), limits_(limits) {
  connection_.info_hash = info_hash;
  connection_.peer_id = own_id;
  StartedConnect started = start_connect(peer);
  if (!started.socket.valid()) {
    fail("connect to " + address_ + ": " + started.error);
    return;
  }
  if (started.connected) {
    begin_exchange(std::move(started.socket), now);
    return;
  }
  connecting_ = std::move(started.socket);
  deadline_ = now + limits_.connect;
}

WaitItem PeerDial::wait_item() const {
  // While connecting, the item watches the pending socket with its flag set. From the exchange on,
  // it watches the connection's stream with the flag clear.
  if (stage_ == Stage::Connecting) return WaitItem{connecting_.fd(), true};
  return WaitItem{connection_.stream.fd(), false};
}

// finish_connect settles the connect's result. On success the socket moves into the connection,
// the handshake is sent, and the deadline restarts from now with the handshake limit, so time
// spent connecting is not charged to the exchange.
void PeerDial::begin_exchange(Socket socket, Clock::time_point now) {
  ConnectOutcome connected = finish_connect(std::move(socket));
  if (connected.outcome != WaitOutcome::Ready) {
    fail("connect to " + address_ + ": " + connected.error);
    return;
  }
  PeerConnection& c = connection_;
  c.stream = std::move(connected.socket);
  c.stream.set_send_timeout(PEER_SEND_TIMEOUT);
  // Requests are 17 bytes each, written one by one: none may wait for the one before.
  c.stream.set_no_delay();
  Status sent = c.stream.write_all(build_handshake(c.info_hash, c.peer_id));
  if (!sent.ok()) {
    fail("send handshake: " + sent.error().message());
    return;
  }
  stage_ = Stage::Exchanging;
  deadline_ = now + limits_.handshake;
}

void PeerDial::on_ready(Clock::time_point now) {
  if (stage_ == Stage::Connecting) {
    begin_exchange(std::move(connecting_), now);
    return;
  }
  // Done and Failed ignore any later readiness.
  if (stage_ != Stage::Exchanging) return;
  if (std::optional<PeerRead> failure = take_in_peer_bytes(connection_)) {
    fail(failure->error);
    return;
  }
  std::optional<std::string> reply = connection_.reader.take_raw(BT_HANDSHAKE_BYTES);
  // The dial stays in Exchanging until all 68 bytes are held. Bytes after them stay in the reader
  // for the first message read.
  if (!reply) return;
  Status checked = check_handshake_reply(*reply, connection_.info_hash);
  if (!checked.ok()) {
    fail(checked.error().message());
    return;
  }
  stage_ = Stage::Done;
}

// Each stage fails with its own text; in Done or Failed a failed wait changes nothing.
void PeerDial::on_wait_failed(int error_number) {
  if (stage_ == Stage::Connecting)
    fail("connect to " + address_ + ": " + os_error_text(error_number));
  if (stage_ == Stage::Exchanging) fail("read from peer: " + os_error_text(error_number));
}

void PeerDial::on_deadline() {
  if (stage_ == Stage::Connecting) fail("connect timeout to " + address_);
  if (stage_ == Stage::Exchanging) fail("handshake timeout with " + address_);
}

// Closes both sockets, whichever one is live; take then returns the text as the error.
void PeerDial::fail(std::string text) {
  stage_ = Stage::Failed;
  error_ = std::move(text);
  connecting_.close();
  connection_.stream.close();
}

Result<PeerConnection> PeerDial::take() {
  if (stage_ == Stage::Failed) return CoreError::other(error_);
  return std::move(connection_);
}

// Drives one PeerDial with its own clock. Each turn checks the stop, then the dial's deadline,
// then waits on the dial's single item for at most the time left.
Result<PeerConnection> connect_and_handshake(const Ipv4Endpoint& peer, const InfoHash& info_hash,
                                             const PeerId& own_id, const StopCheck& stop,
                                             const PeerTimeLimits& limits) {
  PeerDial dial(peer, info_hash, own_id, limits, SteadyClock::now());
  std::vector<bool> ready;
  while (!dial.ended()) {
    if (stop && stop()) return CoreError::stopped();
    const auto now = SteadyClock::now();
    // Once the deadline is reached, on_deadline fails the dial, so take returns its timeout text.
    if (now >= dial.deadline()) {
      dial.on_deadline();
      break;
    }
    const WaitItem item = dial.wait_item();
    int error = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dial.deadline() - now);
    switch (wait_any_ready(std::span<const WaitItem>(&item, 1), left, ready, &error)) {
      case WaitOutcome::Ready:
        dial.on_ready(SteadyClock::now());
        break;
      case WaitOutcome::Failed:
        dial.on_wait_failed(error);
        break;
      // These outcomes loop back, so the stop and deadline checks at the top decide what happens.
      case WaitOutcome::TimedOut:
      case WaitOutcome::Stopped:
        break;
    }
  }
  return dial.take();
}

Status send_peer_message(PeerConnection& c, const PeerMessage& message) {
  Status sent = c.stream.write_all(encode_peer_message(message));
  if (!sent.ok()) return CoreError::other("send message: " + sent.error().message());
  return {};
}

Status send_interested(PeerConnection& c) {
  c.am_interested = true;
  return send_peer_message(c, peer_message(PeerMessageKind::Interested));
}

// The relative timeout becomes an absolute deadline fixed at the moment of the call.
PeerRead read_peer_message(PeerConnection& c, std::chrono::milliseconds timeout,
                           const StopCheck& stop) {
  return read_peer_message_until(c, SteadyClock::now() + timeout, stop);
}

std::optional<PeerRead> take_held_peer_message(PeerConnection& c) {
  // Once out of step, the bytes can no longer be aligned to frame starts, so every later read
  // fails.
  if (c.out_of_step) return failed_read("peer stream out of step after a time-out");
  PeerMessageReader::Outcome next = c.reader.next();
  if (std::holds_alternative<PeerMessageReader::NeedMore>(next)) return std::nullopt;
  // A keep-alive, or a frame whose id has no kind, leaves this as End::Nothing.
  PeerRead out;
  if (const auto* too_large = std::get_if<PeerMessageReader::TooLarge>(&next)) {
    return failed_read("peer message length " + std::to_string(too_large->length) + " exceeds " +
                       std::to_string(PEER_MESSAGE_CAP) + " bytes");
  }
  if (auto* f = std::get_if<PeerMessageReader::Frame>(&next)) {
    Result<std::optional<PeerMessage>> decoded = decode_peer_frame(f->body);
    if (!decoded.ok()) return failed_read(decoded.error().message());
    if (decoded->has_value()) {
      out.end = PeerRead::End::Message;
      out.message = std::move(**decoded);
    }
  }
  return out;
}

std::optional<PeerRead> take_in_peer_bytes(PeerConnection& c) {
  std::string error;
  const FillEnd end = take_in(c, error);
  return fill_failure(c, end, error);
}

PeerRead peer_read_timed_out(PeerConnection& c) {
  // Held bytes mean a frame was begun but not finished. Later bytes would be read as if a new
  // frame started there, so the stream is marked out of step.
  if (c.reader.pending() > 0) c.out_of_step = true;
  PeerRead out;
  out.end = PeerRead::End::TimedOut;
  return out;
}

PeerRead read_peer_message_until(PeerConnection& c, SteadyClock::time_point deadline,
                                 const StopCheck& stop) {
  // Frames already held are served before any wait, so bytes taken in by an earlier call never sit
  // behind a new wait. Only when no whole frame is held does it wait and read once more.
  for (;;) {
    if (std::optional<PeerRead> held = take_held_peer_message(c)) return std::move(*held);
    std::string error;
    const FillEnd end = fill_once(c, deadline, stop, error);
    if (std::optional<PeerRead> failure = fill_failure(c, end, error)) return std::move(*failure);
  }
}

}  // namespace tandrel
