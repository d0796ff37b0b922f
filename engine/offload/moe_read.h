// Reading an experts layer's router parts from a checkpoint: a tensor's bytes with its dtype, and
// the selection bias as 32-bit floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"

namespace pelk {

struct TensorBytes {
  std::string dtype;
  std::vector<uint8_t> bytes;
};

// "no tensor {name}" when the checkpoint has none; "{name}: {read error}" when its bytes cannot be
// read.
Result<TensorBytes, std::string> read_typed_tensor(const Checkpoint& checkpoint, std::string_view name);

// F32 as stored, BF16 widened (bytes / 2 values, rounded down); another dtype is refused with
// "the router's score-correction bias is {dtype}, where F32 or BF16 is wanted".
Result<std::vector<float>, std::string> read_score_bias(std::string_view dtype, const std::vector<uint8_t>& bytes);

// A mixture-of-experts layer's router: "{mixer}.gate.weight" in BF16 as stored (another dtype is
// refused) and its score-correction bias widened to F32.
struct RouterTensors {
  std::vector<uint8_t> weight;
  std::vector<float> bias;
};
Result<RouterTensors, std::string> read_router(const Checkpoint& checkpoint, const std::string& mixer);

}  // namespace pelk
