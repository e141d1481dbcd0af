/*
 * Reads and narrows the calling process's CPU affinity mask through sched_getaffinity and
 * sched_setaffinity, where pid 0 names the caller.
 */
#include "support/affinity.h"

#include <sched.h>

namespace tandrel::testing {

std::size_t allowed_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&mask));
}

bool restrict_to_processors(std::size_t count) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return false;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  std::size_t taken = 0;
  // CPUs are taken upward from the current mask: with count 2 and CPUs 1, 3 and 5 allowed, kept
  // holds 1 and 3.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    CPU_SET(cpu, &kept);
    ++taken;
  }
  return taken == count && sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace tandrel::testing
