#pragma once
// File and folder helpers. Paths use "/" as separator. None of these throws for
// an ordinary file-system failure: they return false, -1 or "" as documented.
// Masks are Windows-style ("*", "?"), matched without letter case; "*.*"
// matches every name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StringList.h"

namespace kuvo {

bool MatchesMask(std::string_view name, std::string_view mask);

bool IsDirectory(const std::string& path);
bool FileExists(const std::string& path);  // a regular file (or link to one)
int64_t FileSizeOf(const std::string& fileName);      // -1 when missing or a folder
int64_t TotalFileSize(const std::string& pathMask);   // files only
std::string FindFirstZip(const std::string& dir);     // name of first "*.zip" in dir
bool CopyFileOverwrite(const std::string& source, const std::string& dest);
void MoveFileTo(const std::string& source, const std::string& target);
bool DeleteMatchingFiles(const std::string& pathMask);
void DeleteFilesInDir(const std::string& dir, const std::string& mask);
void DeleteFileList(const TStringList& list);
// Deletes what dir holds, and dir itself when removeDir; passing files are
// deleted only with their folder.
bool DeleteDirTree(const std::string& dir, bool removeDir);
void CopyFilesByMask(const std::string& mask, const std::string& sourceDir,
                     const std::string& targetDir, TStringList* list);
void AddFilesByMask(const std::string& mask, const std::string& dir, TStringList* list);
// Copies "*.dtd", "*.ent", "*.mod", "*.xsl" of every source folder into
// targetDir (which ends with "/"); returns the copied paths.
std::vector<std::string> CopyDTDFiles(const std::vector<std::string>& sourceDirs,
                                      const std::string& targetDir);
std::vector<std::string> CopyDTDFiles(const TStringList& sourceDirs, const std::string& targetDir);
bool IsZipFile(const std::string& fileName);
std::string RemoveTrailingDelimiter(std::string_view path);
std::string AddTrailingDelimiter(std::string_view path);
std::string ExtractFilePath(std::string_view path);  // with trailing "/"
std::string ExtractFileName(std::string_view path);
std::string ExtractFileExt(std::string_view path);   // with the ".", "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
bool ForceDirectories(const std::string& dir);
// Writes data as the whole content of fileName, replacing it. Throws
// EEnvironmentError "Cannot create file ..." or "Cannot write file ...".
void SaveTextToFile(const std::string& fileName, std::string_view data);
// Logs `what "path". reason` (strerror(err)) and throws EEnvironmentError
// with the file's bare name in place of the path: the error may reach a
// client, the server's folders stay in the log.
[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int err);

// Names (without folder) of the entries of dir matching mask, in listing
// order; filesOnly skips folders. Passing files (PassingFile.h) are not
// listed.
std::vector<std::string> ListDir(const std::string& dir, std::string_view mask, bool filesOnly);

// "000" + upper-case hex milliseconds since 1 January 2005 local time.
std::string WorkFolderName(double localNow);
// Creates a new work folder below baseDir, atomically: a folder that already
// exists counts as taken. The folder is the program user's alone (0700),
// whatever the file-creation mask. Returns its path without trailing "/", or "" when
// every candidate was taken or the folder could not be created; then *error
// (when given) holds why (an errno value, EEXIST when every name was taken).
std::string CreateUniqueDir(const std::string& baseDir, int* error = nullptr);

// Folders worked on through descriptors, for the steps that delete: a name
// that others change meanwhile (a link planted, a folder moved) is never
// followed out of the folder that was opened.
//
// Opens the entry name of the open folder dirFd as a folder, without
// following a link (O_DIRECTORY | O_NOFOLLOW), and refuses one on another
// file system than dirFd's or another mount of the same one (a mount point,
// a bind mount: EXDEV). Returns the new
// descriptor (the caller closes it), or -1 with errno set.
int OpenSubfolderAt(int dirFd, const std::string& name);
// Deletes everything below the open folder fd (the folder itself stays),
// passing files included: each name is unlinked relative to its folder, and
// each subfolder is opened with OpenSubfolderAt, emptied the same way and
// removed relative to its parent. True when everything went.
bool ClearFolderAt(int fd);
// The names of the open folder fd's entries (without "." and ".."), listed
// through a descriptor of their own; false when it cannot be listed.
bool ListFolderAt(int fd, std::vector<std::string>& names);

// True when a file name from outside is a bare name: not empty, no "/" or "\",
// not "." or "..", no NUL, and not a name reserved for passing files.
bool IsBareFileName(std::string_view name);
// True when path, with symlinks resolved as far as it exists, lies inside dir.
bool IsPathInside(const std::string& path, const std::string& dir);

}  // namespace kuvo
