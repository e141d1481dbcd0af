// core/routes.h: the router, the one place that leads from a request to its handler.
// It accepts only "GET" and "POST" and matches the exact path; a request that matches no
// route is answered 404 {"error":"not found"}. It never touches the connection: the
// connection worker writes what it returns, under the request lock.
#pragma once
#include <string>

#include "core/http.h"
#include "core/server.h"

namespace tandrel {

// The complete reply text for a request. Handler failures become their error replies
// here; nothing is thrown on purpose, and the worker's guard answers anything that is.
std::string route_request(const HttpRequest& request, const CoreState& state);

}  // namespace tandrel
