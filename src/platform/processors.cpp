#include "platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tandrel {
namespace {

// Masks up to this many processors are tried; the kernel refuses a smaller one (EINVAL)
// when it knows of more processors than the mask can hold.
constexpr int MAX_MASK_PROCESSORS = 1 << 16;

std::size_t affinity_count() {
  for (int processors = CPU_SETSIZE; processors <= MAX_MASK_PROCESSORS; processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (mask == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, mask);
    const int got = sched_getaffinity(0, size, mask);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (got == 0) return static_cast<std::size_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::size_t usable_processor_count() {
  std::size_t count = affinity_count();
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max<std::size_t>(1, count);
}

}  // namespace tandrel
