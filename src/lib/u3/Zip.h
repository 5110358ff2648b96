#pragma once
// ZIP archives over minizip and zlib: filing packages whose entries are plain
// files under their bare names, written with deflate at level 9.
//
// Paths use "/" as folder separator. Entry names are UTF-8 inside; names an
// archive stores without the UTF-8 flag are taken as UTF-8 when they are valid
// UTF-8 and as Windows-1252 otherwise, and names written with characters
// beyond ASCII carry the flag.
//
// Extraction never writes outside its target folder: an entry whose name is
// absolute or holds a ".." part (after "\" becomes "/") is refused, and so is
// a path that a symbolic link would lead out of the folder. Archives with more
// entries or more uncompressed bytes than the limits allow are refused before
// anything is written. A file is written under a temporary name and renamed
// into place only when it is complete, so a failed entry never leaves a
// truncated file nor destroys the file it would have replaced.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "StringList.h"

namespace kuvo {
namespace zip_internal {
struct TTargetName;
struct TEntryInfo;
}  // namespace zip_internal

// Limits of one extraction (one TMiniZip reading one archive).
struct TZipLimits {
  int64_t maxEntries = 10000;
  int64_t maxTotalSize = int64_t{2} << 30;  // uncompressed bytes (2 GiB)
};

// One archive being written and one being read. Not thread-safe: each caller
// uses its own component (it may use worker threads of its own inside).
class TMiniZip {
 public:
  TMiniZip();
  // Closes the archive being read and the one being written (with the comment
  // when there is one); errors of closing are lost here, see CloseZip.
  ~TMiniZip();
  TMiniZip(const TMiniZip&) = delete;
  TMiniZip& operator=(const TMiniZip&) = delete;

  const std::string& ZipFileName() const { return zip_file_name_; }
  void SetZipFileName(const std::string& name);  // a new name closes the open archive
  const std::string& UnzipFileName() const { return unzip_file_name_; }
  void SetUnzipFileName(const std::string& name);
  const std::string& Comment() const { return comment_; }
  void SetComment(const std::string& comment);  // stored trimmed
  bool UzWithoutPath() const { return uz_without_path_; }
  void SetUzWithoutPath(bool v) { uz_without_path_ = v; }
  bool UzOverwrite() const { return uz_overwrite_; }
  void SetUzOverwrite(bool v) { uz_overwrite_ = v; }
  const TZipLimits& Limits() const { return limits_; }
  void SetLimits(const TZipLimits& limits) { limits_ = limits; }
  // Worker threads for compressing several files and extracting several
  // entries; 0 (the default) uses the machine's cores, 1 works sequentially.
  unsigned Threads() const { return threads_; }
  void SetThreads(unsigned n) { threads_ = n; }
  // Why the last failing operation failed ("" after a success).
  const std::string& LastError() const { return last_error_; }
  // The file the last failure met (an input file or the archive; "" when
  // none) and the system's error number then (0 when none applies).
  const std::string& LastFailedFile() const { return last_failed_file_; }
  int LastErrno() const { return last_errno_; }

  // Adds one file under entryName to the archive being written, creating the
  // archive on first use. 0 on success; -1 for an empty name, an archive that
  // cannot be created, a file that cannot be opened or read or a failed write;
  // otherwise minizip's error of opening or closing the entry. Want of memory
  // fails the call (LastErrno ENOMEM, "not enough memory to pack <entry>").
  int AddFile(const std::string& fileName, const std::string& entryName);
  // Adds (file, entry name) pairs in order, compressing several at once; stops
  // at the first failure. Returns the result of the last addition (0 when the
  // list is empty). The archive holds exactly what AddFile one by one gives.
  int AddFiles(const std::vector<std::pair<std::string, std::string>>& files);
  // Closes the archive being written, with the comment. 0 when there was none
  // or it was completed, else minizip's error (the archive is then unusable).
  int CloseZip();

