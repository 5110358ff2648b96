#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>


extern char** environ;

namespace kuvo {
namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

enum class TWait { kEnded, kTimedOut, kStopped, kFailed };

// Set when the program stops. The event beside it becomes readable for
// good then, to wake every wait for a child at once; without one (-1) the
// waits look at g_stopping every 100 ms.
std::atomic<bool> g_stopping{false};
int StopEvent() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Reaps pid, retrying after signals; false (errno set) when waitpid fails,
// e.g. ECHILD when SIGCHLD is ignored and the kernel reaped the child itself.
bool Reap(pid_t pid, int flags, pid_t& r, int& status) {
  while ((r = ::waitpid(pid, &status, flags)) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Waits for pid at most `timeout` (zero: without a time limit), and until the
// program stops. kEnded stores the exit status in status; kFailed leaves
// errno of the failed waitpid.
TWait WaitFor(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  pid_t r = 0;
  const auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                            : std::chrono::steady_clock::time_point::max();
  const int stopfd = StopEvent();
  int pidfd = PidfdOpen(pid);
  TWait result = TWait::kEnded;
  for (;;) {
    if (!Reap(pid, WNOHANG, r, status)) {
      result = TWait::kFailed;
      break;
    }
    if (r == pid) break;
    if (g_stopping.load()) {
      result = TWait::kStopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result = TWait::kTimedOut;
      break;
    }
    if (pidfd >= 0) {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
      ::poll(p, stopfd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), stopfd >= 0 ? 1000 : 100)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  int saved = errno;
  if (pidfd >= 0) ::close(pidfd);
  errno = saved;
  return result;
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                          std::chrono::milliseconds timeout, const std::string& outputFile) {
  TProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // Only the three standard streams reach the child: listening and client
  // sockets, pipes and files of this process are closed in it whether or not
  // they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets its own process group so that a time-out ends its children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  switch (const TWait wait = WaitFor(pid, timeout, status)) {
    case TWait::kTimedOut:
    case TWait::kStopped:
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timedOut = wait == TWait::kTimedOut;
      result.stopped = wait == TWait::kStopped;
      return result;
    case TWait::kFailed:
      // The child's end cannot be known: never report it as a success. Its
      // process group is not signalled, as the pid may already be reused.
      result.error = std::string("waiting for the program failed: ") + std::strerror(errno);
      return result;
    case TWait::kEnded:
      break;
  }
  result.exitCode = DecodeStatus(status);
  // glibc reports a program that could not be executed as exit code 127.
  if (result.exitCode == 127 && WIFEXITED(status)) result.error = "exit code 127";
  return result;
}

void EndChildProgramsAtTheStop() {
  g_stopping = true;
  const int fd = StopEvent();
  const uint64_t one = 1;
  // An event that cannot be written (never seen) leaves the flag alone: the
  // waits see it within their second.
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) return;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < commandLine.size()) {
    while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
    if (i >= commandLine.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < commandLine.size() && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) {
      char c = commandLine[i];
      if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        arg.push_back('"');
        i += 2;
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace kuvo
