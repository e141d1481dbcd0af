#include "platform/memory.h"

#include <malloc.h>

namespace tandrel {

void keep_freed_memory_for_reuse() {
  // A refused setting leaves glibc's defaults, which only cost speed.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREED_MEMORY_BYTES));
}

}  // namespace tandrel
