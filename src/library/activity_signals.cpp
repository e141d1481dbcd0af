/*
 * Serves the activity, taste and exposure requests against one SQLite file. Each handler reads its
 * fields from the request body text, binds them into SQL through sql_statement, runs it, and
 * answers JSON text that is either built here or produced by SQLite's json_group_array. Writes
 * come first and the age purges after them, so a failed purge never fails the request. Taste
 * updates go out as one batch of upserts, and the reply is the fresh taste list. Recording
 * exposures first asks, in one query, which items are already stored within the dedupe window,
 * then inserts only the rest as one batch.
 */
#include "library/activity_signals.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/core_error.h"
#include "base/text.h"
#include "core/db.h"
#include "core/db_script.h"
#include "core/json.h"

namespace tandrel {
namespace {

// Turns the hour count of the recent-exposures listing into milliseconds: 48 hours gives
// 172,800,000.
constexpr std::int64_t MS_PER_HOUR = 3'600'000;

// Window names with their lengths in milliseconds, matched by a linear scan. 4h is 4 × 3,600,000 =
// 14,400,000, and 30d at 2,592,000,000 is beyond the 32-bit range.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> RANKING_WINDOWS = {{
    {"4h", 14'400'000},
    {"24h", 86'400'000},
    {"7d", 604'800'000},
    {"30d", 2'592'000'000},
}};

// The six placeholders are namespace, tag, delta and time, then delta and time again for the
// update. A new pair starts at the delta. An existing pair decays by 0.97 (TASTE_WEIGHT_DECAY)
// before adding the delta and is capped at 20 (TASTE_WEIGHT_CAP): 10 plus a delta of 1 gives 10.7.
// A repeated delta d settles near d / 0.03, so any d of 0.6 or more ends at the cap.
constexpr std::string_view TASTE_UPSERT_SQL =
    "INSERT INTO user_taste_tags (namespace, tag, weight, updated_at)\n"
    "             VALUES (?, ?, ?, ?)\n"
    "             ON CONFLICT(namespace, tag) DO UPDATE SET\n"
    "               weight = MIN(20.0, user_taste_tags.weight * 0.97 + ?),\n"
    "               updated_at = ?;\n";

// The objects of a bracketed array text; anything else gives none.
std::vector<std::string_view> element_objects(std::string_view array_text) {
  const std::string_view trimmed = trim_white_space(array_text);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return {};
  return json_split_objects(trimmed.substr(1, trimmed.size() - 2));
}

// When the key yields no array text it reads as "[]", so the parsers see no elements instead of
// failing.
std::string_view body_array(std::string_view body, std::string_view key) {
  return json_get_array_text(body, key).value_or(std::string_view("[]"));
}

}  // namespace

std::vector<TasteTagDelta> taste_tag_deltas_from_json(std::string_view array_text) {
  std::vector<TasteTagDelta> deltas;
  for (std::string_view element : element_objects(array_text)) {
    TasteTagDelta delta;
    delta.namespace_name = json_get_string(element, "namespace").value_or("");
    delta.tag = json_get_string(element, "tag").value_or("");
    // An absent or empty namespace or tag drops the element. A missing delta is kept as absent and
    // only becomes the default when it is applied.
    if (delta.namespace_name.empty() || delta.tag.empty()) continue;
    delta.delta = json_get_f64(element, "delta");
    deltas.push_back(std::move(delta));
  }
  return deltas;
}

std::vector<FeedExposure> feed_exposures_from_json(std::string_view array_text) {
  // Read once, so every element without shownAt gets the same time.
  const std::int64_t now = now_unix_ms();
  std::vector<FeedExposure> exposures;
  for (std::string_view element : element_objects(array_text)) {
    FeedExposure exposure;
    exposure.gid = json_get_string(element, "gid").value_or("");
    exposure.token = json_get_string(element, "token").value_or("");
    exposure.surface = json_get_string(element, "surface").value_or("for-you");
    // A missing surface becomes "for-you", but an explicitly empty one drops the element, like an
    // empty gid or token.
    if (exposure.gid.empty() || exposure.token.empty() || exposure.surface.empty()) continue;
    exposure.shown_at = json_get_i64(element, "shownAt").value_or(now);
    exposures.push_back(std::move(exposure));
  }
  return exposures;
}

