// The deadline that guards waits in test fixtures.
#include "Deadline.h"

#include <gtest/gtest.h>

#include <future>

namespace kuvo::test {
namespace {

using std::chrono::milliseconds;

TEST(DeadlineTest, AWaitThatEndsInTimeGoesOn) {
  std::promise<void> done;
  std::thread worker([&] { done.set_value(); });
  {
    // The wait ends long before 30 s, so the destructor wakes the watchdog and joins it, and the
    // test goes on.
    TDeadline deadline(milliseconds(30000), "the worker ends");
    done.get_future().wait();
    worker.join();
  }
  SUCCEED();
}

TEST(DeadlineTest, AStuckWaitEndsTheProcessNamingTheWait) {
  // The deadline starts a thread in the death-test child, so the child re-runs the test binary
  // instead of forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::promise<void> never;
        TDeadline deadline(milliseconds(100), "the network thread ends");
        never.get_future().wait();
      },
      "deadline: \"the network thread ends\" did not happen within 100 ms");
}

}  // namespace
}  // namespace kuvo::test
