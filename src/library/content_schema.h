// library/content_schema.h: the twelve tables of the content catalog (curated comics,
// novels with their chapters, music, wallpapers), the reader's state over it, the catalog
// sync bookkeeping and the remote ops store; and the columns that history_entries and
// novel_chapters gained after they were first created.
//
// Every statement is CREATE TABLE IF NOT EXISTS or an ALTER behind a column guard, and
// each runs in its own sqlite3 process without a transaction: a failure keeps what ran
// before it. Existing tables and rows are never changed otherwise.
#pragma once
#include <filesystem>

#include "base/result.h"

namespace tandrel {

// Creates the eleven content tables, adds the missing history columns, the missing
// novel_chapters.image_url, then creates novel_bookmarks. The schema step 5→6. Returns the
// first runner error (Sql); what ran before it stays.
Status create_content_tables(const std::filesystem::path& db);

// Appends to history_entries, each only when missing and in this order: content_kind TEXT,
// gid TEXT, token TEXT, page_index INTEGER, page_count INTEGER. Returns the first runner
// error.
Status migrate_history_entries_columns(const std::filesystem::path& db);

// Appends image_url TEXT to novel_chapters when missing (the schema step 7→8, and the start
// of every catalog sync). Returns the runner's error.
Status ensure_novel_chapters_image_url(const std::filesystem::path& db);

}  // namespace tandrel
