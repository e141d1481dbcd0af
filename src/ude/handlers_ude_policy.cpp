// The live download policy: GET and POST /ude/policy and POST /ude/bandwidth-profile. The
// settings live in the engine's task_slots and bandwidth_limiter only; nothing is stored.
#include <algorithm>
#include <array>
#include <charconv>

#include "core/json.h"
#include "ude/bandwidth_limiter.h"
#include "ude/handlers_ude.h"
#include "ude/engine.h"
#include "ude/task_slots.h"

namespace tandrel {
namespace {

// Bounds applied by the update route: 1 to 16 concurrent tasks and a rate of at most 1073741824
// bytes per second.
constexpr std::int64_t MIN_TASKS = 1;
constexpr std::int64_t MAX_TASKS = 16;
constexpr std::int64_t MAX_RATE = 1073741824;  // 1 GiB per second

// A stored limit of 0 is reported as 1. The update and profile routes store this reported value
// back, so a 0 never survives either of them.
std::uint64_t current_limit(const DownloadEngine& engine) {
  const std::size_t limit = load_max_concurrent_tasks(engine.task_slots);
  return limit == 0 ? 1 : limit;
}

// The shortest text that reads back as value, positional, without a fraction when whole.
std::string shortest_fixed(double value) {
  // 400 bytes is ample for any finite double in fixed form. Without a precision, to_chars gives
  // the shortest text that reads back exactly, so 2.0 gives 2 and 0.25 gives 0.25; a failure falls
  // back to 0.
  std::array<char, 400> buffer;
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (written.ec != std::errc()) return "0";
  return std::string(buffer.data(), written.ptr);
}

// value goes in as raw JSON text after a leading comma, so this only ever follows the first
// member.
void append_member(std::string& out, std::string_view key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value;
}

// The ratio fields are read through the integer reader and widened to double, so an integer 3 is
// echoed as 3.
std::optional<double> ratio(std::string_view body, std::string_view key) {
  const std::optional<std::int64_t> value = json_get_i64(body, key);
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

std::string write_ude_policy_json(const UdePolicy& policy) {
  // The two required members always come first; each optional one follows only when present. A
  // limit of 4 and a rate of 0 alone give {"maxConcurrentTasks":4,"bandwidthLimitBytesPerSec":0}.
  std::string out = "{\"maxConcurrentTasks\":" + std::to_string(policy.max_concurrent_tasks);
  append_member(out, "bandwidthLimitBytesPerSec",
                std::to_string(policy.bandwidth_limit_bytes_per_sec));
  if (policy.bandwidth_profile) {
    append_member(out, "bandwidthProfile", "\"" + json_escape(*policy.bandwidth_profile) + "\"");
  }
  if (policy.reader_throttle_ratio) {
    append_member(out, "readerThrottleRatio", shortest_fixed(*policy.reader_throttle_ratio));
  }
  if (policy.idle_boost_ratio) {
    append_member(out, "idleBoostRatio", shortest_fixed(*policy.idle_boost_ratio));
  }
  if (policy.night_start_hour) {
    append_member(out, "nightStartHour", std::to_string(*policy.night_start_hour));
  }
  if (policy.night_end_hour) {
    append_member(out, "nightEndHour", std::to_string(*policy.night_end_hour));
  }
  if (policy.night_boost_ratio) {
    append_member(out, "nightBoostRatio", shortest_fixed(*policy.night_boost_ratio));
  }
  out += '}';
  return out;
}

std::string handle_ude_policy_get(DownloadEngine& engine) {
  UdePolicy policy;
  policy.max_concurrent_tasks = current_limit(engine);
  policy.bandwidth_limit_bytes_per_sec = engine.bandwidth_limiter.rate();
  return write_ude_policy_json(policy);
}

std::string handle_ude_policy_update(DownloadEngine& engine, std::string_view body) {
  UdePolicy policy;
  // Starts from the live values, so an absent field leaves its setting as it is.
  policy.max_concurrent_tasks = current_limit(engine);
  policy.bandwidth_limit_bytes_per_sec = engine.bandwidth_limiter.rate();
  // Out-of-range values are clamped, not rejected: 0 becomes 1 and 40 becomes 16.
  if (std::optional<std::int64_t> limit = json_get_i64(body, "maxConcurrentTasks")) {
    policy.max_concurrent_tasks =
        static_cast<std::uint64_t>(std::clamp(*limit, MIN_TASKS, MAX_TASKS));
  }
  // A negative rate becomes 0, which the policy type treats as unlimited, and anything above 1
  // GiB/s becomes 1073741824.
  if (std::optional<std::int64_t> rate = json_get_i64(body, "bandwidthLimitBytesPerSec")) {
    policy.bandwidth_limit_bytes_per_sec =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(*rate, 0, MAX_RATE));
  }
  // The tuning values are only echoed in the reply; nothing below applies them.
  policy.bandwidth_profile = json_get_string(body, "bandwidthProfile");
  policy.reader_throttle_ratio = ratio(body, "readerThrottleRatio");
  policy.idle_boost_ratio = ratio(body, "idleBoostRatio");
  policy.night_start_hour = json_get_i64(body, "nightStartHour");
  policy.night_end_hour = json_get_i64(body, "nightEndHour");
  policy.night_boost_ratio = ratio(body, "nightBoostRatio");
  store_max_concurrent_tasks(engine.task_slots, policy.max_concurrent_tasks);
  engine.bandwidth_limiter.set_rate(policy.bandwidth_limit_bytes_per_sec);
  return write_ude_policy_json(policy);
}

std::string handle_ude_bandwidth_profile(DownloadEngine& engine, std::string_view body) {
  const std::string requested = json_get_string(body, "profile").value_or("");
  // Only these four names are echoed as given; anything else, including an absent profile, is
  // reported as normal.
  const bool known =
      requested == "idle" || requested == "night" || requested == "normal" || requested == "reader";
  UdePolicy policy;
  policy.max_concurrent_tasks = current_limit(engine);
  policy.bandwidth_limit_bytes_per_sec = engine.bandwidth_limiter.rate();
  policy.bandwidth_profile = known ? requested : "normal";
  // The profile changes no setting: the current limit and rate are written back as read.
  store_max_concurrent_tasks(engine.task_slots, policy.max_concurrent_tasks);
  engine.bandwidth_limiter.set_rate(policy.bandwidth_limit_bytes_per_sec);
  return write_ude_policy_json(policy);
}

}  // namespace tandrel
