// libFuzzer target: the bytes as a save's pelk.json (first byte even) or as the shard index
// model.safetensors.index.json (odd), read by every reader that opens them.
#include <cstdint>
#include <string>

#include "cli/models.h"
#include "fuzz_files.h"
#include "hub/store.h"
#include "packer/checkpoint.h"
#include "packer/save_old.h"
#include "weights/dense.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text = pelk::fuzz::bytes_of(data + 1, size - 1);
  const std::string dir = pelk::fuzz::scratch_dir().string();
  if (data[0] % 2 == 0) {
    pelk::fuzz::put_file("pelk.json", text);
    pelk::PackLayoutRead read = pelk::read_pack_layout(dir);
    if (read.kind == pelk::PackLayoutRead::Kind::Error && read.error.empty()) __builtin_trap();
    pelk::prepacked_level(text);
    pelk::refuse_old_save(dir);
    pelk::pack_is_mma12(dir);
    pelk::fuzz::drop_file("pelk.json");
  } else {
    pelk::fuzz::put_file("model.safetensors.index.json", text);
    auto checkpoint = pelk::open_checkpoint(dir);
    if (checkpoint) pelk::all_shard_tensors(*checkpoint);
    pelk::fuzz::drop_file("model.safetensors.index.json");
  }
  return 0;
}
