// platform/cloexec_socket.h: sockets for libraries that let the caller create them (libcurl's
// open-socket callback). They are close-on-exec, so sqlite3 children never inherit a
// download's connection.
#pragma once

namespace tandrel {

// A new socket of this family, type and protocol with close-on-exec set; -1 (errno set)
// when the system refuses.
int open_cloexec_socket(int family, int type, int protocol);

}  // namespace tandrel
