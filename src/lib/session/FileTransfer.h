#pragma once
// The pieces of the session's file transfer that are not the session itself:
// the open files of chunked downloads and uploads and their tables, the state
// of a list transfer, the limits, and the confinement of server paths that a
// client names.
//
// Paths from a client are confined before anything is opened: "\" is a folder
// separator, the path is made absolute and resolved (symbolic links included),
// and the resolved path must lie inside the session's work folder (downloads
// also inside the program's update folder, see ConfineDownloadPath). Tables
// are keyed by that resolved path, exactly as it is, so two spellings of one
// file share one entry and two files never do.
//
// Not synchronised: a session's tables and transfer state are used only under
// that session's lock.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo {

class TServerUser;

// The largest download chunk in bytes.
inline constexpr int64_t kDownloadChunkMax = 8 * 1024 * 1024;
// Open chunked transfers per table and session; a client that begins more
// gets an error and changes nothing.
inline constexpr size_t kMaxOpenTransfers = 32;
// The largest uploaded file in bytes, and the largest Base64 text of one
// upload request.
inline constexpr int64_t kMaxUploadFileBytes = int64_t{2} * 1024 * 1024 * 1024;
inline constexpr size_t kMaxUploadDataText = 96 * 1024 * 1024;

// The internal result of a chunk request without an open download: answered
// "snil" without the missing-file line.
inline constexpr std::string_view kPartSnil = "part_snil";

// A whole-file download that the transport writes from the file, as Base64
// encoded piece by piece while the client reads, instead of a text result
// that would hold the whole file's text. The file stays open until the
// reply is written. Thread-safe for reading (pread).
class TFileReplySource {
 public:
  ~TFileReplySource();
  TFileReplySource(const TFileReplySource&) = delete;
  TFileReplySource& operator=(const TFileReplySource&) = delete;

  // A regular file for reading; EEnvironmentError when it cannot be opened.
  static std::shared_ptr<TFileReplySource> Open(const std::string& path);
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  // Bytes of the file's Base64 text (no line breaks, "=" fill).
  int64_t TextSize() const { return (size_ + 2) / 3 * 4; }
  // Appends exactly count bytes read at offset to out; false when the file
  // is shorter now, cannot be read or was written since it was opened (its
  // text would mix two contents).
  bool ReadAt(int64_t offset, size_t count, std::string& out) const;

 private:
  // What tells one content of a file from another: the size and times a
  // writer changes, and the change time, which no writer can set back (a
  // file rewritten with its size and modification time kept, as "cp -p"
  // and "touch -r" do, still gets a new one).
  struct TVersion {
    dev_t device;
    ino_t inode;
    int64_t size;
    int64_t modified_ns;
    int64_t changed_ns;
    bool operator==(const TVersion&) const = default;
  };
  static TVersion VersionOf(const struct stat& st);
  TFileReplySource(int fd, std::string path, const TVersion& version);
  bool Unchanged() const;
  int fd_;
  std::string path_;
  int64_t size_;
  TVersion version_;
};

// One open file of a chunked transfer. Owns its descriptor; closes it when
// freed. Errors raise EEnvironmentError with the path.
class TTransferFile {
 public:
  ~TTransferFile();
  TTransferFile(const TTransferFile&) = delete;
  TTransferFile& operator=(const TTransferFile&) = delete;

  // A regular file for reading from its start.
  static std::unique_ptr<TTransferFile> OpenRead(const std::string& path);
  // A new file that is to replace path once it is whole, put in place of
  // path by Commit; until then an existing file at path stays as it was.
  // It is written beside path without a name (O_TMPFILE; gone with its
  // descriptor) where the file system has unnamed files and /proc is there
  // to name it at the end; elsewhere (FUSE, NFS, SMB, vfat, a container
  // without /proc) under a passing name (PassingFile.h), which nothing lists
  // or packs, removed when the file is freed before its Commit.
  static std::unique_ptr<TTransferFile> CreateReplacing(const std::string& path);

  int64_t Size() const { return size_; }
  int64_t Position() const { return position_; }
  // Reads exactly count bytes at the position and appends them to out.
  void ReadAppend(int64_t count, std::string& out);
  // Writes at the position (the end of what was written so far).
  void Append(std::string_view bytes);
  // Appends the whole file, from its start, to out; the position stays.
  // Thread-safe against other readers.
  void ReadAll(std::string& out) const;
  // Puts a file of CreateReplacing in place of its path (a symbolic link
  // there is replaced, not followed) and closes it; any failure leaves the
  // old file as it was, the new one gone, and raises EEnvironmentError.
  void Commit();

