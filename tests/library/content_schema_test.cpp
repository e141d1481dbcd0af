#include "library/content_schema.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The seven-column history table each test starts from; the expected columns below show the call
// appends content_kind, gid, token, page_index and page_count after visited_at.
constexpr std::string_view HISTORY_TABLE =
    "CREATE TABLE history_entries (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, "
    "workspace_id TEXT NOT NULL, url TEXT NOT NULL, title TEXT NOT NULL, thumb_url TEXT, "
    "visited_at INTEGER NOT NULL);";

class ContentSchema : public testing::DatabaseTest {
 protected:
  // Renders each column as "name type notnull default pk" in cid order, joined by ", ". A missing
  // default prints '-', and pk gives the column's place in the primary key, so a two-column key
  // shows 1 and 2 and every other column shows 0.
  std::string columns_of(std::string_view table) {
    return query(
        "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
        "ifnull(dflt_value, '-') || ' ' || pk, ', ') FROM (SELECT * FROM "
        "pragma_table_info('" +
        std::string(table) + "') ORDER BY cid);");
  }
  // Space-separated names of every table in sqlite_master rowid order, which here follows the
  // order of creation.
  std::string tables() {
    return query(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
        "type = 'table' ORDER BY rowid);");
  }
};

TEST_F(ContentSchema, CreatesTheTwelveTablesWithTheirKeysAndDefaults) {
  exec(HISTORY_TABLE);
  const Status made = create_content_tables(db_);
  ASSERT_TRUE(made.ok()) << made.error().display();
  // This is the order the statements run in; the failure test relies on novel_chapters being the
  // fourth table made.
  EXPECT_EQ(tables(),
            "history_entries curated_comics curated_comic_pages novels novel_chapters "
            "novel_progress reading_sessions content_catalog_meta music_albums music_tracks "
            "wallpapers remote_ops_store novel_bookmarks");
  struct Case {
    std::string_view table;
    std::string_view columns;
  };
  // Read "page_count INTEGER 1 0 0" as NOT NULL with default 0 and outside the key, and "id TEXT 0
  // - 1" as a TEXT primary key without NOT NULL.
  const Case cases[] = {
      {"curated_comics",
       "id TEXT 0 - 1, title TEXT 1 - 0, cover_url TEXT 0 - 0, page_count INTEGER 1 0 0, "
       "tags_json TEXT 1 '[]' 0, source TEXT 1 'cloud' 0, updated_at INTEGER 1 - 0"},
      {"curated_comic_pages",
       "comic_id TEXT 1 - 1, page_index INTEGER 1 - 2, image_url TEXT 1 - 0"},
      {"novel_chapters",
       "novel_id TEXT 1 - 1, chapter_index INTEGER 1 - 2, title TEXT 1 - 0, "
       "content_text TEXT 1 - 0, word_count INTEGER 1 0 0, image_url TEXT 0 - 0"},
      {"reading_sessions",
       "content_kind TEXT 1 - 1, content_id TEXT 1 - 2, token TEXT 0 - 0, title TEXT 1 - 0, "
       "thumb_url TEXT 0 - 0, current_index INTEGER 1 - 0, total_count INTEGER 0 - 0, "
       "subtitle TEXT 0 - 0, updated_at INTEGER 1 - 0"},
      {"music_tracks",
       "album_id TEXT 1 - 1, track_index INTEGER 1 - 2, id TEXT 1 - 0, title TEXT 1 - 0, "
       "artist TEXT 0 - 0, cover_url TEXT 0 - 0, audio_url TEXT 1 - 0, "
       "duration_sec INTEGER 0 - 0"},
      {"wallpapers",
       "id TEXT 0 - 1, title TEXT 1 - 0, image_url TEXT 1 - 0, thumb_url TEXT 0 - 0, "
       "tags_json TEXT 1 '[]' 0, sort_order INTEGER 1 0 0, source TEXT 1 'cloud' 0, "
       "updated_at INTEGER 1 - 0"},
      {"novel_bookmarks",
       "id TEXT 0 - 1, novel_id TEXT 0 - 0, title TEXT 0 - 0, author TEXT 0 - 0, "
       "cover_url TEXT 0 - 0, chapter_count INTEGER 1 0 0, tags_json TEXT 1 '[]' 0, "
       "created_at INTEGER 1 - 0, updated_at INTEGER 1 - 0"},
      {"history_entries",
       "id TEXT 0 - 1, profile_id TEXT 1 - 0, workspace_id TEXT 1 - 0, url TEXT 1 - 0, "
       "title TEXT 1 - 0, thumb_url TEXT 0 - 0, visited_at INTEGER 1 - 0, "
       "content_kind TEXT 0 - 0, gid TEXT 0 - 0, token TEXT 0 - 0, page_index INTEGER 0 - 0, "
       "page_count INTEGER 0 - 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(columns_of(c.table), c.columns);
  }
  // One bookmark per novel.
  exec(
      "INSERT INTO novel_bookmarks (id, novel_id, created_at, updated_at) VALUES ('b1', 'n', 1, "
      "1);");
  EXPECT_FALSE(sqlite_exec(db_,
                           "INSERT INTO novel_bookmarks (id, novel_id, created_at, "
                           "updated_at) VALUES ('b2', 'n', 1, 1);")
                   .ok());
}

// token and content_kind already exist and keep their places; only gid, page_index and page_count
// are appended, since adding an existing column again would fail.
TEST_F(ContentSchema, HistoryGetsOnlyTheMissingColumnsInOrder) {
  exec(HISTORY_TABLE);
  exec(
      "ALTER TABLE history_entries ADD COLUMN token TEXT;"
      "ALTER TABLE history_entries ADD COLUMN content_kind TEXT;");
  const Status added = migrate_history_entries_columns(db_);
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                  "pragma_table_info('history_entries') ORDER BY cid);"),
            "id,profile_id,workspace_id,url,title,thumb_url,visited_at,token,content_kind,gid,"
            "page_index,page_count");
}

