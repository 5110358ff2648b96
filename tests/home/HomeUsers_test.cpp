// A home as its user runs it: made by scripts/make-home.sh as that user,
// the program started from a login shell or as a service would start it
// (another user than root's, no runtime folder, whatever the umask), and
// the README's "/B" and "/S" from cron's environment.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "HomeTestSupport.h"

namespace kuvo::test::users {
namespace {

using namespace std::chrono_literals;

const std::string kSource = KUVO_SOURCE_DIR;

struct TUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

TUser UserOf(const passwd* pw) { return pw ? TUser{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir} : TUser{}; }

// The home's user: nobody where the test may run programs as another user
// (root), else the test's own user.
TUser HomeUser() { return UserOf(::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid())); }

// argv run as user with only the variables a login (or cron, or a service
// manager) gives it, and env; the sanitizers' settings pass through.
std::vector<std::string> AsUser(const TUser& user, const std::vector<std::string>& env,
                                const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  if (user.uid != ::geteuid())
    full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
            "--clear-groups"};
  full.insert(full.end(), {"/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                           "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name, "SHELL=/bin/sh"});
  const char* asan = std::getenv("ASAN_OPTIONS");
  full.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) full.push_back(std::string(name) + "=" + value);
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::vector<std::string> UnderUmask(const std::string& mask, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "umask " + mask + "; exec \"$0\" \"$@\""});
  return argv;
}

// The paths below dir (and dir itself) that other users may read, write or
// enter; links are not followed.
std::string WorldBits(const std::string& dir) {
  std::string found;
  auto look = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IRWXO) != 0)
      found += path.string() + "\n";
  };
  look(dir);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    look(it->path());
  return found;
}

class HomeUsersTest : public HomeTest {
 protected:
  void SetUp() override {
    user_ = HomeUser();
    ASSERT_FALSE(user_.name.empty());
    ::chmod(dir_.path().c_str(), 0755);  // the home's user reaches its folders below
    homes_ = Own(dir_ / "homes");
  }
  // A folder of the home's user, closed to others.
  std::string Own(const std::string& path) const {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    EXPECT_EQ(::chown(path.c_str(), user_.uid, user_.gid), 0);
    return path;
  }
  // scripts/make-home.sh --port-base N --program P DIR as the home's user
  // under umask mask.
  THome MakeAs(const std::string& name, const std::string& mask, uint16_t port = 0) {
    THome home{homes_ + "/" + name, port ? port : FreePortPair()};
    std::string output;
    EXPECT_EQ(RunTool(AsUser(user_, {},
                             UnderUmask(mask, {"/bin/bash", kSource + "/scripts/make-home.sh", "--port-base",
                                               std::to_string(home.port), "--program", KUVO_PROGRAM, home.dir})),
                      &output, 120s),
              0)
        << output;
    return home;
  }
  // The home's program as its user, with env and under umask mask, until its
  // SOAP endpoint listens.
  std::unique_ptr<TChildProgram> StartAs(const THome& home, const std::vector<std::string>& env,
                                         const std::string& mask, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {home.dir + "/bin/kuvoport"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ / ("out-" + std::to_string(home.port) + ".txt");
    auto program = std::make_unique<TChildProgram>(AsUser(user_, env, UnderUmask(mask, argv)),
                                                   std::vector<std::string>{}, out);
    const std::string url = "http://127.0.0.1:" + std::to_string(home.port) + kServicePath;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("SOAP endpoint " + url) != std::string::npos; }, 60s))
        << ReadFile(out) << ReadFile(home.dir + "/log/kuvoport.log");
    return program;
  }

  TUser user_;
  std::string homes_;
};

