/*
 * Tests ude_ms_since_epoch, which turns a system_clock time point into whole milliseconds since
 * 1970, dropping any part below a millisecond and failing for times before 1970.
 */
#include "ude/ude_clock.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(UdeClock, CountsWholeMillisecondsSince1970RoundedDown) {
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t ms;
  };
  // The sub-millisecond remainder is dropped: 1'999'999 ns gives 1 ms, not 2.
  const Case cases[] = {
      {0ns, 0},
      {999'999ns, 0},
      {1'000'000ns, 1},
      {1'999'999ns, 1},
      {1'700'000'000'123'456'789ns, 1'700'000'000'123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    Result<std::uint64_t> ms = ude_ms_since_epoch(system_clock::time_point(c.since_epoch));
    ASSERT_TRUE(ms.ok());
    EXPECT_EQ(ms.value(), c.ms);
  }
}

TEST(UdeClock, FailsWithTimeErrorBefore1970) {
  Result<std::uint64_t> ms = ude_ms_since_epoch(system_clock::time_point(-1ns));
  ASSERT_FALSE(ms.ok());
  EXPECT_EQ(ms.error().display(), "Time error");
  // Checks that reading the current clock also succeeds.
  ASSERT_TRUE(ude_now_ms().ok());
}

}  // namespace
}  // namespace tandrel
