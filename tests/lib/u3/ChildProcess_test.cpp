#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.h"

namespace kuvo {
namespace {

using std::chrono::milliseconds;

TEST(ProcessTest, ExitCodesAndWorkDir) {
  test::TempDir dir;
  auto ok = RunProcess({"sh", "-c", "pwd > out.txt"}, dir.path(), milliseconds(5000));
  EXPECT_TRUE(ok.Succeeded());
  EXPECT_EQ(test::ReadFile(dir / "out.txt"), dir.path() + "\n");
  auto fail = RunProcess({"sh", "-c", "exit 3"}, "", milliseconds(5000));
  EXPECT_TRUE(fail.started);
  EXPECT_EQ(fail.exitCode, 3);
  EXPECT_FALSE(fail.Succeeded());
}

TEST(ProcessTest, MissingProgramIsNotStarted) {
  auto r = RunProcess({"/nonexistent/program"}, "", milliseconds(1000));
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(RunProcess({}, "", milliseconds(1000)).started);
}

TEST(ProcessTest, TimeLimitKillsTheChildAndItsChildren) {
  auto r = RunProcess({"sh", "-c", "sleep 30 & sleep 30"}, "", milliseconds(200));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  test::TempDir dir;
  std::string name = dir / "a b\"; touch injected; \".txt";
  auto r = RunProcess({"touch", name}, dir.path(), milliseconds(5000));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(test::ReadFile(name), "");
  EXPECT_FALSE(std::ifstream(dir / "injected").good());
}

TEST(ProcessTest, OutputFileCapturesBothStreams) {
  test::TempDir dir;
  auto r = RunProcess({"sh", "-c", "echo out; echo err >&2"}, "", milliseconds(5000), dir / "log");
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(test::ReadFile(dir / "log"), "out\nerr\n");
}

TEST(ProcessTest, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"java -jar fop.jar", {"java", "-jar", "fop.jar"}},
      {"\"C:\\Program Files\\java\" -x", {"C:\\Program Files\\java", "-x"}},
      {"  a   b  ", {"a", "b"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

TEST(ProcessTest, RunHiddenAndWaitReportsStartFailure) {
  EXPECT_FALSE(RunHiddenAndWait("/nonexistent/renderer -x", "").started);
  EXPECT_TRUE(RunHiddenAndWait("true", "").Succeeded());
}

}  // namespace
}  // namespace kuvo
