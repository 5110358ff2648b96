// TMiniZip's handles and the four archive functions of the library.
#include "Zip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "FileUtils.h"
#include "StrUtils.h"
#include "Zip_internal.h"

namespace kuvo {

using zip_internal::TEntryInfo;

TMiniZip::TMiniZip() = default;

// The reader is closed before the writer. CloseZip still writes the stored comment here, but its
// result is dropped.
TMiniZip::~TMiniZip() {
  CloseUnzip();
  CloseZip();
}

// An unchanged name keeps the open archive, so further additions go into it. A different name
// first completes the archive written under the old name.
void TMiniZip::SetZipFileName(const std::string& name) {
  if (name == zip_file_name_) return;
  CloseZip();
  zip_file_name_ = name;
}

// A new name closes the reader, and with it the extraction counters kept in the reader. The next
// entry step or extraction reopens the archive from the new file.
void TMiniZip::SetUnzipFileName(const std::string& name) {
  if (name == unzip_file_name_) return;
  CloseUnzip();
  unzip_file_name_ = name;
}

void TMiniZip::SetComment(const std::string& comment) { comment_ = Trim(comment); }

// Message, file and errno are recorded together, so LastError, LastFailedFile and LastErrno always
// describe the same failure. The strerror text is appended only for a nonzero err, e.g. err ENOSPC
// turns "cannot complete archive a.zip" into that text plus ": " and the system's wording.
// Returning code lets callers write return Fail(...).
int TMiniZip::Fail(int code, const std::string& why, const std::string& file, int err) {
  last_error_ = why;
  last_failed_file_ = file;
  last_errno_ = err;
  if (err != 0) last_error_ += std::string(": ") + std::strerror(err);
  return code;
}

// Opens only on first use. APPEND_STATUS_CREATE makes a new file, so the first addition replaces
// any file of that name. False records no error; the callers do that.
bool TMiniZip::OpenZip() {
  if (writer_) return true;
  if (zip_file_name_.empty()) return false;
  zipFile handle = zipOpen64(zip_file_name_.c_str(), APPEND_STATUS_CREATE);
  if (!handle) return false;
  writer_ = std::make_unique<TWriter>();
  writer_->handle = handle;
  return true;
}

int TMiniZip::CloseZip() {
  if (!writer_) return 0;
  // errno is cleared so that a value left by earlier calls is not reported. It is read right after
  // zipClose, before reset can change it.
  errno = 0;
  const int result = zipClose(writer_->handle, comment_.empty() ? nullptr : comment_.c_str());
  const int err = errno;
  // The handle is never used again after zipClose, whatever its result, so a second CloseZip
  // returns 0.
  writer_.reset();
  if (result != ZIP_OK) Fail(result, "cannot complete archive " + zip_file_name_, zip_file_name_, err);
  return result;
}

bool TMiniZip::OpenUnzip() {
  if (reader_) return true;
  if (unzip_file_name_.empty()) return false;
  unzFile handle = unzOpen64(unzip_file_name_.c_str());
  if (!handle) return false;
  reader_ = std::make_unique<TReader>();
  reader_->handle = handle;
  return true;
}

void TMiniZip::CloseUnzip() {
  if (!reader_) return;
  unzClose(reader_->handle);
  reader_.reset();
}

// Both steps open the reader on demand and give false without setting LastError when the archive
// cannot be opened.
bool TMiniZip::GoToFirstEntry() { return OpenUnzip() && unzGoToFirstFile(reader_->handle) == UNZ_OK; }

bool TMiniZip::GoToNextEntry() { return OpenUnzip() && unzGoToNextFile(reader_->handle) == UNZ_OK; }

namespace {

// Compares device and inode, so another path to the archive (relative, absolute or a hard link) is
// recognised. A path that cannot be stat'ed counts as a different file.
bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool ZipFolder(const std::string& zipFile, const std::string& dir, const std::string& mask,
               const std::string& comment) {
  TMiniZip zip;
  zip.SetZipFileName(zipFile);
  zip.SetComment(comment);
  // The trailing "/" is removed so that joining with "/" gives a single separator.
  const std::string folder = RemoveTrailingBackslash(dir);
  struct stat archive {};
  // The archive's identity is read before anything is written, since the writer opens only at the
  // first addition. When the file does not exist yet, only the name comparison applies.
  const bool archiveExists = ::stat(zipFile.c_str(), &archive) == 0;
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : ListDir(folder, mask, false)) {
    const std::string path = folder + "/" + name;
    // The archive may sit in the folder it packs; adding it to itself would
    // read a file that grows while it is read.
    if (SameText(path, zipFile) || (archiveExists && SameFile(archive, path))) continue;
    files.emplace_back(path, name);
  }
  // With nothing to add the writer is never opened, so an existing archive stays untouched.
  if (files.empty()) return false;
  const int added = zip.AddFiles(files);
  const int closed = zip.CloseZip();
  // CloseZip runs even after a failed addition, so the partial archive is still closed. Success
  // needs both results to be zero.
  return added == 0 && closed == 0;
}

bool ZipFileList(const std::string& zipFile, const TStringList& files) {
  return ZipFileList(zipFile, files, nullptr);
}

namespace {

bool ZipFileListOnce(const std::string& zipFile, const TStringList& files, TZipFailure* failure);

}  // namespace

bool ZipFileList(const std::string& zipFile, const TStringList& files, TZipFailure* failure) {
  try {
    return ZipFileListOnce(zipFile, files, failure);
  } catch (const std::bad_alloc&) {
    // Not inside the adding (which tells the file it met): the list or the
    // archive's own records.
    if (failure) *failure = TZipFailure{zipFile, ENOMEM, "not enough memory to pack " + ExtractFileName(zipFile)};
    return false;
  }
}

namespace {

bool ZipFileListOnce(const std::string& zipFile, const TStringList& files, TZipFailure* failure) {
  // Preset so that the two early returns report "nothing to add"; later steps overwrite it.
  if (failure) *failure = TZipFailure{zipFile, 0, "nothing to add"};
  if (files.Count() == 0) return false;
  // Only the archive itself is left out (it may be listed when it sits in
  // the folder it packs); a file of another folder that has the archive's
  // name is packed.
  struct stat archive {};
  const bool archiveExists = ::stat(zipFile.c_str(), &archive) == 0;
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < files.Count(); ++i) {
    const std::string path = files.Strings(i);
    // The comparison here is exact, unlike the case-blind SameText of ZipFolder.
    if (path == zipFile || (archiveExists && SameFile(archive, path))) continue;
    list.emplace_back(path, ExtractFileName(path));
  }
  if (list.empty()) return false;  // no archive was written
  TMiniZip zip;
  zip.SetZipFileName(zipFile);
  const int result = zip.AddFiles(list);
  // The first failure is the one to tell: closing after it may fail too.
  TZipFailure first{zip.LastFailedFile(), zip.LastErrno(), zip.LastError()};
  const int closed = zip.CloseZip();
  // A failure of closing is reported only when every addition succeeded.
  if (result == 0 && closed != 0) first = TZipFailure{zip.LastFailedFile(), zip.LastErrno(), zip.LastError()};
  if (failure) *failure = std::move(first);
  return result == 0 && closed == 0;
}

}  // namespace

