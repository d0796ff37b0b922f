/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor starts the digest, update
 * feeds it and hex_digest finishes it, after which the object takes no more data. sha256_hex and
 * sha256_file each run that order on an object of their own.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace pelk {

// Defined here so that the header needs no OpenSSL types; the destructor must also stay in this
// file, where State is complete.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(state_->ctx, data, len); }

std::string Sha256::hex_digest() {
  // The buffer fits the largest digest OpenSSL has; len receives the size really written.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &len);
  return hex_lower(out, len);
}

std::string hex_lower(const unsigned char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xAF gives 10 and 15, hence "af".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 d;
  d.update(bytes);
  return d.hex_digest();
}

std::optional<std::string> sha256_file(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  Sha256 d;
  // Held on the heap, as 8 MiB could exhaust a thread's stack.
  std::vector<unsigned char> block(8u << 20);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    d.update(block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return d.hex_digest();
}

}  // namespace pelk
