#include "ProcessUtils.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "TempDir.h"

namespace kuvo {
namespace {

class ProcessInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KUVO_LOCK_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KUVO_LOCK_DIR"); }
  test::TempDir dir_;
};

TEST_F(ProcessInstanceTest, SecondInstanceOfSameNameIsRefused) {
  TSingleInstance first("Kuvo-Port test Server");
  ASSERT_TRUE(first.Acquire(500));
  EXPECT_EQ(test::ReadFile(InstanceLockFile("Kuvo-Port test Server")),
            std::to_string(::getpid()) + "\n");
  TSingleInstance second("Kuvo-Port test Server");
  EXPECT_FALSE(second.Acquire(100));
  TSingleInstance other("Kuvo-Port other Server");
  EXPECT_TRUE(other.Acquire(100));
  first.Release();
  EXPECT_TRUE(second.Acquire(100));
}

TEST_F(ProcessInstanceTest, StopExecuteSignalsTheHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    TSingleInstance holder("Stop Me");
    bool ok = holder.Acquire(500);
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // ended by SIGTERM
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  StopExecute("Stop Me", false);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(ProcessInstanceTest, StopExecuteWithoutInstanceDoesNothing) {
  EXPECT_NO_THROW(StopExecute("Nobody", false));
  // A stale lock file whose holder is gone names nobody.
  dir_.Write(InstanceLockFile("Stale").substr(dir_.path().size() + 1), "1\n");
  EXPECT_NO_THROW(StopExecute("Stale", true));
}

TEST(ProcessTest, MessagePumpAndVersion) {
  EXPECT_FALSE(ProcessPendingMessages());
  EXPECT_TRUE(IsWindowsVistaOrLater());
}

}  // namespace
}  // namespace kuvo
