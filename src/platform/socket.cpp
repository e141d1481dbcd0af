/*
 * Wraps a descriptor in a move-only Socket that closes it on destruction, and builds loopback
 * listeners, clients and local pairs on it. Plain reads and writes retry on EINTR. The _until
 * variants poll for readiness against one steady-clock deadline and then send or receive without
 * blocking, so that deadline bounds the whole transfer. drain_and_close combines shutdown_write,
 * read_some_until and close.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace tandrel {

// A receive timeout set through set_receive_timeout and an expired deadline in read_some_until
// both report EAGAIN (or its alias EWOULDBLOCK), so this one check covers both.
bool ReadOutcome::timed_out() const { return error == EAGAIN || error == EWOULDBLOCK; }

Socket::~Socket() { close(); }

// Without the self check, close() would close the very descriptor about to be kept. The source is
// left at -1 so its destructor closes nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<Socket> Socket::try_clone() const {
  // The duplicate refers to the same socket, so reads, writes, options and shutdown through either
  // handle act on one connection. Closing one descriptor leaves the other open.
  int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CoreError::io(last_os_error_text());
  return Socket(fd);
}

ReadOutcome Socket::read_some(char* buf, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, capacity, 0);
    // A count of 0 means the peer's end of stream, or a capacity of 0; it is not an error.
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    return {0, errno};
  }
}

Status Socket::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(last_os_error_text());
    }
    // A send that moves nothing for non-empty data would make this loop spin forever, so it is
    // reported as a broken pipe.
    if (n == 0) return CoreError::io(os_error_text(EPIPE));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}
}  // namespace

namespace {
// Waits until fd is ready for events or deadline passes; false on the deadline. Each wait
// is bounded by the time left, so a peer that keeps the transfer barely moving cannot
// stretch it (a socket timeout restarts with every chunk the kernel moves).
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Rounding up keeps poll from being asked for 0 ms while part of a millisecond is left, which
    // would spin; 0.4 ms left becomes 1 ms. The 60000 ms cap keeps the count within int, and the
    // loop rechecks the deadline after each wake.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the send or recv reports the fault
  }
}
}  // namespace

Status Socket::write_all_until(std::string_view data,
                               std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd_, POLLOUT, deadline)) return CoreError::io(os_error_text(EAGAIN));
    // MSG_DONTWAIT keeps this send from blocking past the deadline when the readiness has gone
    // stale. The EAGAIN that follows returns to wait_ready, which rechecks the deadline.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return CoreError::io(last_os_error_text());
    }
    if (n == 0) return CoreError::io(os_error_text(EPIPE));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReadOutcome Socket::read_some_until(char* buf, std::size_t capacity,
                                    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!wait_ready(fd_, POLLIN, deadline)) return {0, EAGAIN};
    ssize_t n = ::recv(fd_, buf, capacity, MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {0, errno};
  }
}

void Socket::drain_and_close(std::chrono::milliseconds bound) {
  if (fd_ >= 0) {
    shutdown_write();
    // One deadline covers the whole drain, so a stream of small reads still ends within bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[16384];
    for (;;) {
      const ReadOutcome r = read_some_until(buf, sizeof buf, deadline);
      // Stops at the peer's end of stream, at any read error, and at the deadline, which
      // read_some_until reports as EAGAIN.
      if (r.error != 0 || r.bytes == 0) break;
    }
  }
  close();
}

bool Socket::peer_hung_up() const {
  if (fd_ < 0) return true;
  pollfd watch{fd_, POLLRDHUP, 0};
  // A zero timeout makes poll report only the present state. poll reports POLLHUP and POLLERR even
  // when they were not asked for.
  const int ready = ::poll(&watch, 1, 0);
  return ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Socket::set_no_delay() {
  int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::quick_ack() {
  int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  set_timeout(fd_, SO_RCVTIMEO, timeout);
}
void Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  set_timeout(fd_, SO_SNDTIMEO, timeout);
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting to -1 makes a second close, and the destructor after an explicit close, do
    // nothing.
    fd_ = -1;
  }
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CoreError::io(last_os_error_text());
  TcpListener listener;
  // Because the Socket owns the descriptor from here, each failing return below closes it.
  listener.socket_ = Socket(fd);
  // A restart right after a kill must bind while old connections sit in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return CoreError::io(last_os_error_text());
  }
  if (::listen(fd, backlog) != 0) return CoreError::io(last_os_error_text());
  return listener;
}

Result<Socket> TcpListener::accept() {
  for (;;) {
    // SOCK_CLOEXEC is set in the same call, so an exec on another thread cannot inherit the
    // descriptor in between.
    int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR) continue;
    return CoreError::io(last_os_error_text());
  }
}

std::uint16_t TcpListener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Reports the port the kernel actually bound, which differs from the one asked for when that was
  // 0. Returns 0 on failure.
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<Socket> connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CoreError::io(last_os_error_text());
  // The descriptor is owned at once, so a failed connect closes it.
  Socket s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (errno == EINTR) continue;
    return CoreError::io(last_os_error_text());
  }
}

Result<std::pair<Socket, Socket>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return CoreError::io(last_os_error_text());
  }
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tandrel
