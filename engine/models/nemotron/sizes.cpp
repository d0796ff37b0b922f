/*
 * Decides whether a model's shapes fit the engine's fixed kernels, then derives buffer widths and
 * state sizes from them. The constants in nh_sizes, such as 64 channels a head, hold only for a
 * model check_nh_shapes has accepted.
 */
#include "models/nemotron/sizes.h"

#include <algorithm>

namespace pelk {

std::optional<std::string> check_nh_shapes(const NemotronHConfig& c) {
  if (c.n_groups == 0 || c.num_key_value_heads == 0)
    return std::to_string(c.n_groups) + " groups of Mamba-2 heads and " + std::to_string(c.num_key_value_heads) +
           " key-value heads: this engine needs at least one of each";
  // Integer division: 50 query heads over 3 key-value heads count as 16 and pass.
  const bool runs = c.mamba_head_dim == 64 && c.ssm_state_size == 128 && c.conv_kernel == 4 && c.head_dim == 128 &&
                    64 * c.mamba_num_heads / c.n_groups <= 1024 &&
                    c.num_attention_heads / c.num_key_value_heads < 17 && c.hidden_size <= 8192;
  if (runs) return std::nullopt;
  return "Mamba-2 heads of " + std::to_string(c.mamba_head_dim) + " channels with a state of " +
         std::to_string(c.ssm_state_size) + ", a convolution of " + std::to_string(c.conv_kernel) +
         ", attention heads of " + std::to_string(c.head_dim) +
         ": this engine runs heads of 64 channels, a state of 128, a convolution of 4 and attention heads of 128";
}

NhSizes nh_sizes(const NemotronHConfig& c, const NhOptions& o) {
  NhSizes s;
  s.chunk = std::max<uint64_t>(o.chunk, 1);
  // A context of 1000 becomes 1008; 0 stays 0, and then every prompt is refused as too long.
  s.capacity = (o.context + 15) / 16 * 16;
  const uint64_t M = c.mamba_num_heads, G = c.n_groups;
  s.d_inner = 64 * M;
  s.conv_dim = s.d_inner + 256 * G;
  // With 128 heads and 8 groups: d_inner 8192, conv_dim 10240, in_proj_width 18560.
  s.in_proj_width = 2 * s.d_inner + 256 * G + M;
  s.proj_width = std::max(128 * c.num_attention_heads + 256 * c.num_key_value_heads, s.in_proj_width);
  for (NhLayerKind k : c.layer_kinds) {
    if (k == NhLayerKind::mamba) ++s.mamba_layers;
    if (k == NhLayerKind::attention) ++s.attention_layers;
  }
  s.kv_cache_bytes = c.num_key_value_heads * s.attention_layers * s.capacity * 512;
  s.ssm_state_bytes = M * s.mamba_layers * 32768;
  s.conv_state_bytes = s.conv_dim * s.mamba_layers * 6;
  return s;
}

}  // namespace pelk
