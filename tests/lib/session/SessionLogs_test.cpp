// Session logs: one file per session and run, and the removal of old ones.
#include "SessionLogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "ApplicationLogger.h"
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
      // The rule engine's files beside a session log go with it, old or
      // not by the log's age; those whose log is gone by their own.
      {"kuvoport_20200101-080000-12_1.ert", 40, true},
      {"kuvoport_20200101-080000-12_1.ert_ext", 40, true},
      {"kuvoport_20200101-080000-12_3.ert", 40, false},
      {"kuvoport_20200101-080000-12_3.ert_ext", 40, false},
      {"kuvoport_20200101-080000-12_9.ert_ext", 40, true},
      {"kuvoport_20200101-080000-12_5.ert", 20, false},
      {"kuvoport.ert", 40, false},
      {"other_1.ert", 40, false},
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

// The session logs together: a client once wrote 2.1 GB of them in 30 s,
// many sessions each repeating a failing request.
class SessionLogFolderCap : public SessionLogCapsTest {
 protected:
  // Session logs of the folder: name and size.
  std::map<std::string, int64_t> SessionLogs() const {
    std::map<std::string, int64_t> logs;
    for (const auto& entry : fs::directory_iterator(dir_ / "log"))
      if (IsSessionLogName(entry.path().filename().string(), "kuvoport"))
        logs[entry.path().filename().string()] = static_cast<int64_t>(entry.file_size());
    return logs;
  }
  int64_t SessionLogBytes() const {
    int64_t total = 0;
    for (const auto& [name, size] : SessionLogs()) total += size;
    return total;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Logs of ended sessions, 50 000 bytes each, last changed 1 to 8 days ago
  // ("kuvoport_20200101-080000-12_<days>.log").
  void OldLogs() {
    for (int days = 1; days <= 8; ++days) {
      std::string path = dir_.Write("log/kuvoport_20200101-080000-12_" + std::to_string(days) + ".log",
                                    std::string(50000, 'x'));
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    }
  }
  static std::string OldLog(int days) { return "kuvoport_20200101-080000-12_" + std::to_string(days) + ".log"; }
};

TEST_F(SessionLogFolderCap, RepeatedLinesAreFolded) {
  auto user = NewUser();
  Login(*user);
  const std::string log = user->GetLogFileName();
  // A client asks again and again for a file that is not there.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(user->IGetFile("Missing", "FORM", ""), "snil");
  user->Log(kLogError, "", "another line");
  for (int i = 0; i < 3; ++i) user->Log(kLogError, "", "another line");
  user->Log(kLogError, "", "Missing");
  for (int i = 0; i < 7; ++i) user->Log(kLogError, "", "closing line");

  std::string text = ReadFile(log);
  EXPECT_EQ(Count(text, "Can not found file - Missing , type - FORM"), 1u);
  EXPECT_EQ(Count(text, "UID: " + user->UID() + " another line \r\n"), 1u);
  EXPECT_EQ(Count(text, "UID: " + user->UID() + " Missing \r\n"), 1u);
  EXPECT_EQ(Count(text, " L1 Last line repeated "), 2u);
  // Each count follows its line, at the line's level.
  const size_t missing = text.find("Can not found file - Missing , type - FORM \r\n");
  ASSERT_NE(missing, std::string::npos);
  const size_t note = text.find(" L1 Last line repeated 499 more times \r\n", missing);
  ASSERT_NE(note, std::string::npos) << text;
  EXPECT_LT(note, text.find("another line"));
  EXPECT_LT(text.find("another line"), text.find("Last line repeated 3 more times \r\n"));
  EXPECT_EQ(text.find("closing line"), text.rfind("closing line"));
  EXPECT_EQ(text.find("repeated 6 more times"), std::string::npos);  // not before the log closes

  // The count of the last line is written when the session ends.
  std::weak_ptr<TServerUser> gone = user;
  app_->RemoveUser(*user);
  user.reset();
  ASSERT_TRUE(gone.expired());
  text = ReadFile(log);
  EXPECT_LT(text.find("closing line"), text.find("Last line repeated 6 more times \r\n"));
}

TEST_F(SessionLogFolderCap, OldestLogsGoFirstAtStart) {
  StopApplication();
  OldLogs();
  dir_.Write("log/kuvoport.log", std::string(400000, 's'));  // the server log is none of them
  dir_.Write("log/notes.txt", std::string(400000, 'n'));
  struct Case {
    const char* setting;
    int kept;  // the youngest logs kept, of 8
  } cases[] = {
      {"SessionLogFolderMaxSize=0\n", 8},  // no cap
      {"", 8},                               // the default: 1 GiB
      {"SessionLogFolderMaxSize=x\n", 8},  // not a number: the default
      {"SessionLogFolderMaxSize=450000\n", 8},
      {"SessionLogFolderMaxSize=300000\n", 5},  // down to 270 000 bytes
      {"SessionLogFolderMaxSize=120000\n", 2},
      {"SessionLogFolderMaxSize=1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    WriteConf(std::string("[General]\nIPAddress=192.0.2.1\n") + c.setting);
    StartApplication();
    for (int days = 1; days <= 8; ++days) EXPECT_EQ(FileExists(dir_ / ("log/" + OldLog(days))), days <= c.kept);
    EXPECT_TRUE(FileExists(dir_ / "log/kuvoport.log"));
    EXPECT_TRUE(FileExists(dir_ / "log/notes.txt"));
    StopApplication();
  }
}

// The rule engine's files beside a session log count with it and go with
// it: logs of 50 000 bytes, each with 20 000 more beside it, under a cap of
// 300 000 leave three sessions' files (210 000 bytes).
TEST_F(SessionLogFolderCap, TheRuleEnginesFilesGoWithTheirLog) {
  StopApplication();
  OldLogs();
  for (int days = 1; days <= 8; ++days)
    for (const char* ext : {".ert", ".ert_ext"}) {
      const std::string path = dir_.Write("log/" + ChangeFileExt(OldLog(days), ext), std::string(10000, 'e'));
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    }
  WriteConf("[General]\nIPAddress=192.0.2.1\nSessionLogFolderMaxSize=300000\n");
  StartApplication();
  for (int days = 1; days <= 8; ++days)
    for (const char* ext : {".log", ".ert", ".ert_ext"}) {
      SCOPED_TRACE(std::to_string(days) + ext);
      EXPECT_EQ(FileExists(dir_ / ("log/" + ChangeFileExt(OldLog(days), ext))), days <= 3);
    }
}

TEST_F(SessionLogFolderCap, WritingSessionsStayWithinTheCap) {
  StopApplication();
  OldLogs();
  constexpr int64_t kCap = 300000;
  WriteConf("[General]\nIPAddress=192.0.2.1\nSessionLogFolderMaxSize=300000\n");
  StartApplication();
  ASSERT_EQ(SessionLogs().size(), 5u);  // 250 000 bytes left at start
  auto live = NewUser();
  Login(*live);
  live->Log(kLogError, "", "the first line of a live session");
  const std::string liveLog = fs::path(live->GetLogFileName()).filename();

  // Sessions that come and go, each writing 40 000 bytes of different lines;
  // together five times the cap.
  const std::string padding(1000, 'p');
  int64_t written = 0;
  for (int s = 0; s < 40; ++s) {
    auto user = NewUser();
    for (int i = 0; i < 40; ++i) user->Log(kLogError, "", "line " + std::to_string(i) + " " + padding);
    written += 40 * 1000;
    app_->RemoveUser(*user);
    const int64_t bytes = SessionLogBytes();
    EXPECT_LE(bytes, kCap + 2200) << "after session " << s;  // at most the line that passed the cap
  }
  EXPECT_GE(written, 5 * kCap);
  // The oldest went first; the live session kept its log.
  const auto logs = SessionLogs();
  for (int days = 1; days <= 8; ++days) EXPECT_EQ(logs.count(OldLog(days)), 0u) << days;
  ASSERT_EQ(logs.count(liveLog), 1u);
  EXPECT_NE(ReadFile(live->GetLogFileName()).find("the first line of a live session"), std::string::npos);
  EXPECT_NE(ServerLog().find("session logs: they took more than 300000 bytes"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
