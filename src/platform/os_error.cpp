#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace tandrel {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be buf.
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tandrel
