// platform/memory.h: how the allocator treats freed memory.
#pragma once
#include <cstddef>

namespace tandrel {

// Upper bound of the freed memory each allocator arena keeps for reuse.
inline constexpr std::size_t KEPT_FREED_MEMORY_BYTES = 32u << 20;

// Every connection runs on a new thread and large replies (pages of several MiB) are built
// per request; by default glibc hands such blocks back to the kernel at once, so the next
// request faults every page in again, which costs more than building the reply. Keeps up
// to KEPT_FREED_MEMORY_BYTES per arena instead and serves large blocks from the arenas.
void keep_freed_memory_for_reuse();

}  // namespace tandrel
