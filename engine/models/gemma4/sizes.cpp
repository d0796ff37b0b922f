/*
 * Turns the model's figures and the caller's options into the engine's sizes, or an error when
 * they do not fit together. The chunk is settled first, because the rotary tables, the sliding
 * ring and the check on draft tokens all build on it.
 */
#include "models/gemma4/sizes.h"

#include <algorithm>

namespace pelk {

Result<Gemma4Sizes, std::string> gemma4_sizes(const Gemma4Config& c, const Gemma4Options& o) {
  if (c.layer_kinds.empty()) return err(std::string("the model has no layers"));
  if (o.context > c.max_position_embeddings)
    return err("a context of " + std::to_string(o.context) + " tokens, where this model has " +
               std::to_string(c.max_position_embeddings) + " positions: ask for less");
  Gemma4Sizes s;
  s.chunk = std::max<uint64_t>(o.chunk, 1);
  s.rope_positions = o.context + s.chunk + 16;
  const uint64_t tables = std::min(c.max_position_embeddings, s.rope_positions);
  // A context of 100 rounds up to 112, but in a model of 105 positions it stops at 105. A context
  // of 0 stays 0 and is refused next.
  s.capacity = std::min((o.context + 15) / 16 * 16, tables);
  // Every layer's cache is a ring over its positions: it needs one at least.
  if (s.capacity == 0)
    return err("a context of " + std::to_string(o.context) + " tokens, where this model has " +
               std::to_string(c.max_position_embeddings) + " positions: the cache would hold none");
  s.sliding_capacity = std::min(s.capacity, c.sliding_window + s.chunk);
  s.verify_rows = o.draft ? o.draft_tokens + 1 : 1;
  if (s.chunk < s.verify_rows)
    return err(std::to_string(s.verify_rows - 1) + " draft tokens a round: the chunk (" + std::to_string(s.chunk) +
               ") must hold them and the last token");
  for (Gemma4LayerKind kind : c.layer_kinds) {
    // The buffer is shared by all layers, so the widest wins. A global layer with attention_k_eq_v
    // has no v rows, so its key heads count once.
    const uint64_t width =
        kind == Gemma4LayerKind::sliding
            ? (c.num_attention_heads + 2 * c.num_key_value_heads) * c.head_dim
            : (c.num_attention_heads + (c.attention_k_eq_v ? 1 : 2) * c.num_global_key_value_heads) * c.global_head_dim;
    s.qkv_width = std::max(s.qkv_width, width);
  }
  s.attn_width = c.num_attention_heads * c.global_head_dim;
  return s;
}

}  // namespace pelk
