/*
 * Owns pipe descriptors: Fd closes its descriptor on reset or destruction, make_pipe fills two Fds
 * with close-on-exec ends, and pipe_bytes_waiting asks the kernel through FIONREAD.
 */
#include "platform/pipe_ends.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tandrel {

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

std::size_t pipe_bytes_waiting(int read_end) {
  int waiting = 0;
  if (read_end < 0 || ::ioctl(read_end, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

}  // namespace tandrel
