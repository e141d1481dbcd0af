/*
 * Wraps one loopback socket in test expectations, so a failed connect or write fails the test
 * without throwing. read_to_end drains a socket in 64 KiB reads and records whether the peer
 * closed it cleanly. PrintTo lets gtest show that result in a failed comparison.
 */
#include "support/raw_client.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

namespace tandrel::testing {

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds receive_timeout) {
  Result<Socket> connected = connect_loopback(port);
  EXPECT_TRUE(connected.ok());
  if (connected.ok()) socket_ = std::move(connected.value());
  socket_.set_receive_timeout(receive_timeout);
}

void RawClient::send(std::string_view bytes) { EXPECT_TRUE(socket_.write_all(bytes).ok()); }

ReadToEnd read_to_end(Socket& socket) {
  ReadToEnd end;
  char buf[65536];
  // Each read is appended until one fails or returns zero bytes. A failure, such as a reset or the
  // receive timeout, returns with closed false; zero bytes is the peer's clean close.
  for (;;) {
    const ReadOutcome r = socket.read_some(buf, sizeof buf);
    if (r.error != 0) return end;
    if (r.bytes == 0) {
      end.closed = true;
      return end;
    }
    end.bytes.append(buf, r.bytes);
  }
}

void PrintTo(const ReadToEnd& end, std::ostream* out) {
  *out << (end.closed ? "closed after " : "failed after ") << ::testing::PrintToString(end.bytes);
}

std::string RawClient::read_to_end() { return testing::read_to_end(socket_).bytes; }

std::string RawClient::read_exactly(std::size_t n) {
  std::string received(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ReadOutcome r = socket_.read_some(received.data() + got, n - got);
    // The loop stops early on end or timeout, and the resize below trims the unused zero fill, so
    // the caller sees only what arrived.
    if (r.error != 0 || r.bytes == 0) break;
    got += r.bytes;
  }
  received.resize(got);
  return received;
}

void RawClient::close_with_reset() {
  // Linger turned on with a zero timeout makes close drop the connection with a reset instead of
  // an orderly shutdown.
  linger abort{1, 0};
  ::setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket_.close();
}

}  // namespace tandrel::testing
