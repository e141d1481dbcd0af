#include "platform/memory.h"

#include <malloc.h>

#include <atomic>

namespace tandrel {
namespace {

// The allocator is the process's, so the count of scopes is too.
std::atomic<int> open_big_memory_scopes{0};

}  // namespace

void keep_freed_memory_for_reuse() {
  // A refused setting leaves glibc's defaults, which only cost speed or memory.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
  (void)mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

void give_back_freed_memory() {
  // Whether anything was given back does not matter to the caller.
  (void)malloc_trim(0);
}

BigMemoryScope::BigMemoryScope() { open_big_memory_scopes.fetch_add(1); }

BigMemoryScope::~BigMemoryScope() {
  if (open_big_memory_scopes.fetch_sub(1) == 1) give_back_freed_memory();
}

}  // namespace tandrel
