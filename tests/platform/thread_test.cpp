/*
 * Checks spawn_detached_thread: the body runs on a new thread whose name is cut to the 15 bytes
 * Linux allows, and a starter that throws comes back as an error Status, the body never run.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <new>
#include <string>
#include <system_error>

namespace tandrel {
namespace {

TEST(SpawnDetachedThread, RunsTheBodyOnAThreadNamedWithTheCutName) {
  std::promise<std::string> name;
  std::future<std::string> named = name.get_future();
  ASSERT_TRUE(spawn_detached_thread("tandrel-core-connection", [&] {
                // Sixteen bytes hold the longest thread name and its terminating NUL.
                char buf[16] = {};
                (void)pthread_getname_np(pthread_self(), buf, sizeof buf);
                name.set_value(buf);
              }).ok());
  // The wait is bounded, so a body that never runs fails the test instead of hanging it.
  ASSERT_EQ(named.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(named.get(), "tandrel-core-co");
}

// Either failure of thread creation, thrown from the accept loop's call, would end the
// process; both come back as errors.
TEST(SpawnDetachedThread, AFailedStartIsAnErrorNeverAnException) {
  struct Case {
    std::string_view name;
    ThreadStarter start;
    std::string_view error;
  };
  // Each starter throws without calling the body; an EAGAIN system_error and a bad_alloc both
  // become an I/O error carrying the OS text.
  const Case cases[] = {
      {"the system refuses a thread",
       [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); },
       "Resource temporarily unavailable (os error 11)"},
      {"memory runs out", [](std::function<void()>) { throw std::bad_alloc(); },
       "Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    const Status started = spawn_detached_thread(
        "t", [&] { ran = true; }, c.start);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().display(), "I/O error: " + std::string(c.error));
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace tandrel