 private:
  TTransferFile(int fd, std::string path, int64_t size, bool replacing = false, std::string passing = "");
  // Appends exactly count bytes read at offset to out.
  void ReadAt(int64_t offset, int64_t count, std::string& out) const;
  // Gives the unnamed file a passing name beside path_; false with errno.
  bool LinkUnnamed();
  // Whether the passing name is still this file's.
  bool OwnsPassing() const;
  // Removes the passing name when it is still this file's.
  void RemovePassing() noexcept;
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t position_ = 0;
  bool replacing_ = false;  // made by CreateReplacing and not committed yet
  std::string passing_;     // the passing file's path; "" while unnamed
  std::pair<dev_t, ino_t> identity_{};  // the device and inode of a replacing file
};

// What a file system or a container may lack for the unnamed files of
// TTransferFile::CreateReplacing. Tests take it away to run the named way
// where the machine has both; kAsTheSystemHas restores the default.
enum class TUnnamedFiles { kAsTheSystemHas, kNoTmpFile, kNoProc };
void SetUnnamedFiles(TUnnamedFiles support);

// Resolved path -> open file, in the order the transfers began.
class TTransferTable {
 public:
  TTransferFile* Find(const std::string& path) const;
  // Puts the file under the path: an open file of that path is freed and
  // replaced; a new path is appended. Throws EKuvoError (and frees nothing)
  // when kMaxOpenTransfers files are open already.
  TTransferFile* Put(const std::string& path, std::unique_ptr<TTransferFile> file);
  void Remove(const std::string& path);
  // True when a new path could not be put (kMaxOpenTransfers are open).
  bool IsFull() const { return entries_.size() >= kMaxOpenTransfers; }
  // Frees every file from the last entry to the first and empties the table.
  void FreeAll() noexcept;
  int Count() const { return static_cast<int>(entries_.size()); }
  // The bytes the table's files hold (uploads not yet in place, which no
  // folder listing sees).
  int64_t Bytes() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TTransferFile>>> entries_;
};

// A list transfer in progress: files copied one per round trip.
struct TFileTransferState {
  bool to_server = false;  // true: the client uploads (SendFiles)
  bool all_files = false;
  bool success = false;
  int32_t next_index = 0;
  std::string folder;      // the server folder (upload) or the client folder (download)
  std::string done_event;
  std::vector<std::string> files;
};

// The path as the server sees it: "\" turned into "/", made absolute and
// resolved as far as it exists; nullopt when it cannot be resolved.
std::optional<std::string> ResolveClientPath(const std::string& path);
// The resolved path when the session may send the file: inside its work
// folder, or, for a path whose text contains "Update", inside UpdateFolder().
std::optional<std::string> ConfineDownloadPath(const TServerUser& user, const std::string& path);
// The resolved path when the session may write the file: inside its work
// folder. Neither confinement passes a passing file's name.
std::optional<std::string> ConfineUploadPath(const TServerUser& user, const std::string& path);
// The folder of the program's own update files: the home folder's "Update",
// with a trailing "/".
std::string UpdateFolder();

// The size of the next download chunk: the least of the bytes left, 8 MiB and
// freeBytes / 640 * 64 (8 MiB when that is 0).
int64_t DownloadChunkSize(int64_t bytesLeft, uint64_t freeBytes);
// The memory the kernel can still hand out without swapping, in bytes: its
// "MemAvailable" figure, which counts the page cache it can drop; 0 when
// unknown. Thread-safe.
uint64_t MemAvailableBytes();
// Where MemAvailableBytes comes from: /proc/meminfo by default; tests inject
// a fixed figure. nullptr restores the default.
using TMemAvailableSource = uint64_t (*)();
void SetMemAvailableSource(TMemAvailableSource source);

// The bytes the regular files below a folder take (their sizes; symbolic
// links are neither followed nor counted, passing files are counted by their
// writers). 0 for a missing folder.
int64_t FolderBytes(const std::string& folder);
// The size of the regular file at path, or 0 when there is none.
int64_t RegularFileSize(const std::string& path);

// The XML file with its document type declaration replaced by one of the same
// name whose system identifier is systemIdPrefix followed by the old one (no
// public identifier, no internal subset), written as UTF-8. References to
// external parsed entities are dropped (they resolve to nothing); nothing
// outside the file is ever opened. A file without a declaration comes back as
// it is. Throws EXmlError or EEnvironmentError.
std::string RewriteXmlDoctype(const std::string& fileName, const std::string& systemIdPrefix);

// The whole file's bytes; EEnvironmentError when it cannot be read.
std::string ReadWholeFile(const std::string& fileName);

// The name part of a client path, whose folders may be separated by "\" or "/".
std::string ClientFileName(std::string_view path);

}  // namespace kuvo
