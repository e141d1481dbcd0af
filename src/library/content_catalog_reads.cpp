// The catalog reads: SQLite writes each reply; the handler passes the shell's output on.
#include <string>

#include "base/text.h"
#include "core/db.h"
#include "library/content_catalog.h"

namespace tandrel {
namespace {

// Answers the catalog read routes by letting SQLite build each JSON reply and passing the shell's
// output through, with a fallback text when the shell prints nothing. The list queries wrap
// json_object rows in json_group_array over an ordered, capped sub-select, and embed tags with
// json(tags_json) so they appear as arrays rather than quoted text. The per-item queries fill
// their placeholders through sql_statement. stored_i64 and sequence_meta_reply turn single-value
// meta reads into numbers, reading a missing or unparsable value as 0.
constexpr std::string_view NOVELS_LIST_SQL =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'title', title, 'author', author, "
    "'coverUrl', cover_url, 'description', description, 'tags', json(tags_json), "
    "'chapterCount', chapter_count, 'source', source, 'updatedAt', updated_at)), '[]') FROM "
    "(SELECT * FROM novels ORDER BY updated_at DESC LIMIT 500);";
constexpr std::string_view MUSIC_LIST_SQL =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'title', title, 'artist', artist, "
    "'coverUrl', cover_url, 'tags', json(tags_json), 'trackCount', track_count, 'source', "
    "source, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM music_albums ORDER BY "
    "updated_at DESC LIMIT 500);";
// Wallpapers sort by sort_order first, newest first among equal orders, and are capped at 1000
// rather than 500.
constexpr std::string_view WALLPAPERS_LIST_SQL =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'title', title, 'imageUrl', "
    "image_url, 'thumbUrl', thumb_url, 'tags', json(tags_json), 'sortOrder', sort_order, "
    "'source', source, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM wallpapers ORDER "
    "BY sort_order ASC, updated_at DESC LIMIT 1000);";
constexpr std::string_view CURATED_LIST_SQL =
    "SELECT COALESCE(json_group_array(json_object('id', id, 'title', title, 'coverUrl', "
    "cover_url, 'pageCount', page_count, 'tags', json(tags_json), 'source', source, "
    "'updatedAt', updated_at)), '[]') FROM (SELECT * FROM curated_comics ORDER BY updated_at "
    "DESC LIMIT 500);";
// Selects no content_text, so listing chapters never reads their texts; contentText is the literal
// empty string.
constexpr std::string_view NOVEL_CHAPTERS_SQL =
    "SELECT COALESCE(json_group_array(json_object('novelId', novel_id, 'chapterIndex', "
    "chapter_index, 'title', title, 'contentText', '', 'wordCount', word_count, 'imageUrl', "
    "image_url)), '[]') FROM (SELECT novel_id, chapter_index, title, word_count, image_url "
    "FROM novel_chapters WHERE novel_id = ? ORDER BY chapter_index ASC);";
constexpr std::string_view MUSIC_TRACKS_SQL =
    "SELECT COALESCE(json_group_array(json_object('albumId', album_id, 'trackIndex', "
    "track_index, 'id', id, 'title', title, 'artist', artist, 'coverUrl', cover_url, "
    "'audioUrl', audio_url, 'durationSec', duration_sec)), '[]') FROM (SELECT * FROM "
    "music_tracks WHERE album_id = ? ORDER BY track_index ASC);";
constexpr std::string_view CURATED_PAGES_SQL =
    "SELECT COALESCE(json_group_array(json_object('comicId', comic_id, 'pageIndex', "
    "page_index, 'imageUrl', image_url)), '[]') FROM (SELECT * FROM curated_comic_pages WHERE "
    "comic_id = ? ORDER BY page_index ASC);";
// Builds a single object rather than an array: when no chapter matches, the shell prints nothing
// and the handler answers null.
constexpr std::string_view NOVEL_CHAPTER_SQL =
    "SELECT json_object('novelId', novel_id, 'chapterIndex', chapter_index, 'title', title, "
    "'contentText', content_text, 'wordCount', word_count, 'imageUrl', image_url) FROM "
    "novel_chapters WHERE novel_id = ? AND chapter_index = ? LIMIT 1;";
constexpr std::string_view CATALOG_SEQUENCE_SQL =
    "SELECT value FROM content_catalog_meta WHERE key = 'sequence' LIMIT 1;";
constexpr std::string_view CATALOG_SYNCED_AT_SQL =
    "SELECT value FROM content_catalog_meta WHERE key = 'synced_at' LIMIT 1;";

// The shell's output, or fallback when it prints nothing.
Result<std::string> output_or(const std::filesystem::path& db, const std::string& sql,
                              std::string_view fallback) {
  // A failing query passes its error through unchanged; only a successful run with no output takes
  // the fallback.
  auto output = sqlite_query(db, sql);
  if (!output.ok()) return output.error();
  return output->value_or(std::string(fallback));
}

}  // namespace

// Example: a stored "-7" reads -7, while "abc", an empty result or a missing row reads 0; only a
// failing query is an error.
Result<std::int64_t> stored_i64(const std::filesystem::path& db, std::string_view sql) {
  const auto output = sqlite_query(db, sql);
  if (!output.ok()) return output.error();
  if (!output->has_value()) return std::int64_t{0};
  return parse_i64_signed(**output).value_or(0);
}

// The sequence is read before syncedAt, and the first failing read decides the error; both numbers
// print as plain decimal integers.
Result<std::string> sequence_meta_reply(const std::filesystem::path& db,
                                        std::string_view sequence_sql,
                                        std::string_view synced_at_sql) {
  const auto sequence = stored_i64(db, sequence_sql);
  if (!sequence.ok()) return sequence.error();
  const auto synced_at = stored_i64(db, synced_at_sql);
  if (!synced_at.ok()) return synced_at.error();
  return "{\"sequence\":" + std::to_string(*sequence) +
         ",\"syncedAt\":" + std::to_string(*synced_at) + "}";
}

Result<std::string> handle_content_catalog_meta(const std::filesystem::path& db) {
  return sequence_meta_reply(db, CATALOG_SEQUENCE_SQL, CATALOG_SYNCED_AT_SQL);
}

Result<std::string> handle_content_novels_list(const std::filesystem::path& db) {
  return output_or(db, std::string(NOVELS_LIST_SQL), "[]");
}

Result<std::string> handle_content_music_list(const std::filesystem::path& db) {
  return output_or(db, std::string(MUSIC_LIST_SQL), "[]");
}

Result<std::string> handle_content_wallpapers_list(const std::filesystem::path& db) {
  return output_or(db, std::string(WALLPAPERS_LIST_SQL), "[]");
}

Result<std::string> handle_content_curated_list(const std::filesystem::path& db) {
  return output_or(db, std::string(CURATED_LIST_SQL), "[]");
}

Result<std::string> handle_content_novel_chapters(const std::filesystem::path& db,
                                                  std::string_view novel_id) {
  // Unlike tracks and pages, a blank novel id still runs the query, which then matches only
  // chapters stored under that exact id.
  return output_or(db, sql_statement(NOVEL_CHAPTERS_SQL, {novel_id}), "[]");
}

Result<std::string> handle_content_music_tracks(const std::filesystem::path& db,
                                                std::string_view album_id) {
  // Whitespace-only ids answer "[]" without touching the database.
  if (trim_white_space(album_id).empty()) return empty_json_array_text();
  return output_or(db, sql_statement(MUSIC_TRACKS_SQL, {album_id}), "[]");
}

Result<std::string> handle_content_curated_pages(const std::filesystem::path& db,
                                                 std::string_view comic_id) {
  if (trim_white_space(comic_id).empty()) return empty_json_array_text();
  return output_or(db, sql_statement(CURATED_PAGES_SQL, {comic_id}), "[]");
}

Result<std::string> handle_content_novel_chapter(const std::filesystem::path& db,
                                                 std::string_view novel_id,
                                                 std::int64_t chapter_index) {
  // The chapter index is bound as an integer next to the id.
  return output_or(db, sql_statement(NOVEL_CHAPTER_SQL, {novel_id, chapter_index}), "null");
}

}  // namespace tandrel
