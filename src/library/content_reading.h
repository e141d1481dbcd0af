// library/content_reading.h: the reader's own state over the content catalog: the reading
// position in each novel, at most one bookmark per novel (copying the novel's title, author,
// cover, chapter count and tags at each save) and the last reading state of any piece of
// content, whatever its kind.
//
// Saves are INSERT OR REPLACE on the record's key and reply the record they wrote; reads are
// built by SQLite. A bookmark keeps the id of its first save and never takes the id of
// another novel's bookmark.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

// The id a bookmark made at unix_ms gets: SipHash-1-3 (zero key) of the time's eight
// little-endian bytes, shown in the shape of a version-4 UUID (36 characters, the third
// group beginning with 4, the fourth with 8, 9, a or b). Depends only on the millisecond.
std::string uuid_text_from_time(std::int64_t unix_ms);

// The id of the novel's bookmark when it has one; otherwise uuid_text_from_time of time, or
// of the first later millisecond whose id no bookmark holds yet. Fails with the runner's
// error.
Result<std::string> novel_bookmark_id(const std::filesystem::path& db, std::string_view novel_id,
                                      std::int64_t time);

// GET /content/novel/progress: the record of novelId, or the text null.
Result<std::string> handle_content_novel_progress(const std::filesystem::path& db,
                                                  std::string_view novel_id);
// POST /content/novel/progress/save: stores novelId, chapterIndex and scrollOffset (0 when
// absent) at the current time; fails with "missing novelId" (Other).
Result<std::string> handle_content_novel_progress_save(const std::filesystem::path& db,
                                                       std::string_view body);

// GET /content/novel/bookmarks/list: newest first, at most 500.
Result<std::string> handle_content_novel_bookmarks_list(const std::filesystem::path& db);
// POST /content/novel/bookmarks/save: copies the novel's fields into its bookmark; fails with
// "missing novelId" or "novel not found: {}" (Other), writing nothing.
Result<std::string> handle_content_novel_bookmarks_save(const std::filesystem::path& db,
                                                        std::string_view body);
// POST /content/novel/bookmarks/delete: {"deleted":true}, also when there was none.
Result<std::string> handle_content_novel_bookmarks_delete(const std::filesystem::path& db,
                                                          std::string_view body);

// GET /content/reading-sessions/list: newest first, at most 50.
Result<std::string> handle_content_reading_sessions_list(const std::filesystem::path& db);
// GET /content/reading-sessions/latest: the newest record, or the text null.
Result<std::string> handle_content_reading_sessions_latest(const std::filesystem::path& db);
// POST /content/reading-sessions/save: one row per (contentKind, contentId); fails with
// "missing contentKind/contentId" (Other).
Result<std::string> handle_content_reading_sessions_save(const std::filesystem::path& db,
                                                         std::string_view body);

}  // namespace tandrel
