/* Preloaded into a program under test, this reports the free room that PELK_TEST_FREE_BYTES names
 * for every disk, so that a test of a room check does not hang on how full the machine's disk is.
 * Without the variable the real answer passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/statvfs.h>

/* Counted in bytes (a fragment size of 1), so that the free room is exactly the one named. */
#define WITH_FREE_ROOM(st)                                                   \
  do {                                                                       \
    const char* bytes = getenv("PELK_TEST_FREE_BYTES");                      \
    if (bytes && *bytes) {                                                   \
      unsigned long long want = strtoull(bytes, NULL, 10);                   \
      unsigned long long unit = (st)->f_frsize ? (st)->f_frsize : 1;         \
      unsigned long long all = (st)->f_blocks * unit, left = (st)->f_bfree * unit; \
      (st)->f_frsize = 1;                                                    \
      (st)->f_bavail = want;                                                 \
      (st)->f_bfree = left > want ? left : want;                             \
      (st)->f_blocks = all > (st)->f_bfree ? all : (st)->f_bfree;            \
    }                                                                        \
  } while (0)

/* statvfs and its 64-bit twin, each passed on to the next definition (libc's). */
#define OVERRIDE(name, record)                                                   \
  int name(const char* path, struct record* st) {                               \
    static int (*real)(const char*, struct record*);                            \
    if (!real) real = (int (*)(const char*, struct record*))dlsym(RTLD_NEXT, #name); \
    int rc = real(path, st);                                                     \
    if (rc == 0) WITH_FREE_ROOM(st);                                             \
    return rc;                                                                   \
  }

OVERRIDE(statvfs, statvfs)
OVERRIDE(statvfs64, statvfs64)
