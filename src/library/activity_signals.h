// library/activity_signals.h: the three stores of recommendation signals. Activity events
// (what the user did with a gallery, ranked per gallery over a recent window), taste tags (one
// decaying, capped weight per namespace and tag) and feed exposures (what a feed surface has
// shown, each gallery at most once per surface within the dedupe window). Each store bounds
// itself: events and exposures age out when new ones are recorded; weights stay finite.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tandrel {

inline constexpr std::int64_t ACTIVITY_RETENTION_MS = 2'592'000'000;  // 30 days
inline constexpr double TASTE_WEIGHT_DECAY = 0.97;
inline constexpr double TASTE_WEIGHT_CAP = 20.0;
inline constexpr double TASTE_DELTA_MIN = 0.1;
inline constexpr double TASTE_DELTA_MAX = 5.0;
inline constexpr double TASTE_DELTA_DEFAULT = 1.0;
inline constexpr double TASTE_LIST_MIN_WEIGHT = 0.05;
inline constexpr std::int64_t EXPOSURE_DEDUP_WINDOW_MS = 1'800'000;   // 30 minutes
inline constexpr std::int64_t EXPOSURE_RETENTION_MS = 1'209'600'000;  // 14 days
inline constexpr std::int64_t RANKING_LIMIT_MAX = 50;
inline constexpr std::int64_t EXPOSURE_HOURS_DEFAULT = 48;
inline constexpr std::int64_t EXPOSURE_HOURS_MAX = 168;

struct TasteTagDelta {
  std::string namespace_name;  // exactly as sent, never empty
  std::string tag;             // exactly as sent, never empty
  std::optional<double> delta;
};

struct FeedExposure {
  std::string gid;
  std::string token;
  std::string surface;
  std::int64_t shown_at = 0;
};

// The elements of an array text, in order; elements lacking a required member are dropped.
// Never fail.
std::vector<TasteTagDelta> taste_tag_deltas_from_json(std::string_view array_text);
std::vector<FeedExposure> feed_exposures_from_json(std::string_view array_text);

// The applied delta: 1.0 when absent, else held within 0.1 to 5.0 (NaN gives 0.1), so no
// weight ever becomes infinite or NaN.
double taste_delta_applied(std::optional<double> delta);
// The shortest decimal that reads back as value, without exponent ("1", "2.5").
std::string shortest_decimal(double value);

// The length of a ranking window ("4h", "24h", "7d", "30d"), or nothing.
std::optional<std::int64_t> ranking_window_ms(std::string_view window);
// True for "view", "read", "download" and "bookmark", exactly.
bool is_activity_type(std::string_view type);

// POST /activity/record. Fails with "invalid type", "missing gid", "missing token".
Result<std::string> handle_activity_record(const std::filesystem::path& db, std::string_view body);
// POST /activity/ranking. Fails with "invalid window", then "invalid type".
Result<std::string> handle_activity_ranking(const std::filesystem::path& db, std::string_view body);
// GET /recommendation/taste/list: weights above 0.05, heaviest first, at most 500.
Result<std::string> handle_recommendation_taste_list(const std::filesystem::path& db);
// POST /recommendation/taste/record: one batch of weight updates; replies the taste list.
Result<std::string> handle_recommendation_taste_record(const std::filesystem::path& db,
                                                       std::string_view body);
// For each exposure, whether the store holds a row of the same gid, token and surface shown
// at or after since: the answer of its own repeat check, all given by one query. Rows of the
// request itself are not in the store yet, so repeats inside one request answer alike. Fails
// with the runner's error, or with a Sql error when the answer cannot be read.
Result<std::vector<bool>> feed_exposures_seen(const std::filesystem::path& db,
                                              const std::vector<FeedExposure>& exposures,
                                              std::int64_t since);

// POST /recommendation/exposures/record: records the exposures not seen within the dedupe
// window, then purges old ones; {"ok":true,"recorded":N}.
Result<std::string> handle_recommendation_exposures_record(const std::filesystem::path& db,
                                                           std::string_view body);
// GET /recommendation/exposures/recent: the newest exposures of the last hours (1 to 168,
// 48 when unreadable), of one surface when given, at most 2000.
Result<std::string> handle_recommendation_exposures_recent(const std::filesystem::path& db,
                                                           std::string_view surface,
                                                           std::string_view hours);

}  // namespace tandrel
