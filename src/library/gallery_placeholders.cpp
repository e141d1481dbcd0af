/*
 * Produces fixed-shape gallery JSON built only from request fields: reader pages, search results
 * and detail objects are assembled as strings. The search and detail replies are written to
 * gallery_cache through write_cache before being returned, so a failed write means no reply.
 * Reader pages touch no database.
 */
#include "library/gallery_placeholders.h"

#include "core/db.h"
#include "core/json.h"

namespace tandrel {
namespace {

constexpr std::int32_t READER_PAGE_COUNT = 20;
constexpr std::int32_t SEARCH_RESULT_COUNT = 12;
constexpr std::int64_t MS_PER_MINUTE = 60000;

// Joins already-serialised JSON objects with commas inside brackets, without escaping or checking
// them; an empty vector gives "[]".
std::string join_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// Keyed by cache_key with INSERT OR REPLACE, so repeating a request overwrites its earlier row and
// refreshes updated_at.
Status write_cache(const std::filesystem::path& db, const std::string& key, std::string_view scope,
                   const std::string& payload) {
  const std::string sql = sql_statement(
      "INSERT OR REPLACE INTO gallery_cache (cache_key, scope, payload_json, updated_at) VALUES (?, ?, ?, ?);",
      {key, scope, payload, now_unix_ms()});
  return sqlite_exec(db, sql);
}

}  // namespace

std::vector<std::string> placeholder_reader_pages(std::string_view gid, std::string_view token,
                                                  std::int32_t first, std::int32_t end) {
  std::vector<std::string> pages;
  const std::string escaped_gid = json_escape(gid);
  const std::string escaped_token = json_escape(token);
  // An empty or reversed range (first >= end) yields no pages.
  for (std::int32_t index = first; index < end; ++index) {
    const std::string decimal = std::to_string(index);
    // pageToken is the token, a hyphen and the index: token "ab" at index 3 gives "ab-3";
    // imageUrl, width and height are always null.
    pages.push_back("{\"gid\":\"" + escaped_gid + "\",\"index\":" + decimal + ",\"pageToken\":\"" +
                    escaped_token + "-" + decimal +
                    "\",\"imageUrl\":null,\"width\":null,\"height\":null}");
  }
  return pages;
}

std::vector<std::string> placeholder_search_results(std::int64_t page, std::string_view query,
                                                    std::string_view category, std::int32_t first,
                                                    std::int32_t end) {
  // page + 1 wraps, as signed 64-bit arithmetic with wrap-around would.
  const auto next_page =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(page) + std::uint64_t{1});
  const std::string escaped_category = json_escape(category);
  std::vector<std::string> results;
  for (std::int32_t item = first; item < end; ++item) {
    // The gid is the decimal of page + 1 followed by the decimal of item + 1, so page 0, item 0
    // gives "11" and page 2, item 9 gives "310". It holds only digits and a possible minus sign,
    // so it goes into the JSON unescaped.
    const std::string gid =
        std::to_string(next_page) + std::to_string(static_cast<std::int64_t>(item) + 1);
    // With no query the title is "Gallery " plus the gid; otherwise it is the query, a separator
    // and the gid. The title is escaped below because the query is caller text.
    const std::string title =
        query.empty() ? "Gallery " + gid : std::string(query) + " \xC2\xB7 " + gid;
    // Each later item is one minute older: item 2 gets now minus 120000 ms.
    const std::int64_t posted_at = now_unix_ms() - static_cast<std::int64_t>(item) * MS_PER_MINUTE;
    results.push_back("{\"gid\":\"" + gid + "\",\"token\":\"token-" + gid + "\",\"title\":\"" +
                      json_escape(title) + "\",\"subcategory\":\"" + escaped_category +
                      "\",\"uploader\":null,\"language\":\"zh\",\"rating\":4.5,"
                      "\"thumbUrl\":null,\"cachedThumbUrl\":null,\"pageCount\":null,"
                      "\"postedAt\":" +
                      std::to_string(posted_at) + ",\"tags\":[]}");
  }
  return results;
}

std::string placeholder_gallery_detail(std::string_view gid, std::string_view token) {
  const std::string escaped_gid = json_escape(gid);
  return "{\"gid\":\"" + escaped_gid + "\",\"token\":\"" + json_escape(token) +
         "\",\"title\":\"Gallery " + escaped_gid +
         "\",\"titleJpn\":null,\"coverUrl\":null,\"cachedCoverUrl\":null,\"uploader\":null,"
         "\"category\":\"mixed\",\"rating\":4.5,\"averageRating\":4.5,\"ratingCount\":0,"
         "\"pageCount\":null,\"postedAt\":null,\"parentLabel\":null,\"visible\":null,"
         "\"languageLabel\":null,\"fileSizeLabel\":null,\"favoriteCount\":null,"
         "\"favoriteLabel\":null,\"torrentCount\":null,\"previewPage\":0,\"previewPageCount\":1,"
         "\"previewRangeStart\":null,\"previewRangeEnd\":null,\"previewTotal\":null,"
         "\"previewItems\":[],\"tags\":[],\"commentPreview\":null,\"comments\":[]}";
}

Result<std::string> handle_gallery_reader_pages(const std::filesystem::path&, std::string_view gid,
                                                std::string_view token) {
  // Checked before anything is built, so empty ids return "[]" rather than pages with empty
  // fields.
  if (gid.empty() || token.empty()) return std::string("[]");
  return join_array(placeholder_reader_pages(gid, token, 0, READER_PAGE_COUNT));
}

Result<std::string> handle_gallery_search(const std::filesystem::path& db, std::string_view body) {
  const std::string query = json_get_string(body, "query").value_or("");
  const std::int64_t page = json_get_i64(body, "page").value_or(0);
  const std::string category = json_get_string(body, "category").value_or("mixed");
  const std::string reply =
      join_array(placeholder_search_results(page, query, category, 0, SEARCH_RESULT_COUNT));
  // The key holds the page and the raw query but not the category, so searches that differ only by
  // category share one cache row.
  const std::string key = "search:" + std::to_string(page) + ":" + query;
  if (Status written = write_cache(db, key, "search", reply); !written.ok()) return written.error();
  return reply;
}

Result<std::string> handle_gallery_detail(const std::filesystem::path& db, std::string_view gid,
                                          std::string_view token) {
  // Returns before the write, so empty ids leave gallery_cache unchanged.
  if (gid.empty() || token.empty()) return std::string("null");
  const std::string detail = placeholder_gallery_detail(gid, token);
  // gid and token are joined raw, unescaped, with colons.
  const std::string key = "detail:" + std::string(gid) + ":" + std::string(token);
  if (Status written = write_cache(db, key, "detail", detail); !written.ok()) {
    return written.error();
  }
  return detail;
}

}  // namespace tandrel
