// archive/archive_worker_routes.h: the route adapters of the handlers that read outside
// files in the archive worker. Like core/route_adapters.h, with the worker parent of the
// CoreState handed in first:
//   {"GET", "/ude/archive/read", archive_query_route<handle_ude_archive_read_in_child, "path", "entry">},
//   {"POST", "/ude/archive/extract", archive_body_route<handle_ude_archive_extract_in_child>},
#pragma once
#include <string>
#include <string_view>

#include "archive/archive_worker_client.h"
#include "core/route_adapters.h"

namespace tandrel {

template <class... Query>
using ArchiveQueryHandler = Result<std::string> (*)(ArchiveWorkerParent& workers, Query...);
using ArchiveBodyHandler = Result<std::string> (*)(ArchiveWorkerParent& workers,
                                                   std::string_view body);

// The state's worker parent. Start-up always sets one; a state without one is a fault of the
// caller's code.
ArchiveWorkerParent& archive_workers_of(const CoreState& state);

namespace route_detail {
template <QueryName... Names, class... Query>
Result<std::string> call_archive_query(ArchiveQueryHandler<Query...> handler,
                                       ArchiveWorkerParent& workers, std::string_view query) {
  static_assert(sizeof...(Names) == sizeof...(Query), "one name for each query value");
  return handler(workers, query_value<Query>(query, Names.view())...);
}
}  // namespace route_detail

template <auto Handler, QueryName... Names>
std::string archive_query_route(const HttpRequest& request, const CoreState& state) {
  return reply_from_result(route_detail::call_archive_query<Names...>(
      Handler, archive_workers_of(state), request.query));
}

template <ArchiveBodyHandler Handler>
std::string archive_body_route(const HttpRequest& request, const CoreState& state) {
  return reply_from_result(Handler(archive_workers_of(state), request.body));
}

}  // namespace tandrel
