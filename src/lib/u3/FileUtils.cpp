/*
 * File-system helpers built on POSIX calls and std::filesystem. They cover wildcard matching of
 * names, folder listings by mask that leave out passing files, sizes, copies, and moves that never
 * replace an existing target. They also cover deletion by mask or by tree, path-text helpers,
 * unique work folders, and descriptor-based clearing of a folder that stays on one mount.
 * ListDirEntries feeds the mask-based operations, and MatchesMask decides each name. Most
 * functions report failure by false, -1, an empty string or by doing nothing; SaveTextToFile logs
 * and throws EEnvironmentError instead.
 */
#include "FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <cstdio>
#include <cstring>

#include "ApplicationLogger.h"
#include "DateUtils.h"
#include "Errors.h"
#include "PassingFile.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {
namespace fs = std::filesystem;
namespace {

// Folds only ASCII capitals; every other byte compares as it is.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Greedy matching with one backtrack point. On a mismatch after a '*', the star takes one more
// character of the name and matching resumes after it. Example: for "a.txt" against "*.TXT", '.'
// fails on 'a', the star takes 'a', then ".txt" matches ".TXT".
bool MatchFrom(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Fold(mask[m]) == Fold(name[n]))) {
      ++n, ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match the empty rest of the name.
  return m == mask.size();
}

// Splits "dir/mask" into its folder and its mask.
void SplitPathMask(const std::string& pathMask, std::string& dir, std::string& mask) {
  // Without a slash the folder is the current one; "/x" splits into "/" and "x".
  size_t slash = pathMask.find_last_of('/');
  if (slash == std::string::npos) {
    dir.assign(1, '.');
    mask = pathMask;
    return;
  }
  dir.assign(pathMask, 0, slash);
  if (dir.empty()) dir.assign(1, '/');
  mask.assign(pathMask, slash + 1);
}

bool StatNoFollow(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Both forms match every name, including one without a dot, which MatchFrom would reject for
  // "*.*".
  if (mask == "*.*" || mask == "*") return true;
  return MatchFrom(name, mask);
}

