// platform/processors.h: how many processors this process may run on. A service started
// under taskset or in a container's cpuset runs on fewer processors than the machine has
// online, and work sized "one per processor" must count those, not the machine's.
#pragma once
#include <cstddef>

namespace tandrel {

// The processors in this process's CPU affinity mask; the online count when the mask cannot
// be read. Never less than 1.
std::size_t usable_processor_count();

}  // namespace tandrel
