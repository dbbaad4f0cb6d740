// A stand-in for a file system that keeps no record locks, for the start-up
// tests: loaded with LD_PRELOAD into `tolvane-headless`, it answers the
// instance lock's F_OFD_SETLK with the errno in TVL_LOCK_SHIM_ERRNO, as some
// network and FUSE file systems answer it. Every other call, and a lock on
// any other file, goes to the C library unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*fcntl_fn)(int, int, ...);

static int refuses(int fd, int cmd) {
  if (cmd != F_OFD_SETLK) return 0;
  const char* err = getenv("TVL_LOCK_SHIM_ERRNO");
  if (err == NULL || *err == '\0') return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  static const char name[] = "/.tvl-instance.lock";
  const size_t len = sizeof name - 1;
  if ((size_t)n < len || strcmp(target + n - len, name) != 0) return 0;
  errno = atoi(err);
  return 1;
}

static int forward(const char* symbol, int fd, int cmd, void* arg) {
  fcntl_fn next = (fcntl_fn)dlsym(RTLD_NEXT, symbol);
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (refuses(fd, cmd)) return -1;
  return forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (refuses(fd, cmd)) return -1;
  return forward("fcntl64", fd, cmd, arg);
}
