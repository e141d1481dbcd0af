/*
 * Checks that Utf8CharsetScope gives only the current thread a UTF-8 codeset, nests, and restores
 * the earlier codeset when the outermost scope ends.
 */
#include "platform/thread_locale.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <string>
#include <thread>

namespace tandrel {
namespace {

std::string charset() { return nl_langinfo(CODESET); }

TEST(Utf8CharsetScope, ChangesOnlyThisThreadAndOnlyWhileItLasts) {
  const std::string before = charset();  // the process never sets a locale: ASCII
  ASSERT_NE(before, "UTF-8");
  {
    const Utf8CharsetScope outer;
    EXPECT_EQ(charset(), "UTF-8");
    std::string other_thread;
    std::thread([&other_thread] { other_thread = charset(); }).join();
    EXPECT_EQ(other_thread, before);
    {
      const Utf8CharsetScope inner;
      EXPECT_EQ(charset(), "UTF-8");
    }
    // Leaving the inner scope keeps UTF-8, since the outer scope still holds.
    EXPECT_EQ(charset(), "UTF-8");
  }
  EXPECT_EQ(charset(), before);
}

}  // namespace
}  // namespace tandrel