// For example, absent gives 1.0, 7 gives 5.0, 0.02 gives 0.1, and 2.5 stays 2.5.
double taste_delta_applied(std::optional<double> delta) {
  // fmax and fmin pass over a NaN: NaN becomes the floor, infinities the bounds.
  return std::fmin(std::fmax(delta.value_or(TASTE_DELTA_DEFAULT), TASTE_DELTA_MIN),
                   TASTE_DELTA_MAX);
}

std::string shortest_decimal(double value) {
  // std::to_chars in fixed form without a precision writes the shortest text that reads back
  // exactly. Any finite double written that way fits in 400 characters.
  std::array<char, 400> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), written.ptr);
}

std::optional<std::int64_t> ranking_window_ms(std::string_view window) {
  for (const auto& [name, length] : RANKING_WINDOWS) {
    if (name == window) return length;
  }
  return std::nullopt;
}

bool is_activity_type(std::string_view type) {
  return type == "view" || type == "read" || type == "download" || type == "bookmark";
}

// Checks type, then gid, then token, and returns the first failure; nothing is written until all
// three pass.
Result<std::string> handle_activity_record(const std::filesystem::path& db, std::string_view body) {
  const auto type = json_get_string(body, "type");
  if (!type || !is_activity_type(*type)) return core_error_other("invalid type");
  const std::string gid = json_get_string(body, "gid").value_or("");
  if (gid.empty()) return core_error_other("missing gid");
  const std::string token = json_get_string(body, "token").value_or("");
  if (token.empty()) return core_error_other("missing token");
  std::optional<std::string> title = json_get_string(body, "title");
  // An empty title is stored as NULL, which the ranking's title lookup skips, so it cannot hide an
  // older real title.
  if (title && title->empty()) title.reset();
  const std::int64_t now = now_unix_ms();
  // A client time is kept as sent, but the purge below measures from the server's now. An event
  // already older than 30 days is therefore inserted and then removed by this same call.
  const std::int64_t at = json_get_i64(body, "at").value_or(now);
  const std::string insert = sql_statement(
      "INSERT INTO activity_events (type, gid, token, title, at) VALUES (?, ?, ?, ?, ?);",
      {*type, gid, token, title, at});
  if (Status inserted = sqlite_exec(db, insert); !inserted.ok()) return inserted.error();
  // The purge only bounds the store; a failed one leaves it for the next record.
  (void)sqlite_exec(db, sql_statement("DELETE FROM activity_events WHERE at < ?;",
                                      {now - ACTIVITY_RETENTION_MS}));
  return "{\"ok\":true,\"type\":\"" + json_escape(*type) + "\",\"gid\":\"" + json_escape(gid) +
         "\",\"token\":\"" + json_escape(token) + "\",\"at\":" + std::to_string(at) + "}";
}

