// app/routes_table.h: the API's route table, the one place that names every handler.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/routes.h"

namespace tandrel {

// Every route of the API, GET routes first, each path sorted within its method, and the
// task-event stream.
const RouteTable& app_route_table();

// The routes of app_route_table().
std::span<const Route> route_table();

// route_request and find_route over app_route_table().
std::string route_request(const HttpRequest& request, const CoreState& state);
const Route* find_route(std::string_view method, std::string_view path);

}  // namespace tandrel