bool ExtractZip(const std::string& zipFile, const std::string& targetDir,
                const std::string& entryName, const TZipLimits& limits) {
  TMiniZip zip;
  zip.SetUnzipFileName(zipFile);
  zip.SetUzWithoutPath(true);
  zip.SetLimits(limits);
  // Without-path mode is always on here; overwrite keeps the component's default.
  return entryName.empty() ? zip.ExtractAll(targetDir) : zip.ExtractEntry(entryName, targetDir);
}

namespace {

std::string DetailsLine(const TEntryInfo& info) {
  // tm_mon is zero-based, hence the +1. The fields are zero-padded, and the sizes follow in
  // decimal, e.g. compressed 120 and size 300 end the line with ";120;300".
  char line[96];
  std::snprintf(line, sizeof line, "%.4u%.2u%.2u%.2u%.2u%.2u;%llu;%llu", info.date.tm_year,
                info.date.tm_mon + 1, info.date.tm_mday, info.date.tm_hour, info.date.tm_min,
                info.date.tm_sec, static_cast<unsigned long long>(info.compressed_size),
                static_cast<unsigned long long>(info.size));
  return line;
}

}  // namespace

void ListZipEntries(const std::string& zipFile, TStringList& names, TStringList* details) {
  names.Clear();
  unzFile handle = unzOpen64(zipFile.c_str());
  if (!handle) return;
  // An archive that cannot be read to its end gives no names, nor details.
  const int detailsBefore = details ? details->Count() : 0;
  unz_global_info64 global{};
  int err = unzGetGlobalInfo64(handle, &global);
  if (err == UNZ_OK) err = unzGoToFirstFile(handle);
  // After the last entry unzGoToNextFile gives UNZ_END_OF_LIST_OF_FILE. Any other non-OK value,
  // from any step, means the read broke off.
  for (; err == UNZ_OK; err = unzGoToNextFile(handle)) {
    TEntryInfo info;
    err = zip_internal::ReadEntryInfo(handle, info);
    if (err != UNZ_OK) break;
    names.Add(info.name);
    if (details) details->Add(DetailsLine(info));
  }
  // Only a read that reached the end keeps its results. An archive with no entries also ends here
  // with empty names.
  if (err != UNZ_END_OF_LIST_OF_FILE) {
    names.Clear();
    while (details && details->Count() > detailsBefore) details->Delete(details->Count() - 1);
  }
  // Reached on every path once the open succeeded.
  unzClose(handle);
}

}  // namespace kuvo
