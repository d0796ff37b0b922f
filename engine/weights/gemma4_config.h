// The configuration of a Gemma 4 model: layers of sliding-window or global attention, each kind
// with its own rotary settings and head size. The engine runs local heads of 256 and global heads
// of 512 without experts or per-layer embeddings; the reader refuses every other shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "weights/read.h"

namespace pelk {

enum class Gemma4LayerKind : uint8_t { sliding = 0, global = 1 };

struct Gemma4Config {
  std::vector<Gemma4LayerKind> layer_kinds;
  std::vector<uint64_t> eos_token_ids;
  std::string weight_prefix;  // "model." for a draft model, else "model.language_model."
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t num_global_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t global_head_dim = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t sliding_window = 0;
  double sliding_rope_theta = 10000.0;
  double global_rope_theta = 1000000.0;
  uint64_t global_rotary_pairs = 0;
  uint64_t max_position_embeddings = 131072;
  float rms_norm_eps = 1e-6f;
  float final_logit_softcapping = 0.0f;
  bool attention_k_eq_v = false;
};

Result<Gemma4Config, std::string> read_config_gemma4(const std::string& dir, bool draft_model);
Result<Gemma4Config, std::string> parse_config_gemma4(std::string_view config_text,
                                                      std::optional<std::string_view> generation_text,
                                                      bool draft_model);

// The model's matrices in load order: per layer qkv (q and k only on a global layer with
// attention_k_eq_v), o, gate_up and down, then the embedding (4 L + 1 entries).
std::vector<MatrixRequest> gemma4_layer_tensors(const Gemma4Config& config);

}  // namespace pelk
