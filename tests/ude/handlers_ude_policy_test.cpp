/*
 * Checks the JSON text that write_ude_policy_json produces for a UdePolicy. The two count settings
 * come first even when zero, then each tuning value that is set, in a fixed order. Unset optional
 * values are left out, strings are escaped, and doubles are printed in their shortest form without
 * an exponent.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ude/handlers_ude.h"

namespace tandrel {
namespace {

// A negative hour is written as it stands. The quote and backslash in the profile name come out
// escaped.
TEST(UdePolicyJson, WritesTheTwoSettingsThenEachPresentTuningValueInOrder) {
  UdePolicy full;
  full.max_concurrent_tasks = 4;
  full.bandwidth_limit_bytes_per_sec = 0;
  full.bandwidth_profile = "night";
  full.reader_throttle_ratio = 2.0;
  full.idle_boost_ratio = 3.0;
  full.night_start_hour = 22;
  full.night_end_hour = 6;
  full.night_boost_ratio = 2.0;
  EXPECT_EQ(write_ude_policy_json(full),
            R"({"maxConcurrentTasks":4,"bandwidthLimitBytesPerSec":0,"bandwidthProfile":"night",)"
            R"("readerThrottleRatio":2,"idleBoostRatio":3,"nightStartHour":22,"nightEndHour":6,)"
            R"("nightBoostRatio":2})");

  UdePolicy bare;
  bare.max_concurrent_tasks = 8;
  bare.bandwidth_limit_bytes_per_sec = 1073741824;
  EXPECT_EQ(write_ude_policy_json(bare),
            R"({"maxConcurrentTasks":8,"bandwidthLimitBytesPerSec":1073741824})");

  UdePolicy some;
  some.max_concurrent_tasks = 1;
  some.night_end_hour = -3;
  some.bandwidth_profile = "a\"b\\";
  EXPECT_EQ(write_ude_policy_json(some),
            R"({"maxConcurrentTasks":1,"bandwidthLimitBytesPerSec":0,"bandwidthProfile":"a\"b\\",)"
            R"("nightEndHour":-3})");
}

TEST(UdePolicyJson, DoublesComeInTheirShortestPositionalForm) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole values print with no fraction. 1e-7 prints as 0.0000001, not in exponent form. The
  // largest value prints as the exact integer the double holds, 9223372036854775808.
  const Case cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {-7.0, "-7"},
      {0.0, "0"},
      {1e18, "1000000000000000000"},
      {9.223372036854775807e18, "9223372036854775808"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A default policy shows both counts as 0 and no other field, so only idleBoostRatio follows
    // them.
    UdePolicy policy;
    policy.idle_boost_ratio = c.value;
    EXPECT_EQ(write_ude_policy_json(policy),
              "{\"maxConcurrentTasks\":0,\"bandwidthLimitBytesPerSec\":0,\"idleBoostRatio\":" +
                  c.text + "}");
  }
}

}  // namespace
}  // namespace tandrel
