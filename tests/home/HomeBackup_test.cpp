// The README's backup and restore of a home: "kuvoport /B FILE" while the
// program runs with a session holding the database open, gbak -c into a
// new home, gfix -v -full, and the demo client reopening the stored form
// there; and backups that fail leave no file behind and say why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "HomeTestSupport.h"

namespace kuvo::test::backup {
namespace {

using namespace std::chrono_literals;

const std::string kSource = KUVO_SOURCE_DIR;
class HomeBackupTest : public HomeTest {
 protected:
  // The form ids stored in a home's database (the program stopped).
  std::string FormIds(const THome& home) {
    std::string output;
    const std::string script = dir_ / "forms.sql";
    std::ofstream(script, std::ios::trunc) << "SET HEADING OFF;\nSELECT FORMID FROM FORMS ORDER BY FORMID;\n";
    EXPECT_EQ(Tool(home, {"isql-fb", "-q", "-user", "SYSDBA", "-i", script, home.dir + "/data/kuvo.fdb"}, &output), 0)
        << output;
    return std::regex_replace(output, std::regex("\\s+"), " ");
  }
};

// The demo stores a form; while a second session holds the database open,
// "/B" has the running program write the backup; gbak -c makes it the
// database of a new home, gfix finds it sound, and the demo opens the stored
// form in that home.
TEST_F(HomeBackupTest, ReadmeBackupOfARunningHomeRestoresIntoANewHome) {
  THome first = Make("first home");
  std::string output;
  // Before any start (the instance lock folder does not exist yet), the
  // command makes the backup itself.
  const std::string offline = dir_ / "offline.fbk";
  ASSERT_EQ(RunTool({"env", "KUVO_LOCK_DIR=" + dir_ / "no such folder", first.dir + "/bin/kuvoport", "/B", offline},
                    &output, 120s),
            0)
      << output;
  EXPECT_NE(output.find(": backup of \"" + first.dir + "/data/kuvo.fdb\" written to " + offline), std::string::npos)
      << output;

  auto program = Start(first);
  ASSERT_EQ(Demo(first, {}, &output), 0) << output;
  ASSERT_NE(output.find("Save and exit: stored and closed"), std::string::npos) << output;

  const std::string backup = dir_ / "backups/kuvo.fbk";
  std::filesystem::create_directories(dir_ / "backups");
  {
    TLiveSession live(first.port);
    ASSERT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised();
    ASSERT_EQ(Run({first.dir + "/bin/kuvoport", "/B", backup}, &output), 0) << output;
    EXPECT_NE(output.find("the running instance (pid " + std::to_string(program->Pid()) + "): backup of"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("written to " + backup), std::string::npos) << output;
  }
  EXPECT_TRUE(PartialFiles(dir_ / "backups").empty());
  const std::string files = dir_ / "backups/home.tgz";
  ASSERT_EQ(Run({"tar", "-C", first.dir, "-czf", files, "--exclude=data/*.fdb*", "--exclude=data/temp",
                 "--exclude=data/*-lock", "config", "db/firebird/firebird.conf", "data"},
                &output),
            0)
      << output;
  EXPECT_TRUE(Stops(*program, first));
  const std::string stored = FormIds(first);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(stored, id, std::regex("(\\d+)"))) << stored;

  // Restored into a new home as the README says: the program stopped, its
  // database moved aside, gbak -c, gfix -v -full.
  THome second = Make("restored home");
  EXPECT_EQ(FormIds(second).find(" " + id[1].str() + " "), std::string::npos) << "a fresh home has no stored form";
  ASSERT_EQ(Run({"tar", "-C", second.dir, "-xzf", files}, &output), 0) << output;
  ASSERT_EQ(RunTool({"bash", kSource + "/scripts/make-home.sh", "--port-base", std::to_string(second.port),
                     "--program", KUVO_PROGRAM, second.dir},
                    &output, 120s),
            0)
      << output;
  const std::string db = second.dir + "/data/kuvo.fdb";
  std::filesystem::rename(db, db + ".old");
  ASSERT_EQ(Tool(second, {"gbak", "-c", "-user", "SYSDBA", backup, db}, &output), 0) << output;
  ASSERT_EQ(Tool(second, {"gfix", "-v", "-full", "-user", "SYSDBA", db}, &output), 0) << output;
  EXPECT_EQ(output, "") << "gfix found errors";
  EXPECT_EQ(FormIds(second), stored);

  auto restored = Start(second);
  EXPECT_EQ(Demo(second, {"--formid", id[1].str()}, &output), 0) << output;
  EXPECT_NE(output.find("initialisation: resultcode=1"), std::string::npos) << output;
  EXPECT_NE(output.find("Save and exit: stored and closed"), std::string::npos) << output;
  EXPECT_TRUE(Stops(*restored, second));
}

// A backup that cannot be written says why, exits 1 and leaves neither a
// partial file nor a changed target (the home's own files among them, also
// through a link): asked of the running program, and made
// by the command itself when no program runs (there, a target folder that
// fills up half way, in a small memory filesystem of a private mount
// namespace, where the system allows one).
TEST_F(HomeBackupTest, FailedBackupLeavesNoFileAndSaysWhy) {
  THome home = Make("home");
  const std::string folder = dir_ / "out";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/a-file") << "not a folder";
  std::ofstream(folder + "/old.fbk") << "old backup";
  struct TCase {
    std::string target;
    int code;
    std::string says;
  };
  const TCase cases[] = {
      {folder + "/missing/kuvo.fbk", 1, "of the backup file: No such file or directory"},
      {folder + "/a-file/kuvo.fbk", 1, "of the backup file: Not a directory"},
      {folder, 1, "names a folder"},
      {home.dir + "/data/kuvo.fdb", 1, "is the database itself"},
      {home.dir + "/data/instance-lock", 1, "is one of the home's own files"},
      {home.dir + "/config/kuvoport.conf", 1, "is one of the home's own files"},
      {folder + "/log.fbk", 1, "is one of the home's own files"},  // a link to the home's log
  };
  std::filesystem::create_symlink(home.dir + "/log/kuvoport.log", folder + "/log.fbk");
  auto check = [&](const TCase& c, const std::string& who) {
    SCOPED_TRACE(c.target + who);
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", c.target}, &output), c.code) << output;
    EXPECT_NE(output.find(who + "no backup written: "), std::string::npos) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_TRUE(PartialFiles(folder).empty());
  };
  {
    auto program = Start(home);
    const std::string who = "the running instance (pid " + std::to_string(program->Pid()) + "): ";
    for (const TCase& c : cases) check(c, who);
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B"}, &output), 2) << output;
    EXPECT_NE(output.find("usage: /B FILE"), std::string::npos) << output;
    EXPECT_TRUE(Stops(*program, home));
  }
  for (const TCase& c : cases) check(c, "");
  EXPECT_EQ(ReadFile(folder + "/old.fbk"), "old backup");

  // A database on a server: its gbak, named without the password.
  const std::string conf = home.dir + "/config/kuvoport.conf";
  const std::string settings = ReadFile(conf);
  std::string server = std::regex_replace(settings, std::regex("\nDataBaseProduction=[^\n]*"),
                                          "\nDataBaseProduction=localhost/3050:/srv/kuvo.fdb");
  server = std::regex_replace(server, std::regex("\nDataBasePassword=[^\n]*"), "\nDataBasePassword=not-shown");
  ASSERT_NE(server, settings);
  std::ofstream(conf, std::ios::trunc) << server;
  {
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", folder + "/kuvo.fbk"}, &output), 2) << output;
    EXPECT_NE(output.find("through a Firebird server: back it up with that server's gbak, e.g. gbak -b -user SYSDBA "
                          "-fetch_password"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("not-shown"), std::string::npos) << output;
  }
  // A file the engine cannot read as a database: its words.
  const std::string garbage = dir_ / "garbage.fdb";
  std::ofstream(garbage) << std::string(64 * 1024, 'x');
  std::ofstream(conf, std::ios::trunc)
      << std::regex_replace(settings, std::regex("\nDataBaseProduction=[^\n]*"), "\nDataBaseProduction=" + garbage);
  {
    std::string output;
    EXPECT_EQ(Run({home.dir + "/bin/kuvoport", "/B", folder + "/kuvo.fbk"}, &output), 1) << output;
    EXPECT_NE(output.find("no backup written: the backup of \"" + garbage + "\" failed: "), std::string::npos)
        << output;
    EXPECT_NE(output.find("is not a valid database"), std::string::npos) << output;
    EXPECT_TRUE(PartialFiles(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(folder + "/kuvo.fbk"));
  }
  std::ofstream(conf, std::ios::trunc) << settings;

  // No room half way: 40 KB hold the old backup, not the new one.
  const std::string small = dir_ / "small";
  std::filesystem::create_directories(small);
  const std::string script =
      "mount -t tmpfs -o size=40k kuvo-test \"$1\" || exit 77\n"
      "echo 'old backup' > \"$1/kuvo.fbk\"\n"
      "\"$2\" /B \"$1/kuvo.fbk\"; code=$?\n"
      "echo \"exit $code\"; ls -A \"$1\"; cat \"$1/kuvo.fbk\"\n";
  std::string output;
  const std::vector<std::string> shell = {"bash", "-c", script, "backup", small, home.dir + "/bin/kuvoport"};
  std::vector<std::string> argv = {"unshare", ::geteuid() == 0 ? "-m" : "-rm"};
  argv.insert(argv.end(), shell.begin(), shell.end());
  const int code = Run(argv, &output);
  if (code == 77 || output.find("unshare: ") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace with a small filesystem here: " << output;
  EXPECT_NE(output.find("no backup written: cannot write "), std::string::npos) << output;
  EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
  EXPECT_NE(output.find("exit 1\nkuvo.fbk\nold backup\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace kuvo::test::backup
