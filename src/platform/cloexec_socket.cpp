/*
 * Makes sockets close-on-exec atomically, in the socket call itself.
 */
#include "platform/cloexec_socket.h"

#include <sys/socket.h>

namespace tandrel {

int open_cloexec_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace tandrel
