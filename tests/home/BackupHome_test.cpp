// "kuvoport /B FILE" and the home: no backup lands in the home's folders, its
// log folder or the program's folder, whatever their files; a "/B" that
// makes the backup itself ends at Ctrl-C or a stop signal and leaves FILE
// as it was; a backup to a slow share that takes data steadily is written,
// however long it takes; and "/B" by a user who cannot read the settings
// says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "HomeTestSupport.h"

namespace kuvo::test::backup_home {
namespace {

using namespace std::chrono_literals;

// What a backup must not change of a file: whether it is there, which file
// it is and what it held (a log the running program writes to may grow).
struct TStamp {
  bool there = false;
  ino_t ino = 0;
  std::string text;
};

TStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, ReadFile(path)};
}

::testing::AssertionResult LeftAsItWas(const std::string& path, const TStamp& was) {
  const TStamp now = StampOf(path);
  if (now.there != was.there) return ::testing::AssertionFailure() << path << (was.there ? " is gone" : " was made");
  if (now.ino != was.ino) return ::testing::AssertionFailure() << path << " was replaced";
  if (now.text.compare(0, was.text.size(), was.text) != 0)
    return ::testing::AssertionFailure() << path << " holds other bytes";
  return ::testing::AssertionSuccess();
}

// The last regular file of a folder in the order its entries are read.
std::string LastRead(const std::string& dir) {
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) last = entry.path().string();
  return last;
}

// The processes that pid made by fork (of its program, under its name):
// its looks at the home's folders.
std::vector<pid_t> LooksOf(pid_t pid) {
  const std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  std::vector<pid_t> looks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream text(ReadFile(task.path() / "children"));
    for (pid_t child = 0; text >> child;)
      if (ReadFile("/proc/" + std::to_string(child) + "/comm") == name) looks.push_back(child);
  }
  return looks;
}

class BackupHomeTest : public HomeTest {
 protected:
  // Replaces the home's BackupStallTimeout setting `from` by `to` (the
  // running program reads it at each request).
  void SetStallTimeout(const THome& home, int from, int to) {
    const std::string conf = home.dir + "/config/kuvoport.conf";
    const std::string settings = ReadFile(conf);
    const std::string was = "BackupStallTimeout=" + std::to_string(from) + "\n";
    const size_t at = settings.find(was);
    ASSERT_NE(at, std::string::npos) << settings;
    std::ofstream(conf, std::ios::trunc) << settings.substr(0, at) << "BackupStallTimeout=" << to << "\n"
                                         << settings.substr(at + was.size());
  }

