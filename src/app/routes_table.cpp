// The route table: every route of the API with the adapter of its handler.
#include <algorithm>
#include <array>
#include <utility>

#include "app/inline_routes.h"
#include "app/routes_table.h"
#include "archive/archive_worker_routes.h"
#include "archive/document_build_routes.h"
#include "core/db_diagnostics.h"
#include "core/route_adapters.h"
#include "core/routes.h"
#include "library/activity_signals.h"
#include "library/content_catalog.h"
#include "library/content_reading.h"
#include "library/gallery_catalog.h"
#include "library/gallery_download_jobs.h"
#include "library/gallery_placeholders.h"
#include "library/history.h"
#include "library/reader.h"
#include "library/remote_ops.h"
#include "library/research.h"
#include "library/settings_routes.h"
#include "library/tabs.h"
#include "library/window_state.h"
#include "ude/engine_routes.h"
#include "ude/handlers_ude.h"
#include "ude/task_records.h"

namespace tandrel {
namespace {

// Adapts handle_health to the (request, state) shape every Route handler takes; the request is not
// read.
std::string health_route(const HttpRequest&, const CoreState& state) {
  return handle_health(state);
}

// Likewise for the magnet parser, which needs only the raw query text and never touches the state.
std::string bt_parse_route(const HttpRequest& request, const CoreState&) {
  return handle_ude_bt_parse(request.query);
}

// Sorted by method, then path, byte for byte: find_route searches it by halves. Handlers
// are named handle_ and the path's words (the two of /ude/policy excepted); those that read an
// outside file name their work, run in the archive worker; a comment gives
// the inputs when the handler takes more than the database path (query values for GET, the
// body for POST) and the reply form when it is not the standard one.
constexpr std::array<Route, 92> ROUTES = {{
    {"GET", "/auth/state", db_route<handle_auth_state>},
    {"GET", "/bookmarks/list", db_route<handle_bookmarks_list>},
    {"GET", "/content/catalog/meta", db_route<handle_content_catalog_meta>},
    {"GET", "/content/curated/list", db_route<handle_content_curated_list>},
    {"GET", "/content/curated/pages", db_query_route<handle_content_curated_pages, "comicId">},
    {"GET", "/content/music/list", db_route<handle_content_music_list>},
    {"GET", "/content/music/tracks", db_query_route<handle_content_music_tracks, "albumId">},
    {"GET", "/content/novel/bookmarks/list", db_route<handle_content_novel_bookmarks_list>},
    {"GET", "/content/novel/chapter",
     db_query_route<handle_content_novel_chapter, "novelId", "chapterIndex">},
    {"GET", "/content/novel/chapters", db_query_route<handle_content_novel_chapters, "novelId">},
    {"GET", "/content/novel/progress", db_query_route<handle_content_novel_progress, "novelId">},
    {"GET", "/content/novels/list", db_route<handle_content_novels_list>},
    {"GET", "/content/reading-sessions/latest", db_route<handle_content_reading_sessions_latest>},
    {"GET", "/content/reading-sessions/list", db_route<handle_content_reading_sessions_list>},
    {"GET", "/content/remote-ops/manifest", db_route<handle_content_remote_ops_manifest>},
    {"GET", "/content/remote-ops/meta", db_route<handle_content_remote_ops_meta>},
    {"GET", "/content/wallpapers/list", db_route<handle_content_wallpapers_list>},
    {"GET", "/diagnostics/database", db_route<handle_diagnostics_database>},
    {"GET", "/downloads/list", db_route<handle_downloads_list>},
    {"GET", "/gallery/catalog/list", db_route<handle_gallery_catalog_list>},
    {"GET", "/gallery/detail", db_query_route<handle_gallery_detail, "gid", "token">},
    {"GET", "/gallery/download-jobs/list", db_route<handle_gallery_download_jobs_list>},
    {"GET", "/gallery/reader/pages", db_query_route<handle_gallery_reader_pages, "gid", "token">},
    {"GET", "/health", health_route},
    {"GET", "/history/list", db_route<handle_history_list>},
    {"GET", "/profiles/list", db_route<handle_profiles_list>},
    {"GET", "/reader/progress/get", db_query_route<handle_reader_progress_get, "gid">},
    {"GET", "/reader/spots/list", db_query_route<handle_reader_spots_list, "gid">},
    {"GET", "/recommendation/exposures/recent",
     db_query_route<handle_recommendation_exposures_recent, "surface", "hours">},
    {"GET", "/recommendation/taste/list", db_route<handle_recommendation_taste_list>},
    {"GET", "/research/session/get", db_query_route<handle_research_session_get, "id">},
    {"GET", "/research/sessions/list", db_route<handle_research_sessions_list>},
    {"GET", "/research/steps/list", db_query_route<handle_research_steps_list, "sessionId">},
    {"GET", "/settings/get", db_route<handle_settings_get>},
    {"GET", "/tabs/list", db_route<handle_tabs_list>},
    {"GET", "/ude/archive/images", archive_query_route<ArchiveWork::Images, "path">},
    {"GET", "/ude/archive/list", archive_query_route<ArchiveWork::List, "path">},
    {"GET", "/ude/archive/read", archive_query_route<ArchiveWork::Read, "path", "entry">},
    {"GET", "/ude/bt/parse", bt_parse_route},
    {"GET", "/ude/docx/text", archive_query_route<ArchiveWork::DocxText, "path">},
    {"GET", "/ude/epub/asset", archive_query_route<ArchiveWork::EpubAsset, "path", "entry">},
    {"GET", "/ude/epub/chapter", archive_query_route<ArchiveWork::EpubChapter, "path", "index">},
    {"GET", "/ude/epub/spine", archive_query_route<ArchiveWork::EpubSpine, "path">},
    {"GET", "/ude/policy", engine_plain_route<handle_ude_policy_get>},
    {"GET", "/ude/tasks/list", db_route<handle_ude_tasks_list>},
    {"GET", "/ude/xlsx/text", archive_query_route<ArchiveWork::XlsxText, "path">},
    {"GET", "/window-state/get", db_route<handle_window_state_get>},

    {"POST", "/activity/ranking", db_body_route<handle_activity_ranking, ReplyForm::ClientError>},
    {"POST", "/activity/record", db_body_route<handle_activity_record, ReplyForm::ClientError>},
    {"POST", "/auth/state/update", db_body_route<handle_auth_state_update>},
    {"POST", "/bookmarks/save", db_body_route<handle_bookmarks_save>},
    {"POST", "/content/catalog/sync", db_body_route<handle_content_catalog_sync>},
    {"POST", "/content/novel/bookmarks/delete",
     db_body_route<handle_content_novel_bookmarks_delete>},
    {"POST", "/content/novel/bookmarks/save", db_body_route<handle_content_novel_bookmarks_save>},
    {"POST", "/content/novel/progress/save", db_body_route<handle_content_novel_progress_save>},
    {"POST", "/content/reading-sessions/save", db_body_route<handle_content_reading_sessions_save>},
    {"POST", "/content/remote-ops/save", db_body_route<handle_content_remote_ops_save>},
    {"POST", "/downloads/save", db_body_route<handle_downloads_save>},
    {"POST", "/gallery/catalog/delete", db_body_route<handle_gallery_catalog_delete>},
    {"POST", "/gallery/catalog/mark-viewed", db_body_route<handle_gallery_catalog_mark_viewed>},
    {"POST", "/gallery/catalog/merge", db_body_route<handle_gallery_catalog_merge>},
    {"POST", "/gallery/catalog/search", db_body_route<handle_gallery_catalog_search>},
    {"POST", "/gallery/catalog/update-tags", db_body_route<handle_gallery_catalog_update_tags>},
    {"POST", "/gallery/download-jobs/create", db_body_route<handle_gallery_download_jobs_create>},
    {"POST", "/gallery/download-jobs/update", db_body_route<handle_gallery_download_jobs_update>},
    {"POST", "/gallery/search", db_body_route<handle_gallery_search>},
    {"POST", "/history/record", db_body_route<handle_history_record>},
    {"POST", "/reader/progress/save", db_body_route<handle_reader_progress_save>},
    {"POST", "/reader/spots/delete", db_body_route<handle_reader_spots_delete>},
    {"POST", "/reader/spots/save", db_body_route<handle_reader_spots_save>},
    {"POST", "/recommendation/exposures/record",
     db_body_route<handle_recommendation_exposures_record, ReplyForm::ClientError>},
    {"POST", "/recommendation/taste/record",
     db_body_route<handle_recommendation_taste_record, ReplyForm::ClientError>},
    {"POST", "/research/session/create", db_body_route<handle_research_session_create>},
    {"POST", "/research/session/update", db_body_route<handle_research_session_update>},
    {"POST", "/research/step/append", db_body_route<handle_research_step_append>},
    {"POST", "/research/steps/clear", db_body_route<handle_research_steps_clear>},
    {"POST", "/settings/update", db_body_route<handle_settings_update>},
    {"POST", "/tabs/save", db_body_route<handle_tabs_save>},
    {"POST", "/ude/archive/extract", archive_body_route<ArchiveWork::Extract>},
    {"POST", "/ude/bandwidth-profile", engine_plain_body_route<handle_ude_bandwidth_profile>},
    {"POST", "/ude/docx/build", body_route<handle_ude_docx_build>},
    {"POST", "/ude/epub/build", body_route<handle_ude_epub_build>},
    {"POST", "/ude/peer-serve", engine_body_route<handle_ude_peer_serve>},
    {"POST", "/ude/policy", engine_plain_body_route<handle_ude_policy_update>},
    {"POST", "/ude/task/create", body_route<handle_ude_task_create>},
    {"POST", "/ude/tasks/cancel", engine_body_route<handle_ude_tasks_cancel>},
    {"POST", "/ude/tasks/create", engine_body_route<handle_ude_tasks_create>},
    {"POST", "/ude/tasks/delete", engine_body_route<handle_ude_tasks_delete>},
    {"POST", "/ude/tasks/pause", engine_body_route<handle_ude_tasks_pause>},
    {"POST", "/ude/tasks/resume", engine_body_route<handle_ude_tasks_resume>},
    {"POST", "/ude/tasks/retry", engine_body_route<handle_ude_tasks_retry>},
    {"POST", "/window-state/update", db_body_route<handle_window_state_update>},
}};

// Orders routes by method first and by path only when the methods are equal, as std::pair compares
// its members. This is the order the static_assert below demands and the halving search in
// find_route relies on. Because the comparison is byte by byte, '/' sorts before letters, so
// '/content/novel/progress' precedes '/content/novels/list' and '/ude/task/create' precedes
// '/ude/tasks/cancel'. A path also sorts before any longer path it begins, as
// '/content/novel/chapter' does before '/content/novel/chapters'.
constexpr bool route_precedes(const Route& a, const Route& b) {
  return std::pair(a.method, a.path) < std::pair(b.method, b.path);
}
// Two routes clash only when both method and path are equal, so GET and POST on '/ude/policy' are
// two distinct routes.
constexpr bool route_same(const Route& a, const Route& b) {
  return a.method == b.method && a.path == b.path;
}
// Checked at compile time, so an entry added out of order stops the build instead of being
// silently missed. A search that halves its range can step past an entry that is not where the
// order puts it, and that route would then answer as unknown at run time.
static_assert(std::is_sorted(ROUTES.begin(), ROUTES.end(), route_precedes));
// Because the array is sorted, two equal routes would sit side by side, so comparing neighbours is
// enough to reject a repeated method and path. Without this check, which of the two duplicates a
// lookup returned would depend on where the halving landed.
static_assert(std::adjacent_find(ROUTES.begin(), ROUTES.end(), route_same) == ROUTES.end());

// The task-event stream is kept in its own array, apart from ROUTES, so it is not among the
// entries the halving search in find_route walks.
constexpr std::array<StreamRoute, 1> STREAMS = {{
    {TASK_EVENTS_PATH, task_events_stream_route},
}};

// Both arrays are constexpr and TABLE only refers to them, so the table exists for the whole
// program. Startup stores &app_route_table() in the shared core, which requires the table to
// outlive every request.
constexpr RouteTable TABLE{ROUTES, STREAMS};

}  // namespace

// Every call returns the address of the same static TABLE.
const RouteTable& app_route_table() { return TABLE; }

// Only the plain routes; the stream entries are not part of this span.
std::span<const Route> route_table() { return ROUTES; }

// Hands the whole TABLE, routes and streams together, to the route_request overload that takes a
// table.
std::string route_request(const HttpRequest& request, const CoreState& state) {
  return route_request(TABLE, request, state);
}

// Searches only TABLE.routes through the overload that takes a span; the stream entries are not
// consulted.
const Route* find_route(std::string_view method, std::string_view path) {
  return find_route(TABLE.routes, method, path);
}

}  // namespace tandrel
