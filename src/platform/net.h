// platform/net.h: what the BitTorrent client needs of the network beyond the loopback
// listener: outgoing TCP connections to any IPv4 address, begun without waiting so that many
// can run side by side, waits for sockets to become readable or writable, and one UDP socket
// for tracker announces. Every wait is cut into short slices that consult a stop check, so a
// silent peer or tracker never holds a task that is being paused or cancelled. Descriptors
// are close-on-exec.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/socket.h"

namespace tandrel {

// An IPv4 address (network byte order, as it travels) and a port.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// "a.b.c.d:port".
std::string endpoint_text(const Ipv4Endpoint& endpoint);

// Answers true when a wait should end early. May be empty (never stop).
using StopCheck = std::function<bool()>;

// Longest single sleep of any wait, so a stop is seen within it.
inline constexpr std::chrono::milliseconds NET_WAIT_SLICE{200};

enum class WaitOutcome { Ready, TimedOut, Stopped, Failed };

struct ConnectOutcome {
  WaitOutcome outcome = WaitOutcome::Failed;
  Socket socket;      // set when Ready
  std::string error;  // the os error text when Failed
};

// A connect begun without waiting, so that a caller can wait on many at once: poll its socket
// for writing, then finish it with finish_connect.
struct StartedConnect {
  Socket socket;           // valid unless the connect failed at once
  bool connected = false;  // it ended at once (loopback can)
  std::string error;       // the os error text when it failed at once
};
StartedConnect start_connect(const Ipv4Endpoint& endpoint);
// Ends a connect of start_connect once its socket polled writable: Ready with the socket,
// which blocks from now on, or Failed with the os error text.
ConnectOutcome finish_connect(Socket socket);

// Waits until fd can be read without blocking (data, end of stream or an error), for at most
// timeout. Failed carries errno in error_number.
WaitOutcome wait_readable(int fd, std::chrono::milliseconds timeout, const StopCheck& stop,
                          int* error_number = nullptr);

// One wait, of at most timeout and never longer than NET_WAIT_SLICE, until some of fds can be
// read without blocking: the caller loops, consulting its own stop check and clock between
// waits. ready gets one entry per descriptor. Failed carries errno in error_number.
WaitOutcome wait_any_readable(std::span<const int> fds, std::chrono::milliseconds timeout,
                              std::vector<bool>& ready, int* error_number = nullptr);

// One descriptor of wait_any_ready, waited on for reading or, with write, for writing (a
// connect in progress).
struct WaitItem {
  int fd = -1;
  bool write = false;
};
// wait_any_readable over descriptors of either kind.
WaitOutcome wait_any_ready(std::span<const WaitItem> items, std::chrono::milliseconds timeout,
                           std::vector<bool>& ready, int* error_number = nullptr);
// The same look without any wait, for a caller that only takes what is ready between two
// pieces of other work (a wait of even one millisecond there adds up).
WaitOutcome poll_any_ready(std::span<const WaitItem> items, std::vector<bool>& ready,
                           int* error_number = nullptr);

// One UDP socket bound to 0.0.0.0 port 0.
class UdpSocket {
 public:
  static Result<UdpSocket> bind_any();
  // Bound to 127.0.0.1 port 0 (test trackers).
  static Result<UdpSocket> bind_loopback();
  std::uint16_t local_port() const;

  // Looks target ("host:port") up and sends data to its first address. Fails with the
  // look-up's or the os error text.
  Status send_to(std::string_view host, std::uint16_t port, std::string_view data);
  // One datagram of at most capacity bytes (longer ones are cut), within timeout.
  struct Received {
    WaitOutcome outcome = WaitOutcome::Failed;
    std::string data;
    std::string error;
  };
  Received receive(std::size_t capacity, std::chrono::milliseconds timeout, const StopCheck& stop);

  // A datagram and its sender, for answering it (test trackers).
  struct Datagram {
    std::string data;
    std::array<std::uint8_t, 16> sender{};  // IPv4 socket address
  };
  std::optional<Datagram> receive_from(std::chrono::milliseconds timeout);
  void reply_to(const Datagram& datagram, std::string_view data);

 private:
  static Result<UdpSocket> bind_to(std::uint32_t address);

  Socket socket_;
};

}  // namespace tandrel
