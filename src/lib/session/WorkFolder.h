#pragma once
// The sessions' work folders in the home's temp folder (data/temp): made for
// a session, emptied of a package's leftovers, removed at the session's end
// and, when an earlier run left them, at the program's start and end.
//
// Every step that deletes opens the temp folder and walks down from it name
// by name through descriptors (no link followed, never onto another file
// system), and deletes relative to the folder it opened: a folder that is not
// below the home's temp folder, an empty or relative path, or a name that
// was changed meanwhile is refused and logged, never worked on elsewhere.
// Stateless; any thread.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kuvo {

// An open folder; closed when it goes.
class TFolderFd {
 public:
  TFolderFd() = default;
  explicit TFolderFd(int fd) : fd_(fd) {}
  ~TFolderFd();
  TFolderFd(TFolderFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFolderFd& operator=(TFolderFd&& other) noexcept;
  TFolderFd(const TFolderFd&) = delete;
  TFolderFd& operator=(const TFolderFd&) = delete;
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Which folder a work folder is: its device and inode when it was made.
struct TFolderId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// A new work folder in the home's temp folder, with a trailing "/", and its
// id in *id. Throws EEnvironmentError "Cannot create the work folder in
// "temp". <reason>" after logging the line with the whole path: the session
// that needed it is not made.
std::string MakeWorkFolder(TFolderId* id);

// Opens folder, which must be the home's temp folder followed by one or more
// bare names (a trailing "/" allowed), from the temp folder down. A refusal
// or failure is logged under `where` (unless the folder is simply gone,
// ENOENT) and gives a closed TFolderFd.
TFolderFd OpenWorkFolder(const std::string& folder, std::string_view where);

// Deletes folder (as OpenWorkFolder takes it) and everything in it; when own
// is given, only the folder of that id. True when it is gone; a folder that
// is gone already gives false without a log line.
bool RemoveWorkFolder(const std::string& folder, std::string_view where, const TFolderId* own = nullptr);

// Deletes the entry name (a work folder) of the open temp folder tempFd and
// everything in it, through descriptors. True when it is gone.
bool RemoveWorkFolderAt(int tempFd, const std::string& name);

}  // namespace kuvo
