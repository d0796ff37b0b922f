// The configuration of a Nemotron-H model: a per-layer pattern of Mamba-2 mixers, attention layers
// and mixture-of-experts layers with a latent projection. The reader refuses every setting the
// Nemotron-H engine does not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

enum class NhLayerKind : uint8_t { mamba = 0, attention = 1, moe = 2 };

struct NemotronHConfig {
  std::vector<int64_t> eos_token_ids;
  std::vector<NhLayerKind> layer_kinds;
  uint64_t n_routed_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t moe_shared_expert_intermediate_size = 0;
  uint64_t moe_latent_size = 0;  // 0: no latent projection
  float routed_scaling_factor = 1.0f;
  bool norm_topk_prob = true;
  std::string weight_prefix = "backbone.";
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t mamba_num_heads = 0;
  uint64_t mamba_head_dim = 0;
  uint64_t ssm_state_size = 0;
  uint64_t n_groups = 0;
  uint64_t conv_kernel = 0;
  uint64_t chunk_size = 128;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t num_nextn_predict_layers = 0;
  float layer_norm_epsilon = 1e-5f;
  bool tie_word_embeddings = false;
};

Result<NemotronHConfig, std::string> read_config_nh(const std::string& dir);
Result<NemotronHConfig, std::string> parse_config_nh(std::string_view config_text, std::string_view path_text,
                                                     std::optional<std::string_view> generation_text);

}  // namespace pelk
