/*
 * Checks that usable_processor_count equals the size of the affinity mask, both as inherited and
 * after the mask is narrowed in a death-test child, where a thread started later must see the same
 * count.
 */
#include "platform/processors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/affinity.h"

namespace tandrel {
namespace {

TEST(UsableProcessorCount, CountsTheProcessorsOfTheAffinityMask) {
  EXPECT_EQ(usable_processor_count(), testing::allowed_processors());
}

TEST(UsableProcessorCountDeathTest, FollowsANarrowedAffinityNotTheOnlineCount) {
  // The threadsafe style runs each check in a freshly executed copy of the test program rather
  // than a bare fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t allowed = testing::allowed_processors();
  ASSERT_GE(allowed, 1u);
  std::vector<std::size_t> counts = {1, 2, allowed - 1};
  for (const std::size_t count : counts) {
    // Skips counts that cannot be narrowed to: zero when only one processor is allowed, and 2 when
    // fewer than 2 are.
    if (count == 0 || count > allowed) continue;
    SCOPED_TRACE("narrowed to " + std::to_string(count) + " of " + std::to_string(allowed));
    auto check = [count] {
      // Exit codes 2, 3 and 4 tell which step failed; only 0 passes.
      if (!testing::restrict_to_processors(count)) std::_Exit(2);
      if (usable_processor_count() != count) std::_Exit(3);
      // Threads started afterwards see the same mask, and so the same count.
      std::size_t seen = 0;
      std::thread([&seen] { seen = usable_processor_count(); }).join();
      std::_Exit(seen == count ? 0 : 4);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tandrel
