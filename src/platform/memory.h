// platform/memory.h: how the allocator treats freed memory.
#pragma once
#include <cstddef>

namespace tandrel {

// Upper bound of the freed memory each allocator arena keeps for reuse.
inline constexpr std::size_t KEPT_FREED_MEMORY_BYTES = 32u << 20;
// The allocator arenas all threads share: the main one and one more.
inline constexpr int ALLOCATOR_ARENAS = 2;

// Called once, before any thread starts.
// Every connection runs on a new thread and large replies (pages of several MiB) are built
// per request; by default glibc hands such blocks back to the kernel at once, so the next
// request faults every page in again, which costs more than building the reply. Keeps up
// to KEPT_FREED_MEMORY_BYTES per arena instead and serves large blocks from the arenas.
// What an arena other than the main one keeps at its end is out of reach of
// give_back_freed_memory, and by default each thread may get an arena of its own, so a
// burst of big requests on many threads would leave that much resident in each of them:
// the threads share ALLOCATOR_ARENAS instead. Routed requests run one at a time, so they
// seldom wait for each other's arena.
void keep_freed_memory_for_reuse();

// Hands the freed memory of every arena back to the kernel, beyond what the arenas need
// for their own bookkeeping and the end of the arenas but the main one. It walks every
// arena under that arena's lock, and what it gives back must be faulted in again, so it is
// for the end of a big request, never for every one.
void give_back_freed_memory();

// Held across work that takes much memory (a big request) until all of it is freed. When
// the last of the scopes open at once closes, it calls give_back_freed_memory: a burst of
// big requests gives the memory back once, after all of them, not under the ones still at
// work.
class BigMemoryScope {
 public:
  BigMemoryScope();
  ~BigMemoryScope();
  BigMemoryScope(const BigMemoryScope&) = delete;
  BigMemoryScope& operator=(const BigMemoryScope&) = delete;
};

}  // namespace tandrel