Result<std::string> handle_activity_ranking(const std::filesystem::path& db,
                                            std::string_view body) {
  const std::string window = json_get_string(body, "window").value_or("");
  const auto window_ms = ranking_window_ms(window);
  if (!window_ms) return core_error_other("invalid window");
  const auto type = json_get_string(body, "type");
  if (!type || !is_activity_type(*type)) return core_error_other("invalid type");
  // No limit gives 50, 0 or a negative gives 1, and 100 gives 50.
  const std::int64_t limit = std::clamp<std::int64_t>(
      json_get_i64(body, "limit").value_or(RANKING_LIMIT_MAX), 1, RANKING_LIMIT_MAX);
  const std::int64_t now = now_unix_ms();
  const std::int64_t since = now - *window_ms;
  // Groups the type's events since the window start by gid, counting them and taking the newest
  // token, the newest non-null title and the latest time; the busiest come first, then the most
  // recent. The bindings follow the placeholders: type and since for each subquery and for the
  // outer filter, then the limit. With window 24h, since is now minus 86,400,000.
  const std::string sql = sql_statement(
      "SELECT COALESCE(json_group_array(json_object('gid', gid, 'token', token, 'title', title, "
      "'count', cnt, 'lastAt', last_at)), '[]') FROM (SELECT gid, (SELECT token FROM "
      "activity_events e2 WHERE e2.gid = e1.gid AND e2.type = ? AND e2.at >= ? ORDER BY at "
      "DESC LIMIT 1) AS token, (SELECT title FROM activity_events e3 WHERE e3.gid = e1.gid AND "
      "e3.type = ? AND e3.at >= ? AND title IS NOT NULL ORDER BY at DESC LIMIT 1) AS title, "
      "COUNT(*) AS cnt, MAX(at) AS last_at FROM activity_events e1 WHERE type = ? AND at >= ? "
      "GROUP BY gid ORDER BY cnt DESC, last_at DESC LIMIT ?);",
      {*type, since, *type, since, *type, since, limit});
  auto entries = sqlite_query(db, sql);
  if (!entries.ok()) return entries.error();
  // entries is spliced in as raw JSON array text, with "[]" when the query gave no value.
  return "{\"window\":\"" + json_escape(window) + "\",\"type\":\"" + json_escape(*type) +
         "\",\"entries\":" + entries->value_or("[]") + ",\"generatedAt\":" + std::to_string(now) +
         "}";
}

Result<std::string> handle_recommendation_taste_list(const std::filesystem::path& db) {
  // The 0.05 floor is the value of TASTE_LIST_MIN_WEIGHT and hides weights that have decayed close
  // to zero. Ties are broken by the most recent update.
  auto listed = sqlite_query(
      db,
      "SELECT COALESCE(json_group_array(json_object('namespace', namespace, 'tag', tag, "
      "'weight', weight, 'updatedAt', updated_at)), '[]') FROM (SELECT * FROM user_taste_tags "
      "WHERE weight > 0.05 ORDER BY weight DESC, updated_at DESC LIMIT 500);");
  if (!listed.ok()) return listed.error();
  return listed->value_or("[]");
}

Result<std::string> handle_recommendation_taste_record(const std::filesystem::path& db,
                                                       std::string_view body) {
  const std::vector<TasteTagDelta> deltas = taste_tag_deltas_from_json(body_array(body, "tags"));
  // A body with no usable tags writes nothing and still answers with the list rather than an
  // error.
  if (deltas.empty()) return handle_recommendation_taste_list(db);
  const std::int64_t now = now_unix_ms();
  // All upserts run as one batch in request order, so a pair sent twice gets both updates: a new
  // tag with two deltas of 1 ends at 0.97 + 1 = 1.97.
  std::string batch;
  for (const TasteTagDelta& delta : deltas) {
    // The delta is written as the shortest decimal, which the statement builder's reals
    // (always with a fraction) are not.
    const SqlValue d = SqlValue::fragment(shortest_decimal(taste_delta_applied(delta.delta)));
    batch += sql_statement(TASTE_UPSERT_SQL, {delta.namespace_name, delta.tag, d, now, d, now});
  }
  if (Status recorded = sqlite_exec_batch(db, batch); !recorded.ok()) return recorded.error();
  return handle_recommendation_taste_list(db);
}

