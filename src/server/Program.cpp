#include "Program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "ApplicationLogger.h"
#include "BackupCommand.h"
#include "BackupWriter.h"
#include "ChildProcess.h"
#include "DatabaseMemory.h"
#include "DatabaseWatch.h"
#include "FileUtils.h"
#include "FreeMemory.h"
#include "GUIServerHost.h"
#include "HomeLock.h"
#include "LockOwners.h"
#include "ProcessUtils.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "ServiceUnit.h"
#include "Settings.h"
#include "SoapThread.h"
#include "SoapUserList.h"
#include "StopHandOver.h"
#include "StopWrites.h"
#include "StrUtils.h"
#include "ThreadBody.h"

namespace kuvo {
namespace {

// A stop signal ends the program within 10 seconds whatever the database
// does: database calls still running 5 seconds after the signal are ended
// (later ones fail at once; the requests' after 2 seconds), so the workers
// finish and the sessions log out without it; whatever still holds the
// program after 9 seconds is cut short.
// Form locks that were not released then are released by the next start.
constexpr std::chrono::seconds kStopDatabaseGrace{5};
// The requests' calls end sooner, so that a request whose call has no answer
// (a connection that stalls) ends, and its session's rows are written in
// the rest of the bound: 60 rows of 30 users take up to 3 s over a link of
// 50 ms each way.
constexpr std::chrono::seconds kStopRequestsGrace{2};
constexpr std::chrono::seconds kStopLimit{9};
// How long a start waits for an instance that is stopping: its stop limit
// and the end of its process, with room to spare.
constexpr int kStoppingInstanceWaitMs = 15000;
// How long "/S /W" waits for the instance to end.
constexpr std::chrono::seconds kStopWaitLimit{30};

// The lock of this program's home, held from before the program touches
// anything of the home until its process ends (after the end of the
// database library, and with the claim on the home's form locks), so a
// start that follows a stop begins only once all of the stopping program is
// gone. Never freed: the end of the process releases it.
THomeLock& ProgramHomeLock() {
  static THomeLock* const lock = new THomeLock(HomeLockFile());
  return *lock;
}

// A second start and "/S" see that this instance's stop has begun.
void MarkStopping(TSingleInstance& displayName) {
  ProgramHomeLock().MarkStopping();
  displayName.MarkStopping();
}

// What the stop's work on the sessions' rows came to (WriteLogoutsOfTheStop):
// a stop exits with kExitStopCut unless every row was written and every
// lock released, whether it was cut at its limit or its database bound
// ended the work; a stop cut at its limit says so.
enum class TStopWork { kPending, kDone, kIncomplete };
std::atomic<TStopWork> g_stop_work{TStopWork::kPending};

std::string StopWorkText(TStopWork work) {
  switch (work) {
    case TStopWork::kDone:
      return "; the sessions' form locks were released and their settings and logout journal rows written before";
    case TStopWork::kIncomplete:
      return "; not every form lock of the sessions was released or every row of their logouts written (the "
             "log names each; the next start removes the lock rows)";
    case TStopWork::kPending:
      break;
  }
  return " before the sessions' form locks were released and their settings and logout journal rows written "
         "(they are lost; the next start removes the lock rows)";
}

// The moment the stop began, for the thread that ends the program at its
// limit. That thread is made at the start (ArmTheStopLimit): a stop under
// an address-space or thread limit may find no room for one. Never freed:
// the thread waits on it until the process ends.
struct TStopLimit {
  std::mutex lock;  // guards began; a leaf lock
  std::condition_variable begun;
  std::optional<std::chrono::steady_clock::time_point> began;
  std::atomic<bool> armed{false};
};
TStopLimit& StopLimit() {
  static TStopLimit* const limit = new TStopLimit;
  return *limit;
}

// Waits for the stop, then ends the program at its limit.
void WaitForTheStopLimit() {
  TStopLimit& limit = StopLimit();
  std::unique_lock guard(limit.lock);
  limit.begun.wait(guard, [&] { return limit.began.has_value(); });
  const auto end = *limit.began + kStopLimit;
  guard.unlock();
  std::this_thread::sleep_until(end);
  const TStopWork work = g_stop_work.load();
  RunThreadBody("BoundTheStop", [work] {  // the end comes even when the line cannot be made
    ApplicationLogger().Log(kLogError, "The program did not end within " + std::to_string(kStopLimit.count()) +
                                           " seconds of the stop signal: it ends now" + StopWorkText(work));
  });
  std::fflush(nullptr);
  std::_Exit(work == TStopWork::kDone ? 0 : kExitStopCut);
}

// Starts the thread of the stop's limit; false when none can be had.
bool StartStopLimitThread() noexcept {
  try {
    std::thread(WaitForTheStopLimit).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// The address space the stop's own steps need under a limit (RLIMIT_AS):
// a database call's reserve and a thread's room. Taken at the start, mapped
// without access (so that the sessions' work cannot fill it), and given
// back when the stop begins. Taken without a limit too (it costs no memory):
// one may be set on the running program (prlimit --pid).
static_assert(kStopAddressSpace == kDatabaseAddressSpace + kThreadAddressSpace);
void* g_stop_reserve = MAP_FAILED;

void TakeTheStopsReserve() noexcept {
  if (g_stop_reserve != MAP_FAILED) return;
  g_stop_reserve = ::mmap(nullptr, kStopAddressSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

void GiveBackTheStopsReserve() noexcept {
  if (g_stop_reserve == MAP_FAILED) return;
  ::munmap(g_stop_reserve, kStopAddressSpace);
  g_stop_reserve = MAP_FAILED;
}

// At the start: the thread of the stop's limit and the stop's reserve.
// Without a thread to be had now, the stop tries again.
void ArmTheStopLimit() noexcept {
  if (!StopLimit().armed) StopLimit().armed = StartStopLimitThread();
  TakeTheStopsReserve();
}

// Never throws: without a thread for the limit, the stop's steps run
// without their cut (logged).
void BoundTheStop() noexcept {
  const auto now = std::chrono::steady_clock::now();
  GiveBackTheStopsReserve();
  BeginDatabaseStop(now + kStopDatabaseGrace, now + kStopRequestsGrace);
  // A request that waits for a renderer (up to its time-out, minutes) ends
  // now, so that its session logs out within the stop's bound.
  EndChildProgramsAtTheStop();
  // From here on the sessions' logouts hand their settings and journal rows
  // to the stop's batch (written from the signal on, StopHandOver.h, and by
  // WriteLogoutsOfTheStop).
  OpenStopWrites();
  TStopLimit& limit = StopLimit();
  {
    std::scoped_lock guard(limit.lock);
    limit.began = now;
  }
  limit.begun.notify_all();
  if (limit.armed || StartStopLimitThread()) return;
  RunThreadBody("BoundTheStop", [] {
    ApplicationLogger().Log(kLogError, "The stop has no thread for its limit of " +
                                           std::to_string(kStopLimit.count()) +
                                           " seconds (no room for one): its steps run without that cut");
  });
}

bool HasSwitch(std::string_view name) {
  return HasCommandLineParam(std::string("/").append(name)) ||
         HasCommandLineParam(std::string("-").append(name));
}

// Both modes return the process exit code: 1 when the SOAP endpoint does
// not listen (the host is stopped again at once), else 0 after a stop signal.
int RunService(asio::io_context& io, TStopSignals& signals, const std::string& caption,
               TSingleInstance& instance) {
  TSrvcGUIServer service(io);
  service.ServiceStart();
  PrintListening(caption, service.Host());
  const bool listening = CheckSoapEndpoint(service.Host());
  if (listening) RunUntilStopSignal(io, signals);
  BoundTheStop();
  MarkStopping(instance);
  service.ServiceStop();
  StartHandingOverIdleSessions();
  return listening ? 0 : 1;
}

int RunTray(asio::io_context& io, TStopSignals& signals, const std::string& caption,
            TSingleInstance& instance) {
  TFormGUIServer form(io, caption);
  form.FormCreate();
  PrintListening(caption, form.Host());
  const bool listening = CheckSoapEndpoint(form.Host());
  if (listening) RunUntilStopSignal(io, signals);
  BoundTheStop();
  MarkStopping(instance);
  form.FormClose();
  StartHandingOverIdleSessions();
  return listening ? 0 : 1;
}

// A stop signal came while the start waited: the stop has begun
// (BoundTheStop), and the program ends as at a stop, without its endpoints.
std::string SayTheStopDuringTheStart(const std::string& caption, int signo) {
  const std::string text = "The stop signal (SIG" + std::string(::sigabbrev_np(signo)) +
                           ") came during the start: the program ends without opening its endpoints";
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return text;
}

void StopBeforeServing(const std::string& caption, TSingleInstance& instance, int signo) {
  MarkStopping(instance);
  ApplicationLogger().Log(kLogStart, SayTheStopDuringTheStart(caption, signo));
}

// The sessions' database work at the stop, once no request runs any more,
// inside the stop's database bound: the form locks of this run go in one
// statement per database, on a thread of their own beside the settings and
// journal rows of every session's logout (those of sessions still open and
// not handed over since the signal, StopHandOver.h, are handed over now),
// written all together per database, so that neither waits for the other's
// opens; a row the bound cuts off is logged. The sessions then log out
// (freeing their connections) without writing those rows, once the release
// has said which databases it reached.
void WriteLogoutsOfTheStop() {
  EndHandingOverIdleSessions();
  std::vector<std::string> unreached, unknown;
  std::thread release;
  try {
    if (ThreadsBesideDatabaseWork(1) == 1)
      release = std::thread([&] {
        RunThreadBody("WriteLogoutsOfTheStop", [&] { ReleaseLocksOfThisRun(&unreached, &unknown); });
      });
  } catch (const std::system_error&) {
  }
  // No thread (or no room for one beside the writes) to be had: first, here.
  if (!release.joinable()) ReleaseLocksOfThisRun(&unreached, &unknown);
  // Held until the batch is written: the sessions lend it their connections.
  std::vector<std::shared_ptr<TServerUser>> sessions;
  if (TServerApplication* app = ServerApplication()) sessions = app->Users();
  for (const std::shared_ptr<TServerUser>& session : sessions) session->HandOverLogoutWrites();
  const TStopWritesResult written = WriteStopWrites();
  JoinIdleSessionsWriter();
  if (release.joinable()) release.join();
  const bool released = unreached.empty();
  SetStopReleasedLocks(std::move(unreached), std::move(unknown));
  const bool done = released && written.lost == 0 && written.unknown == 0;
  g_stop_work = done ? TStopWork::kDone : TStopWork::kIncomplete;
  if (!done)
    RunThreadBody("WriteLogoutsOfTheStop", [&] {
      const std::string locks = released ? "" : "the form locks of this run were not released in every database; ";
      ApplicationLogger().Log(kLogError, "The stop ends with exit code " + std::to_string(kExitStopCut) + ": " +
                                             locks + std::to_string(written.lost) +
                                             " row(s) of the sessions' logouts not written, " +
                                             std::to_string(written.unknown) +
                                             " not known to be written (the log names each; the next start "
                                             "removes the lock rows)");
    });
}

// Everything between the single-instance lock and its release.
int RunInstance(const TApplicationFactory& factory, const std::string& caption,
                TSingleInstance& instance, TStopSignals& signals) {
  asio::io_context io(1);
  // A stop signal while the start waits (for the database) begins the stop
  // at once: the start's database calls end by the stop's bound, and no
  // endpoint opens.
  signals.WatchTheStart([] { BoundTheStop(); });
  std::unique_ptr<TServerApplication> app =
      factory ? factory() : std::make_unique<TServerApplication>();
  const int stoppedAtStart = signals.EndTheStartWatch();
  SetServerApplication(app.get());
  int code = 0;
  // "/B" of another process asks this instance for a backup of its database.
  TBackupRequests backups(HomeLockFile());
  signals.SetRequestHandler([&backups] { backups.Wake(); });
  if (!stoppedAtStart) ArmTheStopLimit();
  try {
    if (stoppedAtStart) {
      StopBeforeServing(caption, instance, stoppedAtStart);
    } else {
      code = HasCommandLineParam("/A") ? RunTray(io, signals, caption, instance)
                                       : RunService(io, signals, caption, instance);
    }
  } catch (const std::exception& e) {
    app->Log(1, std::string("Error in main: ") + e.what());
    code = 1;
  }
  signals.SetRequestHandler({});
  // A backup under way ends (its writer is left to a target that does not
  // answer); nothing waits for it before the sessions' work is done.
  backups.BeginStop();
  // The workers end (finishing the requests under way) before the
  // application object goes, so that none runs on a freed one.
  ReleaseSOAPThreadPool();
  // The application object is still there for the sessions. A stop that
  // lost rows, or could not tell whether they were written, or left lock
  // rows, says so by its exit code.
  WriteLogoutsOfTheStop();
  if (code == 0 && g_stop_work.load() == TStopWork::kIncomplete) code = kExitStopCut;
  FreeSOAPUserList();
  backups.Stop();
  // A writer left on a target that does not answer would keep a service
  // manager's stop or restart waiting for it.
  EndLeftBackupWriters();
  SetServerApplication(nullptr);
  app.reset();
  return code;
}

// Takes a lock of the instance (the home's, then the display name's),
// waiting at most the usual 500 ms. In "/A" mode the console hears why the
// start waits; in both modes a start refused because another instance runs
// says which (exit code 2), and a lock that cannot be used is reported (exit
// code 1).
template <class TLock>
std::optional<int> AcquireInstance(TLock& lock, const std::string& caption) {
  const bool console = HasCommandLineParam("/A");
  // Said once, whichever wait finds the instance stopping first (its stop
  // may begin while the start's first wait runs).
  bool told = false;
  auto onBusy = [&](const TInstanceHolder& holder) {
    // Only a program that lives is waited for aloud (a pid the file kept
    // from an ended program is not).
    if (told || !console || !holder.stopping || holder.pid <= 0 || ProcessIsGone(holder.pid)) return;
    told = true;
    std::fprintf(stderr, "%s: waiting for the instance that is stopping (pid %d)\n", caption.c_str(),
                 static_cast<int>(holder.pid));
  };
  auto held = [&]() -> std::optional<int> {
    if constexpr (requires { lock.Note(); }) {
      if (!lock.Note().empty()) std::fprintf(stderr, "%s: %s\n", caption.c_str(), lock.Note().c_str());
    }
    return std::nullopt;
  };
  if (lock.Acquire(500, onBusy)) return held();
  // An instance that is stopping ends within its stop limit: a start right
  // after a stop ("stop; start") waits for it instead of giving up.
  if (lock.Error().empty() && lock.Holder().stopping) {
    onBusy(lock.Holder());
    if (lock.Acquire(kStoppingInstanceWaitMs, onBusy)) return held();
    // The stop signal ended the wait (the caller says so).
    if (TheStopSignalCame()) return 0;
  }
  if (!lock.Error().empty()) {
    std::fprintf(stderr, "%s: not started: %s\n", caption.c_str(), lock.Error().c_str());
    return 1;
  }
  // In both modes: a service manager's journal, and scripts that start the
  // program, learn that this start did not happen.
  std::fprintf(stderr, "%s: already running (pid %d); not started\n", caption.c_str(),
               static_cast<int>(lock.Holder().pid));
  return kExitAlreadyRunning;
}

// Whether root's starting environment passes the variable `entry` ("NAME=
// value") on to the program that runs as the home's user: the search path,
// locale and time zone, the user's own names, what a service manager gives,
// and the settings of the program and its libraries (KUVO_*, Firebird's
// folders, the allocator, the sanitizers, Java). This is the one list, for
// every user: nothing else of root's (a password root set for its own
// tools, root's temporary folder, the loader's search path root set)
// reaches the user's process.
bool PassedToTheHomesUser(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  static constexpr std::string_view kNames[] = {
      "PATH",          "HOME",          "USER",           "LOGNAME",     "SHELL",     "LANG",
      "LANGUAGE",      "TZ",            "TERM",           "XDG_RUNTIME_DIR",
      "NOTIFY_SOCKET", "INVOCATION_ID", "JOURNAL_STREAM", "MALLOC_CONF", "JAVA_HOME"};
  for (std::string_view kept : kNames)
    if (name == kept) return true;
  auto starts = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return starts("LC_") || starts("KUVO_") || starts("FIREBIRD") || ends("SAN_OPTIONS");
}

// After the change of user, the program starts again as that user (the same
// program file, the same parameters, the same process) with only the
// variables PassedToTheHomesUser keeps: the process stays open to the
// user's own tools ("/S", "/B", a debugger), and what it holds of root's
// environment goes with the old image (its /proc/PID/environ and its
// memory). Returns only when the exec failed: why.
std::string StartAgainAsTheHomesUser() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry)
    if (PassedToTheHomesUser(*entry)) env.emplace_back(*entry);
  std::vector<std::string> args = CommandLineParams();
  args.insert(args.begin(), GetExeName());
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  return std::string("execve: ") + std::strerror(errno);
}

// Root starts a home of another user (by hand, or as a service whose unit
// has no User= line) as that user: the home folder's owner runs it, so
// that nothing the program makes there (logs, work folders, the claim, the
// session logs) is left to root for the home's user to trip over. Before
// the program touches anything and before any thread exists; then the
// program starts again as that user without root's environment
// (StartAgainAsTheHomesUser). "/S", "/B", "/INSTALL" and "/UNINSTALL" keep
// root's rights. Exit code 1 when the change fails.
std::optional<int> RunAsTheHomesOwner(const std::string& caption) {
  if (::geteuid() != 0) return std::nullopt;
  const std::string home = GetAppHomeDir();
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  const std::string error = RunAsUser(st.st_uid, st.st_gid, home);
  if (!error.empty()) {
    std::fprintf(stderr,
                 "%s: not started: the home %s belongs to uid %d, and the program cannot run as that user: %s\n",
                 caption.c_str(), home.c_str(), static_cast<int>(st.st_uid), error.c_str());
    return 1;
  }
  std::printf("%s: runs as uid %d, the owner of the home %s\n", caption.c_str(), static_cast<int>(st.st_uid),
              home.c_str());
  std::fflush(stdout);
  const std::string failed = StartAgainAsTheHomesUser();
  std::fprintf(stderr, "%s: not started: the program cannot start again as uid %d: %s\n", caption.c_str(),
               static_cast<int>(st.st_uid), failed.c_str());
  return 1;
}

// The home's claim (LockOwners.h), taken right after the home's lock: a
// program of another kind (an older one) that holds the claim ends this
// start (exit code 2) before it touches anything of the home, and a claim
// file that cannot be used (left to another user) ends it too (exit code 1,
// with the reason): a program never runs on a home without its claim. The
// wait is the long one only when the lock file said that its program was
// stopping; nothing here goes to the home's logs, which may be the other
// program's.
std::optional<int> ClaimTheHome(const THomeLock& home, const std::string& caption) {
  const int waitMs = home.Previous().stopping ? kHomeClaimWaitMs : kHomeClaimShortWaitMs;
  auto onWait = [&] {
    if (waitMs == kHomeClaimWaitMs)
      std::fprintf(stderr, "%s: Waiting for the program that is ending on this home (at most %d s)\n",
                   caption.c_str(), waitMs / 1000);
  };
  THomeClaimHeld held;
  if (ClaimHomeLockOwner(GetAppDataDir(), waitMs, onWait, &held)) return std::nullopt;
  if (TheStopSignalCame()) return 0;  // the wait ended by the stop signal (the caller says so)
  if (!held.held) {
    const std::string why = held.error.empty() ? "the home's claim cannot be taken" : held.error;
    std::fprintf(stderr, "%s: not started: %s\n", caption.c_str(), why.c_str());
    return 1;
  }
  const std::string how = "it holds the home's claim " + held.file + ", while the home's lock file " + home.File() +
                          " is not its own (it was removed or replaced)";
  if (held.pid > 0)
    std::fprintf(stderr, "%s: already running (pid %d; %s); not started\n", caption.c_str(),
                 static_cast<int>(held.pid), how.c_str());
  else
    std::fprintf(stderr,
                 "%s: another program runs on this home (a process this system does not name; %s); not started\n",
                 caption.c_str(), how.c_str());
  return kExitAlreadyRunning;
}

// The program's own logs can be written: a program that cannot log (its
// log folder or files left to another user) says so on the console and
// ends (exit code 1) rather than serving without a trace.
std::optional<int> CheckOwnLogs(const std::string& caption) {
  for (const std::string& file : {ServerLogFileName(), ApplicationLogger().FileName()}) {
    if (file.empty()) continue;
    ForceDirectories(ExtractFilePath(file));
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int error = errno;
    struct stat st {};
    std::string owner;
    if (::stat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      owner = " (the file belongs to uid " + std::to_string(st.st_uid) + ": give the home's files back to its user)";
    else if (::stat(ExtractFilePath(file).c_str(), &st) == 0 && st.st_uid != ::geteuid())
      owner = " (its folder belongs to uid " + std::to_string(st.st_uid) + ": give the home's files back to its user)";
    std::fprintf(stderr, "%s: not started: cannot write its log %s: %s%s\n", caption.c_str(), file.c_str(),
                 std::strerror(error), owner.c_str());
    return 1;
  }
  return std::nullopt;
}

// "/S": stops the program that holds this home; with "/W" waits for its end.
int RunStopCommand(const std::string& caption) {
  const std::string file = HomeLockFile();
  const TStopResult stop = StopHomeProgram(file);
  const int pid = static_cast<int>(stop.pid);
  switch (stop.kind) {
    case TStopResult::kNoneRunning:
      std::printf("%s: no running instance found\n", caption.c_str());
      return kExitNoneRunning;
    case TStopResult::kFailed:
      std::fprintf(stderr, "%s: not stopped: %s\n", caption.c_str(), stop.error.c_str());
      return 1;
    case TStopResult::kStopped:
      std::printf("%s: stop signal sent to the running instance (pid %d)\n", caption.c_str(), pid);
      if (!HasSwitch("W")) return 0;
      break;
    case TStopResult::kStopping:
      std::printf("%s: the running instance (pid %d) is stopping already\n", caption.c_str(), pid);
      if (!HasSwitch("W")) return kExitStillStopping;
      break;
  }
  std::fflush(stdout);
  if (WaitForHomeProgramEnd(file, stop.pid, kStopWaitLimit)) {
    std::printf("%s: the instance (pid %d) has ended\n", caption.c_str(), pid);
    return 0;
  }
  std::fprintf(stderr, "%s: the instance (pid %d) has not ended within %d s\n", caption.c_str(), pid,
               static_cast<int>(kStopWaitLimit.count()));
  return kExitStillStopping;
}

}  // namespace

int RunProgram(const TApplicationFactory& factory) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string conf = GetAppConfFile();
  const std::string caption = GetServiceDisplayName(conf);
  if (HasCommandLineParam("/S")) return RunStopCommand(caption);
  if (HasSwitch("B")) return RunBackupCommand(caption);
  const bool silent = HasSwitch("SILENT");
  if (HasSwitch("INSTALL"))
    return InstallService(GetServiceName(conf), caption, GetExeName(), ConfiguredDatabases(conf, GetAppHomeDir()),
                          silent);
  if (HasSwitch("UNINSTALL")) return UninstallService(GetServiceName(conf), silent);

  if (auto refused = RunAsTheHomesOwner(caption)) return *refused;
  // Before any thread of the program exists: every later thread inherits
  // the blocked stop signals.
  TStopSignals signals;
  // The waits for the locks of an instance that is stopping (up to 15 s
  // each) end at a stop signal; the program then ends as a start that got
  // one (exit code 0, no endpoint), saying so on the console only: the
  // home's logs may still be the other program's.
  signals.WatchTheStart([] { NoteTheStopSignal(); });
  auto endedByTheStop = [&] {
    const int signo = signals.EndTheStartWatch();
    if (signo != 0) SayTheStopDuringTheStart(caption, signo);
    return signo != 0;
  };
  // The home first, before anything of it is touched (its work folders,
  // logs, form locks): one program per home, whoever starts it.
  THomeLock& home = ProgramHomeLock();
  if (auto refused = AcquireInstance(home, caption)) return endedByTheStop() ? 0 : *refused;
  if (auto refused = ClaimTheHome(home, caption)) return endedByTheStop() ? 0 : *refused;
  if (auto refused = CheckOwnLogs(caption)) return endedByTheStop() ? 0 : *refused;
  TSingleInstance instance(caption);
  if (auto refused = AcquireInstance(instance, caption)) {
    home.Release();
    return endedByTheStop() ? 0 : *refused;
  }
  if (endedByTheStop()) return 0;
  int code = RunInstance(factory, caption, instance, signals);
  instance.Release();
  return code;
}

}  // namespace kuvo
