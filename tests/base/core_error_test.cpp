/*
 * Checks that is_stopped holds exactly for an error of kind Other whose text is the word
 * cancelled, character for character. This holds however the error was made: by stopped(), by
 * other(), or wrapped by wrap().
 */
#include "base/core_error.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tandrel {
namespace {

TEST(CoreError, AStopIsExactlyTheOtherTextCancelled) {
  struct Case {
    std::string_view name;
    CoreError error;
    bool stop;
  };
  // Letter case, punctuation, spacing and kind each break the match.
  const Case cases[] = {
      {"the stop", CoreError::stopped(), true},
      {"the same text built by hand", CoreError::other("cancelled"), true},
      {"a wrapped stop", CoreError::wrap(CoreError::stopped()), true},
      {"another letter case", CoreError::other("Cancelled"), false},
      {"a trailing full stop", CoreError::other("cancelled."), false},
      {"a leading space", CoreError::other(" cancelled"), false},
      {"another kind with the text", CoreError::io("cancelled"), false},
      {"a failure", CoreError::other("empty file"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_stopped(), c.stop);
  }
  EXPECT_EQ(CoreError::stopped().display(), "cancelled");
  EXPECT_EQ(CoreError::stopped().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace tandrel
