// The packer library's error value: a kind and a one-line message naming the file,
// directory or tensor concerned. Its text is the message alone.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/text.h"

namespace pelk {

enum class ErrorKind : unsigned char {
  NotFound,       // a missing tensor or file (ENOENT)
  InvalidData,    // a malformed file, a tensor of the wrong kind or size
  UnexpectedEof,  // a file shorter than the range read
  Os,             // another operating-system failure; `os_code` holds its errno
};

struct LibError {
  ErrorKind kind = ErrorKind::InvalidData;
  int os_code = 0;  // errno of a system failure, else 0
  std::string message;

  const std::string& text() const { return message; }
};

inline LibError invalid_data(std::string message) { return {ErrorKind::InvalidData, 0, std::move(message)}; }

inline LibError not_found(std::string message) { return {ErrorKind::NotFound, 0, std::move(message)}; }

// A fixed text of kind invalid data.
inline LibError static_error(std::string_view text) { return invalid_data(std::string(text)); }

// The operating system's failure `err` in its own words, "... (os error N)".
inline LibError os_error(int err) {
  return {err == ENOENT ? ErrorKind::NotFound : ErrorKind::Os, err, os_error_text(err)};
}

inline LibError unexpected_eof() { return {ErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}; }

// The same kind, the message prefixed by the path: "{path}: {message}".
inline LibError path_error(std::string_view path, LibError error) {
  error.message = std::string(path) + ": " + error.message;
  return error;
}

// "{directory}: {tensor}: {message}", of kind invalid data.
inline LibError tensor_error(std::string_view dir, std::string_view tensor, std::string_view message) {
  return invalid_data(std::string(dir) + ": " + std::string(tensor) + ": " + std::string(message));
}

}  // namespace pelk
