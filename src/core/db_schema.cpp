#include "core/db_schema.h"

#include <span>

#include "core/db.h"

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
constexpr std::string_view GALLERY_CATALOG_ENTRIES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_gallery_catalog_entries_last_collected_at "
    "ON gallery_catalog_entries(last_collected_at DESC);";

constexpr std::string_view BASE_TABLES_BEFORE_CATALOG[] = {
    R"(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)",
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
};

constexpr std::string_view BASE_TABLES_AFTER_CATALOG[] = {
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
    R"(CREATE TABLE IF NOT EXISTS ude_tasks (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  filename TEXT NOT NULL,
  save_path TEXT NOT NULL,
  total_bytes INTEGER,
  received_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  error_message TEXT,
  uploaded_bytes INTEGER NOT NULL DEFAULT 0,
  peer_count INTEGER NOT NULL DEFAULT 0,
  request_headers_json TEXT NOT NULL DEFAULT '{}'
);)",
    "CREATE INDEX IF NOT EXISTS idx_ude_tasks_updated_at ON ude_tasks(updated_at DESC);",
    R"(CREATE TABLE IF NOT EXISTS ude_pieces (
  task_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  start_offset INTEGER NOT NULL,
  end_offset INTEGER NOT NULL,
  received INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  PRIMARY KEY (task_id, idx)
);)",
    "CREATE INDEX IF NOT EXISTS idx_ude_pieces_task ON ude_pieces(task_id);",
};

std::string join_base_script() {
  std::string script;
  auto add = [&script](std::string_view statement) {
    script += statement;
    script += '\n';
  };
  for (std::string_view s : BASE_TABLES_BEFORE_CATALOG) add(s);
  add(GALLERY_CATALOG_ENTRIES_TABLE);
  add(GALLERY_CATALOG_ENTRIES_INDEX);
  for (std::string_view s : BASE_TABLES_AFTER_CATALOG) add(s);
  return script;
}

// One statement of a version step; with a guard it runs only when the guard prints nothing.

constexpr StepStatement STEP_1_TO_2[] = {
    {"SELECT 1 FROM pragma_table_info('history_entries') WHERE name = 'thumb_url' LIMIT 1;",
     "ALTER TABLE history_entries ADD COLUMN thumb_url TEXT;"},
    {"", GALLERY_CATALOG_ENTRIES_TABLE},
    {"", GALLERY_CATALOG_ENTRIES_INDEX},
};

constexpr StepStatement STEP_2_TO_3[] = {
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

constexpr StepStatement STEP_3_TO_4[] = {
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

constexpr StepStatement STEP_4_TO_5[] = {
    {"SELECT 1 FROM pragma_table_info('ude_tasks') WHERE name = 'request_headers_json' LIMIT 1;",
     "ALTER TABLE ude_tasks ADD COLUMN request_headers_json TEXT NOT NULL DEFAULT '{}';"},
};

constexpr StepStatement STEP_6_TO_7[] = {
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

constexpr StepStatement STEP_8_TO_9[] = {
    {"SELECT 1 FROM pragma_table_info('gallery_download_jobs') WHERE name = 'kind' LIMIT 1;",
     "ALTER TABLE gallery_download_jobs ADD COLUMN kind TEXT NOT NULL DEFAULT 'pages';"},
    {"SELECT 1 FROM pragma_table_info('gallery_download_jobs') WHERE name = 'ude_task_id' "
     "LIMIT 1;",
     "ALTER TABLE gallery_download_jobs ADD COLUMN ude_task_id TEXT;"},
};

constexpr StepStatement STEP_9_TO_10[] = {
    {"SELECT 1 FROM pragma_table_info('gallery_catalog_entries') WHERE name = 'tags' LIMIT 1;",
     "ALTER TABLE gallery_catalog_entries ADD COLUMN tags TEXT NOT NULL DEFAULT '';"},
};

}  // namespace

Status run_step_statements(const std::filesystem::path& db, std::span<const StepStatement> step) {
  for (const StepStatement& statement : step) {
    Status done = statement.guard.empty()
                      ? sqlite_exec(db, statement.sql)
                      : add_column_if_missing(db, statement.guard, statement.sql);
    if (!done.ok()) return done;
  }
  return {};
}

const std::string& base_schema_script() {
  static const std::string script = join_base_script();
  return script;
}

Status add_column_if_missing(const std::filesystem::path& db, std::string_view guard_sql,
                             std::string_view alter_sql) {
  Result<std::optional<std::string>> found = sqlite_query(db, guard_sql);
  if (!found.ok()) return found.error();
  if (found->has_value()) return {};
  return sqlite_exec(db, alter_sql);
}

std::span<const StepStatement> schema_step_statements(std::int64_t version) {
  switch (version) {
    case 1:
      return STEP_1_TO_2;
    case 2:
      return STEP_2_TO_3;
    case 3:
      return STEP_3_TO_4;
    case 4:
      return STEP_4_TO_5;
    case 6:
      return STEP_6_TO_7;
    case 8:
      return STEP_8_TO_9;
    case 9:
      return STEP_9_TO_10;
    default:
      return {};
  }
}

CoreError missing_schema_migration_error(std::int64_t version) {
  // Wraps instead of overflowing; only the message uses it.
  const auto target = static_cast<std::int64_t>(static_cast<std::uint64_t>(version) + 1);
  return CoreError::other("missing schema migration for version " + std::to_string(target));
}

}  // namespace tandrel
