// platform/os_error.h: operating-system error texts in the service's one form, the system
// message followed by the error number: "Address already in use (os error 98)".
#pragma once
#include <string>

namespace tandrel {

std::string os_error_text(int error_number);
// os_error_text of the current errno.
std::string last_os_error_text();

}  // namespace tandrel
