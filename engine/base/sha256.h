// SHA-256 digests of byte strings and files, written as lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// An incremental digest: feed bytes with update, then read hex_digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The 32-byte digest as 64 lowercase hex characters.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

// Digest of a whole file, read in 8 MiB blocks. On a read failure returns
// nothing and sets `err` to the errno.
std::optional<std::string> sha256_file(const std::string& path, int& err);

// Lowercase hex of raw bytes, two characters per byte.
std::string hex_lower(const unsigned char* bytes, size_t len);

}  // namespace pelk
