// The backup's writer process: it gives the written file the target's name
// only where that replaces nothing or a regular file, also when something
// else took the target's place while the backup was written.
#include "BackupWriter.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TempDir.h"

namespace kuvo::test {
namespace {

// Turns what lstat finds at path into a string, without following a link, so a check can compare a
// target before and after. A regular file also shows its content, so a committed backup reads
// "file: new backup".
std::string Describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (!S_ISREG(st.st_mode)) return "other";
  std::ifstream in(path);
  return "file: " + std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the entries directly in dir whose name holds ".partial", the writer's temporary files;
// each test expects 0 once a writer has ended.
int PartialFiles(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".partial") != std::string::npos) ++count;
  return count;
}

// One state of the target. before runs before Start and swap runs between Write and Commit.
// written tells whether the backup must reach the target, and says is the phrase a refusal's error
// must hold.
struct TCase {
  std::string name;
  std::function<void(const std::string& target)> before;  // at the start
  std::function<void(const std::string& target)> swap;    // while the backup is written
  bool written;
  std::string says;
};

// The writer takes "new backup" and commits; what is at the target then
// decides.
TEST(BackupWriterTest, NeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  auto fifo = [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); };
  auto file = [](const std::string& t) { std::ofstream(t) << "old backup"; };
  auto remove = [](const std::string& t) { std::filesystem::remove(t); };
  auto nothing = [](const std::string&) {};
  // A file outside every target, checked after each case to show that no write went through a link
  // onto it.
  const std::string elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "another file";
  const std::vector<TCase> cases = {
      {"nothing there", nothing, nothing, true, ""},
      {"a regular file there", file, nothing, true, ""},
      {"a regular file put there meanwhile", nothing, file, true, ""},
      {"a FIFO there", fifo, nothing, false, "exists and is not a regular file"},
      {"a FIFO put there meanwhile", nothing, fifo, false, "was replaced by something that is not a regular file"},
      {"a FIFO in a regular file's place meanwhile", file,
       [&](const std::string& t) {
         // The regular file is removed first, since mkfifo fails on a name that already exists.
         remove(t);
         fifo(t);
       },
       false, "was replaced by something that is not a regular file"},
      {"a link put there meanwhile", nothing,
       [&](const std::string& t) { ASSERT_EQ(::symlink(elsewhere.c_str(), t.c_str()), 0); }, false,
       "was replaced by something that is not a regular file"},
      {"a folder put there meanwhile", nothing, [](const std::string& t) { std::filesystem::create_directory(t); },
       false, "was replaced by something that is not a regular file"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered target, e.g. target3.fbk, so a FIFO or folder left by one
    // case cannot meet another.
    const std::string target = dir / ("target" + std::to_string(++n) + ".fbk");
    c.before(target);
    std::string error;
    bool done = false;
    {
      // The writer lives in this inner scope so that its destructor has run before the
      // temporary-file count below.
      TBackupWriter writer(target, dir / (".target" + std::to_string(n) + ".partial"), dir / "database.fdb");
      // When Start refuses, done stays false and the refusal is checked through error like a
      // refusal at Commit.
      if (writer.Start(nullptr, error)) {
        const std::string data = "new backup";
        ASSERT_TRUE(writer.Write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, error))
            << error;
        // The target is described on both sides of swap so that a refused Commit can be shown to
        // leave the swapped-in thing as it was.
        const std::string before = Describe(target);
        c.swap(target);
        const std::string after = Describe(target);
        done = writer.Commit(nullptr, error);
        if (!done) {
          EXPECT_EQ(Describe(target), after) << "left as it was: " << before << " -> " << after;
        }
      }
    }
    EXPECT_EQ(done, c.written) << error;
    if (c.written) {
      EXPECT_EQ(Describe(target), "file: new backup");
    } else {
      // Every refusal names the target in quotes, followed by the case's reason.
      EXPECT_NE(error.find("the backup file \"" + target + "\" " + c.says), std::string::npos) << error;
    }
    // Whether it committed or refused, the writer leaves no temporary file behind.
    EXPECT_EQ(PartialFiles(dir.path()), 0);
    EXPECT_EQ(Describe(elsewhere), "file: another file");
  }
}