  // A backup request of FILE for the running program `pid`, written as
  // "/B" writes it beside the home's lock, and the program woken: the
  // descriptor that holds its lock (the requester waits while it is open).
  int AskTheProgram(const THome& home, pid_t pid, const std::string& target) {
    const std::string request = home.dir + "/data/instance-lock.backup-" + std::to_string(::getpid()) + "-test";
    const int fd = ::open((request + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << request;
    const std::string text = target + "\n" + std::to_string(::getpid()) + "\n" + std::to_string(::geteuid()) + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::rename((request + ".tmp").c_str(), (request + ".request").c_str()), 0);
    ::kill(pid, SIGURG);
    return fd;
  }

  // About 8 MB of rows that no compression takes back, in a table of its
  // own in the home's database (the program stopped): its backup takes 8 s
  // at 1 MB/s.
  void Fill(const THome& home) {
    const std::string script = dir_ / "fill.sql";
    std::ofstream(script, std::ios::trunc)
        << "CREATE TABLE BACKUP_FILL (B VARCHAR(8000));\nCOMMIT;\nSET TERM ^;\n"
           "EXECUTE BLOCK AS DECLARE I INT = 0; DECLARE S VARCHAR(8000); BEGIN\n"
           "  WHILE (I < 1000) DO BEGIN\n"
           "    S = '';\n"
           "    WHILE (CHAR_LENGTH(S) < 7900) DO S = S || UUID_TO_CHAR(GEN_UUID());\n"
           "    INSERT INTO BACKUP_FILL VALUES (:S); I = I + 1; END\n"
           "END^\nSET TERM ;^\nCOMMIT;\n";
    std::string output;
    ASSERT_EQ(Tool(home, {"isql-fb", "-q", "-user", "SYSDBA", "-i", script, home.dir + "/data/kuvo.fdb"}, &output), 0)
        << output;
  }
};

// Each of the home's own files, and every name in the home's folders, its
// log folder (here outside the home, named without its closing separator)
// and the program's folder, is refused with exit code 1 and left as it is,
// whether it is there or not and however many files its folder holds: by
// the command that makes the backup itself and by the running program.
TEST_F(BackupHomeTest, BackupRefusesTheHome) {
  THome home = Make("home");
  const std::string logs = dir_ / "logs";
  std::filesystem::create_directories(logs);
  SetLocation(home, "LogDir=" + logs);
  // Nine sessions a day for the 30 days the session logs are kept, and more.
  for (int i = 0; i < 400; ++i)
    std::ofstream(home.dir + "/log/kuvoport_20261201-0900" + std::to_string(i % 60) + "_" + std::to_string(i) +
                  ".log")
        << "session " << i << "\n";
  struct TCase {
    std::string name;
    std::function<std::string()> target;
  };
  const std::vector<TCase> cases = {
      {"a log among 400 in log/", [&] { return LastRead(home.dir + "/log"); }},
      {"the extended log in LogDir", [&] { return logs + "/kuvoport_ext.log"; }},
      {"a form description in config/tfm/", [&] { return home.dir + "/config/tfm/FrmMain.tfm"; }},
      {"the program", [&] { return home.dir + "/bin/kuvoport"; }},
      {"a missing rotation name", [&] { return home.dir + "/log/kuvoport.log.1"; }},
      {"a name in a missing folder of the home", [&] { return home.dir + "/data/backups/kuvo.fbk"; }},
  };
  auto check = [&](const TCase& c, const std::string& who, const THome* of = nullptr) {
    const std::string target = c.target();
    SCOPED_TRACE(c.name + ": " + target + who);
    const TStamp before = StampOf(target);
    std::string output;
    EXPECT_EQ(Run({(of ? *of : home).dir + "/bin/kuvoport", "/B", target}, &output), 1) << output;
    EXPECT_NE(output.find("no backup written: the backup file \"" + target + "\" is one of the home's own files"),
              std::string::npos)
        << output;
    EXPECT_TRUE(LeftAsItWas(target, before));
    EXPECT_TRUE(PartialFiles(std::filesystem::path(target).parent_path()).empty());
  };
  auto program = Start(home);
  // The logs go into the folder LogDir names.
  EXPECT_TRUE(std::filesystem::exists(logs + "/kuvoport_ext.log"));
  for (const TCase& c : cases) check(c, " while the program runs");
  EXPECT_TRUE(Stops(*program, home));
  for (const TCase& c : cases) check(c, "");
  EXPECT_FALSE(std::filesystem::exists(home.dir + "/data/backups"));

  // The home's folders on another disk through links, as the README allows:
  // data/temp, config and log/ (LogDir elsewhere) of one home, the whole
  // data folder of another. Each file there is refused by the name through
  // the home and by the name where the link leads, and a live session's
  // upload stays.
  THome linked = Make("linked");
  THome linkedData = Make("linked-data");
  auto moveAway = [&](const std::string& folder, const std::string& to) {
    if (std::filesystem::exists(folder))
      std::filesystem::rename(folder, to);
    else
      std::filesystem::create_directories(to);
    ::chmod(to.c_str(), 0700);
    std::filesystem::create_directory_symlink(to, folder);
  };
  moveAway(linked.dir + "/data/temp", dir_ / "big-temp");
  moveAway(linked.dir + "/config", dir_ / "shared-config");
  moveAway(linked.dir + "/log", dir_ / "linked-log");
  SetLocation(linked, "LogDir=" + logs);
  moveAway(linkedData.dir + "/data", dir_ / "big-data");
  std::ofstream(dir_ / "big-temp/up.pdf") << "an upload";
  // The first work folder of a session in data/temp, "" when none.
  auto workFolder = [&](const std::string& temp) {
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      if (entry.is_directory() && entry.path().filename().string().rfind("000", 0) == 0)
        return entry.path().string();
    return std::string();
  };
  struct TLinkedCase {
    TCase row;
    const THome* home;
  };
  const std::vector<TLinkedCase> linkedCases = {
      {{"a file in data/temp", [&] { return linked.dir + "/data/temp/up.pdf"; }}, &linked},
      {{"a file where data/temp leads", [&] { return dir_ / "big-temp/up.pdf"; }}, &linked},
      {{"a form description in a linked config", [&] { return linked.dir + "/config/tfm/FrmMain.tfm"; }}, &linked},
      {{"a dictionary where config leads", [&] { return dir_ / "shared-config/kuvoport_en.bin"; }}, &linked},
      {{"the server log in a linked log/", [&] { return linked.dir + "/log/kuvoport.log"; }}, &linked},
      {{"the server log where log/ leads", [&] { return dir_ / "linked-log/kuvoport.log"; }}, &linked},
      {{"a new name in a linked data/", [&] { return linkedData.dir + "/data/kuvo.fbk"; }}, &linkedData},
      {{"a new name where data/ leads", [&] { return dir_ / "big-data/kuvo.fbk"; }}, &linkedData},
  };
  std::unique_ptr<TChildProgram> programs[] = {Start(linked), Start(linkedData)};
  {
    TLiveSession live(linked.port);
    ASSERT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised() << Logs(linked);
    const std::string work = workFolder(dir_ / "big-temp");
    ASSERT_FALSE(work.empty());
    std::ofstream(work + "/up.pdf") << "a live session's upload";
    const std::string through = linked.dir + "/data/temp/" + std::filesystem::path(work).filename().string();
    check({"a live session's upload", [&] { return through + "/up.pdf"; }}, " while the program runs", &linked);
    check({"a live session's upload where data/temp leads", [&] { return work + "/up.pdf"; }},
          " while the program runs", &linked);
    for (const TLinkedCase& c : linkedCases) check(c.row, " while the program runs", c.home);
  }
  EXPECT_TRUE(Stops(*programs[0], linked));
  EXPECT_TRUE(Stops(*programs[1], linkedData));
  for (const TLinkedCase& c : linkedCases) check(c.row, "", c.home);
  // Without LogDir, a name in log/ is refused as the home's, and the
  // refusal names no setting.
  std::string output;
  EXPECT_EQ(Run({linkedData.dir + "/bin/kuvoport", "/B", linkedData.dir + "/log/kuvoport.log.1"}, &output), 1);
  EXPECT_NE(output.find("it lies in the home's folder " + linkedData.dir + "/log, where no backup is written"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("LogDir"), std::string::npos) << output;
  // The home still serves: nothing of it was replaced.
  auto again = Start(linked);
  {
    TLiveSession live(linked.port);
    EXPECT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised() << Logs(linked);
  }
  EXPECT_TRUE(Stops(*again, linked));
}

// What "/B" looks at of the home's folders, beside the table above: a
// folder of the home that links to a share that stopped answering ends
// every "/B" within BackupStallTimeout, naming that folder (exit code 3);
// a folder linked into data/ among 2,000 files is refused as one linked
// among a few; a folder the operator made in the home, and the folder a
// link there leads to, are refused as the operator's, with what to do. By
// the command that makes the backup itself and with the program running.
TEST_F(BackupHomeTest, BackupLooksAtTheHomesFoldersWithinBounds) {
  THome home = Make("home");
  SetLocation(home, "BackupStallTimeout=2");
  const std::string operators = "\" is in a folder of the operator's inside the home: it lies in ";
  const std::string outside = "; write it to a folder outside the home";
  const std::string inTheHome = " of that name leads), and no backup is written into the home" + outside;
  // Named outside the home, where a link of the home leads: the link is named.
  const std::string linked = "\" is in a folder of the operator's inside the home: the home's link ";
  const std::string removeTheLink = " leads to its folder, and no backup is written into the home's folders; remove "
                                    "that link from the home";
  std::filesystem::create_directories(dir_ / "zz-disk");
  std::filesystem::create_directories(dir_ / "backup-disk");
  std::filesystem::create_directories(home.dir + "/backups");
  std::filesystem::create_directory_symlink(dir_ / "zz-disk", home.dir + "/data/zz");
  std::filesystem::create_directory_symlink(dir_ / "backup-disk", home.dir + "/backup-link");
  for (int i = 0; i < 2000; ++i) std::ofstream(home.dir + "/data/file-" + std::to_string(i) + ".txt") << i;
  struct TRow {
    const char* name;
    std::string target;
    int code;
    std::string says;
  };
  std::vector<TRow> rows = {
      {"a folder linked into data/ among 2,000 files", dir_ / "zz-disk/kuvo.fbk", 1,
       linked + home.dir + "/data/zz" + removeTheLink},
      {"an operator's folder in the home", home.dir + "/backups/kuvo.fbk", 1,
       operators + home.dir + "/backups (or where a link" + inTheHome},
      {"where the home's convenience link leads", dir_ / "backup-disk/kuvo.fbk", 1,
       linked + home.dir + "/backup-link" + removeTheLink},
      {"through the home's convenience link", home.dir + "/backup-link/kuvo.fbk", 1,
       operators + home.dir + "/backup-link (or where a link" + inTheHome},
  };
  for (TRow& row : rows) row.says = "no backup written: the backup file \"" + row.target + row.says;
  auto check = [&](const TRow& row, const std::string& who) {
    SCOPED_TRACE(std::string(row.name) + who);
    const TStamp before = StampOf(row.target);
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", row.target}, &output, 60s), row.code) << output;
    EXPECT_NE(output.find(row.says), std::string::npos) << output;
    EXPECT_TRUE(LeftAsItWas(row.target, before));
    EXPECT_TRUE(PartialFiles(std::filesystem::path(row.target).parent_path()).empty());
  };
  for (const TRow& row : rows) check(row, "");
  {
    auto program = Start(home);
    for (const TRow& row : rows) check(row, " while the program runs");
    EXPECT_TRUE(Stops(*program, home));
  }

  // The back office's folder on a share whose server is gone: every "/B",
  // to any target, ends within its bound and names the folder (in a data/
  // of a few files, whose every folder a look reaches).
  for (int i = 0; i < 2000; ++i) std::filesystem::remove(home.dir + "/data/file-" + std::to_string(i) + ".txt");
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  const std::string mount = dir_ / "share";
  TShare share(mount, dir_ / "share-state.txt", -1, false);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  std::filesystem::create_directory_symlink(mount, home.dir + "/data/exchange");
  const TRow dead = {"a linked folder on a share that stops answering", dir_ / "kuvo.fbk", 3,
                     "the folder " + home.dir + "/data/exchange of the home did not answer within 2 s"};
  auto program = Start(home);
  share.Die();
  check(dead, " while the program runs");
  // The running program's own look at the home's folders (a request that
  // came while the share still answered "/B"'s look) waits on the share:
  // the program's stop ends it at once, and the child that looks holds
  // neither the port nor the home's lock, so the next start serves.
  // Given up within its bound, its answer says "no answer" (exit code 3 of
  // "/B"), as "/B"'s own look does.
  const std::string answer = home.dir + "/data/instance-lock.backup-" + std::to_string(::getpid()) + "-test.result";
  int request = AskTheProgram(home, program->Pid(), dir_ / "kuvo.fbk");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(answer); }, 30s)) << Logs(home);
  EXPECT_EQ(ReadFile(answer), "3\n" + dead.says + " (section Location, BackupStallTimeout; a backup looks at the "
                              "home's folders first, so that none is written into them); nothing was written\n");
  ::close(request);
  std::filesystem::remove(answer);
  SetStallTimeout(home, 2, 30);
  request = AskTheProgram(home, program->Pid(), dir_ / "kuvo.fbk");
  EXPECT_TRUE(WaitFor([&] { return !LooksOf(program->Pid()).empty(); }, 30s)) << Logs(home);
  EXPECT_TRUE(Stops(*program, home));
  EXPECT_EQ(Logs(home).find("did not end within"), std::string::npos) << Logs(home);
  ::close(request);
  SetStallTimeout(home, 30, 2);
  check(dead, "");
  program = Start(home);
  EXPECT_TRUE(Stops(*program, home));
  // "/B"'s caller gets its output when "/B" ends, though "/B"'s look
  // still waits on the share, which took its request (no signal ends it).
  share.Answer();
  struct statfs fs {};
  ::statfs(mount.c_str(), &fs);  // answered once the requests before it are
  share.Hang();
  std::string output;
  EXPECT_EQ(RunCaptured({home.dir + "/bin/kuvoport", "/B", dir_ / "kuvo.fbk"}, &output, 30s), 3) << output;
  EXPECT_NE(output.find(dead.says), std::string::npos) << output;
  share.Answer();
}