TEST_F(ContentSchema, OldChaptersTableGetsImageUrlAndBookmarksStillFollow) {
  exec(HISTORY_TABLE);
  // An older novel_chapters without image_url, holding one row; because the table already exists,
  // the column has to be added to it rather than created with it.
  exec(
      "CREATE TABLE novel_chapters (novel_id TEXT NOT NULL, chapter_index INTEGER NOT NULL, "
      "title TEXT NOT NULL, content_text TEXT NOT NULL, word_count INTEGER NOT NULL DEFAULT 0, "
      "PRIMARY KEY (novel_id, chapter_index));"
      "INSERT INTO novel_chapters VALUES ('n', 0, 't', 'c', 1);");
  const Status made = create_content_tables(db_);
  ASSERT_TRUE(made.ok()) << made.error().display();
  // "n|1" means the old row survived and its new image_url is NULL.
  EXPECT_EQ(query("SELECT novel_id, image_url IS NULL FROM novel_chapters;"), "n|1");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'novel_bookmarks';"), "1");
}

TEST_F(ContentSchema, SecondRunChangesNothing) {
  exec(HISTORY_TABLE);
  ASSERT_TRUE(create_content_tables(db_).ok());
  // The dump holds schema and rows, so any repeated ALTER or insert on the second run would show
  // as a difference.
  const std::string before = query(".dump");
  const Status again = create_content_tables(db_);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(query(".dump"), before);
}

TEST_F(ContentSchema, FailureStopsAtTheFailingStatementAndKeepsWhatRanBefore) {
  exec(HISTORY_TABLE);
  // An index already holds the name of the fourth table.
  exec("CREATE TABLE other (a); CREATE INDEX novel_chapters ON other (a);");
  // Tables and indexes share one namespace in SQLite, so creating the table novel_chapters fails
  // once the first three tables exist.
  const Status made = create_content_tables(db_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), ErrorKind::Sql);
  EXPECT_NE(made.error().display().find("there is already an index named novel_chapters"),
            std::string::npos)
      << made.error().display();
  // The three tables made before the failure stay, so the earlier steps are not rolled back;
  // "other" is second because it was created before the call.
  EXPECT_EQ(tables(), "history_entries other curated_comics curated_comic_pages novels");
  // Still seven columns: the history migration had not run when the call stopped.
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('history_entries');"), "7");
}

}  // namespace
}  // namespace tandrel
