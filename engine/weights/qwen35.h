// The configuration of a dense Qwen 3.5 model: layers of gated delta-rule linear attention or of
// full attention with an output gate, and optional multi-token-prediction layers. The reader
// refuses every setting the Qwen 3.5 engine does not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

struct Qwen35Config {
  std::vector<int64_t> eos_token_ids;
  std::vector<bool> attention_layers;  // true: full attention, false: linear attention
  std::string weight_prefix;           // "model." or "model.language_model."
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  double rope_theta = 0;
  uint64_t rotary_dim = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t linear_num_key_heads = 0;
  uint64_t linear_num_value_heads = 0;
  uint64_t linear_key_head_dim = 0;
  uint64_t linear_value_head_dim = 0;
  uint64_t linear_conv_kernel_dim = 0;
  uint64_t mtp_num_hidden_layers = 0;
  float rms_norm_eps = 0;
  bool tie_word_embeddings = false;
  bool nested_text_config = false;  // the text model is config.json's "text_config"
};

// Reads dir/config.json (and generation_config.json when it can be read), then corrects the
// tensor-name prefix for a save of the text weights.
Result<Qwen35Config, std::string> read_config_qwen35(const std::string& dir);
Result<Qwen35Config, std::string> parse_config_qwen35(std::string_view config_text, std::string_view path_text,
                                                      std::optional<std::string_view> generation_text);
// A current save (format "pelk-v7") whose tensors are named from "model.layers." is read with the
// prefix "model.". Never fails.
Qwen35Config adjust_prefix_for_save(Qwen35Config config, const std::string& dir);

}  // namespace pelk
