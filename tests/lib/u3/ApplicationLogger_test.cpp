#include "ApplicationLogger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "DateUtils.h"
#include "Errors.h"
#include "Settings.h"
#include "TempDir.h"

namespace kuvo {
namespace {

TDateTime FixedClock() {
  return *TryEncodeDateTime({2009, 3, 5, 14, 7, 2, 45});
}

class ApplicationLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTesting(&FixedClock); }
  void TearDown() override {
    SetClockForTesting(nullptr);
    SetExeNameForTesting("");
  }
  test::TempDir dir_;
};

TEST_F(ApplicationLoggerTest, LineFormat) {
  struct Case {
    int level;
    std::string text;
    std::string line;
  } cases[] = {
      {1, "x", "05-03-2009 14:07:02.045 L1 x \r\n"},
      {0, "", "05-03-2009 14:07:02.045 L0  \r\n"},
      {1, "a\r\nb", "05-03-2009 14:07:02.045 L1 a\\r\\nb \r\n"},  // no forged lines
      {1, "a\x1b[2Jb\a", "05-03-2009 14:07:02.045 L1 a\\x1b[2Jb\\x07 \r\n"},  // no terminal control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatLogLine(FixedClock(), c.level, c.text), c.line);
  }
}

TEST_F(ApplicationLoggerTest, LevelFilterAndAppend) {
  TApplicationLogger log;  // with an owner: level 1, no file
  EXPECT_EQ(log.Level(), 1);
  log.SetFileName(dir_ / "a.log");
  log.Log(1, "one");
  log.Log(3, "filtered");
  log.Log(0, "two");
  EXPECT_EQ(test::ReadFile(dir_ / "a.log"),
            "05-03-2009 14:07:02.045 L1 one \r\n05-03-2009 14:07:02.045 L0 two \r\n");
}

// A line that a full disk cut short is not glued to the next line written
// once there is room again: that one starts on a line of its own. The room
// is a file size limit of the process (the signal it raises ignored).
TEST_F(ApplicationLoggerTest, LineCutByAFullDiskIsEndedBeforeTheNext) {
  TApplicationLogger log;
  log.SetFileName(dir_ / "cut.log");
  const std::string first = "05-03-2009 14:07:02.045 L1 first \r\n";
  log.Log(1, "first");
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = first.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_EQ(log.Log(1, "second, cut short"), 0u);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &old, nullptr);
  log.Log(1, "third");
  EXPECT_EQ(test::ReadFile(dir_ / "cut.log"),
            first + "05-03-2009\r\n05-03-2009 14:07:02.045 L1 third \r\n");
}

TEST_F(ApplicationLoggerTest, LevelTenRaisesWhetherWrittenOrNot) {
  TApplicationLogger log;
  log.SetFileName(dir_ / "b.log");
  log.SetLevel(2);
  try {
    log.Log(kLogRaise, "stop here");
    FAIL() << "no exception";
  } catch (const ELogRaise& e) {
    EXPECT_STREQ(e.what(), "stop here");
  }
  EXPECT_EQ(test::ReadFile(dir_ / "b.log"), "");  // level 10 above 2: not written
}

TEST_F(ApplicationLoggerTest, UnwritableFileLosesLineSilently) {
  TApplicationLogger log;
  log.SetFileName(dir_ / "missing-folder/c.log");
  EXPECT_NO_THROW(log.Log(1, "lost"));
  log.SetFileName(dir_.path());  // a folder, not a file
  EXPECT_NO_THROW(log.Log(1, "lost"));
  log.SetFileName(dir_ / "c.log");
  log.Log(1, "kept");
  EXPECT_EQ(test::ReadFile(dir_ / "c.log"), "05-03-2009 14:07:02.045 L1 kept \r\n");
}

