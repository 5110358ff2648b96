#pragma once
// The second program of the lock tests (lock_client, see LockClient.cpp) as
// a child process, and the helpers of the tests that run it beside other
// users and engines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"

extern char** environ;

namespace kuvo::test {

// One lock_client process with a pipe each way. Freed, it is told to end
// (the end of its input) and waited for; killed only when it does not end.
// A kill while it detaches can end it holding the engine's shared lock
// table, and every other program on the file then waits for ever.
class LockClient {
 public:
  // env: the environment of the child; this process's when empty. command:
  // args is the whole command (its program searched in PATH), not
  // lock_client's arguments (the only way where KUVO_LOCK_CLIENT is not
  // defined).
  explicit LockClient(const std::vector<std::string>& args, std::vector<std::string> env = {},
                      bool command = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all;
#ifdef KUVO_LOCK_CLIENT
    if (!command) all.push_back(KUVO_LOCK_CLIENT);
#else
    (void)command;
#endif
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LockClient() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Kill();
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next answer line; "" after 30 s or at the end of the output.
  std::string Read() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return "";
      char buf[256];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Read();
  }
  // Sends "quit" and waits up to 30 s for the end: the wait status (-1 when
  // it did not end).
  int Quit() {
    Send("quit");
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The environment of a program that chooses its Firebird root and lock
// folder itself: this one's without the FIREBIRD variables.
inline std::vector<std::string> EnvironmentWithoutFirebird() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("FIREBIRD", 0) != 0) env.push_back(*e);
  return env;
}

// Whether this process may make mount namespaces (root, and not refused).
inline bool CanUnshare() {
  return geteuid() == 0 &&
         RunProcess({"unshare", "-m", "--propagation", "private", "true"}, "", std::chrono::seconds(20), "")
             .Succeeded();
}

// Runs script as user nobody: whether it succeeded.
inline bool AsNobody(const std::string& script) {
  return RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script}, "",
                    std::chrono::seconds(20), "")
      .Succeeded();
}

struct FileState {
  std::string bytes;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};
inline FileState StateOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {ReadFile(path), st.st_uid, st.st_gid, st.st_mode};
}

// The engine's name of a database file in its lock files: the bytes of the
// file's device and inode numbers, as hex ("" when it cannot be read).
inline std::string EngineFileId(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "";
  std::string hex;
  char byte[4];
  for (size_t i = 0; i < sizeof st.st_dev; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", reinterpret_cast<const unsigned char*>(&st.st_dev)[i]);
    hex += byte;
  }
  for (size_t i = 0; i < sizeof st.st_ino; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", reinterpret_cast<const unsigned char*>(&st.st_ino)[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace kuvo::test
