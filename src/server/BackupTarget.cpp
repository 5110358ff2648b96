#include "BackupTarget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "HomeLock.h"
#include "LockOwners.h"
#include "ProcessUtils.h"
#include "Settings.h"

namespace kuvo {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a link";
  return "not a regular file";
}

// The file that "/B FILE" writes: FILE, or the file a link there leads to
// (the backup then replaces that file). "" with why set when FILE is there
// and is not a regular file, or is a link to something that is not one:
// such a thing is never replaced. A folder, or a FILE that is not there,
// is for the writer to judge.
std::string WritableTarget(const std::string& target, std::string& why) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return target;
  if (!S_ISLNK(st.st_mode)) {
    why = "the backup file \"" + target + "\" is " + KindOf(st.st_mode) + ", not a regular file";
    return "";
  }
  // stat follows the whole chain, also through /proc's links to open files
  // (/dev/stdout), whose ends have no name to resolve.
  struct stat to {};
  if (::stat(target.c_str(), &to) != 0) {
    why = "the backup file \"" + target + "\" is a link that leads to no file";
    return "";
  }
  std::error_code ec;
  std::string real = std::filesystem::canonical(target, ec).string();
  if (!S_ISREG(to.st_mode)) {
    if (ec) real = std::filesystem::read_symlink(target, ec).string();
    why = "the backup file \"" + target + "\" is a link to " + real + ", which is " + KindOf(to.st_mode) +
          ", not a regular file";
    return "";
  }
  if (ec) {
    why = "the backup file \"" + target + "\" is a link whose file has no name to write to";
    return "";
  }
  return real;
}

// Whether the file `file` ("/B FILE" as it leads there), whose folder is
// not there, would lie in one of `folders`, by the identity of its nearest
// folder that is there; why says so. Where the folder is there, the writer
// judges (its first refusal, the database itself, stands), as it does a
// folder that cannot be looked at.
bool InKeptFolder(const std::string& target, const std::string& file, const std::vector<TKeptFolder>& folders,
                  std::string& why) {
  // Each by the identity its look found (LookAtHomeFolders): a folder
  // that does not answer is never waited for here.
  std::vector<TKeptFolderId> ids(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    struct stat st {};
    if (folders[i].looked)
      ids[i] = folders[i].id;
    else if (::stat(folders[i].path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ids[i] = {st.st_dev, st.st_ino};
  }
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  struct stat there {};
  if (::stat(folder.c_str(), &there) == 0 || errno != ENOENT) return false;
  int fd = -1;
  for (;;) {
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  if (fd < 0) return false;
  int error = 0;
  const int held = FolderHolding(fd, ids.data(), ids.size(), &error);
  ::close(fd);
  if (held < 0) return false;
  why = InKeptFolderText(target, folders[static_cast<size_t>(held)]);
  return true;
}

// Each standard stream that was a pipe or a socket (the kinds a caller
// waits on) becomes one of the child's own, of the same kind.
void StandInForStreams(const struct stat (&streams)[3]) {
  for (int fd = 0; fd <= 2; ++fd) {
    int pair[2];
    const bool fifo = S_ISFIFO(streams[fd].st_mode);
    if (!fifo && !S_ISSOCK(streams[fd].st_mode)) continue;
    if ((fifo ? ::pipe(pair) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) != 0) continue;
    ::dup2(pair[fd == 0 ? 0 : 1], fd);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace

bool NamesADescriptor(const std::string& path) {
  static const std::regex kDescriptor(
      "^/dev/(stdin|stdout|stderr|fd(/.*)?)$|^/proc/[^/]+/(task/[^/]+/)?fd(/.*)?$");
  return std::regex_match(path, kDescriptor);
}

TLook LookAtTarget(const std::string& target, int limit, const std::vector<TKeptFolder>& folders, std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("cannot look at the backup file: ") + std::strerror(errno);
    return TLook::kRefused;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps nothing of the caller's but its answer's pipe: one left waiting
    // on a filesystem that does not answer holds no output of "/B"'s caller.
    // A FILE that leads to a standard stream (/proc/self/fd/1) is judged by
    // that stream's kind.
    struct stat streams[3] {};
    for (int fd = 0; fd <= 2; ++fd)
      if (::fstat(fd, &streams[fd]) != 0) streams[fd].st_mode = 0;
    const int answerFd = KeepOnlyDescriptor(fds[1]);
    if (answerFd < 0) ::_exit(1);
    StandInForStreams(streams);
    std::string refusal;
    const std::string file = WritableTarget(target, refusal);
    const bool writable = !file.empty() && !InKeptFolder(target, file, folders, refusal);
    const std::string answer = (writable ? "0" : "1") + refusal;
    const bool sent = ::write(answerFd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    why = std::string("cannot look at the backup file: ") + std::strerror(errno);
    return TLook::kRefused;
  }
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[1024];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const bool ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
  if (!ended && answer.empty()) {
    ::kill(pid, SIGKILL);  // ends it where the kernel lets it; else it ends when the filesystem answers
    ::waitpid(pid, nullptr, WNOHANG);
    why = "the filesystem of the backup file \"" + target + "\" did not answer within " + std::to_string(limit) +
          " s (section Location, BackupStallTimeout); nothing was written";
    return TLook::kNoAnswer;
  }
  if (!ended) ::waitpid(pid, nullptr, 0);  // it has answered: it ends now
  if (answer.empty()) {
    why = "cannot look at the backup file \"" + target + "\"";
    return TLook::kRefused;
  }
  why = answer.substr(1);
  return answer.front() == '0' ? TLook::kWritable : TLook::kRefused;
}

std::vector<std::string> HomeFiles() {
  const std::string conf = GetAppConfFile();
  std::vector<std::string> files = ConfiguredDatabases(conf, GetAppHomeDir());
  files.push_back(conf);
  files.push_back(HomeLockFile());
  files.push_back(InstanceLockFile(GetServiceDisplayName(conf)));
  files.push_back(GetAppDataDir() + "lock-owner-id");
  files.push_back(GetAppHomeDir() + "/db/firebird/firebird.conf");
  return files;
}

std::string NamedInTheHome(const std::string& target, const std::vector<TKeptFolder>& folders,
                           const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  const std::string named = fs::path(target).lexically_normal().string();
  // The home's own files are refused by the writer, which says what they are.
  for (const std::string& file : files)
    if (fs::path(file).lexically_normal().string() == named) return "";
  const TKeptFolder* deepest = nullptr;
  size_t depth = 0;
  for (const TKeptFolder& folder : folders) {
    const std::string path = fs::path(folder.path).lexically_normal().string();
    if (path.empty() || path == "/") continue;
    const bool in = named.size() > path.size() && named.compare(0, path.size(), path) == 0 &&
                    (named[path.size()] == '/' || path.back() == '/');
    if (in && (!deepest || path.size() > depth)) {
      deepest = &folder;
      depth = path.size();
    }
  }
  return deepest ? InKeptFolderText(target, *deepest) : "";
}

}  // namespace kuvo
