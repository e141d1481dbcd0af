/*
 * Implements the message moving that the service and its fork server share: each send or receive
 * moves one sequenced-packet message, with any descriptors carried beside it as SCM_RIGHTS. Both
 * calls retry when a signal interrupts them. Received descriptors arrive close-on-exec and are
 * appended to the caller's vector. close_fd and close_all leave each slot at -1, so closing it a
 * second time does nothing.
 */
#include "platform/fork_server_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tandrel {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_all(std::vector<int>& fds) {
  for (int& fd : fds) close_fd(fd);
  fds.clear();
}

bool make_socket_pair(Fd& one, Fd& other) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  one.fd = fds[0];
  other.fd = fds[1];
  return true;
}

int send_message(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t n,
                 int flags) {
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Sized for the most descriptors a message may carry; msg_controllen below covers only the n
  // actually sent.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FORK_MESSAGE_MAX_FDS)] = {};
  if (n > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * n);
  }
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer come back as EPIPE instead of raising SIGPIPE;
    // hand_to_spare reads EPIPE as a dead spare.
    if (::sendmsg(socket, &message, MSG_NOSIGNAL | flags) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

ssize_t receive_message(int socket, void* bytes, std::size_t size, std::vector<int>& fds,
                        int flags) {
  iovec part{bytes, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FORK_MESSAGE_MAX_FDS)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  for (;;) {
    // Descriptors are marked close-on-exec as they arrive, so none leaks into a program the
    // receiver later execs.
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // For example, four descriptors give cmsg_len = CMSG_LEN(16), so (CMSG_LEN(16) - CMSG_LEN(0))
    // / 4 = 4.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  return n;
}

}  // namespace tandrel
