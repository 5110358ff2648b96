#include "FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ApplicationLogger.h"
#include "Errors.h"
#include "FileUtils.h"
#include "PassingFile.h"
#include "ServerUser.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

// ---- open files ----------------------------------------------------------------------------------

namespace {

// A regular file opened for reading, with its status; EEnvironmentError
// "Cannot open file" otherwise.
int OpenRegularFile(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("Cannot open file", path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    ThrowFileError("Cannot open file", path, err);
  }
  return fd;
}

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

TFileReplySource::TVersion TFileReplySource::VersionOf(const struct stat& st) {
  return TVersion{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

TFileReplySource::TFileReplySource(int fd, std::string path, const TVersion& version)
    : fd_(fd), path_(std::move(path)), size_(version.size), version_(version) {}

TFileReplySource::~TFileReplySource() { ::close(fd_); }

std::shared_ptr<TFileReplySource> TFileReplySource::Open(const std::string& path) {
  struct stat st {};
  const int fd = OpenRegularFile(path, st);
  return std::shared_ptr<TFileReplySource>(new TFileReplySource(fd, path, VersionOf(st)));
}

bool TFileReplySource::Unchanged() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && VersionOf(st) == version_;
}

namespace {

// Reads count bytes at offset into to: count, fewer at the end of the
// file, or -1 (errno set).
ssize_t PreadFull(int fd, char* to, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, to + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool TFileReplySource::ReadAt(int64_t offset, size_t count, std::string& out) const {
  if (offset < 0 || offset + static_cast<int64_t>(count) > size_) return false;
  const size_t start = out.size();
  out.resize(start + count);
  // A file cut short reads short; one written before or during the read
  // has another size or time now: the bytes may be of two contents.
  if (PreadFull(fd_, out.data() + start, count, offset) == static_cast<ssize_t>(count) && Unchanged()) return true;
  out.resize(start);
  return false;
}

TTransferFile::TTransferFile(int fd, std::string path, int64_t size, bool replacing, std::string passing)
    : fd_(fd), path_(std::move(path)), size_(size), replacing_(replacing), passing_(std::move(passing)) {}

TTransferFile::~TTransferFile() {
  // Closed first: NFS keeps a removed file that is still open under a name
  // of its own (".nfs...") until it is closed.
  if (fd_ >= 0) ::close(fd_);
  if (replacing_) RemovePassing();
}

std::unique_ptr<TTransferFile> TTransferFile::OpenRead(const std::string& path) {
  struct stat st {};
  const int fd = OpenRegularFile(path, st);
  return std::unique_ptr<TTransferFile>(new TTransferFile(fd, path, st.st_size));
}

namespace {

std::atomic<TUnnamedFiles> g_unnamed_files{TUnnamedFiles::kAsTheSystemHas};

std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed new file in folder that /proc can name later: its descriptor;
// -1 where the file system does not make such files or /proc is not there;
// raises for any other failure, which a named file would meet alike.
int OpenUnnamed(const std::string& folder, const std::string& path) {
  const TUnnamedFiles support = g_unnamed_files.load();
  if (support == TUnnamedFiles::kNoTmpFile) return -1;
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Without the flag in the kernel the call is an open of the folder
    // (EISDIR); file systems without it answer EOPNOTSUPP, some FUSE ones
    // EINVAL or ENOSYS.
    const int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS) return -1;
    ThrowFileError("Cannot create file", path, err);
  }
  struct stat own {}, named {};
  if (support == TUnnamedFiles::kNoProc || ::fstat(fd, &own) != 0 || ::stat(ProcPathOf(fd).c_str(), &named) != 0 ||
      own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void SetUnnamedFiles(TUnnamedFiles support) { g_unnamed_files.store(support); }

std::unique_ptr<TTransferFile> TTransferFile::CreateReplacing(const std::string& path) {
  const std::string folder = ExtractFilePath(path);
  std::string passing;
  int fd = OpenUnnamed(folder, path);
  if (fd < 0 && (fd = CreatePassingFile(folder, O_RDWR, 0644, passing)) < 0)
    ThrowFileError("Cannot create file", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    if (!passing.empty()) ::unlink(passing.c_str());
    ThrowFileError("Cannot create file", path, err);
  }
  std::unique_ptr<TTransferFile> file(new TTransferFile(fd, path, 0, true, std::move(passing)));
  file->identity_ = {st.st_dev, st.st_ino};
  return file;
}

bool TTransferFile::LinkUnnamed() {
  const std::string procPath = ProcPathOf(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string passing = ExtractFilePath(path_) + NewPassingFileName();
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, passing.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      passing_ = std::move(passing);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TTransferFile::OwnsPassing() const {
  struct stat named {};
  return !passing_.empty() && ::lstat(passing_.c_str(), &named) == 0 && named.st_dev == identity_.first &&
         named.st_ino == identity_.second;
}

void TTransferFile::RemovePassing() noexcept {
  // A name that something else took meanwhile (a new start of the program
  // emptied the folder) is not this file's to remove.
  if (OwnsPassing()) ::unlink(passing_.c_str());
  passing_.clear();
}

void TTransferFile::Commit() {
  if (!replacing_ || fd_ < 0) throw ELogicError("Commit of a file that does not replace one: " + path_);
  // An unnamed file gets a passing name first; then the passing file takes
  // the path's place in one step, provided the name is still this file's.
  int err = 0;
  if (passing_.empty() && !LinkUnnamed()) err = errno;
  else if (!OwnsPassing()) err = ENOENT;
  else if (::rename(passing_.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    RemovePassing();
    ThrowFileError("Cannot write file", path_, err);
  }
  passing_.clear();
  ::close(fd_);
  fd_ = -1;
  replacing_ = false;
}

void TTransferFile::ReadAt(int64_t offset, int64_t count, std::string& out) const {
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(count));
  const ssize_t n = PreadFull(fd_, out.data() + start, static_cast<size_t>(count), offset);
  if (n == count) return;
  const int err = errno;
  out.resize(start);
  if (n >= 0) throw EEnvironmentError("Unexpected end of file \"" + path_ + "\"");
  ThrowFileError("Cannot read file", path_, err);
}

void TTransferFile::ReadAppend(int64_t count, std::string& out) {
  ReadAt(position_, count, out);
  position_ += count;
}

void TTransferFile::ReadAll(std::string& out) const { ReadAt(0, size_, out); }

void TTransferFile::Append(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, position_ + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // What reached the file of these bytes is cut off again, so that the
      // file ends where the last whole write ended.
      [[maybe_unused]] int cut = done > 0 ? ::ftruncate(fd_, std::max(size_, position_)) : 0;
      ThrowFileError("Cannot write file", path_, err);
    }
    done += static_cast<size_t>(n);
  }
  position_ += static_cast<int64_t>(bytes.size());
  size_ = std::max(size_, position_);
}

// ---- tables --------------------------------------------------------------------------------------

TTransferFile* TTransferTable::Find(const std::string& path) const {
  for (const auto& [key, file] : entries_) {
    if (key == path) return file.get();
  }
  return nullptr;
}

TTransferFile* TTransferTable::Put(const std::string& path, std::unique_ptr<TTransferFile> file) {
  for (auto& [key, open] : entries_) {
    if (key == path) {
      open = std::move(file);
      return open.get();
    }
  }
  if (IsFull())
    throw EKuvoError("Too many open file transfers (" + std::to_string(kMaxOpenTransfers) + ")");
  entries_.emplace_back(path, std::move(file));
  return entries_.back().second.get();
}

void TTransferTable::Remove(const std::string& path) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == path; });
  if (it != entries_.end()) entries_.erase(it);
}

int64_t TTransferTable::Bytes() const {
  int64_t total = 0;
  for (const auto& entry : entries_) total += entry.second->Size();
  return total;
}

void TTransferTable::FreeAll() noexcept {
  while (!entries_.empty()) entries_.pop_back();
}

// ---- confinement ---------------------------------------------------------------------------------

std::optional<std::string> ResolveClientPath(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(ReplaceAll(path, "\\", "/")), ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

namespace {

// Whether a client's path names a passing file in any of its parts, as
// written or resolved.
bool NamesPassingFile(const std::string& path, const std::string& resolved) {
  for (const std::string& text : {path, resolved}) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("/\\", start);
      if (end == std::string::npos) end = text.size();
      if (IsPassingFileName(std::string_view(text).substr(start, end - start))) return true;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace

std::string UpdateFolder() { return GetAppHomeDir() + "/Update/"; }

std::optional<std::string> ConfineDownloadPath(const TServerUser& user, const std::string& path) {
  std::optional<std::string> resolved = ResolveClientPath(path);
  if (!resolved || NamesPassingFile(path, *resolved)) return std::nullopt;
  const std::string native = ReplaceAll(path, "\\", "/");
  if (user.IsInTempFolder(native) && IsPathInside(*resolved, user.WorkFolder()))
    return user.WorkFolderIsOwn("TServerUser.IGetFile") ? resolved : std::nullopt;
  // The program's update files are served to every session, from their own
  // folder only.
  if (Pos("Update", path) > 0 && IsDirectory(UpdateFolder()) && IsPathInside(*resolved, UpdateFolder()))
    return resolved;
  return std::nullopt;
}

std::optional<std::string> ConfineUploadPath(const TServerUser& user, const std::string& path) {
  std::optional<std::string> resolved = ResolveClientPath(path);
  if (!resolved || NamesPassingFile(path, *resolved)) return std::nullopt;
  if (user.IsInTempFolder(ReplaceAll(path, "\\", "/")) && IsPathInside(*resolved, user.WorkFolder()))
    return user.WorkFolderIsOwn("TServerUser.ISetFile") ? resolved : std::nullopt;
  return std::nullopt;
}

// ---- chunks and names ----------------------------------------------------------------------------

int64_t DownloadChunkSize(int64_t bytesLeft, uint64_t freeBytes) {
  uint64_t memoryLimit = freeBytes / 640 * 64;
  int64_t limit = kDownloadChunkMax;
  if (memoryLimit != 0 && memoryLimit < static_cast<uint64_t>(limit)) limit = static_cast<int64_t>(memoryLimit);
  return std::max<int64_t>(0, std::min(bytesLeft, limit));
}

namespace {

uint64_t ReadProcMemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;  // the kernel reports kB
  }
  return 0;
}

std::atomic<TMemAvailableSource> g_mem_available_source{nullptr};

}  // namespace

uint64_t MemAvailableBytes() {
  TMemAvailableSource source = g_mem_available_source.load();
  return source ? source() : ReadProcMemAvailable();
}

void SetMemAvailableSource(TMemAvailableSource source) { g_mem_available_source.store(source); }

int64_t FolderBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  // Links to folders are not followed; links to files are not counted.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (IsPassingFileName(it->path().filename().string())) continue;
    if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
      uintmax_t size = it->file_size(sizeError);
      if (!sizeError) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

int64_t RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::string ReadWholeFile(const std::string& fileName) {
  std::unique_ptr<TTransferFile> file = TTransferFile::OpenRead(fileName);
  std::string bytes;
  file->ReadAppend(file->Size(), bytes);
  return bytes;
}

std::string ClientFileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kuvo
