// A home as its user runs it: made by scripts/make-home.sh as that user,
// the program started from a login shell or as a service would start it
// (another user than root's, no runtime folder, whatever the umask), and
// the README's "/B" and "/S" from cron's environment.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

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
  // The home's program as its user (or as `by`), with env and under umask
  // mask (in the current folder cwd when given), until its SOAP endpoint
  // listens.
  std::unique_ptr<TChildProgram> StartAs(const THome& home, const std::vector<std::string>& env,
                                         const std::string& mask, const std::vector<std::string>& args,
                                         const TUser* by = nullptr, const std::string& cwd = "") {
    std::vector<std::string> argv = {home.dir + "/bin/kuvoport"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!cwd.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" || exit 1; exec \"$@\"", cwd});
    const std::string out = dir_ / ("out-" + std::to_string(home.port) + "-" + std::to_string(++starts_) + ".txt");
    auto program = std::make_unique<TChildProgram>(AsUser(by ? *by : user_, env, UnderUmask(mask, argv)),
                                                   std::vector<std::string>{}, out);
    const std::string url = "http://127.0.0.1:" + std::to_string(home.port) + kServicePath;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("SOAP endpoint " + url) != std::string::npos; }, 60s))
        << ReadFile(out) << ReadFile(home.dir + "/log/kuvoport.log");
    return program;
  }

  TUser user_;
  std::string homes_;
  int starts_ = 0;
};

// The paths below dir (and dir itself) that belong to root; links are not
// followed.
std::string RootsFiles(const std::string& dir) {
  std::string found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found += it->path().string() + "\n";
  }
  return found;
}

int64_t SizeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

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

