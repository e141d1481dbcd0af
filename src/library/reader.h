// library/reader.h: the gallery reader's progress (reader_progress, one row per gid) and
// its marked pages (reader_spots, one row per gid and page). Neither key holds the token,
// so a gallery number has one progress row and one spot per page whatever token comes
// with it. Readers fill defaults and never fail; writers give one compact object with its
// keys in a fixed order.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tandrel {

struct ReaderProgress {
  std::string gid;
  std::string token;
  std::int64_t current_index = 0;
  std::string read_mode = "vertical-stack";
  std::int64_t updated_at = 0;
};

struct ReaderSpot {
  std::string id;  // "spot-{gid}-{pageIndex}"
  std::string gid;
  std::string token;
  std::int64_t page_index = 0;
  std::string title;
  std::string gallery_title;
  std::optional<std::string> note;
  std::optional<std::string> preview_url;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// readMode goes through normalize_reader_mode; updatedAt is always now.
ReaderProgress reader_progress_from_json(std::string_view body);
// pageIndex below 0 becomes 0; the title defaults to "第 {page + 1} 頁" (page + 1 wraps at
// the top of the range), the gallery title to "未命名畫廊"; both times are one reading of now.
ReaderSpot reader_spot_from_json(std::string_view body);

std::string reader_progress_to_json(const ReaderProgress& progress);
std::string reader_spot_to_json(const ReaderSpot& spot);

// The stored progress of gid, or "null" (an empty gid runs nothing).
Result<std::string> handle_reader_progress_get(const std::filesystem::path& db,
                                               std::string_view gid);
Result<std::string> handle_reader_progress_save(const std::filesystem::path& db,
                                                std::string_view body);
// The newest 200 spots of gid, or of every gallery when gid is absent or empty.
Result<std::string> handle_reader_spots_list(const std::filesystem::path& db,
                                             std::optional<std::string_view> gid);
Result<std::string> handle_reader_spots_save(const std::filesystem::path& db,
                                             std::string_view body);
// Deletes the spot named by the body's id, then answers the newest 200 spots of every
// gallery; an absent or empty id answers "[]" and runs nothing.
Result<std::string> handle_reader_spots_delete(const std::filesystem::path& db,
                                               std::string_view body);

}  // namespace tandrel