// BackupStallTimeout bounds the look at each folder of the home, not all of
// them together: three links in data/ to a share that answers each look in
// 1.2 s hold up a "/B" with a bound of 2 s by 3.6 s in all, and it writes
// its backup.
TEST_F(BackupHomeTest, BackupLooksAtEachFolderWithinItsBound) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  THome home = Make("home");
  SetLocation(home, "BackupStallTimeout=2");
  const std::string mount = dir_ / "share";
  TShare share(mount, dir_ / "share-state.txt", -1, false, false, {"--slow-look=1.2"});
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  for (const char* name : {"a", "b", "c"}) std::filesystem::create_directory_symlink(mount, home.dir + "/data/" + name);
  std::string output;
  EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", dir_ / "kuvo.fbk"}, &output, 60s), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "kuvo.fbk")) << output;
}

// A "/B" that makes the backup itself (no program runs), here to a share
// that holds the write until the test lets it go, ends at Ctrl-C or a stop
// signal, as that signal ends a program, and says so; FILE keeps its old
// backup, and the partial file goes once the share answers.
class BackupCommandCancelled : public BackupHomeTest, public ::testing::WithParamInterface<int> {};

TEST_P(BackupCommandCancelled, BackupCommandCancelledWithoutAnInstance) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  THome home = Make("home");
  const std::string mount = dir_ / "share";
  TShare share(mount, dir_ / "share-state.txt", 1, false);
  if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
  std::ofstream(mount + "/kuvo.fbk") << "old backup";
  auto backup = StartBackup(home, mount + "/kuvo.fbk", "cancelled.txt");
  ASSERT_TRUE(WaitFor([&] { return share.State().rfind("stalled", 0) == 0; }, 120s))
      << share.State() << ReadFile(dir_ / "cancelled.txt");
  backup->Signal(GetParam());
  const std::optional<int> code = backup->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running 30 s after the signal\n" << backup->Stacks();
  EXPECT_EQ(*code, -1) << ReadFile(dir_ / "cancelled.txt");
  EXPECT_NE(ReadFile(dir_ / "cancelled.txt")
                .find("no backup written: the backup was ended by " +
                      std::string(GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + " before it was complete; \"" +
                      mount + "/kuvo.fbk\" was left as it was"),
            std::string::npos)
      << ReadFile(dir_ / "cancelled.txt");
  share.Answer();
  EXPECT_TRUE(WaitFor([&] { return WritersOf(home.dir).empty(); }, 60s)) << share.State();
  EXPECT_EQ(share.State().find(".partial"), std::string::npos) << share.State();
  EXPECT_EQ(ReadFile(mount + "/kuvo.fbk"), "old backup");
}

