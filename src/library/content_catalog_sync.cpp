// The catalog sync: the guard, the sequence rule, the deletes of the source, one insert per
// row and the meta rows. Every write after the sequence read goes to one shell as one script;
// without a transaction each statement still commits by itself.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"
#include "library/content_catalog.h"
#include "library/content_schema.h"

namespace tandrel {
namespace {

// Plans and runs a catalog sync. It reads the stored sequence and decides whether to skip;
// otherwise it gathers every write into a SyncPlan in order: the deletes of the body's source,
// then comics, novels, albums and wallpapers with their children, then the two meta rows. The
// whole list is sent as one script. Each plan function appends statements and counts the elements
// it accepted, and an element without a usable id is dropped together with its children. All rows
// of one sync share plan.time, which also becomes synced_at and the reply's syncedAt.
constexpr std::string_view STORED_SEQUENCE_SQL =
    "SELECT value FROM content_catalog_meta WHERE key = 'sequence' LIMIT 1;";

// Counts accepted top-level elements per kind for the reply; children such as pages or tracks are
// not counted.
struct SyncCounts {
  std::int64_t comics = 0;
  std::int64_t novels = 0;
  std::int64_t albums = 0;
  std::int64_t wallpapers = 0;
};

// What the write phase runs, in order, and what it reports.
struct SyncPlan {
  std::vector<std::string> statements;
  SyncCounts counts;
  // The body's normalized defaultSource; the deletes remove only rows of this source.
  std::string source;
  // One Unix-millisecond timestamp for every updated_at and for synced_at; it stays 0 until the
  // write phase sets it.
  std::int64_t time = 0;
};

// A missing or non-array key yields no elements, because the fallback "[]" splits into nothing.
std::vector<std::string_view> elements_of(std::string_view text, std::string_view key) {
  return json_split_objects(content_array_text(text, key).value_or("[]"));
}

// The element's own source when it carries one, else the body's.
std::string element_source(std::string_view element, const std::string& body_source) {
  const auto own = json_get_string(element, "source");
  // An element's own source is normalized too, so any value other than "local" becomes "cloud".
  return own ? normalize_content_source(own) : body_source;
}

// Absent and empty strings both count as missing, so an element with "id":"" is skipped just like
// one with no id.
std::optional<std::string> nonempty_string(std::string_view text, std::string_view key) {
  auto value = json_get_string(text, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

void plan_comics(std::string_view body, SyncPlan& plan) {
  for (const std::string_view comic : elements_of(body, "comics")) {
    const auto id = nonempty_string(comic, "id");
    if (!id) continue;
    // page_count counts every page element, including pages dropped below for lacking an imageUrl.
    const std::vector<std::string_view> pages = elements_of(comic, "pages");
    plan.statements.push_back(sql_statement(
        "INSERT OR REPLACE INTO curated_comics (id, title, cover_url, page_count, tags_json, "
        "source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?);",
        {*id, json_get_string(comic, "title").value_or(*id), json_get_string(comic, "coverUrl"),
         static_cast<std::int64_t>(pages.size()),
         content_tags_value(json_get_array_text(comic, "tags")), element_source(comic, plan.source),
         plan.time}));
    for (const std::string_view page : pages) {
      const auto image_url = nonempty_string(page, "imageUrl");
      if (!image_url) continue;
      // A page without an index is written at index 0.
      plan.statements.push_back(sql_statement(
          "INSERT OR REPLACE INTO curated_comic_pages (comic_id, page_index, image_url) VALUES "
          "(?, ?, ?);",
          {*id, json_get_i64(page, "index").value_or(0), *image_url}));
    }
    ++plan.counts.comics;
  }
}

// Adds one in unsigned arithmetic so the largest index wraps instead of overflowing a signed
// value; index 0 gives "Chapter 1" and index 4 gives "Chapter 5".
std::string default_chapter_title(std::int64_t index) {
  const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(index) + 1);
  return "Chapter " + std::to_string(next);
}

void plan_novels(std::string_view body, SyncPlan& plan) {
  for (const std::string_view novel : elements_of(body, "novels")) {
    const auto id = nonempty_string(novel, "id");
    if (!id) continue;
    const std::vector<std::string_view> chapters = elements_of(novel, "chapters");
    plan.statements.push_back(sql_statement(
        "INSERT OR REPLACE INTO novels (id, title, author, cover_url, description, tags_json, "
        "chapter_count, source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);",
        {*id, json_get_string(novel, "title").value_or(*id), json_get_string(novel, "author"),
         json_get_string(novel, "coverUrl"), json_get_string(novel, "description"),
         content_tags_value(json_get_array_text(novel, "tags")),
         static_cast<std::int64_t>(chapters.size()), element_source(novel, plan.source),
         plan.time}));
    // Every chapter is written, even one with no index or text: the index defaults to 0, the text
    // to "", and word_count is derived from that text.
    for (const std::string_view chapter : chapters) {
      const std::int64_t index = json_get_i64(chapter, "index").value_or(0);
      const std::string text = json_get_string(chapter, "contentText").value_or("");
      plan.statements.push_back(sql_statement(
          "INSERT OR REPLACE INTO novel_chapters (novel_id, chapter_index, title, content_text, "
          "word_count, image_url) VALUES (?, ?, ?, ?, ?, ?);",
          {*id, index, json_get_string(chapter, "title").value_or(default_chapter_title(index)),
           text, content_word_count(text), json_get_string(chapter, "imageUrl")}));
    }
    ++plan.counts.novels;
  }
}

void plan_albums(std::string_view body, SyncPlan& plan) {
  for (const std::string_view album : elements_of(body, "music")) {
    const auto id = nonempty_string(album, "id");
    if (!id) continue;
    const auto artist = json_get_string(album, "artist");
    const auto cover_url = json_get_string(album, "coverUrl");
    const std::vector<std::string_view> tracks = elements_of(album, "tracks");
    plan.statements.push_back(sql_statement(
        "INSERT OR REPLACE INTO music_albums (id, title, artist, cover_url, tags_json, "
        "track_count, source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
        {*id, json_get_string(album, "title").value_or(*id), artist, cover_url,
         content_tags_value(json_get_array_text(album, "tags")),
         static_cast<std::int64_t>(tracks.size()), element_source(album, plan.source), plan.time}));
    // track_index is the element's position in the array, not a field of the track; a track
    // skipped for lacking audioUrl still uses up its position, so indexes can have gaps, e.g. 0
    // and 2.
    for (std::size_t position = 0; position < tracks.size(); ++position) {
      const std::string_view track = tracks[position];
      const auto audio_url = nonempty_string(track, "audioUrl");
      if (!audio_url) continue;
      // A track without its own id gets the album id, a colon and its position, e.g. "a1:2" for
      // the third track of album a1.
      const std::string track_id =
          json_get_string(track, "id").value_or(*id + ":" + std::to_string(position));
      auto track_artist = json_get_string(track, "artist");
      auto track_cover = json_get_string(track, "coverUrl");
      // A track's own artist and cover override the album's, and fall back to the album values
      // read above.
      plan.statements.push_back(sql_statement(
          "INSERT OR REPLACE INTO music_tracks (album_id, track_index, id, title, artist, "
          "cover_url, audio_url, duration_sec) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
          {*id, static_cast<std::int64_t>(position), track_id,
           json_get_string(track, "title").value_or(track_id), track_artist ? track_artist : artist,
           track_cover ? track_cover : cover_url, *audio_url, json_get_i64(track, "durationSec")}));
    }
    ++plan.counts.albums;
  }
}

void plan_wallpapers(std::string_view body, SyncPlan& plan) {
  for (const std::string_view wallpaper : elements_of(body, "wallpapers")) {
    const auto id = nonempty_string(wallpaper, "id");
    const auto image_url = nonempty_string(wallpaper, "imageUrl");
    // Wallpapers need both an id and an image URL; if either is missing, the element is skipped
    // and not counted.
    if (!id || !image_url) continue;
    plan.statements.push_back(sql_statement(
        "INSERT OR REPLACE INTO wallpapers (id, title, image_url, thumb_url, tags_json, "
        "sort_order, source, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
        {*id, json_get_string(wallpaper, "title").value_or(*id), *image_url,
         json_get_string(wallpaper, "thumbUrl"),
         content_tags_value(json_get_array_text(wallpaper, "tags")),
         json_get_i64(wallpaper, "sortOrder").value_or(0), element_source(wallpaper, plan.source),
         plan.time}));
    ++plan.counts.wallpapers;
  }
}

// Children are deleted before their parents because each child delete finds its rows through the
// source's parent rows; if the parents went first, those sub-selects would match nothing and the
// children would remain.
void plan_deletes(SyncPlan& plan) {
  constexpr std::string_view DELETES[] = {
      "DELETE FROM curated_comic_pages WHERE comic_id IN (SELECT id FROM curated_comics WHERE "
      "source = ?);",
      "DELETE FROM curated_comics WHERE source = ?;",
      "DELETE FROM novel_chapters WHERE novel_id IN (SELECT id FROM novels WHERE source = ?);",
      "DELETE FROM novels WHERE source = ?;",
      "DELETE FROM music_tracks WHERE album_id IN (SELECT id FROM music_albums WHERE source = "
      "?);",
      "DELETE FROM music_albums WHERE source = ?;",
      "DELETE FROM wallpapers WHERE source = ?;",
  };
  for (const std::string_view text : DELETES) {
    plan.statements.push_back(sql_statement(text, {plan.source}));
  }
}

// The field order is fixed, and error is always null because every failure returns before this
// reply is built.
std::string sync_reply(std::int64_t synced_at, std::int64_t sequence, const SyncCounts& counts) {
  return "{\"syncedAt\":" + std::to_string(synced_at) +
         ",\"sequence\":" + std::to_string(sequence) +
         ",\"comicCount\":" + std::to_string(counts.comics) +
         ",\"novelCount\":" + std::to_string(counts.novels) +
         ",\"musicAlbumCount\":" + std::to_string(counts.albums) +
         ",\"wallpaperCount\":" + std::to_string(counts.wallpapers) + ",\"error\":null}";
}

}  // namespace

std::string normalize_content_source(const std::optional<std::string>& source) {
  return source && *source == "local" ? "local" : "cloud";
}

std::string empty_json_array_text() { return "[]"; }

// Counts a word at each change from white space to a non-space character; when decoding fails, the
// loop steps over one byte and counts it as non-space. Example: "  a b\tc " gives 3, and an empty
// or all-space text gives 0.
std::int64_t content_word_count(std::string_view text) {
  std::int64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode_utf8_at(text, pos);
    if (!c) ++pos;  // a stray byte is a character of a word
    const bool space = c && is_white_space(*c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Example: "[1,2" passes the prefix check and is sent, then json_valid fails and "[]" is stored; a
// value such as "tag" becomes "[]" here without reaching the database.
SqlValue content_tags_value(std::optional<std::string_view> tags) {
  // A NUL byte is never JSON, and no statement may carry one.
  if (!tags || !tags->starts_with('[') || tags->find('\0') != std::string_view::npos) {
    return empty_json_array_text();
  }
  // The database judges: its json_valid reads what the json() of the lists reads.
  return SqlValue::fragment(
      sql_statement("CASE WHEN json_valid(?) THEN ? ELSE '[]' END", {*tags, *tags}));
}

// Walks quoted tokens and matches one only when ':' follows it, so a string value equal to key, as
// in {"tags":["music"],"music":[...]}, is passed over. An unterminated quote ends the search with
// nothing.
std::optional<std::string_view> content_array_text(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while ((at = text.find('"', at)) != std::string_view::npos) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    const std::string_view token = text.substr(at + 1, end - at - 1);
    const std::string_view after = trim_start_white_space(text.substr(end + 1));
    if (token == key && !after.empty() && after.front() == ':') {
      // The first occurrence used as a key decides, as the flat scanner's would.
      return json_get_array_text(text.substr(at), key);
    }
    // Resumes after the closing quote, so a string's content is never read again as the start of
    // another token.
    at = end + 1;
  }
  return std::nullopt;
}

// Example: a cloud body with sequence 7 when 7 is stored writes nothing and replies with zero
// counts; a body with sequence 9 replaces the cloud rows and stores 9.
Result<std::string> handle_content_catalog_sync(const std::filesystem::path& db,
                                                std::string_view body) {
  // A failing guard ends the sync before anything is read or written.
  if (Status guard = ensure_novel_chapters_image_url(db); !guard.ok()) return guard.error();
  const std::int64_t seq = json_get_i64(body, "sequence").value_or(0);
  SyncPlan plan;
  plan.source = normalize_content_source(json_get_string(body, "defaultSource"));
  const auto stored = stored_i64(db, STORED_SEQUENCE_SQL);
  if (!stored.ok()) return stored.error();
  // The skip applies only to cloud bodies with a positive sequence; a local body, or one with a
  // sequence of 0 or less, always rewrites. A skip leaves the stored synced_at unchanged, although
  // the reply carries the current time.
  if (plan.source == "cloud" && seq >= 1 && seq == *stored) {
    return sync_reply(now_unix_ms(), *stored, SyncCounts{});
  }
  plan.time = now_unix_ms();
  plan_deletes(plan);
  plan_comics(body, plan);
  plan_novels(body, plan);
  plan_albums(body, plan);
  plan_wallpapers(body, plan);
  // A local sync never lowers the stored sequence: body 3 over stored 7 keeps 7. A cloud sync
  // takes a positive body sequence even when it is lower, so 3 over 7 stores 3, and keeps the
  // stored one otherwise.
  const std::int64_t sequence =
      plan.source == "local" ? std::max(seq, *stored) : (seq >= 1 ? seq : *stored);
  plan.statements.push_back(sql_statement(
      "INSERT OR REPLACE INTO content_catalog_meta (key, value) VALUES ('sequence', ?);",
      {std::to_string(sequence)}));
  plan.statements.push_back(sql_statement(
      "INSERT OR REPLACE INTO content_catalog_meta (key, value) VALUES ('synced_at', ?);",
      {std::to_string(plan.time)}));
  // A failing statement returns its error, and the statements that ran before it stay written.
  if (Status written = sqlite_exec_script(db, plan.statements); !written.ok()) {
    return written.error();
  }
  return sync_reply(plan.time, sequence, plan.counts);
}

}  // namespace tandrel
