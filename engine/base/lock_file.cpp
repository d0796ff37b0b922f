/*
 * Takes exclusive flock locks by opening the file and then locking its descriptor. The open
 * descriptor holds the lock, so owning it is owning the lock, and closing it in the destructor or
 * on move assignment lets go.
 */
#include "base/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pelk {

namespace {

// 0 when locked, EWOULDBLOCK when busy and non-blocking, else the errno.
int lock_fd(int fd, bool wait) {
  int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Result<int, FileError> open_lock(const std::string& path) {
  // The file is emptied before the lock is asked for, even while another holder has it, so it
  // cannot serve to carry data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(FileError{path, errno});
  return fd;
}

}  // namespace

Result<LockFile, FileError> LockFile::acquire(const std::string& path) {
  auto fd = open_lock(path);
  if (!fd) return err(fd.error());
  if (int e = lock_fd(*fd, true)) {
    ::close(*fd);
    return err(FileError{path, e});
  }
  return LockFile(path, *fd);
}

Result<std::optional<LockFile>, FileError> LockFile::try_acquire(const std::string& path) {
  auto fd = open_lock(path);
  if (!fd) return err(fd.error());
  int e = lock_fd(*fd, false);
  // A busy lock is not an error: the Result is ok and holds an empty optional, so callers must
  // test both layers.
  if (e == EWOULDBLOCK) {
    ::close(*fd);
    return std::optional<LockFile>();
  }
  if (e) {
    ::close(*fd);
    return err(FileError{path, e});
  }
  return std::optional<LockFile>(LockFile(path, *fd));
}

LockFile::LockFile(LockFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelk
