// platform/socket.h: TCP sockets on the IPv4 loopback. Every descriptor is close-on-exec,
// so sqlite3 children never hold a client's connection open, and writes never raise
// SIGPIPE. Errors are CoreError::io carrying the os error text.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include "base/result.h"

namespace tandrel {

// Outcome of one read: bytes read (0 at end of stream), or an errno.
struct ReadOutcome {
  std::size_t bytes = 0;
  int error = 0;
  bool timed_out() const;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // A second, independent handle of the same connection.
  Result<Socket> try_clone() const;
  ReadOutcome read_some(char* buf, std::size_t capacity);
  // Writes every byte, looping over partial writes.
  Status write_all(std::string_view data);
  // The same, failing with the timeout's os error text (EAGAIN) once deadline has passed:
  // the whole write is bounded, not each send.
  Status write_all_until(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // One read that waits no later than deadline; after it, the outcome is a timeout (EAGAIN).
  ReadOutcome read_some_until(char* buf, std::size_t capacity,
                              std::chrono::steady_clock::time_point deadline);
  // Ends a connection whose request was not read: half-closes it, reads and drops what the
  // peer sends for at most bound (its end of stream ends this sooner), then closes. Closing
  // with unread bytes would reset the connection, and the peer could lose the reply.
  void drain_and_close(std::chrono::milliseconds bound);
  // True once the peer has closed its end (or shut down its sending side) or the
  // connection has failed; never waits. Bytes the peer sent and nobody read do not count.
  bool peer_hung_up() const;
  // Sends each small write at once instead of holding it until the peer acknowledges the
  // one before (Nagle's algorithm). Ignored where the socket is not TCP.
  void set_no_delay();
  // Acknowledges what arrives next at once instead of after the delayed-ack timer. The
  // kernel falls back to delayed acks by itself, so a reader re-arms it after each read.
  // Ignored where the socket is not TCP.
  void quick_ack();
  void set_receive_timeout(std::chrono::milliseconds timeout);
  void set_send_timeout(std::chrono::milliseconds timeout);
  void shutdown_write();
  void close();

 private:
  int fd_ = -1;
};

class TcpListener {
 public:
  // Binds 127.0.0.1:port with SO_REUSEADDR and listens.
  static Result<TcpListener> bind_loopback(std::uint16_t port, int backlog);
  Result<Socket> accept();
  std::uint16_t local_port() const;

 private:
  Socket socket_;
};

// Client side, for tests and local tools: connects to 127.0.0.1:port.
Result<Socket> connect_loopback(std::uint16_t port);

// Two connected stream sockets of a local pair (tests feed the connection worker with it).
Result<std::pair<Socket, Socket>> socket_pair();

// Ignores SIGPIPE for the whole process (writes to a closed peer must fail, not kill).
void ignore_sigpipe();

}  // namespace tandrel
