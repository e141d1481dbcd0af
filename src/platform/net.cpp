/*
 * Wraps sockets for outgoing IPv4 TCP connects and UDP exchange, and waits on descriptors. A
 * connect runs in two steps: start_connect opens a non-blocking socket and begins the connect, the
 * caller polls it for writing through wait_any_ready or poll_any_ready with a WaitItem marked
 * write, and finish_connect reads the result and makes the socket blocking. Waits either loop
 * internally in slices of at most NET_WAIT_SLICE, checking the stop callback between slices
 * (poll_for), or make one poll of at most a slice and leave the looping to the caller
 * (poll_items).
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;

// Polls fd for events in slices, consulting stop between them.
WaitOutcome poll_for(int fd, short events, std::chrono::milliseconds timeout, const StopCheck& stop,
                     int* error_number) {
  // Each pass recomputes the time left from a fixed deadline, so interrupted or empty polls never
  // stretch the total wait. For a 500 ms timeout the polls last about 200, 200 and 100 ms, with
  // stop consulted before each.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (stop && stop()) return WaitOutcome::Stopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return WaitOutcome::TimedOut;
    pollfd p{fd, events, 0};
    const int slice = static_cast<int>(std::min(left, NET_WAIT_SLICE).count());
    const int n = ::poll(&p, 1, std::max(slice, 1));
    if (n > 0) return WaitOutcome::Ready;
    // An interrupted poll (EINTR) or an empty slice loops back to the stop check and the clock;
    // any other error ends the wait.
    if (n < 0 && errno != EINTR) {
      if (error_number) *error_number = errno;
      return WaitOutcome::Failed;
    }
  }
}

}  // namespace

std::string endpoint_text(const Ipv4Endpoint& e) {
  return std::to_string(e.address[0]) + "." + std::to_string(e.address[1]) + "." +
         std::to_string(e.address[2]) + "." + std::to_string(e.address[3]) + ":" +
         std::to_string(e.port);
}

StartedConnect start_connect(const Ipv4Endpoint& endpoint) {
  StartedConnect out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error = last_os_error_text();
    return out;
  }
  Socket socket(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.port);
  // The four bytes are already in network order, so they are copied as they stand; only the port
  // needs htons.
  std::memcpy(&addr.sin_addr.s_addr, endpoint.address.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    out.connected = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    out.error = last_os_error_text();
    return out;
  }
  out.socket = std::move(socket);
  return out;
}

ConnectOutcome finish_connect(Socket socket) {
  ConnectOutcome out;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // SO_ERROR holds the result of the background connect; if getsockopt itself fails, its own errno
  // is reported instead.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) {
    out.error = os_error_text(so_error);
    return out;
  }
  // Reads and writes block from here on; their waits go through wait_readable.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  // If F_GETFL fails, the socket is returned still non-blocking.
  if (flags >= 0) (void)::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  out.outcome = WaitOutcome::Ready;
  out.socket = std::move(socket);
  return out;
}

WaitOutcome wait_readable(int fd, std::chrono::milliseconds timeout, const StopCheck& stop,
                          int* error_number) {
  return poll_for(fd, POLLIN, timeout, stop, error_number);
}

WaitOutcome wait_any_readable(std::span<const int> fds, std::chrono::milliseconds timeout,
                              std::vector<bool>& ready, int* error_number) {
  std::vector<WaitItem> items(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) items[i] = WaitItem{fds[i], false};
  return wait_any_ready(items, timeout, ready, error_number);
}

namespace {

WaitOutcome poll_items(std::span<const WaitItem> items, int timeout_ms, std::vector<bool>& ready,
                       int* error_number) {
  std::vector<pollfd> polled(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    polled[i] = pollfd{items[i].fd, static_cast<short>(items[i].write ? POLLOUT : POLLIN), 0};
  }
  ready.assign(items.size(), false);
  const int n = ::poll(polled.data(), polled.size(), timeout_ms);
  if (n < 0) {
    // An interrupted poll reads as TimedOut, so the caller simply loops into its next wait.
    if (errno == EINTR) return WaitOutcome::TimedOut;
    if (error_number) *error_number = errno;
    return WaitOutcome::Failed;
  }
  if (n == 0) return WaitOutcome::TimedOut;
  // Any returned event, POLLHUP or POLLERR included, marks the entry ready; a refused connect thus
  // shows up as ready and its error comes from finish_connect.
  for (std::size_t i = 0; i < polled.size(); ++i) ready[i] = polled[i].revents != 0;
  return WaitOutcome::Ready;
}

}  // namespace

WaitOutcome wait_any_ready(std::span<const WaitItem> items, std::chrono::milliseconds timeout,
                           std::vector<bool>& ready, int* error_number) {
  // A timeout of 0 still polls for 1 ms, and one of 5 s polls for only 200 ms, the slice length.
  const auto slice = std::clamp(timeout, std::chrono::milliseconds(1), NET_WAIT_SLICE);
  return poll_items(items, static_cast<int>(slice.count()), ready, error_number);
}

WaitOutcome poll_any_ready(std::span<const WaitItem> items, std::vector<bool>& ready,
                           int* error_number) {
  return poll_items(items, 0, ready, error_number);
}

Result<UdpSocket> UdpSocket::bind_to(std::uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CoreError::other(last_os_error_text());
  UdpSocket udp;
  udp.socket_ = Socket(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which local_port reads back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return CoreError::other(last_os_error_text());
  }
  return udp;
}

Result<UdpSocket> UdpSocket::bind_any() { return bind_to(INADDR_ANY); }

Result<UdpSocket> UdpSocket::bind_loopback() { return bind_to(INADDR_LOOPBACK); }

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // 0 also stands for a failed getsockname.
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::optional<UdpSocket::Datagram> UdpSocket::receive_from(std::chrono::milliseconds timeout) {
  if (poll_for(socket_.fd(), POLLIN, timeout, {}, nullptr) != WaitOutcome::Ready)
    return std::nullopt;
  Datagram d;
  // 65536 bytes exceeds any IPv4 UDP payload, so no datagram is cut; the buffer is shrunk to the
  // received length below.
  d.data.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(socket_.fd(), d.data.data(), d.data.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<std::size_t>(n));
  // The raw sockaddr_in is stored in the 16-byte sender array, which reply_to copies back; the
  // assert keeps the two sizes equal.
  static_assert(sizeof(sockaddr_in) == 16);
  std::memcpy(d.sender.data(), &from, sizeof from);
  return d;
}

void UdpSocket::reply_to(const Datagram& datagram, std::string_view data) {
  sockaddr_in to{};
  std::memcpy(&to, datagram.sender.data(), sizeof to);
  (void)::sendto(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

Status UdpSocket::send_to(std::string_view host, std::uint16_t port, std::string_view data) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return CoreError::other(last_os_error_text());
    return CoreError::other(::gai_strerror(rc));
  }
  const ssize_t n = ::sendto(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL, found->ai_addr,
                             found->ai_addrlen);
  // errno is kept before freeaddrinfo, which could overwrite it, so the text describes the sendto
  // failure.
  const int send_errno = errno;
  ::freeaddrinfo(found);
  if (n < 0) return CoreError::other(os_error_text(send_errno));
  return {};
}

UdpSocket::Received UdpSocket::receive(std::size_t capacity, std::chrono::milliseconds timeout,
                                       const StopCheck& stop) {
  Received out;
  int poll_error = 0;
  out.outcome = poll_for(socket_.fd(), POLLIN, timeout, stop, &poll_error);
  if (out.outcome == WaitOutcome::Failed) out.error = os_error_text(poll_error);
  if (out.outcome != WaitOutcome::Ready) return out;
  out.data.resize(capacity);
  for (;;) {
    // A datagram longer than capacity is cut to capacity bytes and the rest of it is lost; EINTR
    // retries the recv without polling again.
    const ssize_t n = ::recv(socket_.fd(), out.data.data(), capacity, 0);
    if (n >= 0) {
      out.data.resize(static_cast<std::size_t>(n));
      return out;
    }
    if (errno == EINTR) continue;
    out.outcome = WaitOutcome::Failed;
    out.error = last_os_error_text();
    out.data.clear();
    return out;
  }
}

}  // namespace tandrel
