/*
 * Keeps a capped catalog of galleries, keyed by the pair (gid, token), in gallery_catalog_entries
 * and answers each request with JSON built by SQLite. Request bodies are first parsed into request
 * structs, which drop items lacking either key; the handlers then build SQL with sql_statement and
 * run it. A merge runs every upsert in one batch and then trims the table to the newest
 * GALLERY_CATALOG_MAX_ENTRIES by last_collected_at. Merge, delete and mark-viewed reply with the
 * refreshed full list, and search replies with its own filtered list through the shared
 * build_gallery_catalog_query.
 */
#include "library/gallery_catalog.h"

#include "base/text.h"
#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"
#include "library/gallery_tags.h"

namespace tandrel {
namespace {

// A NULL or empty tags text (rows older than the tags column) lists as an empty array.
constexpr std::string_view CATALOG_ENTRY_PAIRS =
    "'gid', gid, 'token', token, 'title', title, 'subcategory', subcategory, 'uploader', "
    "uploader, 'language', language, 'rating', rating, 'thumbUrl', thumb_url, 'cachedThumbUrl', "
    "cached_thumb_url, 'pageCount', page_count, 'postedAt', posted_at, 'firstCollectedAt', "
    "first_collected_at, 'lastCollectedAt', last_collected_at, 'viewedAt', viewed_at, "
    "'lastFeedSource', last_feed_source, 'tags', "
    "json(CASE WHEN tags IS NULL OR tags = '' THEN '[]' ELSE tags END)";

// On a (gid, token) conflict, title, subcategory, last_collected_at and last_feed_source always
// take the new values. The nullable columns keep the stored value when the new one is NULL, and
// first_collected_at is not in the update, so it keeps the first sighting. viewed_at takes the
// later of the two: stored 100 with new 90 stays 100, and a NULL on one side keeps the other. Tags
// are replaced only when the new text is not [].
constexpr std::string_view MERGE_UPSERT_SQL =
    "INSERT INTO gallery_catalog_entries (gid, token, title, subcategory, uploader, language, rating, thumb_url, cached_thumb_url, page_count, posted_at, first_collected_at, last_collected_at, viewed_at, last_feed_source, tags)\n"
    "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT(gid, token) DO UPDATE SET\n"
    "               title = excluded.title,\n"
    "               subcategory = excluded.subcategory,\n"
    "               uploader = COALESCE(excluded.uploader, gallery_catalog_entries.uploader),\n"
    "               language = COALESCE(excluded.language, gallery_catalog_entries.language),\n"
    "               rating = COALESCE(excluded.rating, gallery_catalog_entries.rating),\n"
    "               thumb_url = COALESCE(excluded.thumb_url, gallery_catalog_entries.thumb_url),\n"
    "               cached_thumb_url = COALESCE(excluded.cached_thumb_url, gallery_catalog_entries.cached_thumb_url),\n"
    "               page_count = COALESCE(excluded.page_count, gallery_catalog_entries.page_count),\n"
    "               posted_at = COALESCE(excluded.posted_at, gallery_catalog_entries.posted_at),\n"
    "               viewed_at = CASE\n"
    "                 WHEN gallery_catalog_entries.viewed_at IS NULL THEN excluded.viewed_at\n"
    "                 WHEN excluded.viewed_at IS NULL THEN gallery_catalog_entries.viewed_at\n"
    "                 WHEN gallery_catalog_entries.viewed_at < excluded.viewed_at THEN excluded.viewed_at\n"
    "                 ELSE gallery_catalog_entries.viewed_at\n"
    "               END,\n"
    "               last_collected_at = excluded.last_collected_at,\n"
    "               last_feed_source = excluded.last_feed_source,\n"
    "               tags = CASE\n"
    "                 WHEN excluded.tags <> '[]' THEN excluded.tags\n"
    "                 ELSE gallery_catalog_entries.tags\n"
    "               END;\n";

// Moves viewed_at only forward: with 100 stored, a mark at 90 leaves 100 and a mark at 120 sets
// 120. The time is bound twice, once for the comparison and once as the new value.
constexpr std::string_view MARK_VIEWED_SQL =
    "UPDATE gallery_catalog_entries\n"
    "             SET viewed_at = CASE\n"
    "               WHEN viewed_at IS NULL OR viewed_at < ?\n"
    "               THEN ?\n"
    "               ELSE viewed_at\n"
    "             END\n"
    "             WHERE gid = ? AND token = ?;";

// The objects of the body's array under key, when the trimmed array text is bracketed.
std::vector<std::string_view> array_objects(std::string_view body, std::string_view key) {
  // A missing key is read as [], which yields no objects.
  const std::string_view items =
      trim_white_space(json_get_array_text(body, key).value_or(std::string_view("[]")));
  // Text shorter than two characters or not wrapped in brackets gives an empty list, so a
  // non-array value under key contributes nothing.
  if (items.size() < 2 || items.front() != '[' || items.back() != ']') return {};
  return json_split_objects(items.substr(1, items.size() - 2));
}

std::optional<GalleryCatalogEntry> catalog_entry_from_json(std::string_view item) {
  GalleryCatalogEntry entry;
  entry.gid = json_get_string(item, "gid").value_or("");
  entry.token = json_get_string(item, "token").value_or("");
  // Entries lacking gid or token are dropped, since the pair is the table's conflict key.
  if (entry.gid.empty() || entry.token.empty()) return std::nullopt;
  entry.title = json_get_string(item, "title").value_or("");
  entry.subcategory = json_get_string(item, "subcategory").value_or("");
  entry.tags = json_read_tags(item);
  entry.uploader = json_get_string(item, "uploader");
  entry.language = json_get_string(item, "language");
  entry.rating = json_get_f64(item, "rating");
  entry.thumb_url = json_get_string(item, "thumbUrl");
  entry.cached_thumb_url = json_get_string(item, "cachedThumbUrl");
  entry.page_count = json_get_i64(item, "pageCount");
  entry.posted_at = json_get_i64(item, "postedAt");
  entry.first_collected_at = json_get_i64(item, "firstCollectedAt");
  entry.last_collected_at = json_get_i64(item, "lastCollectedAt");
  entry.viewed_at = json_get_i64(item, "viewedAt");
  // An absent lastFeedSource stays unset so that merge_statement falls back to the request's
  // feedSource; a present one is normalized.
  if (auto source = json_get_string(item, "lastFeedSource")) {
    entry.last_feed_source = normalize_feed_source(*source);
  }
  return entry;
}

std::string merge_statement(const GalleryCatalogEntry& entry,
                            const GalleryCatalogMergeRequest& request) {
  // Values bind in the column order of MERGE_UPSERT_SQL. An empty title becomes Gallery plus the
  // gid (gid 123 gives Gallery 123), and an empty subcategory becomes Gallery. Missing collection
  // times and a missing feed source come from the request.
  return sql_statement(
      MERGE_UPSERT_SQL,
      {entry.gid, entry.token, entry.title.empty() ? "Gallery " + entry.gid : entry.title,
       entry.subcategory.empty() ? std::string("Gallery") : entry.subcategory, entry.uploader,
       entry.language, entry.rating, entry.thumb_url, entry.cached_thumb_url, entry.page_count,
       entry.posted_at, entry.first_collected_at.value_or(request.collected_at),
       entry.last_collected_at.value_or(request.collected_at), entry.viewed_at,
       entry.last_feed_source.value_or(request.feed_source), words_to_json_array(entry.tags)});
}

Result<std::string> run_catalog_query(const std::filesystem::path& db, std::string_view where,
                                      std::int64_t limit) {
  auto listed = sqlite_query(db, build_gallery_catalog_query(where, limit));
  if (!listed.ok()) return listed.error();
  // A query that returns no row gives [].
  return listed->value_or("[]");
}

}  // namespace

std::string build_gallery_catalog_query(std::string_view where_text, std::int64_t limit) {
  // Whitespace-only where text adds no WHERE clause. Otherwise the text is inserted as a raw SQL
  // fragment, not as a bound value, so callers pass predicates already built with sql_statement.
  const std::string filter =
      trim_white_space(where_text).empty()
          ? std::string()
          : sql_statement("WHERE ? ", {SqlValue::fragment(std::string(where_text))});
  // The filter ends in a space because its placeholder sits directly before ORDER. The inner
  // SELECT orders and limits the rows by last_collected_at before they are folded into one array.
  return sql_statement("SELECT COALESCE(json_group_array(json_object(" +
                           std::string(CATALOG_ENTRY_PAIRS) +
                           ")), '[]') FROM (SELECT * FROM gallery_catalog_entries ?ORDER BY "
                           "last_collected_at DESC LIMIT ?);",
                       {SqlValue::fragment(filter), limit});
}

std::string normalize_feed_source(std::string_view text) {
  // Matching is exact and case-sensitive: popular is kept, while Popular, an empty text or any
  // other value becomes home.
  if (text == "torrents" || text == "popular" || text == "toplist" || text == "curated") {
    return std::string(text);
  }
  return "home";
}

std::optional<std::string> gallery_catalog_key_predicate(std::string_view gid,
                                                         std::string_view token) {
  // An incomplete key gives no predicate, so a missing part can never widen a delete.
  if (gid.empty() || token.empty()) return std::nullopt;
  // The parentheses keep each pair intact when several predicates are joined with OR.
  return sql_statement("(gid = ? AND token = ?)", {gid, token});
}

GalleryCatalogMergeRequest gallery_catalog_merge_request_from_json(std::string_view body) {
  GalleryCatalogMergeRequest request;
  for (std::string_view item : array_objects(body, "items")) {
    if (auto entry = catalog_entry_from_json(item)) request.items.push_back(std::move(*entry));
  }
  // A body with no feedSource, or an unknown one, is collected as home; collectedAt defaults to
  // the current time.
  request.feed_source = normalize_feed_source(json_get_string(body, "feedSource").value_or("home"));
  request.collected_at = json_get_i64(body, "collectedAt").value_or(now_unix_ms());
  return request;
}

GalleryCatalogViewMark gallery_catalog_view_mark_from_json(std::string_view body) {
  GalleryCatalogViewMark mark;
  mark.gid = json_get_string(body, "gid").value_or("");
  mark.token = json_get_string(body, "token").value_or("");
  // gid and token may stay empty here; handle_gallery_catalog_mark_viewed then skips the update.
  mark.viewed_at = json_get_i64(body, "viewedAt").value_or(now_unix_ms());
  return mark;
}

GalleryCatalogDeleteRequest gallery_catalog_delete_request_from_json(std::string_view body) {
  GalleryCatalogDeleteRequest request;
  for (std::string_view item : array_objects(body, "items")) {
    std::string gid = json_get_string(item, "gid").value_or("");
    std::string token = json_get_string(item, "token").value_or("");
    if (!gid.empty() && !token.empty())
      request.items.emplace_back(std::move(gid), std::move(token));
  }
  // json_find_value gives the raw value text, so only the literal true sets the flag; the string
  // "true" starts with a quote and leaves it false.
  const auto clear_all = json_find_value(body, "clearAll");
  request.clear_all = clear_all && clear_all->starts_with("true");
  return request;
}

Result<std::string> handle_gallery_catalog_list(const std::filesystem::path& db) {
  return run_catalog_query(db, "", GALLERY_CATALOG_MAX_ENTRIES);
}

Result<std::string> handle_gallery_catalog_merge(const std::filesystem::path& db,
                                                 std::string_view body) {
  const GalleryCatalogMergeRequest request = gallery_catalog_merge_request_from_json(body);
  std::string batch;
  for (const GalleryCatalogEntry& entry : request.items) batch += merge_statement(entry, request);
  // A body with no valid items writes nothing and just returns the current list.
  if (trim_white_space(batch).empty()) return handle_gallery_catalog_list(db);
  if (Status merged = sqlite_exec_batch(db, batch); !merged.ok()) return merged.error();
  // After every merge, only the newest GALLERY_CATALOG_MAX_ENTRIES rows by last_collected_at are
  // kept, so the oldest galleries drop out.
  const std::string trim = sql_statement(
      "DELETE FROM gallery_catalog_entries WHERE rowid NOT IN (SELECT rowid FROM "
      "gallery_catalog_entries ORDER BY last_collected_at DESC LIMIT ?);",
      {GALLERY_CATALOG_MAX_ENTRIES});
  if (Status trimmed = sqlite_exec(db, trim); !trimmed.ok()) return trimmed.error();
  return handle_gallery_catalog_list(db);
}

Result<std::string> handle_gallery_catalog_delete(const std::filesystem::path& db,
                                                  std::string_view body) {
  const GalleryCatalogDeleteRequest request = gallery_catalog_delete_request_from_json(body);
  // clearAll takes precedence, and any listed items are ignored.
  if (request.clear_all) {
    if (Status cleared = sqlite_exec(db, "DELETE FROM gallery_catalog_entries;"); !cleared.ok()) {
      return cleared.error();
    }
    return handle_gallery_catalog_list(db);
  }
  std::string predicates;
  for (const auto& [gid, token] : request.items) {
    const auto predicate = gallery_catalog_key_predicate(gid, token);
    if (!predicate) continue;
    // The predicates are joined with OR, so a single DELETE removes every listed pair.
    if (!predicates.empty()) predicates += " OR ";
    predicates += *predicate;
  }
  // When no complete pair was given, nothing is deleted, but the list is still returned.
  if (!predicates.empty()) {
    const std::string sql = sql_statement("DELETE FROM gallery_catalog_entries WHERE ?;",
                                          {SqlValue::fragment(predicates)});
    if (Status deleted = sqlite_exec(db, sql); !deleted.ok()) return deleted.error();
  }
  return handle_gallery_catalog_list(db);
}

Result<std::string> handle_gallery_catalog_search(const std::filesystem::path& db,
                                                  std::string_view body) {
  const std::string query = json_get_string(body, "query").value_or("");
  const std::string_view q = trim_white_space(query);
  // A blank query returns an empty array without touching the database.
  if (q.empty()) return std::string("[]");
  std::string tag_form;
  // Tags are matched against a lowercased form of the query passed through
  // underscore_tag_whitespace, while title and uploader are matched against the trimmed query as
  // typed.
  underscore_tag_whitespace(to_lower_unicode(q), tag_form);
  // '%' and '_' in the query stay LIKE wildcards.
  const std::string pattern = "%" + std::string(q) + "%";
  const std::string filter =
      sql_statement("(title LIKE ? OR COALESCE(uploader, '') LIKE ? OR tags LIKE ?)",
                    {pattern, pattern, "%" + tag_form + "%"});
  return run_catalog_query(db, filter, GALLERY_CATALOG_SEARCH_LIMIT);
}

Result<std::string> handle_gallery_catalog_mark_viewed(const std::filesystem::path& db,
                                                       std::string_view body) {
  const GalleryCatalogViewMark mark = gallery_catalog_view_mark_from_json(body);
  // An incomplete key skips the update but still gets the list.
  if (!mark.gid.empty() && !mark.token.empty()) {
    const std::string sql =
        sql_statement(MARK_VIEWED_SQL, {mark.viewed_at, mark.viewed_at, mark.gid, mark.token});
    if (Status marked = sqlite_exec(db, sql); !marked.ok()) return marked.error();
  }
  return handle_gallery_catalog_list(db);
}

Result<std::string> handle_gallery_catalog_update_tags(const std::filesystem::path& db,
                                                       std::string_view body) {
  const std::string gid = json_get_string(body, "gid").value_or("");
  const std::string token = json_get_string(body, "token").value_or("");
  const std::string tags = json_read_tags(body);
  // An empty tag list is never written, so this handler cannot clear a gallery's tags; the reply
  // is [] whenever no error occurs.
  if (!gid.empty() && !token.empty() && !tags.empty()) {
    const std::string sql =
        sql_statement("UPDATE gallery_catalog_entries SET tags = ? WHERE gid = ? AND token = ?;",
                      {words_to_json_array(tags), gid, token});
    if (Status updated = sqlite_exec(db, sql); !updated.ok()) return updated.error();
  }
  return std::string("[]");
}

}  // namespace tandrel
