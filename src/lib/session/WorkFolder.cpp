#include "WorkFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "FileUtils.h"
#include "HomeLock.h"
#include "SessionGuard.h"
#include "Settings.h"

namespace kuvo {

TFolderFd::~TFolderFd() {
  if (fd_ >= 0) ::close(fd_);
}

TFolderFd& TFolderFd::operator=(TFolderFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// Opens folder from the home's temp folder down; parent gets the folder that
// holds it and last its name there. A closed TFolderFd when refused or failed
// (logged under where, unless the folder is gone).
TFolderFd WalkDown(const std::string& folder, std::string_view where, TFolderFd& parent, std::string& last) {
  const std::string temp = RemoveTrailingDelimiter(GetAppTempDir());
  const std::string path = RemoveTrailingDelimiter(folder);
  auto refuse = [&](const std::string& why) {
    LogSessionError(where, "The folder \"" + folder + "\" " + why + "; nothing deleted");
    return TFolderFd();
  };
  if (temp.empty() || temp.front() != '/' || path.size() <= temp.size() + 1 ||
      path.compare(0, temp.size(), temp) != 0 || path[temp.size()] != '/')
    return refuse("is not below the temp folder \"" + temp + "\"");
  TFolderFd current(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return refuse(std::string("cannot be reached: ") + std::strerror(errno));
  // A temp folder put in place by another user (who may write the data
  // folder) is not the program's.
  struct stat tempSt {};
  if (::fstat(current.Get(), &tempSt) != 0 || tempSt.st_uid != ::geteuid())
    return refuse("is in a temp folder \"" + temp + "\" that is not this program user's own");
  last.clear();
  for (size_t pos = temp.size() + 1; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return refuse("is not below the temp folder \"" + temp + "\"");
    TFolderFd next(OpenSubfolderAt(current.Get(), name));
    if (!next) {
      const int err = errno;
      if (err == ENOENT) return TFolderFd();
      // ELOOP or ENOTDIR: a link or a file where a folder was; EXDEV: a mount.
      return refuse("cannot be opened as a folder of the temp folder's own (\"" + name + "\": " +
                    std::strerror(err) + ")");
    }
    parent = std::exchange(current, std::move(next));
    last = std::move(name);
  }
  if (last.empty()) return refuse("is not below the temp folder \"" + temp + "\"");
  return current;
}

}  // namespace

void KeepTempFolderPrivate(std::string_view where) {
  const std::string temp = RemoveTrailingDelimiter(GetAppTempDir());
  TFolderFd fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return;  // made when a session needs it
  if (st.st_uid != ::geteuid()) {
    LogSessionError(where, "The temp folder \"" + temp + "\" belongs to uid " + std::to_string(st.st_uid) +
                               ", not to this program's user; no work folder is made or removed there");
    return;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0)
    LogSessionError(where, "The temp folder \"" + temp + "\" cannot be made private: " + std::strerror(errno));
}

std::string MakeWorkFolder(TFolderId* id, TFolderFd* held) {
  const std::string temp = GetAppTempDir();
  int err = 0;
  ForceDirectories(temp);
  KeepTempFolderPrivate("TServerUser.Create");
  const std::string folder = CreateUniqueDir(temp, &err);
  if (folder.empty()) ThrowFileError("Cannot create the work folder in", temp, err != 0 ? err : EIO);
  TFolderFd fd = OpenWorkFolder(folder, "TServerUser.Create");
  struct stat st {};
  // Held from here on: no clean-up of old work folders takes it. On a file
  // system that keeps no locks on folders it is held as the home is, by the
  // home's lock file: only the program that holds that removes work folders.
  bool opened = fd && ::fstat(fd.Get(), &st) == 0;
  if (opened && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    opened = KeepsNoFolderLocks(lockError) && HomeLockHeldHere();
    errno = lockError;
  }
  if (!opened) {
    err = errno != 0 ? errno : EIO;
    ::rmdir(folder.c_str());
    ThrowFileError("Cannot open the work folder", folder, err);
  }
  if (id) *id = TFolderId{st.st_dev, st.st_ino};
  if (held) *held = std::move(fd);
  return folder + "/";
}

bool IsOwnWorkFolder(const std::string& folder, const TFolderId& id, std::string_view where) {
  // By the names' status alone, without a descriptor: a session that has
  // run out of descriptors learns why from the step that needs one.
  const std::string temp = RemoveTrailingDelimiter(GetAppTempDir());
  const std::string path = RemoveTrailingDelimiter(folder);
  auto refuse = [&](const std::string& why) {
    LogSessionError(where, "The folder \"" + folder + "\" " + why + "; nothing is written, cleaned or packed there");
    return false;
  };
  const std::string name =
      path.size() > temp.size() + 1 && path.compare(0, temp.size(), temp) == 0 && path[temp.size()] == '/'
          ? path.substr(temp.size() + 1)
          : std::string();
  if (temp.empty() || temp.front() != '/' || !IsBareFileName(name))
    return refuse("is not a folder of the temp folder \"" + temp + "\"");
  struct stat tempSt {}, st {};
  if (::stat(temp.c_str(), &tempSt) != 0) return refuse(std::string("cannot be reached: ") + std::strerror(errno));
  // A temp folder put in place by another user (who may write the data
  // folder) is not the program's.
  if (tempSt.st_uid != ::geteuid())
    return refuse("is in a temp folder \"" + temp + "\" that is not this program user's own");
  if (::lstat(path.c_str(), &st) != 0)
    return refuse(errno == ENOENT ? std::string("is gone, not the work folder the session made")
                                  : std::string("cannot be reached: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino)
    return refuse(S_ISLNK(st.st_mode) ? "is a link, no longer the work folder the session made"
                                      : "is no longer the work folder the session made");
  return true;
}

TFolderFd OpenWorkFolder(const std::string& folder, std::string_view where) {
  TFolderFd parent;
  std::string last;
  return WalkDown(folder, where, parent, last);
}

bool RemoveWorkFolder(const std::string& folder, std::string_view where, const TFolderId* own) {
  TFolderFd parent;
  std::string name;
  TFolderFd fd = WalkDown(folder, where, parent, name);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return false;
  if (own && (st.st_dev != own->dev || st.st_ino != own->ino)) {
    LogSessionError(where, "The folder \"" + folder + "\" is no longer the one the session made; nothing deleted");
    return false;
  }
  errno = 0;
  int err = ClearFolderAt(fd.Get()) ? 0 : (errno != 0 ? errno : EIO);
  fd = TFolderFd();
  // Removed only while the name still leads to the folder just emptied.
  struct stat now {};
  if (err == 0 && ::fstatat(parent.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  if (err == 0 && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    LogSessionError(where, "The folder \"" + folder + "\" was replaced while it was emptied; not removed");
    return false;
  }
  if (err == 0 && ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) err = errno;
  if (err == 0) return true;
  LogSessionError(where, "Cannot delete folder " + folder + ": " + std::strerror(err));
  return false;
}

bool RemoveWorkFolderAt(int tempFd, const std::string& name, bool* held) {
  TFolderFd fd(OpenSubfolderAt(tempFd, name));
  if (!fd) return false;
  // The folder of a live session of another program stays (that program
  // holds it); one of this program's own goes at its end, as its sessions'
  // folders do. Where the folder's lock says nothing (a file system that
  // keeps no locks on folders, or any other failure), the folders are held
  // as the home is: they go only when this program holds the home.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    bool ours = lockError != EWOULDBLOCK && HomeLockHeldHere();
    if (lockError == EWOULDBLOCK) {
      struct stat st {};
      ours = ::fstat(fd.Get(), &st) == 0;
      for (const TFlockHolder& holder : FlockHolders(st.st_dev, st.st_ino)) ours = ours && holder.pid == ::getpid();
    }
    if (!ours) {
      if (held) *held = true;
      return false;
    }
  }
  const bool cleared = ClearFolderAt(fd.Get());
  fd = TFolderFd();
  return cleared && ::unlinkat(tempFd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace kuvo
