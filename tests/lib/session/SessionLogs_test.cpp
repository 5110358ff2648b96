// Session logs: one file per session and run, and the removal of old ones.
#include "SessionLogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "FileUtils.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

class SessionLogCapsTest : public SessionTest {
 protected:
  void TearDown() override {
    SetSessionLogRunTagForTesting("");
    SessionTest::TearDown();
  }
  // Writes a file in the log folder, last changed `days` days ago.
  std::string LogFile(const std::string& name, int days) {
    std::string path = dir_.Write("log/" + name, "line\n");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    return path;
  }
};

TEST_F(SessionLogCapsTest, RunsNeverShareALog) {
  // The tag names this run: the time the process started and its id.
  const std::string tag = SessionLogRunTag();
  ASSERT_EQ(tag.size(), 16 + std::to_string(::getpid()).size());
  EXPECT_EQ(tag.substr(15), std::string("-").append(std::to_string(::getpid())));
  EXPECT_TRUE(IsSessionLogName("kuvoport_" + tag + "_1.log", "kuvoport"));

  auto user = NewUser();
  Login(*user);
  const std::string thisRun = user->GetLogFileName();
  EXPECT_EQ(thisRun, dir_ / ("log/kuvoport_" + tag + "_" + user->UID() + ".log"));
  EXPECT_TRUE(FileExists(thisRun));

  // Another run numbers its sessions from 1 again, into files of its own.
  SetSessionLogRunTagForTesting("20300101-120000-77");
  EXPECT_NE(SessionLogFileName(user->UID()), thisRun);
  EXPECT_EQ(SessionLogFileName("1"), dir_ / "log/kuvoport_20300101-120000-77_1.log");
  SetSessionLogRunTagForTesting("20300101-120000-78");
  EXPECT_NE(SessionLogFileName("1"), dir_ / "log/kuvoport_20300101-120000-77_1.log");
}

TEST_F(SessionLogCapsTest, OldSessionLogsAreRemovedAtStart) {
  StopApplication();
  struct Case {
    std::string name;
    int age_days;
    bool removed;
  } cases[] = {
      {"kuvoport_20200101-080000-12_1.log", 40, true},
      {"kuvoport_20200101-080000-12_22.log", 31, true},
      {"kuvoport_7.log", 40, true},  // the earlier form of a session log
      {"kuvoport_20200101-080000-12_3.log", 29, false},  // not old enough
      {"kuvoport.log", 40, false},       // the server log
      {"kuvoport_ext.log", 40, false},   // the extended log
      {"kuvoport_abc.log", 40, false},
      {"kuvoport_20200101-080000-12_1.log.1", 40, true},  // rotated by size
      {"kuvoport_7.log.2", 40, false},
      {"kuvoport.log.1", 40, false},
      {"other_1.log", 40, false},
      {"kuvoport_2020-01-01_1.log", 40, false},
  };
  for (const auto& c : cases) LogFile(c.name, c.age_days);
  // A link with a session log's name is not followed, nor removed.
  std::string target = dir_.Write("precious.txt", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "log/kuvoport_8.log").c_str()), 0);

  WriteConf("[General]\nIPAddress=192.0.2.1\nSessionLogMaxAgeDays=30\n");
  StartApplication();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(dir_ / ("log/" + c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "log/kuvoport_8.log"));
  EXPECT_TRUE(FileExists(target));
}

TEST_F(SessionLogCapsTest, TheAgeSettingAndLiveSessions) {
  auto live = NewUser();
  Login(*live);
  fs::last_write_time(live->GetLogFileName(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 50));
  const std::string old = LogFile("kuvoport_20200101-080000-12_1.log", 50);
  struct Case {
    const char* setting;
    bool removed;
  } cases[] = {
      {"SessionLogMaxAgeDays=0\n", false},  // 0 keeps every log
      {"SessionLogMaxAgeDays=60\n", false},
      {"SessionLogMaxAgeDays=x\n", true},  // not a number: 30 days
      {"", true},                          // the default: 30 days
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    LogFile("kuvoport_20200101-080000-12_1.log", 50);
    WriteConf(std::string("[General]\nIPAddress=192.0.2.1\n") + c.setting);
    app_->RemoveOldSessionLogs();
    EXPECT_EQ(FileExists(old), !c.removed);
    EXPECT_TRUE(FileExists(live->GetLogFileName()));  // a live session keeps its log
  }
}

}  // namespace
}  // namespace kuvo::test