TEST_F(ApplicationLoggerTest, ConcurrentLinesDoNotInterleave) {
  TApplicationLogger log;
  log.SetFileName(dir_ / "d.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Log(1, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::string all = test::ReadFile(dir_ / "d.log");
  std::string expectedLen = FormatLogLine(FixedClock(), 1, std::string(100, 'a'));
  ASSERT_EQ(all.size(), expectedLen.size() * 1600);
  for (size_t i = 0; i < all.size(); i += expectedLen.size()) {
    std::string line = all.substr(i, expectedLen.size());
    char c = line[27];
    EXPECT_EQ(line, FormatLogLine(FixedClock(), 1, std::string(100, c)));
  }
}

TEST_F(ApplicationLoggerTest, ExtendedLogFileName) {
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  EXPECT_EQ(ExtendedLogFileName(), dir_ / "log/kuvoport_ext.log");
  dir_.Write("config/kuvoport.conf", "[Location]\nLogDir=\n");
  EXPECT_EQ(ExtendedLogFileName(), dir_ / "bin/kuvoport_ext.log");
  dir_.Write("config/kuvoport.conf", "[Location]\nLogDir=C:\\logs\\\n");
  EXPECT_EQ(ExtendedLogFileName(), "C:/logs/kuvoport_ext.log");
  TApplicationLogger extended(false);
  EXPECT_EQ(extended.Level(), 2);
  EXPECT_EQ(extended.FileName(), "C:/logs/kuvoport_ext.log");
  // A folder named without its closing separator is the same folder.
  dir_.Write("config/kuvoport.conf", "[Location]\nLogDir=/var/log/kuvo\n");
  EXPECT_EQ(LogFolderSetting(), "/var/log/kuvo/");
  EXPECT_EQ(ExtendedLogFileName(), "/var/log/kuvo/kuvoport_ext.log");
}

// Outside text in a log line is cut short with its full length; log files
// rotate by size, so that no client can fill the disk through the logs.
TEST(LogCapsText, CapClientText) {
  struct Case {
    std::string text;
    size_t max;
    std::string out;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven cha... (11 bytes)"},
      {"ab\xC3\xA9" "cd", 3, "ab... (6 bytes)"},  // not inside "é"
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC... (6 bytes)"},  // not inside the second "€"
      {std::string(5000, 'x'), kLogTextMax, std::string(kLogTextMax, 'x') + "... (5000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(CapClientText(c.text, c.max), c.out);
  }
  EXPECT_EQ(CapClientText(std::string(2000, 'y')).size(), kLogTextMax + 16);
}

class LogCapsRotation : public ApplicationLoggerTest {
 protected:
  void TearDown() override {
    SetLogRotationSize(-1);
    ApplicationLoggerTest::TearDown();
  }
};

TEST_F(LogCapsRotation, FilesRotateBySize) {
  const std::string line = FormatLogLine(FixedClock(), 1, std::string(60, 'a'));  // 89 bytes
  TApplicationLogger log;
  log.SetFileName(dir_ / "r.log");
  SetLogRotationSize(200);
  for (int i = 0; i < 5; ++i) log.Log(1, std::string(60, static_cast<char>('a' + i)));
  // Two lines fit; the third starts a new file, the fifth another one; one
  // older file is kept.
  EXPECT_EQ(test::ReadFile(dir_ / "r.log"), FormatLogLine(FixedClock(), 1, std::string(60, 'e')));
  EXPECT_EQ(test::ReadFile(dir_ / "r.log.1"), FormatLogLine(FixedClock(), 1, std::string(60, 'c')) +
                                                  FormatLogLine(FixedClock(), 1, std::string(60, 'd')));
  // A line longer than the size still goes into a file of its own.
  log.Log(1, std::string(500, 'z'));
  EXPECT_EQ(test::ReadFile(dir_ / "r.log"), FormatLogLine(FixedClock(), 1, std::string(500, 'z')));
  // 0: never.
  SetLogRotationSize(0);
  for (int i = 0; i < 10; ++i) log.Log(1, line);
  EXPECT_GT(test::ReadFile(dir_ / "r.log").size(), 1000u);
}

TEST_F(LogCapsRotation, SizeFromTheSettings) {
  SetExeNameForTesting(dir_ / "bin/kuvoport");
  struct Case {
    const char* settings;
    int64_t size;
  } cases[] = {
      {"", int64_t{100} << 20},
      {"[General]\nLogMaxSize=4096\n", 4096},
      {"[General]\nLogMaxSize=0\n", 0},
      {"[General]\nLogMaxSize=big\n", int64_t{100} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    dir_.Write("config/kuvoport.conf", c.settings);
    SetLogRotationSize(-1);
    EXPECT_EQ(LogRotationSize(), c.size);
  }
}

}  // namespace
}  // namespace kuvo
