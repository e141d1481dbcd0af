// The route table: every route of the API with the adapter of its handler. A null adapter
// marks a handler that is not built yet.
#include <algorithm>
#include <array>
#include <utility>

#include "archive/archive_preview.h"
#include "core/db_diagnostics.h"
#include "app/inline_routes.h"
#include "core/route_adapters.h"
#include "app/routes_table.h"
#include "core/routes.h"
#include "ude/engine_routes.h"
#include "ude/handlers_ude.h"
#include "ude/task_records.h"

namespace tandrel {
namespace {

std::string health_route(const HttpRequest&, const CoreState& state) {
  return handle_health(state);
}

std::string bt_parse_route(const HttpRequest& request, const CoreState&) {
  return handle_ude_bt_parse(request.query);
}

// Sorted by method, then path, byte for byte: find_route searches it by halves. Handlers
// are named handle_ and the path's words (the two of /ude/policy excepted); a comment gives
// the inputs when the handler takes more than the database path (query values for GET, the
// body for POST) and the reply form when it is not the standard one.
constexpr std::array<Route, 92> ROUTES = {{
    {"GET", "/auth/state", nullptr},
    {"GET", "/bookmarks/list", nullptr},
    {"GET", "/content/catalog/meta", nullptr},
    {"GET", "/content/curated/list", nullptr},
    {"GET", "/content/curated/pages", nullptr},  // comicId
    {"GET", "/content/music/list", nullptr},
    {"GET", "/content/music/tracks", nullptr},  // albumId
    {"GET", "/content/novel/bookmarks/list", nullptr},
    {"GET", "/content/novel/chapter", nullptr},  // novelId, chapterIndex (std::int64_t)
    {"GET", "/content/novel/chapters", nullptr},  // novelId
    {"GET", "/content/novel/progress", nullptr},  // novelId
    {"GET", "/content/novels/list", nullptr},
    {"GET", "/content/reading-sessions/latest", nullptr},
    {"GET", "/content/reading-sessions/list", nullptr},
    {"GET", "/content/remote-ops/manifest", nullptr},
    {"GET", "/content/remote-ops/meta", nullptr},
    {"GET", "/content/wallpapers/list", nullptr},
    {"GET", "/diagnostics/database", db_route<handle_diagnostics_database>},
    {"GET", "/downloads/list", nullptr},
    {"GET", "/gallery/catalog/list", nullptr},
    {"GET", "/gallery/detail", nullptr},  // gid, token
    {"GET", "/gallery/download-jobs/list", nullptr},
    {"GET", "/gallery/reader/pages", nullptr},  // gid, token
    {"GET", "/health", health_route},
    {"GET", "/history/list", nullptr},
    {"GET", "/profiles/list", nullptr},
    {"GET", "/reader/progress/get", nullptr},  // gid
    {"GET", "/reader/spots/list", nullptr},  // gid (optional)
    {"GET", "/recommendation/exposures/recent", nullptr},  // surface (optional), hours (optional)
    {"GET", "/recommendation/taste/list", nullptr},
    {"GET", "/research/session/get", nullptr},  // id
    {"GET", "/research/sessions/list", nullptr},
    {"GET", "/research/steps/list", nullptr},  // sessionId
    {"GET", "/settings/get", nullptr},
    {"GET", "/tabs/list", nullptr},
    {"GET", "/ude/archive/images", nullptr},  // no database; path
    {"GET", "/ude/archive/list", query_route<handle_ude_archive_list, "path">},
    {"GET", "/ude/archive/read", nullptr},  // no database; path, entry
    {"GET", "/ude/bt/parse", bt_parse_route},
    {"GET", "/ude/docx/text", nullptr},  // no database; path
    {"GET", "/ude/epub/asset", nullptr},  // no database; path, entry
    {"GET", "/ude/epub/chapter", nullptr},  // no database; path, index
    {"GET", "/ude/epub/spine", nullptr},  // no database; path
    {"GET", "/ude/policy", engine_plain_route<handle_ude_policy_get>},
    {"GET", "/ude/tasks/list", db_route<handle_ude_tasks_list>},
    {"GET", "/ude/xlsx/text", nullptr},  // no database; path
    {"GET", "/window-state/get", nullptr},

    {"POST", "/activity/ranking", nullptr},  // 400 form
    {"POST", "/activity/record", nullptr},  // 400 form
    {"POST", "/auth/state/update", nullptr},
    {"POST", "/bookmarks/save", nullptr},
    {"POST", "/content/catalog/sync", nullptr},
    {"POST", "/content/novel/bookmarks/delete", nullptr},
    {"POST", "/content/novel/bookmarks/save", nullptr},
    {"POST", "/content/novel/progress/save", nullptr},
    {"POST", "/content/reading-sessions/save", nullptr},
    {"POST", "/content/remote-ops/save", nullptr},
    {"POST", "/downloads/save", nullptr},
    {"POST", "/gallery/catalog/delete", nullptr},
    {"POST", "/gallery/catalog/mark-viewed", nullptr},
    {"POST", "/gallery/catalog/merge", nullptr},
    {"POST", "/gallery/catalog/search", nullptr},
    {"POST", "/gallery/catalog/update-tags", nullptr},
    {"POST", "/gallery/download-jobs/create", nullptr},
    {"POST", "/gallery/download-jobs/update", nullptr},
    {"POST", "/gallery/search", nullptr},
    {"POST", "/history/record", nullptr},
    {"POST", "/reader/progress/save", nullptr},
    {"POST", "/reader/spots/delete", nullptr},
    {"POST", "/reader/spots/save", nullptr},
    {"POST", "/recommendation/exposures/record", nullptr},  // 400 form
    {"POST", "/recommendation/taste/record", nullptr},  // 400 form
    {"POST", "/research/session/create", nullptr},
    {"POST", "/research/session/update", nullptr},
    {"POST", "/research/step/append", nullptr},
    {"POST", "/research/steps/clear", nullptr},
    {"POST", "/settings/update", nullptr},
    {"POST", "/tabs/save", nullptr},
    {"POST", "/ude/archive/extract", nullptr},  // inline, read_extract_body first
    {"POST", "/ude/bandwidth-profile", engine_plain_body_route<handle_ude_bandwidth_profile>},
    {"POST", "/ude/docx/build", nullptr},  // inline
    {"POST", "/ude/epub/build", nullptr},  // inline
    {"POST", "/ude/peer-serve", engine_body_route<handle_ude_peer_serve>},
    {"POST", "/ude/policy", engine_plain_body_route<handle_ude_policy_update>},
    {"POST", "/ude/task/create", body_route<handle_ude_task_create>},
    {"POST", "/ude/tasks/cancel", engine_body_route<handle_ude_tasks_cancel>},
    {"POST", "/ude/tasks/create", engine_body_route<handle_ude_tasks_create>},
    {"POST", "/ude/tasks/delete", engine_body_route<handle_ude_tasks_delete>},
    {"POST", "/ude/tasks/pause", engine_body_route<handle_ude_tasks_pause>},
    {"POST", "/ude/tasks/resume", engine_body_route<handle_ude_tasks_resume>},
    {"POST", "/ude/tasks/retry", engine_body_route<handle_ude_tasks_retry>},
    {"POST", "/window-state/update", nullptr},
}};

constexpr bool route_precedes(const Route& a, const Route& b) {
  return std::pair(a.method, a.path) < std::pair(b.method, b.path);
}
constexpr bool route_same(const Route& a, const Route& b) {
  return a.method == b.method && a.path == b.path;
}
static_assert(std::is_sorted(ROUTES.begin(), ROUTES.end(), route_precedes));
static_assert(std::adjacent_find(ROUTES.begin(), ROUTES.end(), route_same) == ROUTES.end());

constexpr std::array<StreamRoute, 1> STREAMS = {{
    {TASK_EVENTS_PATH, task_events_stream_route},
}};

constexpr RouteTable TABLE{ROUTES, STREAMS};

}  // namespace

const RouteTable& app_route_table() { return TABLE; }

std::span<const Route> route_table() { return ROUTES; }

std::string route_request(const HttpRequest& request, const CoreState& state) {
  return route_request(TABLE, request, state);
}

const Route* find_route(std::string_view method, std::string_view path) {
  return find_route(TABLE.routes, method, path);
}

}  // namespace tandrel
