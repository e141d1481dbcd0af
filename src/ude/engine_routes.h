// ude/engine_routes.h: the route adapters of the handlers that drive the download engine.
// Like core/route_adapters.h, with the engine of the CoreState handed in first:
//   {"POST", "/ude/tasks/pause", engine_body_route<handle_ude_tasks_pause>},
//   {"GET", "/ude/policy", engine_plain_route<handle_ude_policy_get>},
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/route_adapters.h"
#include "ude/engine.h"
#include "ude/task_event_stream.h"

namespace tandrel {

using EngineBodyHandler = Result<std::string> (*)(DownloadEngine& engine,
                                                  const std::filesystem::path& db,
                                                  std::string_view body);
using EnginePlainHandler = std::string (*)(DownloadEngine& engine);
using EnginePlainBodyHandler = std::string (*)(DownloadEngine& engine, std::string_view body);

// The state's engine. Start-up always sets one; a state without one is a fault of the
// caller's code.
DownloadEngine& engine_of(const CoreState& state);

template <EngineBodyHandler Handler>
std::string engine_body_route(const HttpRequest& request, const CoreState& state) {
  return reply_from_result(Handler(engine_of(state), state.database_path, request.body));
}

template <EnginePlainHandler Handler>
std::string engine_plain_route(const HttpRequest&, const CoreState& state) {
  return build_http_reply(200, Handler(engine_of(state)));
}

template <EnginePlainBodyHandler Handler>
std::string engine_plain_body_route(const HttpRequest& request, const CoreState& state) {
  return build_http_reply(200, Handler(engine_of(state), request.body));
}

// The stream route of TASK_EVENTS_PATH: the engine's events to the connection.
void task_events_stream_route(Socket& connection, const CoreState& state);

}  // namespace tandrel
