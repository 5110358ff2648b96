// Reading archives: one entry into a folder, or all of them, several at once
// on worker threads with a handle each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "FileUtils.h"
#include "PassingFile.h"
#include "StrUtils.h"
#include "Zip_internal.h"

namespace kuvo {
namespace zip_internal {
namespace {

constexpr size_t kWritePiece = 256 * 1024;
// Below this many uncompressed bytes threads cost more than they save.
constexpr uint64_t kParallelFrom = uint64_t{4} << 20;

// Loops because write may take fewer bytes than asked. EINTR is retried; a 0 return counts as
// failure so the loop cannot spin.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The reverse of ZipDateOf: the year is stored in full and the month is zero-based.
timespec EntryTime(const tm_unz& date) {
  std::tm t{};
  t.tm_year = static_cast<int>(date.tm_year) - 1900;
  t.tm_mon = static_cast<int>(date.tm_mon);
  t.tm_mday = static_cast<int>(date.tm_mday);
  t.tm_hour = static_cast<int>(date.tm_hour);
  t.tm_min = static_cast<int>(date.tm_min);
  t.tm_sec = static_cast<int>(date.tm_sec);
  t.tm_isdst = -1;  // the stored date is local time
  return timespec{std::mktime(&t), 0};
}

// Closes the entry opened for reading unless it was closed on purpose.
class TOpenEntry {
 public:
  explicit TOpenEntry(unzFile uf) : uf_(uf) {}
  ~TOpenEntry() {
    if (uf_) unzCloseCurrentFile(uf_);
  }
  TOpenEntry(const TOpenEntry&) = delete;
  TOpenEntry& operator=(const TOpenEntry&) = delete;
  // Returns unzCloseCurrentFile's result, which is UNZ_CRCERROR after a full read with a wrong
  // checksum. It disarms the destructor so the entry is closed once.
  int Close() {
    const int err = unzCloseCurrentFile(uf_);
    uf_ = nullptr;
    return err;
  }

