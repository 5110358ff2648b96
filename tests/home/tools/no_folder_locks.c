// Preloaded into the program, makes every flock on a folder fail as on a
// file system that emulates flock with byte-range locks (NFS), where a
// folder opened for reading cannot be locked: EBADF. Files lock as before.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

int flock(int fd, int operation) {
  static int (*next)(int, int);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EBADF;
    return -1;
  }
  if (!next) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return next ? next(fd, operation) : (errno = ENOSYS, -1);
}
