/*
 * Keeps a form's files in two tables, a Directory row per file and its content as numbered FAT
 * blobs, and writes them back to disk. Storing reads the file through TInputFile one cluster at a
 * time into FAT rows after the Directory row; restoring reads the Directory row, then streams the
 * FAT rows in ClusterNo order into a TTargetFile that replaces the target only after every byte
 * was written and the total matched the stored size. The only shared state is the process-wide
 * cluster size, which storing reads and restoring never uses. Deleting removes FAT rows before the
 * Directory row.
 */
#include "DbFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "ApplicationLogger.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Settings.h"

namespace kuvo {

namespace {

// Relaxed order is enough: the size is a lone value, and each store reads it once at its start.
std::atomic<int32_t> g_chunk_size{kDefaultDBChunkSize};

void LogFileError(const std::string& operation, const std::string& message) {
  ApplicationLogger().Log(kLogError, "An error occured in " + operation + ". Message: " + message);
}

std::string ErrnoText() { return std::strerror(errno); }

// A file opened for reading; closed when the object ends.
class TInputFile {
 public:
  // A path that opens but is not a regular file (a folder, a device) is closed at once, so
  // IsOpen() is false for it; st_ stays zeroed when fstat fails.
  explicit TInputFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && (fstat(fd_, &st_) != 0 || !S_ISREG(st_.st_mode))) Close();
  }
  ~TInputFile() { Close(); }
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return st_.st_size; }
  TDateTime ModificationTime() const;
  // Fills buffer up to its size; fewer bytes only at the end of the file.
  // False when a read fails.
  bool ReadFull(std::string& buffer, size_t& got) const;

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
  struct stat st_ {};
};

// Local time of the last change. A leap second (tm_sec 60) is clamped to 59 to keep EncodeTime in
// range; nanoseconds become whole milliseconds, e.g. 123456789 ns gives 123 ms.
TDateTime TInputFile::ModificationTime() const {
  time_t seconds = st_.st_mtim.tv_sec;
  struct tm local {};
  localtime_r(&seconds, &local);
  auto ms = static_cast<int>(st_.st_mtim.tv_nsec / 1000000);
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), ms);
}

// read may return fewer bytes than asked, so it is repeated until the buffer is full or read
// returns 0; EINTR is retried. With a 262144-byte buffer and 100000 bytes left, got is 100000 and
// the result true.
bool TInputFile::ReadFull(std::string& buffer, size_t& got) const {
  got = 0;
  while (got < buffer.size()) {
    ssize_t n = read(fd_, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The content of a restored file, written beside its target and moved over
// it only when complete; removed when abandoned.
class TTargetFile {
 public:
  explicit TTargetFile(std::string target) : target_(std::move(target)) {}
  ~TTargetFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  TTargetFile(const TTargetFile&) = delete;
  TTargetFile& operator=(const TTargetFile&) = delete;

  bool Create();
  bool Write(const std::string& bytes);
  // Closes the file and puts it in place of the target.
  bool Commit();

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
};

// The temporary name is ".<name>.part<pid>_<counter>" in the target's own folder, so the later
// rename stays on one file system. O_EXCL refuses an existing name; only then is the next counter
// tried, up to 100 times. Any other error stops at once with errno left for the caller's report.
bool TTargetFile::Create() {
  static std::atomic<unsigned> counter{0};
  std::string base = ExtractFilePath(target_) + "." + ExtractFileName(target_) + ".part";
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string name = base + std::to_string(getpid()) + "_" + std::to_string(counter++);
    fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) temp_ = name;
    else if (errno != EEXIST) break;
  }
  return fd_ >= 0;
}

// Partial writes are continued; a write that returns 0 counts as a failure so the loop cannot
// spin.
bool TTargetFile::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// fd_ is cleared before close so the destructor never closes it twice; temp_ is cleared only after
// the rename succeeded, so a failed commit still leaves the destructor to unlink the temporary
// file.
bool TTargetFile::Commit() {
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || rename(temp_.c_str(), target_.c_str()) != 0) return false;
  temp_.clear();
  return true;
}

// Size divided by cluster size, rounded up: 600000 bytes with 262144-byte clusters give 2 + 1 = 3;
// an empty file gives 0.
int32_t ClusterCount(int64_t size, int32_t cluster) {
  return static_cast<int32_t>(size / cluster + (size % cluster != 0 ? 1 : 0));
}

