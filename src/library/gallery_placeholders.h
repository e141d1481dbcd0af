// library/gallery_placeholders.h: the gallery reader pages, search results and detail that
// the service answers from the request alone. Nothing here fetches from any network; the
// search and detail replies are also kept in gallery_cache, which no route reads back.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

// One page object per index of [first, end), ascending; empty for an empty range.
std::vector<std::string> placeholder_reader_pages(std::string_view gid, std::string_view token,
                                                  std::int32_t first, std::int32_t end);

// One search result per item number of [first, end), ascending. page + 1 wraps in signed
// 64-bit arithmetic; each result reads the clock anew for its postedAt.
std::vector<std::string> placeholder_search_results(std::int64_t page, std::string_view query,
                                                    std::string_view category, std::int32_t first,
                                                    std::int32_t end);

// The detail object of one gallery.
std::string placeholder_gallery_detail(std::string_view gid, std::string_view token);

// GET /gallery/reader/pages: 20 page objects, or "[]" when gid or token is empty. Touches
// no database.
Result<std::string> handle_gallery_reader_pages(const std::filesystem::path& db,
                                                std::string_view gid, std::string_view token);

// POST /gallery/search: 12 results for the body's query, page and category, stored under
// "search:{page}:{query}" first. Fails with the cache write's error, sending no results.
Result<std::string> handle_gallery_search(const std::filesystem::path& db, std::string_view body);

// GET /gallery/detail: the detail object stored under "detail:{gid}:{token}", or "null"
// (nothing written) when gid or token is empty. Fails with the cache write's error.
Result<std::string> handle_gallery_detail(const std::filesystem::path& db, std::string_view gid,
                                          std::string_view token);

}  // namespace tandrel