  // Extracts the first entry whose stored name equals entryName ignoring
  // letter case into targetDir (a "/" is added when missing).
  bool ExtractEntry(const std::string& entryName, const std::string& targetDir);
  // Extracts every entry into targetDir. False when the archive cannot be read,
  // is refused (names, limits: nothing is written then) or an entry fails;
  // entries written before the failure stay, and with several threads so may
  // entries after it that were already under way.
  bool ExtractAll(const std::string& targetDir);
  // Extracts the current entry of the archive being read into targetDir.
  // 0 done (a folder entry creates its folder); 1 the target file exists and
  // UzOverwrite is off (nothing written); -1 refused or not written; other
  // values are minizip's errors (a wrong checksum, a damaged entry).
  int ExtractCurrent(const std::string& targetDir);
  // Moves to the first or next entry of the archive being read, opening it
  // when needed; false at the end or on an error.
  bool GoToFirstEntry();
  bool GoToNextEntry();

  struct TReader;  // the archive being read (Zip_internal.h)
  struct TWriter;  // the archive being written

 private:
  bool OpenUnzip();
  void CloseUnzip();
  bool OpenZip();
  int Fail(int code, const std::string& why, const std::string& file = std::string(), int err = 0);
  // AddFile and AddFiles without their guard against want of memory (which
  // fails the call with ENOMEM); at: the index of the file being added.
  int AddFileOnce(const std::string& fileName, const std::string& entryName);
  int AddFilesFrom(const std::vector<std::pair<std::string, std::string>>& files, size_t& at);
  // Why an entry may not be extracted ("" when it may): its name, or the
  // limits with `entries` more entries and `totalSize` more bytes.
  std::string RefusalOf(const zip_internal::TTargetName& name, const zip_internal::TEntryInfo& info,
                        size_t entries, uint64_t totalSize) const;

  std::string zip_file_name_;
  std::string unzip_file_name_;
  std::string comment_;
  bool uz_without_path_ = false;
  bool uz_overwrite_ = true;
  TZipLimits limits_;
  unsigned threads_ = 0;
  std::string last_error_;
  std::string last_failed_file_;
  int last_errno_ = 0;
  std::unique_ptr<TWriter> writer_;
  std::unique_ptr<TReader> reader_;
};

// Creates zipFile (replacing an existing file when something is added) from
// the entries of dir matching mask (Windows wildcards, any letter case), in
// listing order, skipping the archive itself. False when an addition failed,
// nothing was added or the archive could not be completed. A subfolder fails
// the call, after an empty entry of its name was written.
bool ZipFolder(const std::string& zipFile, const std::string& dir, const std::string& mask,
               const std::string& comment);
// Creates zipFile from the files of the list in order under their bare names,
// skipping the archive itself (by path, or the same file by another path;
// a file elsewhere that has the archive's name is packed). False for an empty
// list (no archive then), when nothing was added, or when an addition failed.
bool ZipFileList(const std::string& zipFile, const TStringList& files);
// Why ZipFileList failed: the file it met (the archive or a listed file, as
// given), the system's error number then (0 when none applies) and the
// archive writer's message.
struct TZipFailure {
  std::string file;
  int error = 0;
  std::string message;
};
// ZipFileList, telling why it failed when failure is given.
bool ZipFileList(const std::string& zipFile, const TStringList& files, TZipFailure* failure);
// Extracts entryName (found ignoring letter case), or every entry when it is
// empty, into targetDir; entries lose the part of their names up to the last
// "\" or ":".
bool ExtractZip(const std::string& zipFile, const std::string& targetDir,
                const std::string& entryName, const TZipLimits& limits = TZipLimits());
// Fills names with the stored entry names in archive order (cleared first; left
// empty when the archive cannot be read) and, when details is given, appends
// "YYYYMMDDhhnnss;<compressed size>;<size>" for each (details is never cleared,
// and gets nothing added when the archive cannot be read).
void ListZipEntries(const std::string& zipFile, TStringList& names, TStringList* details);

// Folder helpers used by extraction; "/" is the separator.
std::string AddTrailingBackslash(const std::string& path);
std::string RemoveTrailingBackslash(const std::string& path);
// False for "", for a path beginning or ending with "." and for anything that
// is not a folder.
bool FolderExists(const std::string& path);
// "" for a path of two characters or fewer, else its folder part without "/".
std::string ParentFolder(const std::string& path);
// Creates the folder and its missing parents (a few attempts each); true when
// it exists afterwards or its creation was refused with EACCES. False for a
// path shorter than four characters.
bool ForceFolder(const std::string& path);

}  // namespace kuvo
