#include "library/content_schema.h"

#include <string>
#include <string_view>

#include "core/db.h"
#include "core/db_schema.h"

namespace tandrel {
namespace {

// Tables 1 to 11, in order of creation; novel_bookmarks comes after the column steps.
constexpr std::string_view CONTENT_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS curated_comics (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  cover_url TEXT,
  page_count INTEGER NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  source TEXT NOT NULL DEFAULT 'cloud',
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS curated_comic_pages (
  comic_id TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  image_url TEXT NOT NULL,
  PRIMARY KEY (comic_id, page_index)
);)",
    R"(CREATE TABLE IF NOT EXISTS novels (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  author TEXT,
  cover_url TEXT,
  description TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  chapter_count INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'cloud',
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS novel_chapters (
  novel_id TEXT NOT NULL,
  chapter_index INTEGER NOT NULL,
  title TEXT NOT NULL,
  content_text TEXT NOT NULL,
  word_count INTEGER NOT NULL DEFAULT 0,
  image_url TEXT,
  PRIMARY KEY (novel_id, chapter_index)
);)",
    R"(CREATE TABLE IF NOT EXISTS novel_progress (
  novel_id TEXT PRIMARY KEY,
  chapter_index INTEGER NOT NULL,
  scroll_offset INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS reading_sessions (
  content_kind TEXT NOT NULL,
  content_id TEXT NOT NULL,
  token TEXT,
  title TEXT NOT NULL,
  thumb_url TEXT,
  current_index INTEGER NOT NULL,
  total_count INTEGER,
  subtitle TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (content_kind, content_id)
);)",
    R"(CREATE TABLE IF NOT EXISTS content_catalog_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS music_albums (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  artist TEXT,
  cover_url TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  track_count INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'cloud',
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS music_tracks (
  album_id TEXT NOT NULL,
  track_index INTEGER NOT NULL,
  id TEXT NOT NULL,
  title TEXT NOT NULL,
  artist TEXT,
  cover_url TEXT,
  audio_url TEXT NOT NULL,
  duration_sec INTEGER,
  PRIMARY KEY (album_id, track_index)
);)",
    R"(CREATE TABLE IF NOT EXISTS wallpapers (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  image_url TEXT NOT NULL,
  thumb_url TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  sort_order INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'cloud',
  updated_at INTEGER NOT NULL
);)",
    R"(CREATE TABLE IF NOT EXISTS remote_ops_store (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);)",
};

// novel_id UNIQUE allows one bookmark per novel. Together with the id primary key, it makes the
// bookmark save's INSERT OR REPLACE replace the novel's row instead of adding a second one.
constexpr std::string_view NOVEL_BOOKMARKS_TABLE = R"(CREATE TABLE IF NOT EXISTS novel_bookmarks (
  id TEXT PRIMARY KEY,
  novel_id TEXT UNIQUE,
  title TEXT,
  author TEXT,
  cover_url TEXT,
  chapter_count INTEGER NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)";

// Both fields are spliced into ALTER TABLE text, since SQLite cannot bind a column name or type as
// a parameter.
struct HistoryColumn {
  std::string_view name;
  std::string_view type;
};

// Rows that exist before a column is added read NULL in it.
constexpr HistoryColumn HISTORY_CONTENT_COLUMNS[] = {
    {"content_kind", "TEXT"},  {"gid", "TEXT"},           {"token", "TEXT"},
    {"page_index", "INTEGER"}, {"page_count", "INTEGER"},
};

}  // namespace

Status create_content_tables(const std::filesystem::path& db) {
  for (std::string_view table : CONTENT_TABLES) {
    // Stops at the first failing statement and returns its status; tables created before it
    // remain.
    if (Status made = sqlite_exec(db, table); !made.ok()) return made;
  }
  if (Status added = migrate_history_entries_columns(db); !added.ok()) return added;
  if (Status added = ensure_novel_chapters_image_url(db); !added.ok()) return added;
  // novel_bookmarks is created only after both column steps have succeeded.
  return sqlite_exec(db, NOVEL_BOOKMARKS_TABLE);
}

Status migrate_history_entries_columns(const std::filesystem::path& db) {
  for (const HistoryColumn& column : HISTORY_CONTENT_COLUMNS) {
    const std::string name(column.name);
    const std::string guard = sql_statement(
        "SELECT 1 FROM pragma_table_info('history_entries') WHERE name = ? LIMIT 1;", {name});
    // The identifier comes from HISTORY_CONTENT_COLUMNS and not from input; for example, gid gives
    // ALTER TABLE history_entries ADD COLUMN gid TEXT;
    const std::string alter =
        "ALTER TABLE history_entries ADD COLUMN " + name + " " + std::string(column.type) + ";";
    if (Status added = add_column_if_missing(db, guard, alter); !added.ok()) return added;
  }
  // A default Status is success, reached only after all five columns were checked or added.
  return {};
}

Status ensure_novel_chapters_image_url(const std::filesystem::path& db) {
  // The same guard pattern, with the column name written into the query, so the call can run any
  // number of times.
  return add_column_if_missing(
      db, "SELECT 1 FROM pragma_table_info('novel_chapters') WHERE name = 'image_url' LIMIT 1;",
      "ALTER TABLE novel_chapters ADD COLUMN image_url TEXT;");
}

}  // namespace tandrel