// The stored name without any folder part (either separator).
std::string StoredBareName(const std::string& stored) {
  size_t p = stored.find_last_of("/\\");
  return p == std::string::npos ? stored : stored.substr(p + 1);
}

// Every statement here filters on FormID, so each query gets it bound at creation; the caller
// binds the rest.
std::unique_ptr<TLocalQuery> FileQuery(TLocalDataSet& c, const std::string& sql, int32_t formId) {
  std::unique_ptr<TLocalQuery> q = c.NewLocalQuery();
  q->SetSQLText(sql);
  q->ParamByName("FormID").SetAsInteger(formId);
  return q;
}

// All ids are read before any is used, so the caller's own statements run only after this select
// is done.
std::vector<int32_t> StoredFileIds(TLocalDataSet& c, int32_t formId) {
  auto q = FileQuery(c, "SELECT FileID FROM Directory WHERE FormID =:FormID", formId);
  std::vector<int32_t> ids;
  for (q->Open(); !q->Eof(); q->Next()) ids.push_back(q->Fields(0).AsInteger());
  return ids;
}

// Inserts the clusters read from file; stored receives the bytes stored.
// False after a failed read.
bool InsertClusters(TLocalDataSet& c, int32_t formId, int32_t fileId, const TInputFile& file,
                    const std::string& fileName, int64_t& stored) {
  // The cluster size is read once, so every cluster of this file but the last has the same length.
  // With 262144 and a 600000-byte file, clusters 0 and 1 are full, cluster 2 holds 75712 bytes and
  // the short read ends the loop; a 524288-byte file needs a third read that gets 0 bytes and
  // stores nothing.
  const auto cluster = static_cast<size_t>(DBChunkSize());
  auto q = FileQuery(c, "INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData)VALUES(:FormID,:FileID,:ClusterNo,:ClusterData)",
                     formId);
  // Positions follow the statement: 0 FormID, 1 FileID, 2 ClusterNo, 3 ClusterData.
  TParams& params = q->Params();  // bound by position
  params[1].SetAsInteger(fileId);
  stored = 0;
  std::string buffer;
  for (int32_t no = 0;; ++no) {
    // The buffer was moved into the blob parameter on the previous turn, so its length is set
    // again before each read.
    buffer.resize(cluster);
    size_t got = 0;
    if (!file.ReadFull(buffer, got)) {
      LogFileError("StoreFileClusters", "reading \"" + fileName + "\" failed: " + ErrnoText());
      return false;
    }
    if (got == 0) break;
    buffer.resize(got);
    params[2].SetAsInteger(no);
    params[3].SetAsBlob(std::move(buffer));
    q->ExecSQL();
    stored += static_cast<int64_t>(got);
    if (got < cluster) break;
  }
  return true;
}

// Appends the clusters of the file to out in ClusterNo order; written
// receives the bytes written. False when writing fails.
bool WriteClusters(TLocalDataSet& c, int32_t formId, int32_t fileId, TTargetFile& out, int64_t& written) {
  // ORDER BY ClusterNo puts the blobs back in file order. A failed write returns at once with
  // errno from write still set; written lets the caller compare the total with the Directory size.
  auto fat = FileQuery(c, "SELECT ClusterData, ClusterNo from FAT where FormID =:FormID AND FileID =:FileID ORDER BY ClusterNo",
                       formId);
  fat->ParamByName("FileID").SetAsInteger(fileId);
  fat->SetUniDirectional(true);  // one cluster in memory at a time
  written = 0;
  for (fat->Open(); !fat->Eof(); fat->Next()) {
    const TDbValue& data = fat->Fields(0).Value();
    if (!out.Write(data.s)) return false;
    written += static_cast<int64_t>(data.s.size());
  }
  return true;
}

}  // namespace

int32_t DBChunkSize() { return g_chunk_size.load(std::memory_order_relaxed); }

void SetDBChunkSize(int32_t bytes) {
  if (bytes < 1) {
    LogFileError("SetDBChunkSize", "cluster size " + std::to_string(bytes) + " refused");
    return;
  }
  g_chunk_size.store(bytes, std::memory_order_relaxed);
}

