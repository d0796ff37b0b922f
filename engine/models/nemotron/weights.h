// The Nemotron-H weights on the GPU: per layer its matrices (packed in the layout of the load, or
// plain bf16 where a matrix's shape does not fit the packed layouts), its norm and, for a Mamba-2
// layer, its six vectors as they are stored; a mixture-of-experts layer's block from the experts
// factory the builder passes in; the embedding, the LM head and the final norm. Loaded from a plain
// checkpoint (packed while loading) or from a packed save, whose layout then holds; all layers, or
// only those a caller lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "offload/moe.h"
#include "offload/moe_nh_block.h"
#include "packer/checkpoint.h"
#include "packer/weights_config.h"
#include "weights/layout_plan.h"
#include "weights/nemotron_config.h"
#include "weights/upload.h"

namespace pelk {

// Declared so that a layer releases its norm, then its matrices, its vectors and last its block.
struct NhLayer {
  NhLayerKind kind = NhLayerKind::mamba;
  uint64_t ordinal = 0;                  // the layers of the same kind before this one
  std::unique_ptr<MoeBlock> experts;     // mixture-of-experts layers only
  // Mamba-2 only: conv1d weight and bias, A_log, D, dt_bias, the gated norm's weight.
  std::vector<DeviceBuffer> vectors;
  // Mamba-2: in_proj, out_proj; attention: q, k, v stacked by rows, o_proj; experts: none.
  std::vector<DeviceTensor> matrices;
  DeviceBuffer norm;
};

struct NhWeights {
  NemotronHConfig config;
  uint64_t device_bytes = 0;  // everything below, the experts blocks' GPU bytes included
  Layout layout = Layout::mma;
  // None of these three with a layer list; no head when the embedding is tied.
  std::optional<DeviceBuffer> final_norm;
  std::optional<DeviceTensor> lm_head;
  std::optional<DeviceTensor> embedding;
  std::vector<std::optional<NhLayer>> layers;  // one slot per layer; only the loaded ones filled
};

// Loads the model in `dir` with `workers` reader threads (0 counts as 1). A save's layout holds
// (asking another is refused); without one the asked layout, else the plan for the device (its
// compute capability and memory). At i4
// and hb the matrices read here are in i6. With `layers`, only those layers, in list order.
// Everything made is released on failure.
Result<NhWeights, std::string> load_nh_weights(const std::string& dir, uint64_t workers,
                                               std::optional<Layout> asked_layout, const DeviceFigures& device,
                                               const std::optional<std::vector<uint64_t>>& layers,
                                               const MoeBlockFactory& load_experts);

}  // namespace pelk