Result<std::vector<bool>> feed_exposures_seen(const std::filesystem::path& db,
                                              const std::vector<FeedExposure>& exposures,
                                              std::int64_t since) {
  std::vector<bool> seen(exposures.size(), false);
  if (exposures.empty()) return seen;
  std::string rows;
  for (std::size_t i = 0; i < exposures.size(); ++i) {
    const FeedExposure& exposure = exposures[i];
    if (i > 0) rows += ", ";
    // Each row carries its position i, so the query's answer can name exposures by number.
    rows += sql_statement("(?, ?, ?, ?)", {static_cast<std::int64_t>(i), exposure.gid,
                                           exposure.token, exposure.surface});
  }
  // The numbers of the exposures already shown, as "0,4,7"; nothing when none was.
  auto answer = sqlite_query(
      db, sql_statement("WITH items(i, gid, token, surface) AS (VALUES ?) SELECT group_concat(i) "
                        "FROM items WHERE EXISTS (SELECT 1 FROM feed_exposures e WHERE e.gid = "
                        "items.gid AND e.token = items.token AND e.surface = items.surface AND "
                        "e.shown_at >= ?);",
                        {SqlValue::fragment(std::move(rows)), since}));
  if (!answer.ok()) return answer.error();
  if (!answer->has_value()) return seen;
  const std::string& text = **answer;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  // Reads "0,4,7" as numbers separated by single commas and marks each one. A number out of range,
  // a non-number or any other separator stops the loop, and the answer counts as unreadable.
  for (;;) {
    std::size_t index = 0;
    const auto [next, ec] = std::from_chars(at, end, index);
    if (ec != std::errc() || index >= seen.size()) break;
    seen[index] = true;
    if (next == end) return seen;
    if (*next != ',') break;
    at = next + 1;
  }
  return CoreError::sql("unreadable exposure check answer: " + text);
}

Result<std::string> handle_recommendation_exposures_record(const std::filesystem::path& db,
                                                           std::string_view body) {
  const std::vector<FeedExposure> exposures = feed_exposures_from_json(body_array(body, "items"));
  if (exposures.empty()) return std::string("{\"ok\":true,\"recorded\":0}");
  const std::int64_t now = now_unix_ms();
  const std::int64_t since = now - EXPOSURE_DEDUP_WINDOW_MS;
  // Every check runs before anything of the request is written, as one query.
  const auto seen = feed_exposures_seen(db, exposures, since);
  if (!seen.ok()) return seen.error();
  std::string batch;
  std::int64_t recorded = 0;
  // Repeats within one request are all answered as unseen, so each of them is inserted and
  // counted.
  for (std::size_t i = 0; i < exposures.size(); ++i) {
    if ((*seen)[i]) continue;
    const FeedExposure& exposure = exposures[i];
    ++recorded;
    batch += sql_statement(
        "INSERT INTO feed_exposures (gid, token, surface, shown_at) VALUES (?, ?, ?, ?);\n",
        {exposure.gid, exposure.token, exposure.surface, exposure.shown_at});
  }
  // When every item was already seen, the batch is empty and no write is made.
  if (!trim_white_space(batch).empty()) {
    if (Status written = sqlite_exec_batch(db, batch); !written.ok()) return written.error();
  }
  // The purge only bounds the store; a failed one leaves it for the next record.
  (void)sqlite_exec(db, sql_statement("DELETE FROM feed_exposures WHERE shown_at < ?;",
                                      {now - EXPOSURE_RETENTION_MS}));
  return "{\"ok\":true,\"recorded\":" + std::to_string(recorded) + "}";
}

Result<std::string> handle_recommendation_exposures_recent(const std::filesystem::path& db,
                                                           std::string_view surface,
                                                           std::string_view hours_text) {
  // Unreadable text gives 48, 0 gives 1, and 500 gives 168.
  const std::int64_t hours = std::clamp<std::int64_t>(
      parse_i64_signed(hours_text).value_or(EXPOSURE_HOURS_DEFAULT), 1, EXPOSURE_HOURS_MAX);
  const std::int64_t since = now_unix_ms() - hours * MS_PER_HOUR;
  const std::string_view wanted = trim_white_space(surface);
  // The trimmed surface becomes a bound condition; an empty one adds nothing, so every surface is
  // listed.
  const std::string filter =
      wanted.empty() ? std::string() : sql_statement(" AND surface = ? ", {wanted});
  auto listed = sqlite_query(
      db, sql_statement("SELECT COALESCE(json_group_array(json_object('gid', gid, 'token', "
                        "token, 'surface', surface, 'shownAt', shown_at)), '[]') FROM (SELECT "
                        "* FROM feed_exposures WHERE shown_at >= ?? ORDER BY shown_at DESC "
                        "LIMIT 2000);",
                        {since, SqlValue::fragment(filter)}));
  if (!listed.ok()) return listed.error();
  return listed->value_or("[]");
}

}  // namespace tandrel