void LoadDBChunkSize(const std::string& confFile) {
  int32_t current = DBChunkSize();
  // The current size is the default, so a missing key changes nothing; a different value goes
  // through SetDBChunkSize, which refuses one below 1.
  int32_t value = ReadIniInteger(confFile, ini::kGeneral, "DBChunkSize", current);
  if (value != current) SetDBChunkSize(value);
}

bool GetFileClusterInfo(const std::string& fileName, TDateTime& fileDate, int64_t& fileSize,
                        int32_t& clusterCount) {
  TInputFile file(fileName);
  if (!file.IsOpen()) return false;
  fileDate = file.ModificationTime();
  fileSize = file.Size();
  clusterCount = ClusterCount(fileSize, DBChunkSize());
  return true;
}

// MAX over no rows yields one NULL row, hence 0; FileIDs 0, 1 and 4 give 5.
int32_t NextDatabaseFileID(TLocalDataSet& connection, int32_t formId) {
  auto q = FileQuery(connection, "SELECT MAX(FileID) FROM Directory WHERE FormID =:FormID", formId);
  q->Open();
  return q->Eof() || q->Fields(0).IsNull() ? 0 : q->Fields(0).AsInteger() + 1;
}

bool StoreFileClusters(TLocalDataSet& connection, int32_t formId, int32_t fileId, const std::string& fileName) {
  TInputFile file(fileName);
  if (!file.IsOpen()) {
    LogFileError("StoreFileClusters", "cannot open \"" + fileName + "\"");
    return false;
  }
  int64_t stored = 0;
  return InsertClusters(connection, formId, fileId, file, fileName, stored);
}

// The size is checked before any row is written because FileSize is stored as a 32-bit integer; a
// failure after the Directory insert leaves rows the caller's rollback removes.
bool StoreFileInDatabase(TLocalDataSet& connection, const std::string& fileName, int32_t formId,
                         int32_t fileType) {
  TInputFile file(fileName);
  if (!file.IsOpen()) return false;
  const int64_t size = file.Size();
  if (size > INT32_MAX) {
    LogFileError("StoreFileInDatabase", "\"" + fileName + "\" is too large to be stored");
    return false;
  }
  const int32_t cluster = DBChunkSize();
  const int32_t fileId = NextDatabaseFileID(connection, formId);
  auto q = FileQuery(connection,
                     "INSERT INTO Directory (FormID, FileID, FileName, FileDate, FileSize, FileCountCluster, "
                     "FileType) values(:FormID, :FileID, :FileName, :FileDate, :FileSize, :FileCountCluster, "
                     ":FileType)",
                     formId);
  q->ParamByName("FileID").SetAsInteger(fileId);
  q->ParamByName("FileName").SetAsString(ExtractFileName(fileName));
  q->ParamByName("FileDate").SetAsDateTime(file.ModificationTime());
  q->ParamByName("FileSize").SetAsInteger(static_cast<int32_t>(size));
  q->ParamByName("FileCountCluster").SetAsInteger(ClusterCount(size, cluster));
  q->ParamByName("FileType").SetAsInteger(fileType);
  q->ExecSQL();
  int64_t stored = 0;
  if (!InsertClusters(connection, formId, fileId, file, fileName, stored)) return false;
  // InsertClusters reads until the end of the file, so a file that grew or shrank after Size() was
  // taken yields a different total.
  if (stored != size) {
    LogFileError("StoreFileInDatabase", "\"" + fileName + "\" changed while it was stored (" +
                                            std::to_string(stored) + " of " + std::to_string(size) + " bytes)");
    return false;
  }
  return true;
}

TRestoreFault RestoreFaultOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return TRestoreFault::kNoSpace;
    case EMFILE:
    case ENFILE:
      return TRestoreFault::kNoDescriptors;
    default:
      return TRestoreFault::kOther;
  }
}

