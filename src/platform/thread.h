// platform/thread.h: named threads. The kernel keeps 15 bytes of a name, so names are cut
// ("tandrel-core-connection" shows as "tandrel-core-co"); a naming failure is never an error.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "base/result.h"

namespace tandrel {

void set_current_thread_name(std::string_view name);

// Starts a detached thread with the given name. Fails (CoreError::io with the os error text)
// when the system cannot start a thread.
Status spawn_detached_thread(std::string name, std::function<void()> body);

}  // namespace tandrel
