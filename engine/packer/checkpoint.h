// A model directory's safetensors weights opened as one checkpoint: one
// model.safetensors, or the shards named by model.safetensors.index.json. It holds
// headers and offsets only, no open files; every read opens, reads and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/lib_error.h"
#include "packer/safetensors.h"

namespace pelk {

struct TensorLocation {
  uint32_t file = 0;    // index into Checkpoint::files
  uint32_t tensor = 0;  // index into that file's tensors
};

// Lets the name index be probed with a string_view, without a copy of the name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Checkpoint {
  // The block of one scale of an F8_E4M3 weight (rows, columns), from config.json's
  // quantization_config.weight_block_size.
  std::optional<std::pair<uint64_t, uint64_t>> block_size;
  std::string dir;
  std::vector<SafetensorsFile> files;  // shard order
  // The index's weight_map pairs (tensor, shard file name) in file order; none for a
  // single file. Lookups go through `index`.
  std::optional<std::vector<std::pair<std::string, std::string>>> weight_map;
  std::unordered_map<std::string, TensorLocation, NameHash, std::equal_to<>> index;
};

Result<Checkpoint, LibError> open_checkpoint(const std::string& dir);

// A tensor found by its exact name.
struct FoundTensor {
  const SafetensorsFile* file;
  const SafetensorsTensor* tensor;
};
std::optional<FoundTensor> find_tensor(const Checkpoint& checkpoint, std::string_view name);

// The tensor's bytes as stored; "{dir}: no tensor {name}" (not found) when absent.
Result<std::vector<uint8_t>, LibError> read_tensor_bytes(const Checkpoint& checkpoint, std::string_view name);

// The tensor as little-endian f32 values: F32 as stored, BF16 widened.
Result<std::vector<uint8_t>, std::string> read_tensor_f32(const Checkpoint& checkpoint, std::string_view name);

// A checkpoint's own file: "model*.safetensors" or "model.safetensors.index.json".
bool is_checkpoint_file(std::string_view name);

// The names of all tensors, file by file in header order, and their number.
std::vector<std::string> all_shard_tensors(const Checkpoint& checkpoint);
size_t count_shard_tensors(const Checkpoint& checkpoint);

}  // namespace pelk
