// The configuration of a GLM-5.3-Flash model as the pack driver checks it before packing: Kimi
// delta attention or latent attention with a top-k indexer per layer, dense or mixture-of-experts
// feed-forwards, and hyper-connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelk {

struct Glm5NextConfig {
  std::optional<std::pair<uint64_t, uint64_t>> fp8_block_size;
  std::vector<int64_t> eos_token_ids;
  std::vector<bool> attention_layers;  // true: latent attention, false: Kimi delta attention
  std::vector<bool> moe_layers;        // true: mixture of experts, false: dense
  uint64_t index_n_heads = 0;
  uint64_t index_head_dim = 0;
  uint64_t index_topk = 0;
  uint64_t index_kpool = 0;
  bool index_kpool_always_select_tail = true;
  uint64_t n_routed_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t shared_intermediate_size = 0;
  float routed_scaling_factor = 0;
  float swiglu_limit = 10.0f;
  bool norm_topk_prob = true;
  std::string weight_prefix = "model.language_model.";
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t intermediate_size = 0;
  uint64_t linear_num_heads = 64;
  uint64_t linear_head_dim = 128;
  uint64_t linear_conv_kernel_dim = 4;
  float linear_lower_bound = -5.0f;
  uint64_t num_attention_heads = 0;
  uint64_t q_lora_rank = 0;
  uint64_t kv_lora_rank = 0;
  uint64_t qk_nope_head_dim = 0;
  uint64_t v_head_dim = 0;
  uint64_t hc_mult = 0;
  uint64_t hc_sinkhorn_iters = 20;
  float hc_eps = 1e-6f;
  uint64_t num_nextn_predict_layers = 0;
  float rms_norm_eps = 0;
  bool tie_word_embeddings = false;
  bool has_vision_config = false;
};

Result<Glm5NextConfig, std::string> read_pack_config(const std::string& dir);

}  // namespace pelk
