// library/content_catalog.h: the content catalog the front end posts (curated comics with
// their pages, novels with their chapters and whole texts, music albums with their tracks,
// wallpapers) and the routes that read it back.
//
// A sync replaces the whole catalog of one source ("cloud" or "local") without a
// transaction: children are deleted before their parents, every row is written with one
// statement, and a failing statement keeps what ran before it. A cloud catalog whose
// positive sequence equals the stored one is not written again. The reads are built by
// SQLite itself (json_object over ordered, capped sub-selects) and passed through unchanged.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/db.h"

namespace tandrel {

// The exact text "local" stays "local"; anything else, absent included, is "cloud".
std::string normalize_content_source(const std::optional<std::string>& source);
// The text "[]".
std::string empty_json_array_text();

// The number of maximal runs of characters that are not Unicode white space (a byte that is
// not well-formed UTF-8 counts as one such character).
std::int64_t content_word_count(std::string_view text);

// The tags_json value of an insert: an array text is stored as it came when SQLite's json()
// in use reads it (the statement asks json_valid), anything else is stored as "[]", so that
// one bad element can never break the lists that embed it. Absent tags are "[]".
SqlValue content_tags_value(std::optional<std::string_view> tags);

// The raw text of the array value of key: the first occurrence of the quoted key that is
// followed by ':' and an array, so that a string value equal to the key (a tag "music")
// cannot hide the array behind it. Absent when there is none.
std::optional<std::string_view> content_array_text(std::string_view text, std::string_view key);

// POST /content/catalog/sync. Replies
// {"syncedAt":T,"sequence":S,"comicCount":a,"novelCount":b,"musicAlbumCount":c,
// "wallpaperCount":d,"error":null}; fails with the first runner error (Sql).
Result<std::string> handle_content_catalog_sync(const std::filesystem::path& db,
                                                std::string_view body);

// GET /content/catalog/meta: {"sequence":N,"syncedAt":N}, a value that is missing or not a
// signed 64-bit decimal integer reading 0.
Result<std::string> handle_content_catalog_meta(const std::filesystem::path& db);

// The lists, each a JSON array built by SQLite ("[]" when the shell prints nothing).
Result<std::string> handle_content_novels_list(const std::filesystem::path& db);
Result<std::string> handle_content_music_list(const std::filesystem::path& db);
Result<std::string> handle_content_wallpapers_list(const std::filesystem::path& db);
Result<std::string> handle_content_curated_list(const std::filesystem::path& db);
// The chapters of a novel without their texts (contentText is always ""); the query runs
// also for an empty novelId.
Result<std::string> handle_content_novel_chapters(const std::filesystem::path& db,
                                                  std::string_view novel_id);
// The tracks of an album, the pages of a comic; "[]" without a query when the id is blank.
Result<std::string> handle_content_music_tracks(const std::filesystem::path& db,
                                                std::string_view album_id);
Result<std::string> handle_content_curated_pages(const std::filesystem::path& db,
                                                 std::string_view comic_id);
// One chapter with its whole text, or the text null when there is no such chapter.
Result<std::string> handle_content_novel_chapter(const std::filesystem::path& db,
                                                 std::string_view novel_id,
                                                 std::int64_t chapter_index);

// The {"sequence":N,"syncedAt":N} reply of two single-value reads (the catalog meta, the
// remote ops meta). Fails when either read fails.
Result<std::string> sequence_meta_reply(const std::filesystem::path& db,
                                        std::string_view sequence_sql,
                                        std::string_view synced_at_sql);
// The output of a single-value read as a signed 64-bit decimal integer; 0 when there is no
// output or it is not one.
Result<std::int64_t> stored_i64(const std::filesystem::path& db, std::string_view sql);

}  // namespace tandrel
