// core/routes.h: the router, the one place that leads from a request to its handler.
//
// The route table lists all 92 routes of the API as data: method, exact path and the
// adapter that reads the route's inputs, calls its handler and wraps the result in the
// route's reply form (core/route_adapters.h). A request that matches no route is answered
// 404 {"error":"not found"}. Only "GET" and "POST" are methods; paths are compared byte for
// byte, never normalised, and the query takes no part in the match.
//
// The router never touches the connection and never reports an error to its caller: the
// connection worker writes what it returns, under the request lock. It keeps no state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/server.h"
#include "platform/socket.h"

namespace tandrel {

// Reads a route's inputs from the request, calls its handler and returns the reply text.
using RouteAdapter = std::string (*)(const HttpRequest& request, const CoreState& state);

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  RouteAdapter adapter;
};

// A long-lived reply that owns its connection (the task-event stream): it runs on the
// connection's thread without the request lock and writes what it likes until it ends.
using StreamAdapter = void (*)(Socket& connection, const CoreState& state);

// A stream answers its path for any method.
struct StreamRoute {
  std::string_view path;
  StreamAdapter adapter;
};

// What the connection worker routes by: the routes sorted by method, then path, byte for
// byte (find_route searches them by halves), and the stream routes.
struct RouteTable {
  std::span<const Route> routes;
  std::span<const StreamRoute> streams;
};

// The complete reply text for a request. Handler failures become their error replies
// here; nothing is thrown on purpose, and the worker's guard answers anything that is.
std::string route_request(const RouteTable& table, const HttpRequest& request,
                          const CoreState& state);

// The route of exactly this method and path, or null when there is none.
const Route* find_route(std::span<const Route> routes, std::string_view method,
                        std::string_view path);

// The stream route of this path, or null.
const StreamRoute* find_stream_route(std::span<const StreamRoute> streams, std::string_view path);

// The reply to a request that matches no route: 404 {"error":"not found"}.
std::string not_found_reply();

// The decoded value of the first parameter of the raw query whose raw name is name, or
// absent. The query splits at '&', each parameter at its first '=' (none: the empty value);
// '+' becomes a blank, '%' and two hexadecimal digits become that byte, a malformed '%'
// stays; the bytes are then read as UTF-8, each invalid sequence becoming U+FFFD.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The decoded value of a parameter read as a signed 64-bit decimal with one optional '+'
// or '-', nothing trimmed; 0 when the parameter is missing or holds anything else (a raw
// "+7" decodes to " 7" and gives 0; "%2B7" gives 7).
std::int64_t query_i64_param(std::string_view query, std::string_view name);

}  // namespace tandrel
