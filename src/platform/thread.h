// platform/thread.h: named threads. The kernel keeps 15 bytes of a name, so names are cut
// ("tandrel-core-connection" shows as "tandrel-core-co"); a naming failure is never an error.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "base/result.h"

namespace tandrel {

void set_current_thread_name(std::string_view name);

// Starts a thread that runs its argument and is detached. The system's is the default;
// tests hand in one that fails the way the system can.
using ThreadStarter = std::function<void(std::function<void()>)>;
void start_system_thread(std::function<void()> run);

// Starts a detached thread with the given name. Fails (CoreError::io with the os error
// text; "Cannot allocate memory (os error 12)" when memory ran out) when the system cannot
// start a thread; never throws.
Status spawn_detached_thread(std::string name, std::function<void()> body,
                             const ThreadStarter& start = start_system_thread);

}  // namespace tandrel
