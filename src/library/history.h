// library/history.h: the visit history (history_entries), the gallery bookmarks (bookmarks)
// and the download records the front end keeps for itself (download_records; the download
// engine never reads them). Each record has a reader that fills defaults and never fails,
// and a writer of one compact object with its keys in a fixed order. Saves replace the row
// on its key; lists are built by SQLite, newest first, 100 rows at most. No value is
// trimmed, bounded or checked.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

struct HistoryEntry {
  std::string id;  // "history-{visitedAt}"
  std::string profile_id;
  std::string workspace_id;
  std::string url;
  std::string title;
  std::optional<std::string> thumb_url;
  std::int64_t visited_at = 0;
  std::optional<std::string> content_kind;
  std::optional<std::string> gid;
  std::optional<std::string> token;
  std::optional<std::int64_t> page_index;
  std::optional<std::int64_t> page_count;
};

struct Bookmark {
  std::string id;  // "bookmark-{gid}-{token}"
  std::string profile_id;
  std::string workspace_id;
  std::string gid;
  std::string token;
  std::string title;
  std::string category;
  std::optional<std::string> thumb_url;
  std::int64_t created_at = 0;
};

struct DownloadRecord {
  std::string id;  // the body's, else "download-{startedAt}"
  std::string url;
  std::string filename;
  std::string save_path;
  std::int64_t received_bytes = 0;
  std::int64_t total_bytes = 0;
  std::string state;
  std::int64_t started_at = 0;
};

// The url defaults to the gallery's home address, the title to a copy of the url (an empty
// title is kept), visitedAt to now.
HistoryEntry history_entry_from_json(std::string_view body);
// The title defaults to "Gallery {gid}", the category to "mixed"; createdAt is always now.
Bookmark bookmark_from_json(std::string_view body);
// The filename defaults to "download.bin", the state to "progressing", startedAt to now.
DownloadRecord download_record_from_json(std::string_view body);

std::string history_entry_to_json(const HistoryEntry& entry);
std::string bookmark_to_json(const Bookmark& bookmark);
std::string download_record_to_json(const DownloadRecord& record);

// The newest 100 visits. The columns that describe content are listed only when the table
// has them (a database from before they were added lists seven keys).
Result<std::string> handle_history_list(const std::filesystem::path& db);
// Stores the visit after deleting the earlier entries of its gallery (a non-empty gid, when
// the table has that column) or else of its url; answers all twelve keys. A failed insert
// leaves the deletion applied.
Result<std::string> handle_history_record(const std::filesystem::path& db, std::string_view body);
Result<std::string> handle_bookmarks_list(const std::filesystem::path& db);
Result<std::string> handle_bookmarks_save(const std::filesystem::path& db, std::string_view body);
// Ordered by the time of the last save, which the reply does not show.
Result<std::string> handle_downloads_list(const std::filesystem::path& db);
Result<std::string> handle_downloads_save(const std::filesystem::path& db, std::string_view body);

}  // namespace tandrel
