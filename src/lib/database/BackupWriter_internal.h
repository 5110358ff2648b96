#pragma once
// The backup writer's child process (BackupWriter.h). It runs in a copy of
// a threaded process: only plain system calls, no allocation, no lock;
// every road ends in _exit.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "BackupWriter.h"

namespace kuvo::backup_writer {

// The child's word to the parent: the step and, for a failure, its errno
// (for kForeignLink the link's owner). kReady is followed by the folder the
// child writes in: error bytes of its path.
struct TReport {
  int32_t step;
  int32_t error;
};

// What the child works with; every buffer is made before the fork.
struct TChildJob {
  const char* target;     // absolute
  const char* temp_name;  // the temporary file's name, made beside the target's file
  uid_t requester;
  const TBackupKept* kept;  // the database first
  size_t kept_count;
  const char* kept_names;  // NUL-separated, indexed by TBackupKept::name
  const TKeptFolderId* kept_folders;
  size_t kept_folder_count;
  int64_t stall_limit_ms;  // the parent's; a part's sync is kept well below it
  unsigned char* buffer;
  size_t buffer_size;
  char* paths;  // three areas of path_size bytes
  size_t path_size;
  int socket;
};

[[noreturn]] void RunChild(TChildJob job);

}  // namespace kuvo::backup_writer
