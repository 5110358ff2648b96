#pragma once
// The sessions' work folders in the home's temp folder (data/temp): made for
// a session, emptied of a package's leftovers, removed at the session's end
// and, when an earlier run left them, at the program's start and end.
//
// Every step that deletes opens the temp folder and walks down from it name
// by name through descriptors (no link followed, never onto another file
// system or another mount), and deletes relative to the folder it opened: a
// folder that is not below the home's temp folder, an empty or relative
// path, or a name that was changed meanwhile is refused and logged, never
// worked on elsewhere.
//
// The temp folder and the work folders are the program user's alone (0700)
// whatever the file-creation mask (a home shared by a group): a temp folder
// of another user is refused. A session holds its work folder open with an
// exclusive flock for its whole life, so no clean-up of old work folders
// (this program's or another's) removes it, and it checks that its folder's
// name still leads to the folder it made before it writes, cleans or packs
// there. Stateless; any thread.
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
// id in *id; *held (when given) gets the folder open and flock'ed, for the
// session to keep. Throws EEnvironmentError "Cannot create the work folder in
// "temp". <reason>" after logging the line with the whole path: the session
// that needed it is not made.
std::string MakeWorkFolder(TFolderId* id, TFolderFd* held = nullptr);

// Makes the home's temp folder the program user's alone when it is this
// user's and open to others (a folder an earlier run made under a group's
// file-creation mask). Logged under where when it cannot.
void KeepTempFolderPrivate(std::string_view where);

// True when folder (the temp folder followed by one name) is still the
// folder of id: its name leads there, and is no link, in a temp folder of
// this program's user. Otherwise logs under where that nothing is written,
// cleaned or packed there, and gives false. Needs no descriptor.
bool IsOwnWorkFolder(const std::string& folder, const TFolderId& id, std::string_view where);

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
// everything in it, through descriptors, unless a session of another
// program holds it: then *held is set (when given) and nothing is deleted. True when
// it is gone.
bool RemoveWorkFolderAt(int tempFd, const std::string& name, bool* held = nullptr);

}  // namespace kuvo