INSTANTIATE_TEST_SUITE_P(Signals, BackupCommandCancelled, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "CtrlC" : "Sigterm");
                         });

// A backup of about 8 MB to a slow share that takes data steadily: at 1 MB
// a second, one that takes longer than BackupTimeout (2 s here), where "/B"
// says that it waits while the backup makes progress; and at 0.5 MB a
// second behind a write cache that takes every write at once, one whose
// sync of the whole file at its end would take longer than
// BackupStallTimeout (5 s here), by the running program and by the command
// itself. Each is written whole, with exit code 0, and no partial file is
// left.
TEST_F(BackupHomeTest, SlowSteadyBackupIsWritten) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  struct TCase {
    std::string name;
    std::string setting;
    std::vector<std::string> share;
    bool running;  // the program runs and writes the backup
    std::string says;
  };
  const std::vector<TCase> cases = {
      {"longer than BackupTimeout", "BackupTimeout=2", {"--rate=1048576"}, true,
       "the backup takes longer than 2 s (section Location, BackupTimeout) and makes progress ("},
      {"a write cache, by the program", "BackupStallTimeout=5", {"--rate=524288", "--write-cache"}, true, ""},
      {"a write cache, by the command", "BackupStallTimeout=5", {"--rate=524288", "--write-cache"}, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THome home = Make(c.name);
    Fill(home);
    SetLocation(home, c.setting);
    const std::string mount = dir_ / ("share-" + std::to_string(home.port));
    std::unique_ptr<TChildProgram> program;
    if (c.running) program = Start(home);
    {
      TShare share(mount, mount + "-state.txt", -1, false, false, c.share);
      if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
      std::ofstream(mount + "/kuvo.fbk") << "old backup";
      std::string output;
      EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", mount + "/kuvo.fbk"}, &output, 300s), 0)
          << output << (c.running ? Logs(home) : "");
      std::smatch written;
      if (std::regex_search(output, written, std::regex("written to " + mount + "/kuvo.fbk \\((\\d+) bytes\\)"))) {
        EXPECT_GT(std::stoll(written[1]), 7'000'000);
        EXPECT_EQ(std::filesystem::file_size(mount + "/kuvo.fbk"), std::stoull(written[1]));
      } else {
        ADD_FAILURE() << "no backup written: " << output;
      }
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
      EXPECT_EQ(share.State().find(".partial"), std::string::npos) << share.State();
    }
    if (program) EXPECT_TRUE(Stops(*program, home));
  }
}

// "/B" whose parent set SIGHUP and SIGINT to be ignored (nohup, a script's
// background job), here to a share that takes 1 MB a second, is written
// whole with exit code 0 when both signals come during the backup (the
// terminal hangs up, a Ctrl-C reaches the script), whether the command makes
// the backup itself or the running program does.
TEST_F(BackupHomeTest, BackupUnderNohupIsWritten) {
  if (const std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << why;
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "the program writes it" : "the command writes it");
    THome home = Make(running ? "running" : "alone");
    Fill(home);
    const std::string mount = dir_ / ("share-" + std::to_string(home.port));
    std::unique_ptr<TChildProgram> program;
    if (running) program = Start(home);
    {
      TShare share(mount, mount + "-state.txt", -1, false, false, {"--rate=1048576"});
      if (!share.Failure().empty()) GTEST_SKIP() << share.Failure();
      const std::string out = dir_ / ("nohup-" + std::to_string(home.port) + ".txt");
      TChildProgram backup({"/bin/sh", "-c", "trap '' HUP INT; exec \"$@\"", "sh", home.dir + "/bin/kuvoport", "/B",
                            mount + "/kuvo.fbk"},
                           {"KUVO_LOCK_DIR=" + dir_.path()}, out);
      ASSERT_TRUE(WaitFor([&] { return !WritersOf(home.dir).empty() && !PartialFiles(mount).empty(); }, 120s))
          << ReadFile(out) << share.State();
      backup.Signal(SIGHUP);
      backup.Signal(SIGINT);
      const std::optional<int> code = backup.Wait(300s);
      ASSERT_TRUE(code.has_value()) << "still running\n" << backup.Stacks();
      EXPECT_EQ(*code, 0) << ReadFile(out) << (running ? Logs(home) : "");
      std::smatch written;
      const std::string output = ReadFile(out);
      if (std::regex_search(output, written, std::regex("written to " + mount + "/kuvo.fbk \\((\\d+) bytes\\)"))) {
        EXPECT_GT(std::stoll(written[1]), 7'000'000);
        EXPECT_EQ(std::filesystem::file_size(mount + "/kuvo.fbk"), std::stoull(written[1]));
      } else {
        ADD_FAILURE() << "no backup written: " << output;
      }
    }
    if (program) EXPECT_TRUE(Stops(*program, home));
  }
}

