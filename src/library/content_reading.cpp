// Novel progress, novel bookmarks and reading sessions.
#include "library/content_reading.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/siphash.h"
#include "core/db.h"
#include "core/json.h"
#include "core/json_tree.h"

namespace tandrel {
namespace {

// Yields one JSON object for the novel's row or no row at all, which output_or turns into the text
// null.
constexpr std::string_view NOVEL_PROGRESS_SQL =
    "SELECT json_object('novelId', novel_id, 'chapterIndex', chapter_index, 'scrollOffset', "
    "scroll_offset, 'updatedAt', updated_at) FROM novel_progress WHERE novel_id = ? LIMIT 1;";
// The inner SELECT picks the 500 most recently updated bookmarks before they are folded into one
// array. json(tags_json) embeds the stored tags as a nested array rather than a quoted string.
constexpr std::string_view NOVEL_BOOKMARKS_SQL =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'novelId', novel_id, 'title', "
    "title, 'author', author, 'coverUrl', cover_url, 'chapterCount', chapter_count, 'tags', "
    "json(tags_json), 'createdAt', created_at, 'updatedAt', updated_at)), '[]') FROM (SELECT "
    "* FROM novel_bookmarks ORDER BY updated_at DESC LIMIT 500);";
// Same shape as the bookmark list, capped at the 50 most recently updated sessions of any content
// kind.
constexpr std::string_view READING_SESSIONS_SQL =
    "SELECT COALESCE(json_group_array(json_object('contentKind', content_kind, 'contentId', "
    "content_id, 'token', token, 'title', title, 'thumbUrl', thumb_url, 'currentIndex', "
    "current_index, 'totalCount', total_count, 'subtitle', subtitle, 'updatedAt', "
    "updated_at)), '[]') FROM (SELECT * FROM reading_sessions ORDER BY updated_at DESC LIMIT "
    "50);";
// An empty table gives no row, which handle_content_reading_sessions_latest replies as null.
constexpr std::string_view LATEST_READING_SESSION_SQL =
    "SELECT json_object('contentKind', content_kind, 'contentId', content_id, 'token', token, "
    "'title', title, 'thumbUrl', thumb_url, 'currentIndex', current_index, 'totalCount', "
    "total_count, 'subtitle', subtitle, 'updatedAt', updated_at) FROM reading_sessions ORDER "
    "BY updated_at DESC LIMIT 1;";
// json(tags_json) makes tags a nested JSON value, so bookmarked_novel finds member text starting
// with '[' and copies it byte for byte.
constexpr std::string_view BOOKMARKED_NOVEL_SQL =
    "SELECT json_object('title', title, 'author', author, 'coverUrl', cover_url, "
    "'chapterCount', chapter_count, 'tags', json(tags_json)) FROM novels WHERE id = ? LIMIT 1;";

// Wraps the escaped text in double quotes to form a JSON string literal for the hand-built
// replies.
std::string json_quoted(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// An absent value becomes the JSON literal null, so an unset totalCount replies as null and not 0.
std::string int_or_null(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : "null";
}

// novelId of a body, or the error every novel write gives without one.
Result<std::string> body_novel_id(std::string_view body) {
  // An empty novelId is rejected like a missing one, so no row is ever keyed by an empty id.
  auto novel_id = json_get_string(body, "novelId");
  if (!novel_id || novel_id->empty()) return CoreError::other("missing novelId");
  return std::move(*novel_id);
}

// A member's value read with the JSON value tree; a discarded value when it is missing.
nlohmann::json member_value(const std::map<std::string, std::string_view>& members,
                            const std::string& key) {
  const auto found = members.find(key);
  // A discarded value fails every is_string and is_number check, so callers treat a missing member
  // and malformed text alike; parse with allow_exceptions false returns discarded instead of
  // throwing.
  if (found == members.end()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(found->second, nullptr, false);
}

// Returns the member only when it parses as a JSON string; null, numbers and missing members all
// give nullopt.
std::optional<std::string> member_string(const std::map<std::string, std::string_view>& members,
                                         const std::string& key) {
  const nlohmann::json value = member_value(members, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The values a bookmark copies from its novel.
struct BookmarkedNovel {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> cover_url;
  // Stays 0 when the novel's count is missing, is not an integer, or does not fit int64_t.
  std::int64_t chapter_count = 0;
  std::string tags;
};

// Reads the novel object by its own members, so that a title or author equal to a key
// ("tags", "coverUrl", "chapterCount") stays a value. The tags keep the text SQLite gave
// them, so the bookmark holds the novel's own bytes.
BookmarkedNovel bookmarked_novel(std::string_view object, const std::string& novel_id) {
  const auto members = json_object_members(object);
  BookmarkedNovel novel;
  // A novel without a string title is bookmarked with its id as the title.
  novel.title = member_string(members, "title").value_or(novel_id);
  novel.author = member_string(members, "author");
  novel.cover_url = member_string(members, "coverUrl");
  const nlohmann::json count = member_value(members, "chapterCount");
  // An unsigned count such as 9223372036854775808 does not fit int64_t, so it is left at 0;
  // negative integers pass through unchanged.
  const bool too_large = count.is_number_unsigned() &&
                         count.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max();
  if (count.is_number_integer() && !too_large) novel.chapter_count = count.get<std::int64_t>();
  const auto tags = members.find("tags");
  // Only the first character is checked: member text that opens with '[' is copied as the tags,
  // and anything else stores [].
  const bool is_array = tags != members.end() && tags->second.starts_with('[');
  novel.tags = is_array ? std::string(tags->second) : std::string("[]");
  return novel;
}

Result<std::string> output_or(const std::filesystem::path& db, const std::string& sql,
                              std::string_view fallback) {
  // An empty result takes the fallback text, while a runner error is passed through unchanged.
  auto output = sqlite_query(db, sql);
  if (!output.ok()) return output.error();
  return output->value_or(std::string(fallback));
}

}  // namespace

std::string uuid_text_from_time(std::int64_t unix_ms) {
  // h is the 64-bit hash of the millisecond; every group below is cut from it, so one millisecond
  // always gives the same text.
  const std::uint64_t h = siphash13_clock_reading(static_cast<std::uint64_t>(unix_ms));
  char text[37];
  // The groups are: the top 32 bits as 8 hex digits; bits 16 to 31 as 4 digits; a literal 4
  // followed by the low 12 bits; the low 14 bits with 0x8000 set, which lies in 0x8000 to 0xbfff;
  // and the low 48 bits as 12 digits. That makes 36 characters, which fit text[37] with the
  // terminator.
  std::snprintf(text, sizeof text,
                "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-%04" PRIx64 "-%012" PRIx64, h >> 32,
                (h >> 16) & 0xffff, h & 0xfff, (h & 0x3fff) | 0x8000,
                h & std::uint64_t{0xffffffffffff});
  return text;
}

// Two saves in one millisecond, or a clock stepped back, would otherwise share one id.
Result<std::string> novel_bookmark_id(const std::filesystem::path& db, std::string_view novel_id,
                                      std::int64_t time) {
  auto existing = sqlite_query(
      db, sql_statement("SELECT id FROM novel_bookmarks WHERE novel_id = ? LIMIT 1;", {novel_id}));
  if (!existing.ok()) return existing.error();
  // An existing bookmark keeps its id, so the save's INSERT OR REPLACE hits the same row on both
  // its id and novel_id keys.
  if (existing->has_value()) return std::move(**existing);
  auto at = static_cast<std::uint64_t>(time);
  while (true) {
    std::string id = uuid_text_from_time(static_cast<std::int64_t>(at));
    auto taken = sqlite_query(
        db, sql_statement("SELECT 1 FROM novel_bookmarks WHERE id = ? LIMIT 1;", {id}));
    if (!taken.ok()) return taken.error();
    // Returns the first id that no bookmark holds. For example, if the ids for t and t+1 are
    // taken, the id for t+2 is used.
    if (!taken->has_value()) return id;
    ++at;
  }
}

Result<std::string> handle_content_novel_progress(const std::filesystem::path& db,
                                                  std::string_view novel_id) {
  return output_or(db, sql_statement(NOVEL_PROGRESS_SQL, {novel_id}), "null");
}

Result<std::string> handle_content_novel_progress_save(const std::filesystem::path& db,
                                                       std::string_view body) {
  auto novel_id = body_novel_id(body);
  if (!novel_id.ok()) return novel_id.error();
  // Missing or non-integer positions are saved as 0, since both columns are NOT NULL.
  const std::int64_t chapter_index = json_get_i64(body, "chapterIndex").value_or(0);
  const std::int64_t scroll_offset = json_get_i64(body, "scrollOffset").value_or(0);
  // One timestamp serves both the row and the reply, so the reply's updatedAt equals the stored
  // updated_at.
  const std::int64_t time = now_unix_ms();
  // INSERT OR REPLACE on novel_id keeps one progress row per novel and overwrites the earlier
  // position.
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO novel_progress (novel_id, chapter_index, "
                        "scroll_offset, updated_at) VALUES (?, ?, ?, ?);",
                        {*novel_id, chapter_index, scroll_offset, time}));
  if (!written.ok()) return written.error();
  // The reply is rebuilt from the values just written, not read back from the database.
  return "{\"novelId\":" + json_quoted(*novel_id) +
         ",\"chapterIndex\":" + std::to_string(chapter_index) +
         ",\"scrollOffset\":" + std::to_string(scroll_offset) +
         ",\"updatedAt\":" + std::to_string(time) + "}";
}

Result<std::string> handle_content_novel_bookmarks_list(const std::filesystem::path& db) {
  return output_or(db, std::string(NOVEL_BOOKMARKS_SQL), "[]");
}

Result<std::string> handle_content_novel_bookmarks_save(const std::filesystem::path& db,
                                                        std::string_view body) {
  auto novel_id = body_novel_id(body);
  if (!novel_id.ok()) return novel_id.error();
  // The novel is looked up before an id is chosen or anything is written, so an unknown novel
  // leaves novel_bookmarks unchanged.
  const auto novel = sqlite_query(db, sql_statement(BOOKMARKED_NOVEL_SQL, {*novel_id}));
  if (!novel.ok()) return novel.error();
  if (!novel->has_value()) return CoreError::other("novel not found: " + *novel_id);
  // The novel's current fields are copied on every save, so saving again refreshes a changed title
  // or chapter count.
  const auto [title, author, cover_url, chapter_count, tags] = bookmarked_novel(**novel, *novel_id);
  const std::int64_t time = now_unix_ms();
  // Both created_at and updated_at below get this single time.
  auto id = novel_bookmark_id(db, *novel_id, time);
  if (!id.ok()) return id.error();
  const Status written = sqlite_exec(
      db,
      sql_statement("INSERT OR REPLACE INTO novel_bookmarks (id, novel_id, title, author, "
                    "cover_url, chapter_count, tags_json, created_at, updated_at) VALUES (?, "
                    "?, ?, ?, ?, ?, ?, ?, ?);",
                    {*id, *novel_id, title, author, cover_url, chapter_count, tags, time, time}));
  if (!written.ok()) return written.error();
  // tags is appended unquoted because bookmarked_novel keeps it as array text.
  return "{\"id\":" + json_quoted(*id) + ",\"novelId\":" + json_quoted(*novel_id) +
         ",\"title\":" + json_quoted(title) + ",\"author\":" + json_string_or_null(author) +
         ",\"coverUrl\":" + json_string_or_null(cover_url) +
         ",\"chapterCount\":" + std::to_string(chapter_count) + ",\"tags\":" + tags +
         ",\"createdAt\":" + std::to_string(time) + ",\"updatedAt\":" + std::to_string(time) + "}";
}

Result<std::string> handle_content_novel_bookmarks_delete(const std::filesystem::path& db,
                                                          std::string_view body) {
  auto novel_id = body_novel_id(body);
  if (!novel_id.ok()) return novel_id.error();
  // Deleting by novel_id removes the single row the UNIQUE column allows; matching zero rows is
  // not an error.
  const Status deleted = sqlite_exec(
      db, sql_statement("DELETE FROM novel_bookmarks WHERE novel_id = ?;", {*novel_id}));
  if (!deleted.ok()) return deleted.error();
  return std::string("{\"deleted\":true}");
}

Result<std::string> handle_content_reading_sessions_list(const std::filesystem::path& db) {
  return output_or(db, std::string(READING_SESSIONS_SQL), "[]");
}

Result<std::string> handle_content_reading_sessions_latest(const std::filesystem::path& db) {
  return output_or(db, std::string(LATEST_READING_SESSION_SQL), "null");
}

Result<std::string> handle_content_reading_sessions_save(const std::filesystem::path& db,
                                                         std::string_view body) {
  const auto kind = json_get_string(body, "contentKind");
  const auto content_id = json_get_string(body, "contentId");
  // Both parts of the key must be present and non-empty, since together they form the table's
  // primary key.
  if (!kind || kind->empty() || !content_id || content_id->empty()) {
    return CoreError::other("missing contentKind/contentId");
  }
  // Only an absent title becomes Untitled; an empty title string is stored as given.
  const std::string title = json_get_string(body, "title").value_or("Untitled");
  const auto token = json_get_string(body, "token");
  const auto thumb_url = json_get_string(body, "thumbUrl");
  const auto subtitle = json_get_string(body, "subtitle");
  const std::int64_t current_index = json_get_i64(body, "currentIndex").value_or(0);
  // totalCount stays optional, so an unknown total is stored and replied as null, unlike
  // currentIndex, which defaults to 0.
  const auto total_count = json_get_i64(body, "totalCount");
  const std::int64_t time = now_unix_ms();
  // INSERT OR REPLACE on (content_kind, content_id) keeps one session per piece of content, and
  // the fresh updated_at moves it to the head of the list and latest queries.
  const Status written = sqlite_exec(
      db, sql_statement("INSERT OR REPLACE INTO reading_sessions (content_kind, content_id, "
                        "token, title, thumb_url, current_index, total_count, subtitle, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
                        {*kind, *content_id, token, title, thumb_url, current_index, total_count,
                         subtitle, time}));
  if (!written.ok()) return written.error();
  return "{\"contentKind\":" + json_quoted(*kind) + ",\"contentId\":" + json_quoted(*content_id) +
         ",\"token\":" + json_string_or_null(token) + ",\"title\":" + json_quoted(title) +
         ",\"thumbUrl\":" + json_string_or_null(thumb_url) +
         ",\"currentIndex\":" + std::to_string(current_index) +
         ",\"totalCount\":" + int_or_null(total_count) +
         ",\"subtitle\":" + json_string_or_null(subtitle) +
         ",\"updatedAt\":" + std::to_string(time) + "}";
}

}  // namespace tandrel
