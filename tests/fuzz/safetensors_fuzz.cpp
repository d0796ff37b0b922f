// libFuzzer target: the safetensors header reader on arbitrary files. A header it takes
// must describe tensors that lie inside the file and tile its data region exactly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "packer/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("safetensors-fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto file = pelk::read_safetensors_header(path);
  if (!file) {
    if (file.error().message.rfind(path + ": ", 0) != 0) __builtin_trap();
    return 0;
  }
  uint64_t total = 0;
  for (const pelk::SafetensorsTensor& t : file->tensors) {
    if (t.offset < file->data_start || t.offset > size || t.length > size - t.offset) __builtin_trap();
    total += t.length;
  }
  if (total != size - file->data_start) __builtin_trap();
  return 0;
}
