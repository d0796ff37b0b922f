// The configuration of the qwen4x family: Gated DeltaNet and indexed attention layers, a mixture
// of experts, hyper-connection streams, optional multi-token-prediction layers and an optional
// n-gram embedding at one layer. The reader refuses every shape the qwen4x engine does not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelk {

struct Qwen4xNgram {
  uint64_t layer = 0;  // the layer index (ple_layer_ids' id less one)
  uint64_t ple_embed_dim = 0;
  uint64_t ple_conv_kernel_size = 4;
  uint64_t ngram_size = 3;
  uint64_t heads_per_ngram = 8;
};

struct Qwen4xConfig {
  std::optional<Qwen4xNgram> ngram;
  std::vector<int64_t> eos_token_ids;  // never empty
  std::vector<bool> attention_layers;  // true: attention, false: linear attention
  std::string weight_prefix = "model.language_model.";
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t linear_num_key_heads = 0;
  uint64_t linear_num_value_heads = 0;
  uint64_t linear_conv_kernel_dim = 4;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t rotary_dim = 0;
  double rope_theta = 0;
  uint64_t indexer_n_heads = 0;
  uint64_t indexer_head_dim = 0;
  uint64_t indexer_budget = 0;
  uint64_t indexer_compress_ratio = 0;
  uint64_t hc_count = 4;
  uint64_t hc_lowrank = 320;
  uint64_t num_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t shared_expert_intermediate_size = 0;
  uint64_t mtp_num_hidden_layers = 0;
  float rms_norm_eps = 0;
  uint32_t eos_token_id = 0;
  bool sigmoid_output_gate = false;
  bool norm_topk_prob = true;
};

Result<Qwen4xConfig, std::string> read_config_qwen4x(const std::string& dir);

}  // namespace pelk
