/*
 * Reads and raises the soft open-descriptor limit through getrlimit and setrlimit, mapping an
 * unlimited value to the largest uint64.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

#include <limits>

namespace tandrel {
namespace {

std::uint64_t limit_value(rlim_t limit) {
  if (limit == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limits{};
  // Nothing to do when the read fails or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0 || limits.rlim_cur == limits.rlim_max) return;
  limits.rlim_cur = limits.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limits);
}

std::uint64_t descriptor_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return std::numeric_limits<std::uint64_t>::max();
  return limit_value(limits.rlim_cur);
}

}  // namespace tandrel
