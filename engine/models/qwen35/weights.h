// The Qwen 3.5 weights on the GPU: every matrix of the forward pass packed in the layout in force
// (or plain bf16 where the packing shape rule rejects it), the small tensors as they are stored
// (A_log and the gated norm's weight as f32), one record per layer in layer order and the rotary
// tables. Loaded from a plain checkpoint (packed while loading) or from a packed save.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "packer/weights_config.h"
#include "weights/inventory.h"
#include "weights/layout_plan.h"
#include "weights/qwen35.h"
#include "weights/upload.h"

namespace pelk {

enum class Qwen35LayerKind : uint8_t { linear = 0, full = 1 };

struct Qwen35Layer {
  // full: qkv (q with its gate, k, v), o, gate-and-up, down; linear: qkvz, b/a, out, gate-and-up, down
  std::vector<DeviceTensor> matrices;
  // full: q_norm, k_norm; linear: conv1d weight, A_log (f32), dt_bias, norm weight (f32)
  std::vector<DeviceBuffer> kind_tensors;
  uint64_t index_in_kind = 0;  // the layer's rank among layers of its kind: its cache or state
  DeviceBuffer input_norm;
  DeviceBuffer post_attention_norm;
  Qwen35LayerKind kind = Qwen35LayerKind::linear;
};

struct Qwen35Weights {
  Qwen35Config config;
  std::vector<Qwen35Layer> layers;
  DeviceTensor embedding;
  std::optional<DeviceTensor> lm_head;  // none when tied: the forward uses the embedding
  DeviceBuffer final_norm;
  DeviceBuffer rope_cos, rope_sin;  // positions x r/2 bf16 each
  uint64_t rope_cos_count = 0, rope_sin_count = 0;
  uint64_t resident_bytes = 0;  // every device buffer the record owns
  uint64_t bytes_read = 0;      // the packable matrices in bf16 plus the plain tensors as stored
  uint64_t ignored_tensors = 0; // vision-tower and multi-token-prediction tensors passed over
  Layout layout = Layout::mma;  // in force

  const DeviceTensor& head() const { return lm_head ? *lm_head : embedding; }
};

// One matrix of a layer's forward: a pack of the pack map, or checkpoint tensors joined by rows
// into a plain bf16 matrix.
struct MatrixItem {
  std::string pack;                // the pack's name, when it is one
  std::vector<std::string> parts;  // otherwise the tensors, in row order
  uint64_t rows = 0, cols = 0;
  bool is_pack() const { return parts.empty(); }
};

// Each layer's items; the b/a matrix is a pack when `packed` names "{L}.linear_attn.in_proj_b".
std::vector<std::vector<MatrixItem>> qwen35_layer_matrices(const Qwen35Config& config,
                                                           const std::set<std::string>& packed);
std::set<std::string> concat_part_names(const std::vector<std::vector<MatrixItem>>& items);

// Per layer, its kind and its rank among layers of that kind.
std::vector<std::pair<Qwen35LayerKind, uint64_t>> layer_kind_indices(const std::vector<bool>& attention_layers);

// A plain tensor's stored bytes made what the engine keeps: kept when the storage is the expected
// one, bf16 widened when f32 is expected; the gated norm's f32 weight rounded to bf16 precision
// (ties to even, NaN kept). "unsupported parameter storage {} -> {}", "odd BF16 byte count".
Result<std::vector<uint8_t>, std::string> convert_plain_tensor(std::vector<uint8_t> bytes, const std::string& name,
                                                               const std::string& stored, const std::string& expected);

// Loads the model in `dir`. `context` is the engine's context plus 16 (the rotary tables cover
// that many positions); `threads` reader threads (0 counts as 1);
// `asked` a layout or kNoLayout. Everything loaded so far is released on failure.
Result<Qwen35Weights, std::string> load_qwen35_weights(const std::string& dir, uint64_t context, uint64_t threads,
                                                       uint8_t asked, const DeviceFigures& device);

}  // namespace pelk
