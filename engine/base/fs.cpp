/*
 * Reads whole files and replaces files by writing a temporary one and renaming it. A replacement
 * runs create, write as often as needed, then commit, as write_file_atomic does. The descriptor
 * and the committed flag of AtomicFile tell its destructor what is left to clean up. A failure
 * comes back as a FileError holding the path and errno.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace pelk {

std::string FileError::text() const { return path.empty() ? os_error_text(err) : path_error_text(path, err); }

Result<std::string, FileError> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(FileError{path, errno});
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Keeps the read's errno, since close may overwrite it.
      int e = errno;
      ::close(fd);
      return err(FileError{path, e});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string temporary_path(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  // Looks for the dot in the file name alone, so that "a.b/c" becomes "a.b/c.tmp" and not "a.tmp".
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  // The last dot of ".." is at 1, so the dot == 0 test alone would let it through.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(path) + ".tmp";
  return std::string(path.substr(0, name_start + dot)) + ".tmp";
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would otherwise be retried forever
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The directory to sync after a rename: "f" gives ".", "/f" gives "/" and "/a/b" gives "/a".
std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<AtomicFile, FileError> AtomicFile::create(const std::string& path) {
  std::string temp = temporary_path(path);
  // The temporary file lies in the same directory as the final one because rename cannot move
  // between file systems. O_TRUNC clears what an earlier run may have left there.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(FileError{temp, errno});
  return AtomicFile(path, std::move(temp), fd);
}

// The source is left with no descriptor and marked committed. Otherwise its destructor would close
// the descriptor and delete the file that the new object is still writing.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

std::optional<FileError> AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) return FileError{temp_, EBADF};
  if (int e = write_all(fd_, bytes)) return FileError{temp_, e};
  return std::nullopt;
}

std::optional<FileError> AtomicFile::commit() {
  if (fd_ < 0) return FileError{temp_, EBADF};
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (int e = fsync_retrying(fd_)) return FileError{temp_, e};
  // Gives up the descriptor before closing, so the destructor cannot close the same number again
  // whatever close returns.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return FileError{temp_, errno};
  // When the rename fails, committed_ stays false and the destructor removes the temporary file.
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return FileError{path_, errno};
  committed_ = true;
  // The rename lasts a crash only once the directory is on the disk too; a directory that cannot
  // be opened for that leaves the file in place all the same.
  int dir = ::open(parent_dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync_retrying(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<FileError> write_file_atomic(const std::string& path, std::string_view bytes) {
  auto file = AtomicFile::create(path);
  if (!file) return file.error();
  if (auto e = file->write(bytes)) return e;
  return file->commit();
}

std::optional<uint64_t> free_disk_bytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes. Both are widened first so that the product is formed
  // in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace pelk