// Where the target leads through links, the writer follows only those of
// the requester or root in a folder no one else may change; it never
// replaces the files the rules keep, under any name, nor writes through an
// open file's descriptor.
TEST(BackupWriterTest, FollowsOnlyTrustedLinksAndKeepsWhatTheRulesKeep) {
  // Only root can give a link to user nobody with lchown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody here";
  TempDir dir;
  const std::string victim = dir / "victim", kept = dir / "kept.conf", theirs = dir / "theirs";
  std::ofstream(victim) << "victim";
  std::ofstream(kept) << "settings";
  std::ofstream(dir / "followed.fbk") << "old backup";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // theirsToo hands the link itself, not what it points to, to nobody.
  auto link = [&](const std::string& to, const std::string& at, bool theirsToo) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
    if (theirsToo) {
      ASSERT_EQ(::lchown(at.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
  };
  // mine.fbk is root's link in a folder of root's; kuvo.fbk is nobody's link; roots.fbk is root's
  // link inside nobody's folder; via is nobody's link to the test folder; kept.fbk is root's link
  // to a kept file.
  link(dir / "followed.fbk", dir / "mine.fbk", false);
  link(victim, theirs + "/kuvo.fbk", true);
  link(victim, theirs + "/roots.fbk", false);
  link(dir.path(), dir / "via", true);
  link(kept, dir / "kept.fbk", false);
  struct TTarget {
    std::string target;
    std::string written;  // the file that gets the backup; "" when refused
    std::string says;
  };
  const std::vector<TTarget> cases = {
      {dir / "mine.fbk", dir / "followed.fbk", ""},
      {theirs + "/kuvo.fbk", "", "leads through a link of another user (uid " + std::to_string(pw->pw_uid) + ")"},
      {theirs + "/roots.fbk", "", "leads through a link in a folder that other users may change"},
      {dir / "via/victim", "", "leads through a link of another user"},
      {"/proc/self/fd/0", "", "leads to an open file's descriptor"},
      {dir / "kept.fbk", "", "is one of the home's own files"},
      {kept, "", "is one of the home's own files"},
      {dir / "missing.lock", "", "is one of the home's own files"},
  };
  // With requester 0, root's links in root's folders are followed. keep holds the files never to
  // be replaced, including missing.lock, which is refused by name although it does not exist.
  TBackupRules rules;
  rules.requester = 0;
  rules.keep = {kept, dir / "missing.lock"};
  for (const TTarget& c : cases) {
    SCOPED_TRACE(c.target);
    std::string error;
    // Every case reuses one temporary name, and the count below shows that each writer removed it.
    TBackupWriter writer(c.target, dir / ".backup.partial", dir / "database.fdb", rules);
    const std::string data = "new backup";
    // The chain stops at the first failing step, and error holds that step's message.
    const bool done = writer.Start(nullptr, error) &&
                      writer.Write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, error) &&
                      writer.Commit(nullptr, error);
    EXPECT_EQ(done, !c.written.empty()) << error;
    if (done) {
      EXPECT_EQ(Describe(c.written), "file: new backup");
    } else {
      EXPECT_NE(error.find("the backup file \"" + c.target + "\" " + c.says), std::string::npos) << error;
    }
    EXPECT_EQ(Describe(victim), "file: victim");
    EXPECT_EQ(Describe(kept), "file: settings");
    EXPECT_EQ(PartialFiles(dir.path()), 0);
  }
  // Following mine.fbk wrote into followed.fbk and left the link itself in place.
  EXPECT_EQ(Describe(dir / "mine.fbk"), "link to " + dir / "followed.fbk");
}

// A writer whose parent leaves (a cancel, an error of the backup) removes
// its temporary file and ends.
TEST(BackupWriterTest, AbandonedWriterLeavesNothing) {
  TempDir dir;
  const std::string target = dir / "kuvo.fbk";
  std::string error;
  {
    TBackupWriter writer(target, dir / ".kuvo.fbk.x.partial", dir / "database.fdb");
    ASSERT_TRUE(writer.Start(nullptr, error)) << error;
    const std::string data(100000, 'x');
    // 100000 bytes, so the temporary file exists before the cancel; the count of 1 below proves
    // this.
    ASSERT_TRUE(writer.Write(reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, error));
    EXPECT_EQ(PartialFiles(dir.path()), 1);
    std::atomic<bool> cancel{true};
    // cancel is already set, so Commit gives up, as when the writer's parent has left.
    EXPECT_FALSE(writer.Commit(&cancel, error));
    EXPECT_NE(error.find("ended before it was complete"), std::string::npos) << error;
  }
  // Once the writer has gone, its temporary file has been removed and the target was never made.
  EXPECT_EQ(PartialFiles(dir.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kuvo::test