// Root puts the program of a home of another user back (make-home.sh) and
// runs the home (a start by hand, or the "/INSTALL" unit before its User=
// line is added), saves a form and stops it: the script gave what it made
// to the home's user, the program ran as that user (whose reading of the
// program's environment finds no variable of root's that the program does
// not use, such as a password root set for its own tools), and nothing of
// root's is left in the home, so that user's own start afterwards saves a form
// and its logs grow. A home whose log an earlier root run did leave to root
// is refused with the reason on the console (exit code 1) rather than
// served without a log.
TEST_F(HomeUsersTest, RootRunThenTheHomesUser) {
  if (::geteuid() != 0 || user_.uid == 0) GTEST_SKIP() << "needs root and a home of another user";
  const THome home = MakeAs("home", "022");
  const TUser root = UserOf(::getpwuid(0));
  const std::string log = home.dir + "/log/kuvoport.log", ext = home.dir + "/log/kuvoport_ext.log";
  std::string output;
  // Root puts the program back as the README says (and adds what is missing).
  std::filesystem::remove(home.dir + "/config/kuvoport.lgf");
  ASSERT_EQ(RunTool({"bash", kSource + "/scripts/make-home.sh", "--program", KUVO_PROGRAM, home.dir}, &output, 120s), 0)
      << output;
  EXPECT_EQ(RootsFiles(home.dir), "");
  {
    // A password root set for its own tools, and root's temporary folder
    // and library path, stay root's: the home's user reads the program's
    // environment (its own process) without them, as for a uid the user
    // database does not name (below).
    const std::string secret = "ISC_PASSWORD=roots-own-" + std::to_string(::getpid());
    const std::vector<std::string> roots = {secret, "TMPDIR=/root/tmp-" + std::to_string(::getpid()),
                                            "LD_LIBRARY_PATH=/root/lib"};
    auto program = StartAs(home, roots, "022", {}, &root);
    std::string environ;
    EXPECT_EQ(RunTool(AsUser(user_, {}, {"/bin/cat", "/proc/" + std::to_string(program->Pid()) + "/environ"}),
                      &environ, 60s),
              0)
        << environ;
    EXPECT_NE(environ.find("USER=" + user_.name), std::string::npos) << environ;
    for (const std::string& of : roots) EXPECT_EQ(environ.find(of), std::string::npos) << of << " in\n" << environ;
    EXPECT_EQ(Demo(home, {}, &output), 0) << output;
    EXPECT_TRUE(Stops(*program, home));
  }
  EXPECT_EQ(RootsFiles(home.dir), "");
  const int64_t logBefore = SizeOf(log), extBefore = SizeOf(ext);
  {
    auto program = StartAs(home, {}, "022", {});
    EXPECT_EQ(Demo(home, {}, &output), 0) << output << ReadFile(log);
    EXPECT_NE(output.find("Save and exit: stored and closed"), std::string::npos) << output;
    EXPECT_TRUE(Stops(*program, home));
  }
  EXPECT_GT(SizeOf(log), logBefore);
  EXPECT_GT(SizeOf(ext), extBefore);

  ASSERT_EQ(::chown(log.c_str(), 0, 0), 0);  // as an earlier version's root run left it
  ::chmod(log.c_str(), 0644);
  const int64_t refusedBefore = SizeOf(ext);
  EXPECT_EQ(RunTool(AsUser(user_, {}, {home.dir + "/bin/kuvoport"}), &output, 120s), 1) << output;
  EXPECT_NE(output.find("not started: cannot write its log " + log + ": Permission denied"), std::string::npos)
      << output;
  EXPECT_EQ(SizeOf(ext), refusedBefore);

  // A home of a uid the user database does not name: root's start gives
  // that user's process none of root's values (HOME the home, USER and
  // LOGNAME the uid, no TMPDIR or LD_LIBRARY_PATH of root's), and it serves.
  uid_t nameless = 47000;
  while (::getpwuid(nameless) && nameless < 48000) ++nameless;
  ASSERT_EQ(::getpwuid(nameless), nullptr);
  const TUser unnamed{nameless, nameless, "", "/nonexistent"};
  const std::string theirs = dir_ / "nameless";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), nameless, nameless), 0);
  THome bare{theirs + "/home", FreePortPair()};
  ASSERT_EQ(RunTool(AsUser(unnamed, {},
                           UnderUmask("022", {"/bin/bash", kSource + "/scripts/make-home.sh", "--port-base",
                                              std::to_string(bare.port), "--program", KUVO_PROGRAM, bare.dir})),
                    &output, 120s),
            0)
      << output;
  const std::string roots = "TMPDIR=/root/tmp-" + std::to_string(::getpid());
  auto program = StartAs(bare, {"HOME=/root", "USER=root", "LOGNAME=root", roots, "LD_LIBRARY_PATH=/root/lib"},
                         "022", {}, &root);
  std::string environ = ReadFile("/proc/" + std::to_string(program->Pid()) + "/environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  environ = "\n" + environ;
  EXPECT_NE(environ.find("\nHOME=" + bare.dir + "\n"), std::string::npos) << environ;
  EXPECT_NE(environ.find("\nUSER=" + std::to_string(nameless) + "\n"), std::string::npos) << environ;
  EXPECT_NE(environ.find("\nLOGNAME=" + std::to_string(nameless) + "\n"), std::string::npos) << environ;
  for (const std::string& of : std::vector<std::string>{"=/root", "=root\n", roots, "LD_LIBRARY_PATH="})
    EXPECT_EQ(environ.find(of), std::string::npos) << of << " in\n" << environ;
  EXPECT_EQ(Demo(bare, {}, &output), 0) << output;
  EXPECT_TRUE(Stops(*program, bare));
  EXPECT_EQ(RootsFiles(bare.dir), "");
}

