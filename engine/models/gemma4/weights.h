// The Gemma 4 weights on the GPU: per layer its four matrices in the layout of the load and its
// seven vectors as they are stored, the embedding (which is also the head), the final norm and
// the rotary tables of the sliding and the global layers. Loaded from a plain checkpoint (packed
// while loading) or from a packed save, whose layout then holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/weights_config.h"
#include "weights/gemma4_config.h"
#include "weights/layout_plan.h"
#include "weights/upload.h"

namespace pelk {

// The vectors come first so that a layer releases its matrices, then its vectors.
struct Gemma4Layer {
  DeviceBuffer input_norm, post_attention_norm, pre_feedforward_norm, post_feedforward_norm;
  DeviceBuffer q_norm, k_norm, layer_scalar;
  DeviceTensor qkv, o, gate_up, down;  // qkv: q, k, v rows (q, k on a global k_eq_v layer)
  Gemma4LayerKind kind = Gemma4LayerKind::sliding;
};

struct Gemma4Weights {
  Gemma4Config config;
  DeviceTensor embedding;  // vocabulary x hidden, the tied head too
  DeviceBuffer final_norm;
  // positions x pairs bf16 each, position-major: 128 pairs sliding, global_rotary_pairs global
  DeviceBuffer rope_cos_sliding, rope_sin_sliding, rope_cos_global, rope_sin_global;
  uint64_t rope_positions = 0;
  uint64_t weight_bytes = 0;  // the matrices, the final norm and the rotary tables
  Layout layout = Layout::mma;
  std::vector<Gemma4Layer> layers;  // last, so the layers are released first
};

// Loads the model in `dir`: the rotary tables cover min(max_position_embeddings, positions)
// positions; `threads` packing workers (0 counts as 1); a save's layout wins over `asked`, which
// wins over the plan for the device. Everything made is released on failure.
Result<Gemma4Weights, std::string> load_gemma4_weights(const std::string& dir, uint64_t positions, uint64_t threads,
                                                       std::optional<Layout> asked, const DeviceFigures& device);

// The stored vectors of a layer under its prefix, in load order: the four norms, q_norm, k_norm
// (not a draft layer's) and the layer scalar.
std::vector<std::string> gemma4_layer_vectors(const std::string& layer_prefix, bool with_k_norm);

// Uploads each named checkpoint tensor unchanged into its buffer, in order; the first failure
// ("no tensor {}") is returned.
std::optional<std::string> upload_vectors(const Checkpoint& checkpoint, const std::vector<std::string>& names,
                                          const std::vector<DeviceBuffer*>& into);

}  // namespace pelk
