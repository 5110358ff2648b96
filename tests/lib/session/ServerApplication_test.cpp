#include "ServerApplication.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Errors.h"
#include "FileUtils.h"
#include "ServerForm.h"
#include "ServerUser.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

class ServerApplicationTest : public SessionTest {};

TEST_F(ServerApplicationTest, DebugModeSetsTheServerLogLevel) {
  struct Case {
    const char* conf;
    int level;
  } cases[] = {
      {"", 1},
      {"[General]\nDebugMode=x\n", 1},
      {"[General]\nDebugMode=4\n", 4},
      {"[General]\nDebugMode=\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    StopApplication();
    WriteConf(c.conf);
    StartApplication();
    EXPECT_EQ(app_->GetLogLevel(), c.level);
    EXPECT_EQ(app_->GetLogFileName(), dir_ / "log/kuvoport.log");
  }
  EXPECT_NE(ServerLog().find("L0 Server start"), std::string::npos);
}

TEST_F(ServerApplicationTest, StartAndStopRemoveOnlySessionFolders) {
  StopApplication();
  dir_.Write("data/temp/000ABC/sub/file.txt", "x");
  dir_.Write("data/temp/000DEF", "a file, not a folder");
  dir_.Write("data/temp/other/keep.txt", "x");
  dir_.Write("outside/precious.txt", "x");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "data/temp/000LINK").c_str()), 0);

  StartApplication();
  EXPECT_FALSE(IsDirectory(dir_ / "data/temp/000ABC"));
  EXPECT_TRUE(FileExists(dir_ / "data/temp/000DEF"));
  EXPECT_TRUE(FileExists(dir_ / "data/temp/other/keep.txt"));
  EXPECT_TRUE(FileExists(dir_ / "outside/precious.txt"));  // a link is never followed

  auto user = NewUser();
  std::string folder = user->WorkFolder();
  ASSERT_TRUE(IsDirectory(folder));
  StopApplication();  // the session outlives the application here
  EXPECT_FALSE(IsDirectory(folder));
  std::string log = ServerLog();
  EXPECT_EQ(log.rfind("Server stop"), log.size() - std::string("Server stop \r\n").size());
}

