/*
 * Loads router tensors from a checkpoint into host memory. read_router fetches the weight and the
 * bias through read_typed_tensor, which pairs a tensor's bytes with its dtype, then has
 * read_score_bias turn the bias into floats. The first failure ends the load and its text is
 * passed up.
 */
#include "offload/moe_read.h"

#include <cstring>

namespace pelk {

Result<TensorBytes, std::string> read_typed_tensor(const Checkpoint& checkpoint, std::string_view name) {
  auto found = find_tensor(checkpoint, name);
  if (!found) return err("no tensor " + std::string(name));
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(std::string(name) + ": " + bytes.error().text());
  return TensorBytes{found->tensor->dtype, std::move(*bytes)};
}

Result<std::vector<float>, std::string> read_score_bias(std::string_view dtype, const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  if (dtype == "F32") {
    // Whole values only: 10 bytes give 2 floats and the last 2 bytes are dropped.
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else if (dtype == "BF16") {
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      // The low byte comes first and the pair becomes the float's upper half: bytes 80 3F give
      // 3F800000, which is 1.0.
      uint32_t bits = uint32_t(bytes[2 * i] | bytes[2 * i + 1] << 8) << 16;
      std::memcpy(&out[i], &bits, 4);
    }
  } else {
    return err("the router's score-correction bias is " + std::string(dtype) + ", where F32 or BF16 is wanted");
  }
  return out;
}

Result<RouterTensors, std::string> read_router(const Checkpoint& checkpoint, const std::string& mixer) {
  auto router = read_typed_tensor(checkpoint, mixer + ".gate.weight");
  if (!router) return err(std::move(router).error());
  // RouterTensors carries no dtype, so a weight of another type must stop here.
  if (router->dtype != "BF16")
    return err(mixer + ".gate.weight is " + router->dtype + ", where the router is read as BF16");
  auto bias_bytes = read_typed_tensor(checkpoint, mixer + ".gate.e_score_correction_bias");
  if (!bias_bytes) return err(std::move(bias_bytes).error());
  auto bias = read_score_bias(bias_bytes->dtype, bias_bytes->bytes);
  if (!bias) return err(std::move(bias).error());
  return RouterTensors{std::move(router->bytes), std::move(*bias)};
}

}  // namespace pelk
