#include "platform/memory.h"

#include <malloc.h>

namespace tandrel {

void configure_allocator() {
  // A refused setting leaves glibc's defaults, which only cost speed or memory.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
  (void)mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

void give_back_freed_memory() {
  // Whether anything was given back does not matter to the caller.
  (void)malloc_trim(0);
}

}  // namespace tandrel
