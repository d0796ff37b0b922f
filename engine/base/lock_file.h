// Advisory lock files: an exclusive flock on a file, held while the record lives and released
// when it is dropped or the process dies (no stale lock to clean up). The file itself stays.
#pragma once

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace pelk {

class LockFile {
 public:
  // Opens `path` for writing (created or truncated, 0666 before the umask) and waits, without a
  // time limit, until the exclusive lock is ours.
  static Result<LockFile, FileError> acquire(const std::string& path);
  // As `acquire`, but gives nothing at once when another holder has the lock.
  static Result<std::optional<LockFile>, FileError> try_acquire(const std::string& path);

  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile();

  const std::string& path() const { return path_; }

 private:
  LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace pelk
