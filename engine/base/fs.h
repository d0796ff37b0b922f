// Files: whole reads, writes under a temporary name moved into place, free room on a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

// A failed file operation: the path concerned and the errno.
struct FileError {
  std::string path;
  int err = 0;
  // "{path}: {os error text}", or the os error text alone when there is no path.
  std::string text() const;
};

// dir/name, with no doubled slash; name alone when dir is empty.
std::string join_path(std::string_view dir, std::string_view name);

// The whole contents of a file.
Result<std::string, FileError> read_file(const std::string& path);

// The temporary name beside `path` that a file is written under before it is moved to `path`:
// the extension (what follows the last dot of the file name) replaced by "tmp"
// (engine.safetensors -> engine.tmp); ".tmp" appended when the name has no extension (no dot,
// only a leading dot, or "..").
std::string temporary_path(std::string_view path);

// A file written under its temporary name and moved over its final name by `commit`, so that a
// reader never sees it half-written. Dropped uncommitted, it removes the temporary file.
class AtomicFile {
 public:
  // Creates (or truncates) the temporary file, permission bits 0666 before the umask.
  static Result<AtomicFile, FileError> create(const std::string& path);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // Writes the bytes whole (short writes and interruptions are retried).
  std::optional<FileError> write(std::string_view bytes);
  // Flushes the file to the storage device, closes it, renames it over the final path and
  // flushes the directory entry.
  std::optional<FileError> commit();

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// `AtomicFile` in one call: the bytes become the whole file at `path`, synced.
std::optional<FileError> write_file_atomic(const std::string& path, std::string_view bytes);

// Writes the bytes whole to an open descriptor; retries short writes and EINTR. 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Bytes available to an unprivileged user on the file system that holds `path`, or nothing when
// that cannot be read.
std::optional<uint64_t> free_disk_bytes(const std::string& path);

}  // namespace pelk
