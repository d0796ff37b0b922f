// The dense engine's step buffers, allocated once for the step row capacity R so that no step
// allocates device memory and decode steps can be captured as graphs. Activations are bfloat16.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/weights_config.h"

namespace pelk {

struct DenseStepBuffers {
  uint64_t rows = 0;  // R
  // rows x width bf16 each (the final normed rows and logits hold 8 rows)
  DeviceBuffer residual, normed, qkv, queries, keys, attention, projection, gate_up, activation, mlp, final_normed,
      logits;
  // Embedding scratch: one 64-row block, 32 blocks of 64 rows, and R (position, scratch row) pairs.
  DeviceBuffer embed_block, embed_blocks, placements;
  // Per row of up to 8: argmax id and a second value; 64 candidate ids and values; and 4 bytes.
  DeviceBuffer argmax_ids, argmax_values, extra, candidate_ids, candidate_values;
  // Row inputs of a prompt or non-graph step: 32-bit positions, 64-bit KV targets, 32-bit lengths.
  DeviceBuffer positions, kv_targets, lengths;
  // The one-sequence decode graph's position (32-bit), length (32-bit) and KV target (64-bit).
  DeviceBuffer step_params;

  uint64_t device_bytes() const;
};

inline constexpr uint64_t kLogitRows = 8;

// Every buffer in field order; the first failure releases what was made and is the error.
Result<DenseStepBuffers, std::string> alloc_dense_step_buffers(const ModelConfig& c, uint64_t rows);

}  // namespace pelk
