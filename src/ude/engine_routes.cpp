/*
 * Fetches a CoreState's download engine, throwing std::logic_error when none is set, and streams
 * that engine's task events to a connection.
 */
#include "ude/engine_routes.h"

#include <stdexcept>

namespace tandrel {

DownloadEngine& engine_of(const CoreState& state) {
  if (state.engine == nullptr) throw std::logic_error("no download engine in the core state");
  return *state.engine;
}

void task_events_stream_route(Socket& connection, const CoreState& state) {
  handle_task_events(engine_of(state).task_events, connection);
}

}  // namespace tandrel
