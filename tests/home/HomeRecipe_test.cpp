// A home of one's own, made as the README says: scripts/make-home.sh, the
// program started from the home, and the demo client's session through the
// login and the initialisation to the main window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "HomeTestSupport.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

const std::string kSource = KUVO_SOURCE_DIR;

// The value of key in the settings file's text ("" when absent).
std::string Setting(const std::string& text, const std::string& key) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\r\n]*)")) ? m[2].str() : "";
}

using HomeRecipeTest = HomeTest;

// Two homes made by the script run side by side; the demo client finds each
// one's home through its port, logs in, sees the initialisation end and
// fetches FrmMain, and runs the back office on a home that switched it on.
// Making a running home again replaces only its program.
TEST_F(HomeRecipeTest, ReadmeStepsReachTheMainWindow) {
  THome first = Make("my home");
  // The closing hint is a command to paste: the path with its blank quoted.
  EXPECT_NE(made_.find("start it with '" + first.dir + "/bin/kuvoport' /A\n"), std::string::npos) << made_;
  THome second = Make("second");
  ASSERT_NE(first.port, second.port);
  const std::string conf = first.dir + "/config/kuvoport.conf";
  const std::string settings = ReadFile(conf);
  EXPECT_EQ(Setting(settings, "SOAPPort"), std::to_string(first.port));
  EXPECT_EQ(Setting(settings, "CorbaPort"), std::to_string(first.port + 1));
  EXPECT_EQ(Setting(settings, "ServiceDisplayName"), "Kuvo-Port kuvoport Server " + std::to_string(first.port));

  auto one = Start(first);
  auto two = Start(second);
  for (const THome* home : {&first, &second}) {
    SCOPED_TRACE(home->dir);
    std::string output;
    EXPECT_EQ(Demo(*home, {}, &output), 0) << output << ReadFile(home->dir + "/log/kuvoport.log");
    EXPECT_NE(output.find("home " + home->dir + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("initialisation: resultcode=1"), std::string::npos) << output;
    EXPECT_NE(output.find("form FrmMain: "), std::string::npos) << output;
    EXPECT_NE(output.find("Save and exit: stored and closed"), std::string::npos) << output;
  }
  // The README's session from a client generated from its WSDL, its bodies
  // chunked over one kept-alive connection, as stacks that chunk and pool
  // their connections send them.
  std::string zeep;
  EXPECT_EQ(RunTool({Python(), kSource + "/tests/server/tools/zeep_session.py", std::to_string(first.port),
                     "--main-window", "--chunked"},
                    &zeep, 180s),
            0)
      << zeep;
  EXPECT_NE(zeep.find("OK"), std::string::npos) << zeep;

  // The back office of the port's home: off, then on (each new session reads the setting).
  std::string output;
  EXPECT_NE(Demo(first, {"--back-office"}, &output), 0);
  EXPECT_NE(output.find("set [Hox] HoxMode=1 in " + conf), std::string::npos) << output;
  std::string on = std::regex_replace(settings, std::regex("\nHoxMode=0"), "\nHoxMode=1");
  ASSERT_NE(on, settings);
  std::ofstream(conf, std::ios::trunc) << on;
  EXPECT_EQ(Demo(first, {"--back-office"}, &output), 0) << output;
  EXPECT_NE(output.find("HoxClient._Message = OK"), std::string::npos) << output;
  EXPECT_NE(output.find("result=\"success\""), std::string::npos) << output;

  // Again on the running home, without a port base: settings and database stay.
  struct stat before {}, after {};
  ASSERT_EQ(::stat((first.dir + "/data/kuvo.fdb").c_str(), &before), 0);
  ASSERT_EQ(RunTool({"bash", kSource + "/scripts/make-home.sh", "--program", KUVO_PROGRAM, first.dir}, &output),
            0)
      << output;
  EXPECT_EQ(ReadFile(conf), on);
  // The program runs on: the new one serves from its next start.
  EXPECT_EQ(output.find("start it with"), std::string::npos) << output;
  EXPECT_NE(output.find("a program runs on it (pid " + std::to_string(one->Pid()) +
                        "): the new program runs from its next start ('" + first.dir + "/bin/kuvoport' /S /W, then "),
            std::string::npos)
      << output;
  ASSERT_EQ(::stat((first.dir + "/data/kuvo.fdb").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Demo(first, {}, &output), 0) << output;

  EXPECT_TRUE(Stops(*one, first));
  EXPECT_TRUE(Stops(*two, second));
}

// The mode bits that other users have on path and on everything below it,
// one line per path that has any ("" when none).
std::string WorldAccess(const std::filesystem::path& path) {
  std::string found;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IRWXO) != 0)
      found += p.string() + " " + (std::ostringstream() << std::oct << (st.st_mode & 07777)).str() + "\n";
  };
  check(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) check(entry.path());
  }
  return found;
}

// A home on a file system that keeps no locks on folders (a flock on a
// folder of the home fails with EBADF, as where flock is emulated by
// byte-range locks):
// the program starts and says that the home is held by its lock file alone,
// an earlier run's work folder goes at the start, a session logs in and a
// form is saved, a second start finds the home held, and the stop removes
// the sessions' work folders.
TEST_F(HomeRecipeTest, HomeWithoutFolderLocksServes) {
  THome home = Make("home");
  const std::string temp = home.dir + "/data/temp";
  std::filesystem::create_directories(temp + "/000ABCDEF/left");
  // The home on such a file system; the engine's lock folders in /dev/shm
  // lock as before.
  const std::vector<std::string> env = {"KUVO_LOCK_DIR=" + dir_.path(), "LD_PRELOAD=" KUVO_NO_FOLDER_LOCKS,
                                        "NO_FOLDER_LOCKS_UNDER=" + home.dir,
                                        "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  const std::string out = home.dir + "/out.txt";
  TChildProgram program({home.dir + "/bin/kuvoport", "/A"}, env, out);
  const std::string url = "http://127.0.0.1:" + std::to_string(home.port) + kServicePath;
  ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("SOAP endpoint " + url) != std::string::npos; }, 60s))
      << ReadFile(out) << ReadFile(home.dir + "/log/kuvoport.log");
  EXPECT_NE(ReadFile(out).find("keeps no locks on folders (flock: Bad file descriptor): the home is held by its "
                               "lock file alone"),
            std::string::npos)
      << ReadFile(out);
  EXPECT_FALSE(std::filesystem::exists(temp + "/000ABCDEF"));
  auto workFolders = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp))
      n += entry.path().filename().string().rfind("000", 0) == 0;
    return n;
  };
  {
    TLiveSession live(home.port);
    EXPECT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u)
        << live.Initialised() << ReadFile(home.dir + "/log/kuvoport_ext.log");
    EXPECT_EQ(workFolders(), 1);
    std::string output;
    EXPECT_EQ(Demo(home, {}, &output), 0) << output;
    EXPECT_NE(output.find("Save and exit: stored and closed"), std::string::npos)
        << output << ReadFile(home.dir + "/log/kuvoport_ext.log");
    TChildProgram second({home.dir + "/bin/kuvoport", "/A"}, env, home.dir + "/second.txt");
    EXPECT_EQ(second.Wait(60s), 2) << ReadFile(home.dir + "/second.txt");
    EXPECT_EQ(workFolders(), 1);
  }
  EXPECT_TRUE(Stops(program, home));
  EXPECT_EQ(workFolders(), 0);
}