 private:
  unzFile uf_;
};

// Streams the open entry into a new file beside `path` and renames it over
// `path` once it is complete and its checksum was right.
int WriteEntryFile(unzFile uf, TOpenEntry& entry, const TEntryInfo& info, const std::string& path,
                   int64_t& bytesWritten, std::string& error) {
  std::string temp;
  // The temporary file is made in the target's own folder, so the final rename stays on one file
  // system and replaces path in one step; its name comes back in temp.
  const int fd = CreatePassingFile(ExtractFilePath(path), O_WRONLY, 0666, temp);
  if (fd < 0) {
    error = "cannot create " + path;
    return -1;
  }
  std::vector<char> buffer(kWritePiece);
  int result = 0;
  for (;;) {
    // Gives the bytes decompressed, 0 at the end of the entry, or a negative minizip error that
    // becomes the result.
    const int n = unzReadCurrentFile(uf, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      error = "cannot read entry " + info.name;
      result = n;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
      error = "cannot write " + path;
      result = -1;
      break;
    }
    // Counts bytes written even if a later step fails, so the caller's totals include them.
    bytesWritten += n;
  }
  // Times are set through the descriptor before it closes; a failure here is ignored.
  if (result == 0) {
    const timespec when = EntryTime(info.date);
    const timespec times[2] = {when, when};
    ::futimens(fd, times);
  }
  // close can report delayed write errors, so it counts as a failed write.
  if (::close(fd) != 0 && result == 0) {
    error = "cannot write " + path;
    result = -1;
  }
  // The checksum is known only after the whole stream was read. On earlier failures TOpenEntry's
  // destructor closes the entry instead.
  if (result == 0 && (result = entry.Close()) != UNZ_OK) error = "damaged entry " + info.name;
  if (result == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path;
    result = -1;
  }
  // Any failure removes the temporary file, leaving a file already at path as it was.
  if (result != 0) ::unlink(temp.c_str());
  return result;
}

}  // namespace

bool IsEmptyArchive(const std::string& zipFile) {
  // The end record: the entry counts sit at offsets 8 and 10, and the comment length at 20, all
  // little-endian. A 30-byte file with comment length 8 and zero counts qualifies.
  constexpr size_t kEndRecord = 22;  // with no comment
  const int fd = ::open(zipFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[kEndRecord];
  struct stat st {};
  // pread of 22 bytes fails for shorter files, which gives false.
  const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, head, sizeof head, 0) == sizeof head;
  ::close(fd);
  if (!read || std::memcmp(head, "PK\x05\x06", 4) != 0) return false;
  const auto u16 = [&](int at) { return head[at] | (head[at + 1] << 8); };
  return u16(8) == 0 && u16(10) == 0 && static_cast<int64_t>(kEndRecord) + u16(20) == st.st_size;
}

int ReadEntryInfo(unzFile uf, TEntryInfo& info) {
  unz_file_info64 fi{};
  // The extra zero byte keeps the buffer terminated; longer names are cut at kMaxStoredNameLength.
  char name[kMaxStoredNameLength + 1] = {};
  const int err = unzGetCurrentFileInfo64(uf, &fi, name, kMaxStoredNameLength, nullptr, 0, nullptr, 0);
  if (err != UNZ_OK) return err;
  // The view ends at the stored length, not at the first NUL, so a NUL inside the name is seen and
  // refused later.
  const std::string_view stored(name, std::min<uLong>(fi.size_filename, kMaxStoredNameLength));
  info.has_nul = stored.find('\0') != std::string_view::npos;
  // Bit 11 of the general purpose flag is the ZIP format's UTF-8 name flag.
  info.name = DecodeEntryName(stored, (fi.flag & (1u << 11)) != 0);
  info.compressed_size = fi.compressed_size;
  info.size = fi.uncompressed_size;
  info.date = fi.tmu_date;
  return UNZ_OK;
}

int ExtractEntryTo(unzFile uf, const TEntryInfo& info, const TExtractTarget& target,
                   int64_t& bytesWritten, std::string& error) {
  // Reset so that a refused entry reports 0 bytes.
  bytesWritten = 0;
  const TTargetName name = ResolveTargetName(info.name, target.without_path);
  // Refused before the entry is opened, so nothing is created on disk.
  if (info.has_nul || name.kind == TTargetName::Kind::kRefused) {
    error = info.has_nul ? "entry name holds a NUL byte" : name.error;
    return -1;
  }
  int err = unzOpenCurrentFile(uf);
  if (err != UNZ_OK) {
    error = "cannot open entry " + info.name;
    return err;
  }
  // From here every return closes the entry, through Close or the destructor.
  TOpenEntry entry(uf);
  const std::string path = target.dir + name.relative;
  const bool nested = name.relative.find('/') != std::string::npos;
  const std::string folder = name.kind == TTargetName::Kind::kFolder ? path : ExtractFilePath(path);
  // Folders inside the name may already exist as links that lead elsewhere.
  if ((nested || name.kind == TTargetName::Kind::kFolder) && !IsPathInside(folder, target.dir)) {
    error = "entry would be written outside the target folder: " + info.name;
    return -1;
  }
  // IsDirectory is checked again because ForceFolder also returns true after EACCES.
  if (!ForceFolder(folder) || !IsDirectory(folder)) {
    error = "cannot create folder " + folder;
    return -1;
  }
  if (name.kind == TTargetName::Kind::kFolder) return entry.Close();
  struct stat st {};
  // lstat sees a symbolic link at path as itself, and the rename then replaces the link rather
  // than the file it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    // 1 leaves the existing file; nothing was opened for writing.
    if (!target.overwrite) return 1;
    if (S_ISDIR(st.st_mode)) {
      error = "a folder stands where the entry goes: " + path;
      return -1;
    }
  }
  return WriteEntryFile(uf, entry, info, path, bytesWritten, error);
}

}  // namespace zip_internal

using zip_internal::TEntryInfo;
using zip_internal::TExtractTarget;

int TMiniZip::ExtractCurrent(const std::string& targetDir) {
  last_error_.clear();
  if (!OpenUnzip()) return Fail(-1, "cannot open archive " + unzip_file_name_);
  TEntryInfo info;
  int err = zip_internal::ReadEntryInfo(reader_->handle, info);
  if (err != UNZ_OK) return Fail(err, "cannot read the entry of " + unzip_file_name_);
  // Checked with this one entry and its size added to what this reader already extracted: with
  // maxEntries 10000 and 10000 done, the entry is refused.
  const std::string why =
      RefusalOf(zip_internal::ResolveTargetName(info.name, uz_without_path_), info, 1, info.size);
  if (!why.empty()) {
    zip_internal::LogRefusal(unzip_file_name_, why);
    return Fail(-1, why);
  }
  const TExtractTarget target{AddTrailingBackslash(targetDir), uz_without_path_, uz_overwrite_};
  int64_t written = 0;
  std::string error;
  err = zip_internal::ExtractEntryTo(reader_->handle, info, target, written, error);
  // Counted whatever the outcome, so repeated calls add up against the limits, failed entries too.
  reader_->extracted_entries += 1;
  reader_->extracted_bytes += written;
  // 1 is not a failure here, so LastError stays empty.
  return err == 0 || err == 1 ? err : Fail(err, error);
}