// "/B" by a user who may not read the home's settings file (it holds the
// database password) says so, with exit code 2, and writes nothing.
TEST_F(BackupHomeTest, BackupByAUserWhoCannotReadTheSettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody here";
  THome home = Make("home");
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(home.dir.c_str(), 0755);
  ::chmod((home.dir + "/bin").c_str(), 0755);
  ::chmod((home.dir + "/bin/kuvoport").c_str(), 0755);
  ::chmod((home.dir + "/config").c_str(), 0755);
  const std::string conf = home.dir + "/config/kuvoport.conf";
  ASSERT_EQ(::access(conf.c_str(), F_OK), 0);
  ::chmod(conf.c_str(), 0600);
  const std::string out = dir_ / "out";
  std::filesystem::create_directories(out);
  ASSERT_EQ(::chown(out.c_str(), pw->pw_uid, pw->pw_gid), 0);
  std::string output;
  EXPECT_EQ(Run({"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                 "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", home.dir + "/bin/kuvoport", "/B",
                 out + "/kuvo.fbk"},
                &output),
            2)
      << output;
  EXPECT_NE(output.find("cannot read the settings file " + conf + ": Permission denied; nothing was written (run /B "
                        "as the home's user or as root)"),
            std::string::npos)
      << output;
  EXPECT_FALSE(std::filesystem::exists(out + "/kuvo.fbk"));
}

}  // namespace
}  // namespace kuvo::test::backup_home