// A program started as its user from a login shell (a runtime folder of its
// own): "/B" from cron's environment (no XDG_RUNTIME_DIR) has that program
// write the backup while a session holds the database open, also when root
// asks; "/S /W" from cron's environment stops it and returns once it has
// ended.
TEST_F(HomeUsersTest, BackupFindsTheInstanceFromCron) {
  const THome home = MakeAs("home", "022");
  const std::string runtime = Own(dir_ / "runtime");
  auto program = StartAs(home, {"XDG_RUNTIME_DIR=" + runtime}, "022", {"/A"});
  const std::string pid = std::to_string(program->Pid());
  const std::string exe = home.dir + "/bin/kuvoport";
  const std::string backups = Own(dir_ / "backups");
  const TUser root = UserOf(::getpwuid(0));
  {
    TLiveSession live(home.port);
    ASSERT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised();
    for (const TUser* caller : std::initializer_list<const TUser*>{&user_, &root}) {
      SCOPED_TRACE(caller->name);
      if (caller == &root && ::geteuid() != 0) {
        std::printf("skip /B as root: needs root\n");
        continue;
      }
      const std::string target = backups + "/kuvo-" + caller->name + ".fbk";
      std::string output;
      EXPECT_EQ(RunTool(AsUser(*caller, {}, {exe, "/B", target}), &output, 180s), 0) << output;
      EXPECT_NE(output.find("the running instance (pid " + pid + "): backup of"), std::string::npos) << output;
      EXPECT_NE(output.find("written to " + target), std::string::npos) << output;
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user_.uid);  // the instance wrote it
    }
  }
  std::string output;
  EXPECT_EQ(RunTool(AsUser(user_, {}, {exe, "/S", "/W"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("stop signal sent to the running instance (pid " + pid + ")\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("the instance (pid " + pid + ") has ended\n"), std::string::npos) << output;
  EXPECT_EQ(program->Wait(10s), 0);
}

// Under umask 000, 002, 022 and 077 make-home.sh, run as the home's user,
// makes a home without bits for other users, and closes it again when it is
// run on a home that was opened; the program, started as a service of that
// user would be (no runtime folder, no KUVO_LOCK_DIR, the same umask),
// starts, serves a session and keeps the home closed.
TEST_F(HomeUsersTest, HomeUnderEveryUmask) {
  for (const std::string mask : {"000", "002", "022", "077"}) {
    SCOPED_TRACE("umask " + mask);
    THome home = MakeAs("home-" + mask, mask);
    EXPECT_EQ(WorldBits(home.dir), "");
    ::chmod(home.dir.c_str(), 0777);
    MakeAs("home-" + mask, mask, home.port);
    EXPECT_EQ(WorldBits(home.dir), "");
    auto program = StartAs(home, {}, mask, {});
    {
      TLiveSession live(home.port);
      EXPECT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised();
      EXPECT_EQ(WorldBits(home.dir), "");
    }
    EXPECT_TRUE(Stops(*program, home));
    EXPECT_EQ(WorldBits(home.dir), "");
  }
}

// A home that root makes under folders that do not exist yet (as an
// operator makes /srv/kuvo/home) and hands to a service's user (chown -R)
// starts as that user and serves a session: only the home is closed, the
// new folders above it are as the umask makes them. Where the umask closes
// them (077), make-home.sh names the folder that user cannot pass.
TEST_F(HomeUsersTest, MakeHomeForAServiceUser) {
  if (::geteuid() != 0 || user_.uid == 0) GTEST_SKIP() << "needs root: hands a home made by root to another user";
  struct TRow {
    const char* mask;
    bool passable;
  };
  for (const TRow& row : {TRow{"022", true}, TRow{"077", false}}) {
    SCOPED_TRACE(std::string("umask ") + row.mask);
    const std::string top = dir_ / ("srv-" + std::string(row.mask));
    const THome home{top + "/kuvo/homes/home", FreePortPair()};
    std::string output;
    ASSERT_EQ(RunTool(UnderUmask(row.mask, {"/bin/bash", kSource + "/scripts/make-home.sh", "--port-base",
                                            std::to_string(home.port), "--program", KUVO_PROGRAM, home.dir}),
                      &output, 120s),
              0)
        << output;
    const std::string closedNote = "other users cannot pass " + top + " ";
    if (!row.passable) {
      EXPECT_NE(output.find(closedNote), std::string::npos) << output;
      continue;
    }
    EXPECT_EQ(output.find("other users cannot pass " + top), std::string::npos) << output;
    EXPECT_EQ(WorldBits(home.dir), "");
    std::string chowned;
    ASSERT_EQ(RunTool({"chown", "-R", std::to_string(user_.uid) + ":" + std::to_string(user_.gid), home.dir},
                      &chowned, 60s),
              0)
        << chowned;
    auto program = StartAs(home, {}, row.mask, {});
    {
      TLiveSession live(home.port);
      EXPECT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised();
    }
    EXPECT_TRUE(Stops(*program, home));
  }
}

}  // namespace
}  // namespace kuvo::test::users