namespace {

// ListDir, with the passing files when withPassing.
std::vector<std::string> ListDirEntries(const std::string& dir, std::string_view mask, bool filesOnly,
                                        bool withPassing) {
  std::vector<std::string> names;
  // The listing comes in readdir order, unsorted; a folder that cannot be opened gives an empty
  // list.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!withPassing && IsPassingFileName(name)) continue;
    if (!MatchesMask(name, mask)) continue;
    // IsDirectory follows links, so with filesOnly a link to a folder is left out too.
    if (filesOnly && IsDirectory(AddTrailingDelimiter(dir) + name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::vector<std::string> ListDir(const std::string& dir, std::string_view mask, bool filesOnly) {
  return ListDirEntries(dir, mask, filesOnly, false);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileSizeOf(const std::string& fileName) {
  struct stat st {};
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t TotalFileSize(const std::string& pathMask) {
  std::string dir, mask;
  SplitPathMask(pathMask, dir, mask);
  int64_t total = 0;
  for (const auto& name : ListDir(dir, mask, true)) {
    // Names that cannot be stat'ed give -1 and are skipped.
    int64_t size = FileSizeOf(dir + "/" + name);
    if (size > 0) total += size;
  }
  return total;
}

std::string FindFirstZip(const std::string& dir) {
  auto names = ListDir(RemoveTrailingDelimiter(dir), "*.zip", false);
  // Takes the first name in directory order, not by name; returns empty when there is none.
  return names.empty() ? std::string() : names.front();
}

bool CopyFileOverwrite(const std::string& source, const std::string& dest) {
  std::error_code ec;
  // The error_code overload does not throw, so any failure gives false.
  return fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec) && !ec;
}

namespace {

// Copies source to a new file dest; never replaces an existing dest (the
// creation is exclusive). A partial copy is removed.
bool CopyToNewFile(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // O_EXCL makes the creation fail on an existing dest. The source's permission bits are taken,
  // subject to the umask.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // Interrupted reads and writes are retried. A write of 0 bytes counts as a failure, so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // A write error may show only at the close, so a failed close fails the copy.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(dest.c_str());
  return ok;
}

}  // namespace

void MoveFileTo(const std::string& source, const std::string& target) {
  std::string dest = target;
  // A target ending in '/' is a folder, so the source's name is added.
  if (!dest.empty() && dest.back() == '/') dest += ExtractFileName(source);
  // The test for an existing target and the move are one step, so a file
  // that appears at the target meanwhile is never replaced.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return;
  // On any other error, or a failed fallback, the source stays where it is and nothing is
  // reported.
  if (errno == EINVAL) {
    // A file system without the no-replace rename: a hard link also fails on
    // an existing name.
    if (::link(source.c_str(), dest.c_str()) == 0) ::unlink(source.c_str());
  } else if (errno == EXDEV) {  // another file system: copy, then remove the source
    // The source is removed only after the whole copy has closed without error.
    if (CopyToNewFile(source, dest)) ::unlink(source.c_str());
  }
}

bool DeleteMatchingFiles(const std::string& pathMask) {
  std::string dir, mask;
  SplitPathMask(pathMask, dir, mask);
  auto names = ListDir(dir, mask, false);
  // False when nothing matches. Folders are skipped, and the first failed unlink ends the loop
  // with false, leaving the remaining names.
  if (names.empty()) return false;
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    if (IsDirectory(path)) continue;
    if (::unlink(path.c_str()) != 0) return false;
  }
  return true;
}

void DeleteFilesInDir(const std::string& dir, const std::string& mask) {
  std::string folder = RemoveTrailingDelimiter(dir);
  // Errors are ignored; folders in the listing fail unlink and stay.
  for (const auto& name : ListDir(folder, mask, false)) ::unlink((folder + "/" + name).c_str());
}

void DeleteFileList(const TStringList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    std::string path = list.Strings(i);
    if (FileExists(path)) ::unlink(path.c_str());
  }
}

bool DeleteDirTree(const std::string& dir, bool removeDir) {
  struct stat st {};
  // A link to a folder is not followed: only the tree below dir itself goes.
  if (dir.empty() || !StatNoFollow(RemoveTrailingDelimiter(dir), st) || !S_ISDIR(st.st_mode))
    return false;
  // Each entry is lstat'ed, so links are removed as links and never followed.
  std::string folder = RemoveTrailingDelimiter(dir);
  bool ok = true;
  // The passing files of writers still at work stay, unless the folder goes.
  for (const auto& name : ListDirEntries(folder, "*.*", false, removeDir)) {
    std::string path = folder + "/" + name;
    struct stat entry {};
    if (!StatNoFollow(path, entry)) {
      ok = false;
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      // The call comes before && ok, so an earlier failure does not skip the rest of the tree.
      // With removeDir false, subfolders are emptied but stay.
      ok = DeleteDirTree(path, removeDir) && ok;
    } else {
      ok = ::unlink(path.c_str()) == 0 && ok;
    }
  }
  // The root is never removed, and a folder goes only when everything in it went.
  if (removeDir && ok && folder != "/") ok = ::rmdir(folder.c_str()) == 0;
  return ok;
}

void CopyFilesByMask(const std::string& mask, const std::string& sourceDir,
                     const std::string& targetDir, TStringList* list) {
  std::string src = RemoveTrailingDelimiter(sourceDir);
  std::string dst = RemoveTrailingDelimiter(targetDir);
  // Copying onto itself is refused only by comparing the texts. Each target is added to the list
  // whether or not its copy succeeded.
  if (src.empty() || dst.empty() || src == dst) return;
  for (const auto& name : ListDir(src, mask, true)) {
    CopyFileOverwrite(src + "/" + name, dst + "/" + name);
    if (list) list->Add(dst + "/" + name);
  }
}

void AddFilesByMask(const std::string& mask, const std::string& dir, TStringList* list) {
  if (!list) return;
  std::string folder = RemoveTrailingDelimiter(dir);
  for (const auto& name : ListDir(folder, mask, true)) {
    std::string path = folder + "/" + name;
    // Paths already in the list are not added twice.
    if (list->IndexOf(path) < 0) list->Add(path);
  }
}

std::vector<std::string> CopyDTDFiles(const std::vector<std::string>& sourceDirs,
                                      const std::string& targetDir) {
  static const char* const kMasks[] = {"*.dtd", "*.ent", "*.mod", "*.xsl"};
  std::vector<std::string> copied;
  for (const auto& source : sourceDirs) {
    std::string folder = RemoveTrailingDelimiter(ToNativePath(source));
    for (const char* mask : kMasks) {
      for (const auto& name : ListDir(folder, mask, false)) {
        // targetDir is joined without a delimiter, so it must end in '/'. The target is listed
        // whether or not its copy succeeded.
        std::string target = targetDir + name;
        copied.push_back(target);
        CopyFileOverwrite(folder + "/" + name, target);
      }
    }
  }
  return copied;
}

std::vector<std::string> CopyDTDFiles(const TStringList& sourceDirs, const std::string& targetDir) {
  std::vector<std::string> dirs;
  for (int i = 0; i < sourceDirs.Count(); ++i) dirs.push_back(sourceDirs.Strings(i));
  return CopyDTDFiles(dirs, targetDir);
}

bool IsZipFile(const std::string& fileName) {
  if (Trim(fileName).empty()) return false;
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2];
  ssize_t n = ::read(fd, buf, 2);
  ::close(fd);
  // Only the first two bytes are checked.
  return n == 2 && buf[0] == 'P' && buf[1] == 'K';
}

std::string RemoveTrailingDelimiter(std::string_view path) {
  // Removes one slash only and keeps "/": "a//" becomes "a/".
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string AddTrailingDelimiter(std::string_view path) {
  if (path.empty() || path.back() == '/') return std::string(path);
  return std::string(path) + "/";
}

std::string ExtractFilePath(std::string_view path) {
  size_t p = path.find_last_of('/');
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::string ExtractFileName(std::string_view path) {
  size_t p = path.find_last_of('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFileExt(std::string_view path) {
  size_t p = path.find_last_of("./");
  // Searching for '.' and '/' together keeps a dot in a folder name from counting: "dir.d/file"
  // has no extension, while ".bashrc" is all extension.
  if (p == std::string_view::npos || path[p] != '.') return "";
  return std::string(path.substr(p));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  size_t p = path.find_last_of("./");
  // Without an extension the new one is appended: "a/b" with ".log" gives "a/b.log".
  if (p == std::string_view::npos || path[p] != '.') return std::string(path) + std::string(ext);
  return std::string(path.substr(0, p)) + std::string(ext);
}

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(RemoveTrailingDelimiter(dir), ec);
  // Success is judged by the result, so an existing folder gives true and creation errors are not
  // read.
  return IsDirectory(RemoveTrailingDelimiter(dir));
}

void ThrowFileError(const std::string& what, const std::string& path, int err) {
  const std::string reason = std::strerror(err);
  // The log gets the full path; the exception carries only the file name.
  ApplicationLogger().Log(kLogError, what + " \"" + path + "\". " + reason);
  throw EEnvironmentError(what + " \"" + ExtractFileName(path) + "\". " + reason);
}

void SaveTextToFile(const std::string& fileName, std::string_view data) {
  const auto fail = [&](const char* what, int err) { ThrowFileError(what, fileName, err); };
  std::FILE* f = std::fopen(fileName.c_str(), "wbe");
  // fail throws, so f is non-null below. The "e" letter, a glibc mode, opens the file
  // close-on-exec.
  if (!f) fail("Cannot create file", errno);
  // errno is cleared before each call so that an older value is not taken for theirs. A write
  // failure keeps the write's errno, and when none is set, EIO is used.
  errno = 0;
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  int err = errno;
  // A buffered write fails only at the close: its errno is the close's.
  errno = 0;
  const bool closed = std::fclose(f) == 0;
  if (written && !closed) err = errno;
  if (!written || !closed) fail("Cannot write file", err != 0 ? err : EIO);
}

std::string WorkFolderName(double localNow) {
  // Counts milliseconds of local time since 1 January 2005; times before it give 0. Example: one
  // day later gives 86400000, written in hex after "000".
  double ms = (localNow - EncodeDate(2005, 1, 1)) * 86400000.0;
  uint64_t count = ms <= 0 ? 0 : static_cast<uint64_t>(std::llround(ms));
  return "000" + IntToHex(count, 1);
}

std::string CreateUniqueDir(const std::string& baseDir, int* error) {
  std::string name = WorkFolderName(Now());
  // The pause keeps the next call on this thread at least 10 ms later, so its name differs unless
  // the local clock is set back.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string base = RemoveTrailingDelimiter(baseDir);
  // The result is not checked; a missing base makes mkdir fail below with an error other than
  // EEXIST, which ends the loop.
  ForceDirectories(base);
  for (int suffix = 0; suffix <= 999; ++suffix) {
    std::string candidate = base + "/" + name;
    if (suffix > 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%03d", suffix);
      candidate += buf;
    }
    // mkdir is the test and the creation in one step: EEXIST means taken.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) break;
  }
  // After 1000 taken names errno is EEXIST; otherwise it holds the error that ended the loop.
  if (error) *error = errno;
  return "";
}

namespace {

// False when the open folder sub is another mount than its parent (a mount
// point; a bind mount of the same file system has the same device): by the
// mount ids where the kernel gives them, else by the mount-root mark.
bool SameMount(int parentFd, int subFd) {
  // When sub cannot be stat'ed or the kernel gives no mount ids, both count as one mount, and only
  // the device test in OpenSubfolderAt remains.
  struct statx parent {}, sub {};
  if (::statx(subFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sub) != 0) return true;
  if ((sub.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sub.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return false;
  if ((sub.stx_mask & STATX_MNT_ID) == 0 ||
      ::statx(parentFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &parent) != 0 ||
      (parent.stx_mask & STATX_MNT_ID) == 0)
    return true;
  return parent.stx_mnt_id == sub.stx_mnt_id;
}

}  // namespace

int OpenSubfolderAt(int dirFd, const std::string& name) {
  struct stat parent {};
  if (::fstat(dirFd, &parent) != 0) return -1;
  // O_NOFOLLOW makes a link named name fail to open, so a link to a folder elsewhere is never
  // entered.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Not a folder, another device or another mount all give -1 with errno EXDEV. The caller owns a
  // returned descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != parent.st_dev || !SameMount(dirFd, fd)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

bool ListFolderAt(int fd, std::vector<std::string>& names) {
  // A description of its own: fd's position stays where it is.
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  // fdopendir takes the copy and closedir closes it, so fd stays open for the caller. Names are
  // appended to what the vector already holds.
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return true;
}

bool ClearFolderAt(int fd) {
  std::vector<std::string> names;
  if (!ListFolderAt(fd, names)) return false;
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means the entry went away meanwhile, which is not a failure.
      ok = ok && errno == ENOENT;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    // A subfolder on another mount or device is neither entered nor removed, and the clearing
    // fails.
    const int sub = OpenSubfolderAt(fd, name);
    if (sub < 0) {
      ok = false;
      continue;
    }
    // The call comes first, so one failure does not stop the rest.
    ok = ClearFolderAt(sub) && ok;
    ::close(sub);
    // The folder at fd itself stays; only its contents go.
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  return ok;
}

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || IsPassingFileName(name)) return false;
  // The length 3 keeps the NUL in the set, so a name with an embedded NUL is rejected too.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsPathInside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  // weakly_canonical resolves the links and ".." of the part that exists, so "/srv/a/../b" is not
  // inside "/srv/a".
  fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return false;
  fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing "/" of the folder
    // Whole elements are compared, so "/srv/ab" is not inside "/srv/a"; a path equal to the folder
    // counts as inside.
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

}  // namespace kuvo
