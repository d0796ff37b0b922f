/* Preloaded into a program under test, this makes the disk under PELK_TEST_DISK_DIR hold only
 * PELK_TEST_DISK_BYTES more bytes: writes to files there count against it, and the write that
 * passes it is cut short and the next fails with ENOSPC, as on a full disk. PELK_TEST_DISK_LOG
 * names a file that gets a line "PATH BYTES" for every counted write, so that a test can stop a
 * program in the middle of each file it writes. A new value of PELK_TEST_DISK_RUN starts the count
 * again (a process that writes several saves). Without PELK_TEST_DISK_DIR nothing is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static unsigned long long used;
static char run[64];

/* The bytes of a write of `want` to fd that the disk still takes: all of them for a file outside
 * the folder, fewer (or none, with errno ENOSPC) once the room is used up. */
static long long room_for(int fd, size_t want) {
  const char* dir = getenv("PELK_TEST_DISK_DIR");
  if (!dir || !*dir || fd <= 2) return (long long)want;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return (long long)want;
  path[n] = 0;
  size_t dir_len = strlen(dir);
  if (strncmp(path, dir, dir_len) != 0 || (path[dir_len] != '/' && path[dir_len] != 0)) return (long long)want;
  const char* epoch = getenv("PELK_TEST_DISK_RUN");
  if (epoch && strncmp(epoch, run, sizeof run - 1) != 0) {
    strncpy(run, epoch, sizeof run - 1);
    used = 0;
  }
  const char* log = getenv("PELK_TEST_DISK_LOG");
  if (log && *log) {
    FILE* f = fopen(log, "a");
    if (f) {
      fprintf(f, "%s %zu\n", path, want);
      fclose(f);
    }
  }
  const char* bytes = getenv("PELK_TEST_DISK_BYTES");
  if (!bytes || !*bytes) return (long long)want;
  unsigned long long limit = strtoull(bytes, NULL, 10);
  unsigned long long left = used < limit ? limit - used : 0;
  if (left == 0 && want > 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t take = want < left ? want : (size_t)left;
  used += take;
  return (long long)take;
}

#define NEXT(name, ret, args)   \
  static ret(*real_##name) args; \
  if (!real_##name) real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write, ssize_t, (int, const void*, size_t));
  long long take = room_for(fd, count);
  if (take < 0) return -1;
  return real_write(fd, buf, (size_t)take);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite, ssize_t, (int, const void*, size_t, off_t));
  long long take = room_for(fd, count);
  if (take < 0) return -1;
  return real_pwrite(fd, buf, (size_t)take, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite64, ssize_t, (int, const void*, size_t, off_t));
  long long take = room_for(fd, count);
  if (take < 0) return -1;
  return real_pwrite64(fd, buf, (size_t)take, offset);
}

/* writev takes the room left from its first pieces, as a short write does. */
ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  NEXT(writev, ssize_t, (int, const struct iovec*, int));
  size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
  long long take = room_for(fd, total);
  if (take < 0) return -1;
  if ((size_t)take == total) return real_writev(fd, iov, iovcnt);
  struct iovec* cut = malloc(sizeof *cut * (size_t)(iovcnt > 0 ? iovcnt : 1));
  if (!cut) {
    errno = ENOMEM;
    return -1;
  }
  int pieces = 0;
  for (size_t left = (size_t)take; pieces < iovcnt && left > 0; ++pieces) {
    cut[pieces] = iov[pieces];
    if (cut[pieces].iov_len > left) cut[pieces].iov_len = left;
    left -= cut[pieces].iov_len;
  }
  ssize_t put = real_writev(fd, cut, pieces);
  free(cut);
  return put;
}

/* Copies between files (Python's shutil) go through these, not write. */
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  NEXT(sendfile, ssize_t, (int, int, off_t*, size_t));
  long long take = room_for(out_fd, count);
  if (take < 0) return -1;
  return real_sendfile(out_fd, in_fd, offset, (size_t)take);
}

ssize_t sendfile64(int out_fd, int in_fd, off_t* offset, size_t count) {
  NEXT(sendfile64, ssize_t, (int, int, off_t*, size_t));
  long long take = room_for(out_fd, count);
  if (take < 0) return -1;
  return real_sendfile64(out_fd, in_fd, offset, (size_t)take);
}

ssize_t copy_file_range(int in_fd, off_t* in_off, int out_fd, off_t* out_off, size_t len, unsigned int flags) {
  NEXT(copy_file_range, ssize_t, (int, off_t*, int, off_t*, size_t, unsigned int));
  long long take = room_for(out_fd, len);
  if (take < 0) return -1;
  return real_copy_file_range(in_fd, in_off, out_fd, out_off, (size_t)take, flags);
}
