// Preloaded into the program, makes every flock on a folder below
// $NO_FOLDER_LOCKS_UNDER (the home) fail as on a file system that emulates
// flock with byte-range locks (NFS), where a folder opened for reading
// cannot be locked: EBADF. Files, and folders elsewhere (the engine's lock
// folders in /dev/shm), lock as before.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int flock(int fd, int operation) {
  static int (*next)(int, int);
  const char* under = getenv("NO_FOLDER_LOCKS_UNDER");
  struct stat st;
  if (under && *under && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    const size_t length = strlen(under);
    if (n > 0) path[n] = '\0';
    if (n > 0 && strncmp(path, under, length) == 0 && (path[length] == '\0' || path[length] == '/')) {
      errno = EBADF;
      return -1;
    }
  }
  if (!next) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return next ? next(fd, operation) : (errno = ENOSYS, -1);
}