// A home made and run under a file-creation mask that opens everything to
// everybody (umask 000): the settings file (it holds the database password),
// log/ and data/ of the made home, and what the program makes there while a
// session is logged in (the server, session and extended logs, the
// session's work folder), carry no bits for other users.
TEST_F(HomeRecipeTest, HomeIsClosedToOtherUsers) {
  const mode_t mask = ::umask(0);
  THome home = Make("closed home");
  std::unique_ptr<TChildProgram> program;
  if (!HasFailure()) program = Start(home);
  ::umask(mask);
  ASSERT_TRUE(program);
  const std::filesystem::path dir = home.dir;
  EXPECT_EQ(WorldAccess(dir / "config/kuvoport.conf"), "");
  EXPECT_EQ(WorldAccess(dir / "data"), "");

  // A session, logged in: its log and its work folder exist.
  const std::string url = "/soap/IIeQor3Service";
  THttpResponse connect = Exchange(home.port, PostRequest(url, ClientEnvelope("Connect", {})));
  const std::string sid = ElementText(connect.body, "ServerUserID");
  ASSERT_FALSE(sid.empty()) << connect.body;
  Exchange(home.port, PostRequest(url, ClientEnvelope("ExecuteEvent", {{"ServerUserID", sid},
                                                                      {"EventName", "Client.OnClientInit"},
                                                                      {"EventValues", InputText({{"WinUserName", "me"}})}})));
  EXPECT_NE(std::filesystem::directory_iterator(dir / "data/temp"), std::filesystem::directory_iterator());
  bool sessionLog = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "log"))
    sessionLog = sessionLog || std::regex_search(entry.path().filename().string(), std::regex("^kuvoport_.*_1\\.log$"));
  EXPECT_TRUE(sessionLog);
  EXPECT_EQ(WorldAccess(dir / "log"), "");
  EXPECT_EQ(WorldAccess(dir / "data"), "");

  Exchange(home.port, PostRequest(url, ClientEnvelope("CommandGUIEngine", {{"ServerUserID", sid}, {"Command", "DISCONNECT"}})));
  EXPECT_TRUE(Stops(*program, home));
  EXPECT_EQ(WorldAccess(dir / "log"), "");
}

// The 1-based numbers of the lines of text that equal line.
std::vector<int> LinesOf(const std::string& text, const std::string& line) {
  std::vector<int> numbers;
  std::istringstream in(text);
  std::string each;
  for (int n = 1; std::getline(in, each); ++n)
    if (each == line) numbers.push_back(n);
  return numbers;
}

// A made home whose settings file got a whole [Location] block appended (a
// reading of the production server's steps): its start says, on the
// console and in the server log, that the section and its keys stand twice
// and which lines it reads, and never shows the password it did not read.
using RepeatedSettingsAreReported = HomeTest;

TEST_F(RepeatedSettingsAreReported, ABlockAppendedToAMadeHome) {
  THome home = Make("appended");
  const std::string conf = home.dir + "/config/kuvoport.conf";
  std::ofstream(conf, std::ios::app) << "\n[Location]\n"
                                        "DataBaseProduction=localhost/3050:/var/lib/firebird/kuvo/kuvo.fdb\n"
                                        "DataBaseDemo=localhost/3050:/var/lib/firebird/kuvo/kuvo.fdb\n"
                                        "DataBaseUser=SYSDBA\n"
                                        "DataBasePassword=the SYSDBA password\n";
  const std::string settings = ReadFile(conf);
  const std::vector<int> sections = LinesOf(settings, "[Location]");
  const std::vector<int> production = LinesOf(settings, "DataBaseProduction=data/kuvo.fdb");
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_EQ(production.size(), 1u);
  const int appended = LinesOf(settings, "DataBaseProduction=localhost/3050:/var/lib/firebird/kuvo/kuvo.fdb").at(0);

  auto program = Start(home);
  ASSERT_TRUE(program);
  const std::string section = conf + ": section [Location] stands at lines " + std::to_string(sections[0]) +
                              " and " + std::to_string(sections[1]) + "; ";
  const std::string key = conf + ": key DataBaseProduction of section [Location] stands at lines " +
                          std::to_string(production[0]) + " and " + std::to_string(appended) + "; line " +
                          std::to_string(production[0]) + " is used";
  const std::string console = ReadFile(home.dir + "/out.txt");
  const std::string log = ReadFile(home.dir + "/log/kuvoport.log");
  for (const std::string* text : {&console, &log}) {
    EXPECT_NE(text->find(section), std::string::npos) << *text;
    EXPECT_NE(text->find(key), std::string::npos) << *text;
    EXPECT_NE(text->find("key DataBasePassword of section [Location]"), std::string::npos) << *text;
    EXPECT_EQ(text->find("the SYSDBA password"), std::string::npos) << *text;
  }
  EXPECT_TRUE(Stops(*program, home));
}

}  // namespace
}  // namespace kuvo::test