// A session whose work folder cannot be made in data/temp (a full file
// system, data/temp left to root by a root run, data/temp not writable) is
// refused: the client gets the reason as a fault, the extended log names the
// cause, and nothing lands in or goes from the program's current folder (a
// folder of the home's user holding its files, dot files too). Once the
// folder is mended, the same program serves a new session.
TEST_F(HomeUsersTest, SessionWithoutItsWorkFolder) {
  const THome home = MakeAs("home", "022");
  const std::string temp = home.dir + "/data/temp";
  const std::string cwd = Own(dir_ / "current");
  const std::map<std::string, std::string> canaries = {
      {"canary.txt", "a file of the user's"}, {".dotfile", "a dot file"}, {"README.md", "a read-me"}};
  for (const auto& [name, text] : canaries) dir_.Write("current/" + name, text);
  auto program = StartAs(home, {}, "022", {"/A"}, nullptr, cwd);
  const bool root = ::geteuid() == 0 && user_.uid != 0;
  struct TRow {
    const char* name;
    std::function<std::string()> spoil;  // "" when done, else why the row is skipped
    std::function<void()> mend;
    const char* cause;  // in the extended log
  };
  const std::string fill = "size=1m,nr_inodes=8,mode=0700,uid=" + std::to_string(user_.uid) +
                           ",gid=" + std::to_string(user_.gid);
  const TRow rows[] = {
      {"a full file system",
       [&]() -> std::string {
         if (!root) return "needs root";
         if (::mount("tmpfs", temp.c_str(), "tmpfs", 0, fill.c_str()) != 0)
           return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
         for (int i = 0; i < 100; ++i) {  // every inode taken
           std::FILE* f = std::fopen((temp + "/fill" + std::to_string(i)).c_str(), "w");
           if (!f) break;
           std::fclose(f);
         }
         return "";
       },
       [&] { ::umount2(temp.c_str(), MNT_DETACH); }, "No space left on device"},
      {"left to root",
       [&]() -> std::string {
         if (!root) return "needs root and another user";
         return ::chown(temp.c_str(), 0, 0) == 0 && ::chmod(temp.c_str(), 0755) == 0 ? "" : "chown failed";
       },
       [&] {
         EXPECT_EQ(::chown(temp.c_str(), user_.uid, user_.gid), 0);
         ::chmod(temp.c_str(), 0700);
       },
       "Permission denied"},
      {"not writable",
       [&]() -> std::string {
         if (user_.uid == 0) return "root ignores modes";
         return ::chmod(temp.c_str(), 0500) == 0 ? "" : "chmod failed";
       },
       [&] { ::chmod(temp.c_str(), 0700); }, "Permission denied"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string skip = row.spoil(); !skip.empty()) {
      std::printf("skip data/temp %s: %s\n", row.name, skip.c_str());
      continue;
    }
    const size_t logged = ReadFile(home.dir + "/log/kuvoport_ext.log").size();
    std::string output;
    EXPECT_NE(Demo(home, {}, &output), 0) << output;
    EXPECT_NE(output.find("Connect failed"), std::string::npos) << output;
    // The demo prints the fault's reason.
    const size_t said = output.find("Connect failed: HTTP 500 The server cannot open a session: ");
    EXPECT_NE(said, std::string::npos) << output;
    EXPECT_NE(output.find(row.cause, said), std::string::npos) << output;
    const std::string fault = Exchange(home.port, PostRequest(kServicePath, ClientEnvelope("Connect", {}))).body;
    const size_t refusal = fault.find("The server cannot open a session: Cannot create the work folder in ");
    EXPECT_NE(refusal, std::string::npos) << fault;
    EXPECT_NE(fault.find(row.cause, refusal), std::string::npos) << fault;
    row.mend();
    const std::string log = ReadFile(home.dir + "/log/kuvoport_ext.log").substr(logged);
    EXPECT_NE(log.find(std::string("Cannot create the work folder in \"") + temp + "\". " + row.cause),
              std::string::npos)
        << log;
    std::set<std::string> found, kept;
    for (const auto& entry : std::filesystem::directory_iterator(cwd)) found.insert(entry.path().filename());
    for (const auto& [name, text] : canaries)
      if (ReadFile(cwd + "/" + name) == text) kept.insert(name);
    EXPECT_EQ(found, kept);
    EXPECT_EQ(kept.size(), canaries.size());
    TLiveSession live(home.port);
    EXPECT_EQ(live.Initialised().rfind("resultcode=1", 0), 0u) << live.Initialised();
  }
  EXPECT_TRUE(Stops(*program, home));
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
