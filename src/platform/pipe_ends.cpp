#include "platform/pipe_ends.h"

#include <fcntl.h>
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

}  // namespace tandrel
