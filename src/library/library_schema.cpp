/*
 * Holds the library's schema as constant SQL text: one ordered list of base statements for a new
 * database, and one short array for each version step. Each array is reached only through an
 * accessor that returns a span over static storage, so a caller may keep the span for the life of
 * the program. Each step entry pairs a probe query with the statement to run; the CREATE entries
 * carry an empty probe and rely on IF NOT EXISTS. The base list already holds
 * history_entries.thumb_url and the catalog, which the first step adds to older databases. Nothing
 * here runs SQL.
 */
#include "library/library_schema.h"

namespace tandrel {
namespace {

// The catalog table and its index are created by the base script and again by the step
// 1→2, which brought them in; both texts must stay the same.
constexpr std::string_view GALLERY_CATALOG_ENTRIES_TABLE =
    R"(CREATE TABLE IF NOT EXISTS gallery_catalog_entries (
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  title TEXT NOT NULL,
  subcategory TEXT NOT NULL,
  uploader TEXT,
  language TEXT,
  rating REAL,
  thumb_url TEXT,
  cached_thumb_url TEXT,
  page_count INTEGER,
  posted_at INTEGER,
  first_collected_at INTEGER NOT NULL,
  last_collected_at INTEGER NOT NULL,
  viewed_at INTEGER,
  last_feed_source TEXT NOT NULL,
  PRIMARY KEY (gid, token)
);)";
// The index keeps last_collected_at in descending order.
constexpr std::string_view GALLERY_CATALOG_ENTRIES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_gallery_catalog_entries_last_collected_at "
    "ON gallery_catalog_entries(last_collected_at DESC);";

