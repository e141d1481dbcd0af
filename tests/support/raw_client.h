// support/raw_client.h: one raw TCP connection to the service, for tests that need to hold a
// connection open, read a reply in parts, or close in a particular way; and the one reader
// of a socket to its end that every test uses.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tandrel::testing {

// The head of the task-event stream and the refusal of a 33rd connection, byte for byte.
inline const std::string STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
inline const std::string BUSY_REPLY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 27\r\nConnection: close\r\n\r\ncore is busy; retry shortly";

// What a socket received until the peer closed, a read failed or its receive timeout
// passed; closed tells the first (a clean end) from the others (a reset, a timeout).
struct ReadToEnd {
  std::string bytes;
  bool closed = false;
  bool operator==(const ReadToEnd&) const = default;
};
ReadToEnd read_to_end(Socket& socket);
// How a failed comparison shows one.
void PrintTo(const ReadToEnd& end, std::ostream* out);

class RawClient {
 public:
  // Connects to 127.0.0.1:port; every read gives up after receive_timeout.
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds receive_timeout = std::chrono::seconds(90));
  void send(std::string_view bytes);
  // Sends the task-event stream's request.
  void open_stream() { send("GET /ude/tasks/events HTTP/1.1\r\n\r\n"); }
  void half_close() { socket_.shutdown_write(); }
  // Everything until the service closes (or the receive timeout passes).
  std::string read_to_end();
  // n bytes, or fewer when the connection ends or the timeout passes first.
  std::string read_exactly(std::size_t n);
  // A plain close: the service's next write still succeeds, the one after fails.
  void close() { socket_.close(); }
  // Closes with a reset, so that the service's next write fails at once.
  void close_with_reset();

 private:
  Socket socket_;
};

}  // namespace tandrel::testing