bool RestoreFileFromDatabase(TLocalDataSet& connection, const std::string& target, int32_t formId,
                             int32_t fileId, bool targetIsFolder, TRestoreFault* fault) {
  TRestoreFault ignored = TRestoreFault::kNone;
  // When no fault pointer is given, why refers to a local, so the code below can always assign it.
  TRestoreFault& why = fault ? *fault : ignored;
  why = TRestoreFault::kNone;
  const std::string where = "file " + std::to_string(fileId) + " of form " + std::to_string(formId);
  auto dir = FileQuery(connection, "SELECT FileName, FileSize FROM Directory WHERE FormID =:FormID AND FileID =:FileID",
                       formId);
  dir->ParamByName("FileID").SetAsInteger(fileId);
  dir->Open();
  if (dir->Eof()) {
    LogFileError("RestoreFileFromDatabase", "no stored " + where);
    why = TRestoreFault::kDamaged;
    return false;
  }
  const std::string name = StoredBareName(dir->Fields(0).AsString());
  const int64_t size = dir->Fields(1).AsInt64();
  // The directory query is closed before the cluster query opens on the same connection.
  dir.reset();
  std::string path = target;
  if (targetIsFolder) {
    // The name comes from the database: it must stay a plain name inside the folder.
    path = AddTrailingDelimiter(target) + name;
    // A stored name that is not bare or whose path leaves the folder is refused before any file is
    // created.
    if (!IsBareFileName(name) || !IsPathInside(path, target)) {
      LogFileError("RestoreFileFromDatabase", "the stored name of " + where + " is not a bare file name");
      why = TRestoreFault::kDamaged;
      return false;
    }
  }
  // The errno of a failed write is taken before anything else can change it.
  const auto failed = [&](const std::string& what) {
    const int error = errno;
    why = RestoreFaultOfErrno(error);
    LogFileError("RestoreFileFromDatabase", what + "\"" + path + "\": " + std::strerror(error));
    return false;
  };
  TTargetFile out(path);
  if (!out.Create()) return failed("cannot create ");
  int64_t written = 0;
  // A write that fails without setting errno would otherwise be reported with an older errno; with
  // 0 it maps to kOther.
  errno = 0;
  if (!WriteClusters(connection, formId, fileId, out, written)) return failed("writing ");
  // Returning here lets the destructor of out unlink the temporary file, so the target keeps its
  // old content.
  if (written != size) {
    LogFileError("RestoreFileFromDatabase", "the clusters of " + where + " hold " + std::to_string(written) +
                                                " bytes, the directory " + std::to_string(size));
    why = TRestoreFault::kDamaged;
    return false;
  }
  if (!out.Commit()) return failed("cannot write ");
  return true;
}

int32_t RestoreFilesFromDatabase(TLocalDataSet& connection, const std::string& folder, int32_t formId,
                                 TRestoreFault* fault) {
  if (fault) *fault = TRestoreFault::kNone;
  std::vector<int32_t> ids = StoredFileIds(connection, formId);
  for (int32_t id : ids) {
    TRestoreFault why = TRestoreFault::kNone;
    // A failure is logged by the file's restore; the first one is kept.
    if (!RestoreFileFromDatabase(connection, folder, formId, id, true, &why) && fault &&
        *fault == TRestoreFault::kNone)
      *fault = why == TRestoreFault::kNone ? TRestoreFault::kOther : why;
  }
  return static_cast<int32_t>(ids.size());
}

// FAT rows go first; if deleting them throws, the Directory row stays and the file remains listed.
// Only exceptions derived from std::exception are caught.
bool DeleteFileFromDatabase(TLocalDataSet& connection, int32_t formId, int32_t fileId) {
  try {
    auto q = FileQuery(connection, "DELETE FROM FAT WHERE FormID =:FormID AND FileID =:FileID", formId);
    q->ParamByName("FileID").SetAsInteger(fileId);
    q->ExecSQL();
  } catch (const std::exception& e) {
    LogFileError("DeleteFileFromDatabase", e.what());
    return false;
  }
  try {
    auto q = FileQuery(connection, "DELETE FROM Directory WHERE FormID =:FormID AND FileID =:FileID", formId);
    q->ParamByName("FileID").SetAsInteger(fileId);
    q->ExecSQL();
  } catch (const std::exception& e) {
    LogFileError("DeleteFileFromDatabase", e.what());
  }
  return true;
}

bool DeleteFilesFromDatabase(TLocalDataSet& connection, int32_t formId) {
  bool all = true;
  // The call is placed before && all so that every file is tried after a failure.
  for (int32_t id : StoredFileIds(connection, formId)) all = DeleteFileFromDatabase(connection, formId, id) && all;
  return all;
}

}  // namespace kuvo