bool TMiniZip::ExtractEntry(const std::string& entryName, const std::string& targetDir) {
  last_error_.clear();
  if (!OpenUnzip()) {
    Fail(-1, "cannot open archive " + unzip_file_name_);
    return false;
  }
  // Entries whose info cannot be read are skipped. The comparison uses the decoded name and
  // ignores case.
  for (int err = unzGoToFirstFile(reader_->handle); err == UNZ_OK;
       err = unzGoToNextFile(reader_->handle)) {
    TEntryInfo info;
    if (zip_internal::ReadEntryInfo(reader_->handle, info) == UNZ_OK && SameText(info.name, entryName))
      return ExtractCurrent(targetDir) == 0;
  }
  Fail(-1, "no entry " + entryName + " in " + unzip_file_name_);
  return false;
}

namespace {

struct TPlannedEntry {
  // Lets any handle, including a worker's own, jump straight to this entry.
  unz64_file_pos pos{};
  TEntryInfo info;
};

struct TPlanResult {
  bool ok = true;
  int64_t entries = 0;
  int64_t bytes = 0;
  std::string error;
};

// Runs on the shared handle and stops at the first entry whose result is not 0. That entry still
// counts in entries.
TPlanResult ExtractPlan(unzFile uf, const std::vector<TPlannedEntry>& plan,
                        const TExtractTarget& target) {
  TPlanResult result;
  for (const TPlannedEntry& e : plan) {
    int64_t written = 0;
    unz64_file_pos pos = e.pos;
    int err = unzGoToFilePos64(uf, &pos);
    if (err == UNZ_OK) err = zip_internal::ExtractEntryTo(uf, e.info, target, written, result.error);
    else result.error = "cannot find entry " + e.info.name;
    result.entries += 1;
    result.bytes += written;
    if (err != 0) {
      result.ok = false;
      break;
    }
  }
  return result;
}

// Each worker reads the archive through a handle of its own and takes the
// next entry in archive order; after a failure no further entry is started.
// The reported failure is the one of the earliest entry.
TPlanResult ExtractPlanParallel(const std::string& zipFile, const std::vector<TPlannedEntry>& plan,
                                const TExtractTarget& target, unsigned threads) {
  // next hands out indexes in archive order. stop keeps workers from starting new entries; entries
  // already under way finish.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> entries{0}, bytes{0};
  // Each slot is written only by the worker that took that index, so no lock is needed; they are
  // read after join.
  std::vector<std::string> errors(plan.size());
  // char rather than bool: vector<bool> packs bits, and neighbouring elements written by different
  // threads would share a byte.
  std::vector<char> failed(plan.size(), 0);
  auto work = [&] {
    // If the handle cannot be opened, every entry this worker takes fails with "cannot read
    // archive".
    unzFile uf = unzOpen64(zipFile.c_str());
    for (size_t i; !stop && (i = next++) < plan.size();) {
      int64_t written = 0;
      unz64_file_pos pos = plan[i].pos;
      int err = uf ? unzGoToFilePos64(uf, &pos) : -1;
      try {
        if (err == UNZ_OK) err = zip_internal::ExtractEntryTo(uf, plan[i].info, target, written, errors[i]);
        else errors[i] = "cannot read archive " + zipFile;
      } catch (...) {
        // Nothing leaves a worker thread: the entry fails (want of memory).
        err = -1;
        try {
          errors[i] = "not enough memory to extract " + plan[i].info.name;
        } catch (...) {
        }
      }
      entries += 1;
      bytes += written;
      if (err != 0) {
        failed[i] = 1;
        stop = true;
      }
    }
    if (uf) unzClose(uf);
  };
  std::vector<std::thread> workers;
  try {
    // At most one thread per entry.
    for (unsigned t = 0; t < std::min<size_t>(threads, plan.size()); ++t) workers.emplace_back(work);
  } catch (...) {
    // Threads that cannot start (want of memory or of threads) leave their
    // entries to the others; with none, this thread extracts them.
  }
  // When no thread started, the calling thread runs the same loop.
  if (workers.empty()) work();
  for (auto& w : workers) w.join();
  TPlanResult result;
  result.entries = entries;
  result.bytes = bytes;
  // Scanning in plan order reports the earliest failed entry, not the one that failed first in
  // time.
  for (size_t i = 0; i < plan.size() && result.ok; ++i) {
    if (!failed[i]) continue;
    result.ok = false;
    result.error = errors[i];
  }
  return result;
}

}  // namespace

