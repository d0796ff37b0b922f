// libFuzzer target of the HTTP server's request reading: arbitrary bytes arrive on a socket as
// a client would send them; the request reader under its limits, then the loopback, CORS and
// key checks of what it read, must never crash, hang or read out of bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/sha256.h"
#include "server/server.h"

using namespace pelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  auto read = read_http_request(fds[0]);
  if (read && *read) {
    HttpRequest req = std::move(**read);
    (void)loopback_refusal(req);
    (void)cors_answer(req, true, 8000);
    (void)api_key_accepted(req, sha256_hex("key"));
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
