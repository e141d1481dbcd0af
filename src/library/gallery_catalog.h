// library/gallery_catalog.h: the local memory of every gallery the front end has seen in its
// feeds, one row per (gid, token) in gallery_catalog_entries. Merges upsert feed pages and
// trim the table to its newest GALLERY_CATALOG_MAX_ENTRIES rows by collection time; the
// list and search replies are built by SQLite. Nothing here fetches from the network.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tandrel {

inline constexpr std::int64_t GALLERY_CATALOG_MAX_ENTRIES = 1000;
inline constexpr std::int64_t GALLERY_CATALOG_SEARCH_LIMIT = 200;

// One item of a merge body; gid and token are never empty.
struct GalleryCatalogEntry {
  std::string gid;
  std::string token;
  std::string title;
  std::string subcategory;
  std::string tags;  // normalised tags joined by single spaces
  std::optional<std::string> uploader, language;
  std::optional<double> rating;
  std::optional<std::string> thumb_url, cached_thumb_url;
  std::optional<std::int64_t> page_count, posted_at;
  std::optional<std::int64_t> first_collected_at, last_collected_at, viewed_at;
  std::optional<std::string> last_feed_source;  // normalised
};

struct GalleryCatalogMergeRequest {
  std::vector<GalleryCatalogEntry> items;
  std::string feed_source;
  std::int64_t collected_at = 0;
};

struct GalleryCatalogViewMark {
  std::string gid;
  std::string token;
  std::int64_t viewed_at = 0;
};

struct GalleryCatalogDeleteRequest {
  std::vector<std::pair<std::string, std::string>> items;  // both sides non-empty
  bool clear_all = false;
};

// The catalog SELECT: the entries matching where_text (no filter when it is blank), newest
// last_collected_at first, at most limit, as one JSON array.
std::string build_gallery_catalog_query(std::string_view where_text, std::int64_t limit);
// "torrents", "popular", "toplist" and "curated" exactly as given; anything else "home".
std::string normalize_feed_source(std::string_view text);
// "(gid = '..' AND token = '..')", or nothing when either side is empty.
std::optional<std::string> gallery_catalog_key_predicate(std::string_view gid,
                                                         std::string_view token);

// The readers of the bodies; they never fail (defaults: no items, "home", now, false).
GalleryCatalogMergeRequest gallery_catalog_merge_request_from_json(std::string_view body);
GalleryCatalogViewMark gallery_catalog_view_mark_from_json(std::string_view body);
GalleryCatalogDeleteRequest gallery_catalog_delete_request_from_json(std::string_view body);

// The routes. Each fails only with a runner's error.
// GET /gallery/catalog/list: the list (at most 1000 entries).
Result<std::string> handle_gallery_catalog_list(const std::filesystem::path& db);
// POST /gallery/catalog/merge: one batch of upserts, then the trim; replies the list.
Result<std::string> handle_gallery_catalog_merge(const std::filesystem::path& db,
                                                 std::string_view body);
// POST /gallery/catalog/delete: the named entries, or all with clearAll; replies the list.
Result<std::string> handle_gallery_catalog_delete(const std::filesystem::path& db,
                                                  std::string_view body);
// POST /gallery/catalog/search: up to 200 entries whose title, uploader or tags match.
Result<std::string> handle_gallery_catalog_search(const std::filesystem::path& db,
                                                  std::string_view body);
// POST /gallery/catalog/mark-viewed: moves viewed_at forward; replies the list.
Result<std::string> handle_gallery_catalog_mark_viewed(const std::filesystem::path& db,
                                                       std::string_view body);
// POST /gallery/catalog/update-tags: replaces one entry's tags (never with none); "[]".
Result<std::string> handle_gallery_catalog_update_tags(const std::filesystem::path& db,
                                                       std::string_view body);

}  // namespace tandrel
