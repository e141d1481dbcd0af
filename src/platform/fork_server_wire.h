// platform/fork_server_wire.h: what crosses between the service and its fork server, and
// nothing else: the orders the service sends on the control socket, the reports the server
// sends back, and the calls that move one message with the descriptors beside it. Both
// halves (platform/fork_server.h, the service's; platform/fork_server_loop.h, the server's)
// speak only this. Every message is tagged, and what rides beside it is named by a bit,
// never known by its place alone.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pipe_ends.h"

namespace tandrel {

// The descriptor a fork server's program finds its control socket at.
inline constexpr int FORK_SERVER_CONTROL_FD = 3;

inline constexpr std::int64_t FORK_ORDER_MAGIC = 0x746e6472666f726bLL;
// The most descriptors one message carries.
inline constexpr std::size_t FORK_MESSAGE_MAX_FDS = 5;

enum : std::int64_t { ORDER_FORK = 1, ORDER_KILL = 2 };

// The service's orders: fork, with the child's ends of its pipes and its end socket (and
// perhaps the extra descriptor) passed beside it in that order; or kill the child pid unless
// it is reaped.
struct ForkOrder {
  std::int64_t magic = FORK_ORDER_MAGIC;
  std::int64_t kind = ORDER_FORK;
  std::int64_t memory_bytes = 0;
  std::int64_t has_extra = 0;
  std::int64_t pid = 0;
};

// Where the descriptors of a fork order ride, and how many there are.
enum : std::size_t {
  ORDER_FD_INPUT = 0,
  ORDER_FD_OUTPUT = 1,
  ORDER_FD_ERRORS = 2,
  ORDER_FD_END = 3,
  ORDER_FD_EXTRA = 4,
  ORDER_FDS = 4,  // without the extra descriptor
};

enum : std::int64_t {
  REPORT_STARTED = 1,
  REPORT_ENDED = 2,
  REPORT_FORK_FAILED = 3,
  REPORT_READY = 4,
};

// What the server hands back beside a start report, each named by its bit in b, passed in
// this order.
enum : std::int64_t { HANDED_PIDFD = 1, HANDED_IO = 2, HANDED_STAT = 4 };

// What the server tells of one child on its end socket: started (a = pid, b = the handles
// passed beside it), ended (a = wait status), or not forked (a = errno); and on the
// control socket, once, that it is ready.
struct ForkReport {
  std::int64_t kind = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
};

// Closes fd unless it is -1, and sets it to -1.
void close_fd(int& fd);
void close_all(std::vector<int>& fds);

// A connected pair of close-on-exec sequenced-packet sockets; false with errno set.
bool make_socket_pair(Fd& one, Fd& other);

// Sends one message with the n descriptors beside it (at most FORK_MESSAGE_MAX_FDS); flags
// are sendmsg's beside MSG_NOSIGNAL. Returns 0 or the errno.
int send_message(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t n,
                 int flags = 0);

// Receives one message into bytes and the descriptors beside it (close-on-exec). Returns the
// message's size, 0 at the end of the stream, or -1 with errno set.
ssize_t receive_message(int socket, void* bytes, std::size_t size, std::vector<int>& fds,
                        int flags);

}  // namespace tandrel