bool TMiniZip::ExtractAll(const std::string& targetDir) {
  last_error_.clear();
  if (!OpenUnzip()) {
    // An archive that minizip cannot open yet has a valid empty end record succeeds with nothing
    // written.
    if (zip_internal::IsEmptyArchive(unzip_file_name_)) return true;
    Fail(-1, "cannot open archive " + unzip_file_name_);
    return false;
  }
  const TExtractTarget target{AddTrailingBackslash(targetDir), uz_without_path_, uz_overwrite_};
  // Every entry is looked at before anything is written, so an archive that
  // is refused leaves the target folder as it was.
  std::vector<TPlannedEntry> plan;
  bool listed = true;
  uint64_t total = 0;
  bool duplicates = false;
  std::set<std::string> names;
  unzFile uf = reader_->handle;
  int err = unzGoToFirstFile(uf);
  // An archive without entries succeeds.
  if (err == UNZ_END_OF_LIST_OF_FILE) return true;
  for (; err == UNZ_OK; err = unzGoToNextFile(uf)) {
    TPlannedEntry e;
    if (zip_internal::ReadEntryInfo(uf, e.info) != UNZ_OK || unzGetFilePos64(uf, &e.pos) != UNZ_OK) {
      listed = false;
      break;
    }
    const auto name = zip_internal::ResolveTargetName(e.info.name, uz_without_path_);
    // Each size is capped, and the first sum over the limit ends the loop, so total cannot wrap
    // around.
    total += std::min<uint64_t>(e.info.size, UINT64_MAX / 4);
    // plan.size() + 1 counts this entry, so a 10001st entry is refused under maxEntries 10000
    // before anything is written.
    const std::string why = RefusalOf(name, e.info, plan.size() + 1, total);
    if (!why.empty()) {
      zip_internal::LogRefusal(unzip_file_name_, why);
      Fail(-1, why);
      return false;
    }
    if (name.kind == zip_internal::TTargetName::Kind::kFile && !names.insert(name.relative).second)
      duplicates = true;
    plan.push_back(std::move(e));
  }
  // A listing that broke off still extracts the planned entries and then reports failure.
  if (err != UNZ_OK && err != UNZ_END_OF_LIST_OF_FILE) listed = false;
  const unsigned threads = zip_internal::EffectiveThreads(threads_);
  // With threads_ 0, a 1 MiB archive stays sequential and a 4 MiB one may go parallel. An explicit
  // count above 1 skips the size test.
  const bool parallel = threads > 1 && plan.size() > 1 && !duplicates &&
                        (threads_ > 1 || total >= zip_internal::kParallelFrom);
  const TPlanResult done = parallel ? ExtractPlanParallel(unzip_file_name_, plan, target, threads)
                                    : ExtractPlan(uf, plan, target);
  reader_->extracted_entries += done.entries;
  reader_->extracted_bytes += done.bytes;
  // An entry's failure wins over a broken listing in LastError.
  if (!done.ok) Fail(-1, done.error);
  else if (!listed) Fail(-1, "cannot read archive " + unzip_file_name_);
  return done.ok && listed;
}

std::string TMiniZip::RefusalOf(const zip_internal::TTargetName& name, const TEntryInfo& info,
                                size_t entries, uint64_t totalSize) const {
  if (info.has_nul) return "entry name holds a NUL byte";
  if (name.kind == zip_internal::TTargetName::Kind::kRefused) return name.error;
  // The count includes what this reader extracted before, so limits span several calls on one
  // archive.
  if (reader_->extracted_entries + static_cast<int64_t>(entries) > limits_.maxEntries)
    return "more than " + std::to_string(limits_.maxEntries) + " entries";
  // Capped before conversion so the value stays positive as an int64_t.
  const auto size = static_cast<int64_t>(std::min<uint64_t>(totalSize, INT64_MAX / 2));
  if (reader_->extracted_bytes + size > limits_.maxTotalSize)
    return "more than " + std::to_string(limits_.maxTotalSize) + " bytes uncompressed";
  return "";
}

}  // namespace kuvo
