// What a Nemotron-H engine is built with, the model shapes it runs, and the sizes it fixes at build
// from the model's figures: the rows of a pass, the positions each attention cache holds, and the
// widths of the Mamba-2 mixer's projections and channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "packer/weights_config.h"
#include "weights/nemotron_config.h"

namespace pelk {

struct NhOptions {
  std::optional<std::vector<uint64_t>> layers;  // load only these; the loading road passes none
  uint64_t context = 0;                         // asked, in tokens
  uint64_t chunk = 2048;                        // rows a pass; 0 counts as 1
  uint32_t ordinal = 0;
  bool graphs = true;        // warm up and capture the decode graph at build
  bool chunked_scan = true;  // multi-row passes scan in chunks (else row by row)
  std::optional<Layout> layout;
};

struct NhSizes {
  uint64_t chunk = 1;
  uint64_t capacity = 0;       // the context rounded up to 16: every attention cache's positions
  uint64_t d_inner = 0;        // 64 x Mamba heads
  uint64_t conv_dim = 0;       // the x, B and C channels: d_inner + 256 x groups
  uint64_t in_proj_width = 0;  // z, x B C, dt: 129 x heads + 256 x groups
  uint64_t proj_width = 0;     // the wider of the in_proj and an attention layer's q/k/v
  uint64_t mamba_layers = 0;
  uint64_t attention_layers = 0;
  // Keys and values of every attention layer: 128 keys then 128 values (bf16) a key-value head
  // and position; a Mamba-2 layer's 64 x 128 f32 state a head; its last 3 rows (bf16) a channel.
  uint64_t kv_cache_bytes = 0;    // K x La x capacity x 512
  uint64_t ssm_state_bytes = 0;   // M x Lm x 32768
  uint64_t conv_state_bytes = 0;  // conv_dim x Lm x 6
};

// The refusal of a model whose shapes the engine does not run (nothing when it runs them): groups
// or key-value heads of 0 before anything divides by them, then Mamba-2 heads of 64 channels,
// a state of 128, a convolution of 4 and attention heads of 128, at most 1024 channels a group,
// fewer than 17 query heads a key-value head and a hidden size of at most 8192.
std::optional<std::string> check_nh_shapes(const NemotronHConfig& config);

// The sizes of an engine built with `options` over a model whose shapes the check accepted.
NhSizes nh_sizes(const NemotronHConfig& config, const NhOptions& options);

}  // namespace pelk