// In creation order, each index right after its table.
constexpr std::string_view LIBRARY_BASE_STATEMENTS[] = {
    R"(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS window_state (
  window_id TEXT PRIMARY KEY,
  x INTEGER,
  y INTEGER,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  is_maximized INTEGER NOT NULL,
  last_active_tab_id TEXT,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS auth_state (
  scope TEXT PRIMARY KEY,
  logged_in INTEGER NOT NULL,
  active_host TEXT NOT NULL,
  display_name TEXT,
  has_pass_hash INTEGER NOT NULL,
  has_igneous INTEGER NOT NULL,
  last_validated_at INTEGER,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS tab_sessions (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL,
  incognito INTEGER NOT NULL,
  active INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_access_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS history_entries (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL,
  thumb_url TEXT,
  visited_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS bookmarks (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  title TEXT NOT NULL,
  category TEXT NOT NULL,
  thumb_url TEXT,
  created_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS download_records (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  filename TEXT NOT NULL,
  save_path TEXT NOT NULL,
  received_bytes INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL,
  state TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS reader_progress (
  gid TEXT PRIMARY KEY,
  token TEXT NOT NULL,
  current_index INTEGER NOT NULL,
  read_mode TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS gallery_download_jobs (
  id TEXT PRIMARY KEY,
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  title TEXT NOT NULL,
  total_pages INTEGER NOT NULL,
  completed_pages INTEGER NOT NULL,
  state TEXT NOT NULL,
  save_path TEXT NOT NULL,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_gallery_download_jobs_updated_at "
    "ON gallery_download_jobs(updated_at DESC);",
    GALLERY_CATALOG_ENTRIES_TABLE,
    GALLERY_CATALOG_ENTRIES_INDEX,
    R"(CREATE TABLE IF NOT EXISTS gallery_cache (
  cache_key TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_gallery_cache_scope_updated_at "
    "ON gallery_cache(scope, updated_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS research_sessions (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  query TEXT NOT NULL,
  status TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  budget_tokens INTEGER NOT NULL,
  state_json TEXT NOT NULL,
  final_answer TEXT,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_research_sessions_updated_at "
    "ON research_sessions(updated_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS research_steps (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  step_index INTEGER NOT NULL,
  action TEXT NOT NULL,
  think TEXT NOT NULL,
  input_json TEXT NOT NULL,
  output_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)",
    "CREATE INDEX IF NOT EXISTS idx_research_steps_session_index "
    "ON research_steps(session_id, step_index ASC);",
};

// The probe returns a row when thumb_url exists. On a database built by the base script it always
// does, because history_entries is created with thumb_url, so the ALTER is skipped and does not
// fail on a duplicate column. The catalog entries reuse the base texts, so a migrated database
// gets the same table and index as a new one.
constexpr StepStatement HISTORY_THUMB_AND_CATALOG_STEP[] = {
    {"SELECT 1 FROM pragma_table_info('history_entries') WHERE name = 'thumb_url' LIMIT 1;",
     "ALTER TABLE history_entries ADD COLUMN thumb_url TEXT;"},
    {"", GALLERY_CATALOG_ENTRIES_TABLE},
    {"", GALLERY_CATALOG_ENTRIES_INDEX},
};

// activity_events uses an AUTOINCREMENT key, so its ids keep rising and are not reused after
// deletes; its indexes cover lookups by type in time order and by gid.
constexpr StepStatement ACTIVITY_EVENTS_STEP[] = {
    {"", R"(CREATE TABLE IF NOT EXISTS activity_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  title TEXT,
  at INTEGER NOT NULL
);)"},
    {"",
     "CREATE INDEX IF NOT EXISTS idx_activity_events_type_at "
     "ON activity_events(type, at DESC);"},
    {"", "CREATE INDEX IF NOT EXISTS idx_activity_events_gid ON activity_events(gid);"},
};

// reader_spots keys on the text id built as spot-{gid}-{pageIndex}, so one gallery page holds one
// spot; gid gets its own index for per-gallery lookups.
constexpr StepStatement READER_SPOTS_STEP[] = {
    {"", R"(CREATE TABLE IF NOT EXISTS reader_spots (
  id TEXT PRIMARY KEY,
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  title TEXT NOT NULL,
  gallery_title TEXT NOT NULL,
  note TEXT,
  preview_url TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)"},
    {"",
     "CREATE INDEX IF NOT EXISTS idx_reader_spots_updated_at "
     "ON reader_spots(updated_at DESC);"},
    {"", "CREATE INDEX IF NOT EXISTS idx_reader_spots_gid ON reader_spots(gid);"},
};

// All four entries have empty probes; user_taste_tags keys on (namespace, tag), and weight starts
// at 0 for rows that do not give one.
constexpr StepStatement FEED_SIGNALS_STEP[] = {
    {"", R"(CREATE TABLE IF NOT EXISTS feed_exposures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  gid TEXT NOT NULL,
  token TEXT NOT NULL,
  surface TEXT NOT NULL,
  shown_at INTEGER NOT NULL
);)"},
    {"",
     "CREATE INDEX IF NOT EXISTS idx_feed_exposures_surface_shown "
     "ON feed_exposures(surface, shown_at DESC);"},
    {"",
     "CREATE INDEX IF NOT EXISTS idx_feed_exposures_gid_token "
     "ON feed_exposures(gid, token, shown_at DESC);"},
    {"", R"(CREATE TABLE IF NOT EXISTS user_taste_tags (
  namespace TEXT NOT NULL,
  tag TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, tag)
);)"},
};

// SQLite adds a NOT NULL column only when it has a non-null default, so kind takes DEFAULT 'pages'
// and every existing job reads as 'pages' after the step. Each column has its own probe, so a
// database that already has one column still gets the other.
constexpr StepStatement GALLERY_JOB_KIND_STEP[] = {
    {"SELECT 1 FROM pragma_table_info('gallery_download_jobs') WHERE name = 'kind' LIMIT 1;",
     "ALTER TABLE gallery_download_jobs ADD COLUMN kind TEXT NOT NULL DEFAULT 'pages';"},
    {"SELECT 1 FROM pragma_table_info('gallery_download_jobs') WHERE name = 'ude_task_id' "
     "LIMIT 1;",
     "ALTER TABLE gallery_download_jobs ADD COLUMN ude_task_id TEXT;"},
};

// tags also needs its DEFAULT '' to be added as NOT NULL; existing catalog rows get the empty
// string.
constexpr StepStatement CATALOG_TAGS_STEP[] = {
    {"SELECT 1 FROM pragma_table_info('gallery_catalog_entries') WHERE name = 'tags' LIMIT 1;",
     "ALTER TABLE gallery_catalog_entries ADD COLUMN tags TEXT NOT NULL DEFAULT '';"},
};

}  // namespace

// Returns a view of the static array, not a copy; the statements must run in array order, since
// each index needs its table to exist first.
std::span<const std::string_view> library_base_statements() { return LIBRARY_BASE_STATEMENTS; }

// Within a step, the probe and statement of one entry belong together and the entries run in array
// order.
std::span<const StepStatement> history_thumb_and_catalog_step() {
  return HISTORY_THUMB_AND_CATALOG_STEP;
}

std::span<const StepStatement> activity_events_step() { return ACTIVITY_EVENTS_STEP; }

std::span<const StepStatement> reader_spots_step() { return READER_SPOTS_STEP; }

std::span<const StepStatement> feed_signals_step() { return FEED_SIGNALS_STEP; }

std::span<const StepStatement> gallery_job_kind_step() { return GALLERY_JOB_KIND_STEP; }

std::span<const StepStatement> catalog_tags_step() { return CATALOG_TAGS_STEP; }

}  // namespace tandrel
