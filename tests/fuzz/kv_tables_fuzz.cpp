// libFuzzer target: the bytes as a kv-tables file (a safetensors file whose metadata holds the
// tables' record), read as the engine reads it before running with the lossless KV cache.
#include <cstdint>

#include "fuzz_files.h"
#include "hub/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = pelk::fuzz::put_file("kv-tables-4096.safetensors", pelk::fuzz::bytes_of(data, size));
  auto info = pelk::read_kv_tables_file(path);
  if (!info && info.error().empty()) __builtin_trap();
  return 0;
}