// The work folder of a live session of another program (which holds it
// locked) survives this program's start and stop; a session's folder is
// made for the program's user alone, also in a temp folder that the group
// could write, which becomes the user's alone too.
TEST_F(ServerApplicationTest, AFolderAnotherProgramHoldsStaysAndFoldersArePrivate) {
  StopApplication();
  dir_.Write("data/temp/000AB1/claims.pdf", "the other program's session");
  ::chmod((dir_ / "data/temp").c_str(), 0770);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::open((dir_ / "data/temp/000AB1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(c, '1');
  StartApplication();
  auto user = NewUser();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(user->WorkFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  StopApplication();
  EXPECT_TRUE(FileExists(dir_ / "data/temp/000AB1/claims.pdf"));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // Once that program has ended, the next start removes it.
  StartApplication();
  EXPECT_FALSE(IsDirectory(dir_ / "data/temp/000AB1"));
}

TEST_F(ServerApplicationTest, TempFoldersOutsideDataTempAreNeverCleaned) {
  // The folder itself must be "temp" inside "data", links and ".." resolved.
  dir_.Write("links/data/.keep", "");
  dir_.Write("x/.keep", "");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "links/data/temp").c_str()), 0);
  struct Case {
    const char* folder;  // as given
    const char* work;    // where its work folder lies
    bool cleaned;
  } cases[] = {
      {"elsewhere", "elsewhere", false},
      {"srv/mydata/temporary", "srv/mydata/temporary", false},  // the words inside other names
      {"srv/data/temp/../../elsewhere", "elsewhere", false},
      {"links/data/temp", "elsewhere", false},  // a link named data/temp leading elsewhere
      {"data/temp/sub", "data/temp/sub", false},
      {"Data/Temp", "Data/Temp", true},  // any letter case
      {"DATA/TEMP/", "DATA/TEMP", true},
      {"x/../Data/Temp", "Data/Temp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    dir_.Write(std::string(c.work) + "/000ABC/file.txt", "x");
    TServerApplication::RemoveTempDirsIn(dir_ / c.folder);
    EXPECT_EQ(!IsDirectory(dir_ / (std::string(c.work) + "/000ABC")), c.cleaned);
  }
}

TEST_F(ServerApplicationTest, TheUserTableRefersToSessionsItDoesNotOwn) {
  auto first = NewUser();
  auto second = NewUser();
  EXPECT_EQ(std::stoi(second->UID()), std::stoi(first->UID()) + 1);
  EXPECT_EQ(app_->UserCount(), 2);
  EXPECT_EQ(app_->FindUser(first->UID()), first);

  app_->RemoveUser(*first);
  EXPECT_EQ(app_->UserCount(), 1);
  EXPECT_EQ(app_->FindUser(first->UID()), nullptr);
  EXPECT_TRUE(IsDirectory(first->WorkFolder()));  // not freed
  app_->RemoveUser(*first);                        // not in the table: nothing
  EXPECT_EQ(app_->Users(), std::vector<std::shared_ptr<TServerUser>>{second});

  // A session its transport freed without removing it is skipped.
  second.reset();
  EXPECT_TRUE(app_->Users().empty());
}

class FailingApplication : public TServerApplication {
 public:
  std::shared_ptr<TServerUser> CreateUser() override { throw EEnvironmentError("no session today"); }
};

TEST_F(ServerApplicationTest, FailuresOfAddUserAndAddForm) {
  FailingApplication failing;
  EXPECT_EQ(failing.AddUser(), nullptr);
  EXPECT_EQ(failing.UserCount(), 0);
  EXPECT_NE(ExtendedLog().find("Error in TServerApplication.AddUser : no session today"), std::string::npos);

  EXPECT_THROW(failing.AddForm("Broken_", []() -> std::unique_ptr<TServerForm> {
    throw EEnvironmentError("form failed");
  }),
               EEnvironmentError);
  EXPECT_NE(ExtendedLog().find("Error in TServerApplication.AddForm : form failed"), std::string::npos);
  EXPECT_EQ(failing.FormCount(), 0);
}

// A session owns its work folder or does not exist: when the folder cannot
// be made (here data/temp is a file) AddUser gives no session, the reason
// for its client, and the log names the folder and the cause. A session's
// end removes the folder it made and nothing else: a folder put in its
// place under its name stays, and so do the files of the current folder.
TEST_F(ServerApplicationTest, ASessionOwnsItsWorkFolder) {
  StopApplication();
  std::filesystem::remove_all(dir_ / "data/temp");
  dir_.Write("data/temp", "a file where the temp folder belongs");
  StartApplication();
  std::string why;
  EXPECT_EQ(app_->AddUser(&why), nullptr);
  EXPECT_EQ(app_->UserCount(), 0);
  EXPECT_EQ(why, "Cannot create the work folder in \"temp\". Not a directory");
  EXPECT_NE(ExtendedLog().find("Cannot create the work folder in \"" + (dir_ / "data/temp") + "\". Not a directory"),
            std::string::npos);
  std::filesystem::remove(dir_ / "data/temp");

  auto user = NewUser();
  const std::string folder = RemoveTrailingDelimiter(user->WorkFolder());
  std::filesystem::rename(folder, dir_ / "moved");
  dir_.Write(folder.substr(dir_.path().size() + 1) + "/other.txt", "not the session's");
  user.reset();
  EXPECT_TRUE(FileExists(folder + "/other.txt"));
  EXPECT_NE(ExtendedLog().find("is no longer the one the session made"), std::string::npos);
}

TEST_F(ServerApplicationTest, FormsStayInRegistrationOrder) {
  app_->AddForm<TServerForm>("Second_");
  ASSERT_EQ(app_->FormCount(), 2);
  EXPECT_EQ(app_->Form(1), app_->FindForm("SECOND_"));
  EXPECT_THROW(app_->Form(2), EListError);
}

}  // namespace
}  // namespace kuvo::test
