#pragma once
// What "/B FILE" looks at before it asks for the backup: FILE's name, what
// is there now (bounded: a filesystem that does not answer holds up a child
// process only), and the home's own files and folders, which no backup
// replaces or writes into.
#include <string>
#include <vector>

#include "BackupWriter.h"

namespace kuvo {

// Whether `path` names a standard stream or an open file's descriptor
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/PID/fd/N,
// /proc/PID/task/TID/fd/N): whatever it leads to now (a pipe, or the file a
// shell redirected it to), it is no file of its own to back up into.
bool NamesADescriptor(const std::string& path);

enum class TLook { kWritable, kRefused, kNoAnswer };

// Looks at FILE in a child process, at most `limit` seconds: kRefused with
// why set when FILE is there and is not a regular file, or is a link to
// something that is not one (such a thing is never replaced), or when its
// folder is not there and would lie in one of `folders` at any depth (by
// the identity of its nearest folder that is there: the writer, which
// needs the folder, refuses the rest); kNoAnswer
// with why set when its filesystem did not answer in time (the child is
// left to end when it answers). A folder, or a FILE that is not there, is
// for the writer to judge.
TLook LookAtTarget(const std::string& target, int limit, const std::vector<TKeptFolder>& folders, std::string& why);

// The files "/B" never replaces besides the database: the home's own that
// may lie outside its folders (its databases, settings and lock files), by
// identity and by name.
std::vector<std::string> HomeFiles();

// Why the absolute path `target`, as written ("." and ".." taken away),
// names a file in one of `folders` (LookAtHomeFolders) (the deepest names it), wherever its
// links lead; "" when it does not, or when it is one of `files` (the home's
// own, which the writer refuses, saying what they are).
std::string NamedInTheHome(const std::string& target, const std::vector<TKeptFolder>& folders,
                           const std::vector<std::string>& files);

}  // namespace kuvo
