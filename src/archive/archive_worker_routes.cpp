/*
 * Gives the route adapters the CoreState's archive worker parent, aborting the process when none
 * is set.
 */
#include "archive/archive_worker_routes.h"

#include <cstdlib>

namespace tandrel {

ArchiveWorkerParent& archive_workers_of(const CoreState& state) {
  // A null parent stops the whole process at once, so no route goes on to run work without one.
  if (state.archive_workers == nullptr) std::abort();
  return *state.archive_workers;
}

}  // namespace tandrel
