// archive/archive_worker_routes.h: the route adapters of the works that read outside files
// in the archive worker. Like core/route_adapters.h, with the worker parent of the CoreState:
// a route names its work and the query values that are its arguments, in order:
//   {"GET", "/ude/archive/read", archive_query_route<ArchiveWork::Read, "path", "entry">},
//   {"POST", "/ude/archive/extract", archive_body_route<ArchiveWork::Extract>},
#pragma once
#include <string>
#include <string_view>

#include "archive/archive_work.h"
#include "archive/archive_worker_client.h"
#include "core/route_adapters.h"

namespace tandrel {

// The state's worker parent. Start-up always sets one; a state without one is a fault of the
// caller's code.
ArchiveWorkerParent& archive_workers_of(const CoreState& state);

// GET: the query values named, in order, are the work's arguments (absent ones empty).
template <ArchiveWork Work, QueryName... Names>
std::string archive_query_route(const HttpRequest& request, const CoreState& state) {
  static_assert(sizeof...(Names) == archive_work_args(Work), "one name for each argument");
  ArchiveWorkRequest work{Work, {query_param(request.query, Names.view()).value_or("")...}};
  return reply_from_result(archive_workers_of(state).run(work));
}

// POST: the body is the work's one argument.
template <ArchiveWork Work>
std::string archive_body_route(const HttpRequest& request, const CoreState& state) {
  static_assert(archive_work_args(Work) == 1, "the body is the one argument");
  return reply_from_result(archive_workers_of(state).run({Work, {request.body}}));
}

}  // namespace tandrel
