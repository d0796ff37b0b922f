// The sizes a Gemma 4 engine fixes at build, and the builder's refusals, from the model's figures
// and the options.
#include <gtest/gtest.h>

#include "models/gemma4/sizes.h"

namespace pelk {
namespace {

// The layers are one sliding and one global, so both head sizes count in the widths below. With
// k_eq_v the global key-value heads also drop from 4 to 1; the sliding count stays at 4.
Gemma4Config model(uint64_t window, uint64_t max_positions, bool k_eq_v = false) {
  Gemma4Config c;
  c.layer_kinds = {Gemma4LayerKind::sliding, Gemma4LayerKind::global};
  c.num_attention_heads = 8;
  c.num_key_value_heads = 4;
  c.num_global_key_value_heads = k_eq_v ? 1 : 4;
  c.head_dim = 256;
  c.global_head_dim = 512;
  c.sliding_window = window;
  c.max_position_embeddings = max_positions;
  c.attention_k_eq_v = k_eq_v;
  return c;
}

// A draft token count also names a draft model; without one both draft fields keep their defaults,
// and the cases then expect a single verify row.
Gemma4Options options(uint64_t context, uint64_t chunk, std::optional<uint64_t> draft_tokens = std::nullopt) {
  Gemma4Options o;
  o.context = context;
  o.chunk = chunk;
  if (draft_tokens) {
    o.draft = "assistant";
    o.draft_tokens = *draft_tokens;
  }
  return o;
}

// The expected figures follow from three sums. Capacity is the context rounded up to a multiple of
// 16 (4001 gives 4016, 100 gives 112), held to the model's positions. The sliding ring is the
// window plus the chunk (1024 + 512 = 1536), held to the capacity. Verify rows are the draft
// tokens plus one for the last token, so 8 give 9.
TEST(Gemma4Sizes, FromTheModelAndTheOptions) {
  struct Case {
    const char* what;
    Gemma4Config config;
    Gemma4Options options;
    uint64_t chunk, capacity, sliding, verify_rows;
  };
  const std::vector<Case> cases = {
      {"a chunk of 0 is 1", model(16, 131072), options(64, 0), 1, 64, 17, 1},
      {"a context of 4000", model(1024, 131072), options(4000, 512), 512, 4000, 1536, 1},
      {"4001 rounds up", model(1024, 131072), options(4001, 512), 512, 4016, 1536, 1},
      {"the usual window", model(1024, 131072), options(32768, 512), 512, 32768, 1536, 1},
      {"a ring no larger than the cache", model(1024, 131072), options(100, 512), 512, 112, 112, 1},
      {"8 draft tokens in a chunk of 9", model(16, 4096), options(64, 9, 8), 9, 64, 25, 9},
      // The rounding stops at the rotary tables: 1000 positions, 1000 + 512 + 16 asked.
      {"all the model's positions", model(16, 1000), options(1000, 512), 512, 1000, 528, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = gemma4_sizes(c.config, c.options);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->chunk, c.chunk);
    EXPECT_EQ(s->capacity, c.capacity);
    EXPECT_EQ(s->sliding_capacity, c.sliding);
    EXPECT_EQ(s->verify_rows, c.verify_rows);
    // This adds the settled chunk, not the one asked for: the first case expects 64 + 1 + 16 = 81.
    // The sum isn't held to the model's positions, so the last case expects 1528 for a model of
    // 1000.
    EXPECT_EQ(s->rope_positions, c.options.context + c.chunk + 16);
    // Eight heads of the global size, the wider of the two kinds, which every case here has among
    // its layers.
    EXPECT_EQ(s->attn_width, 8u * 512);
  }
}

TEST(Gemma4Sizes, WidestFusedProduct) {
  // Sliding: (8 + 2 x 4) x 256; global: (8 + 2 x 4) x 512, or (8 + 1) x 512 with k_eq_v and one head.
  EXPECT_EQ(gemma4_sizes(model(16, 4096), options(64, 16))->qkv_width, 16u * 512);
  EXPECT_EQ(gemma4_sizes(model(16, 4096, true), options(64, 16))->qkv_width, 9u * 512);
  // Without a global layer the global head size must not count, though the config still holds it:
  // the result is 16 x 256 = 4096, not 9 x 512 = 4608.
  Gemma4Config sliding_only = model(16, 4096, true);
  sliding_only.layer_kinds = {Gemma4LayerKind::sliding};
  EXPECT_EQ(gemma4_sizes(sliding_only, options(64, 16))->qkv_width, 16u * 256);
}

// Whole messages are compared, so a change of wording in the builder has to be made here too. The
// figures sit at the edges: 8 draft tokens fail in a chunk of 8 and pass in the 9 of the test
// above, and 4097 is one past the model's 4096 positions.
TEST(Gemma4Sizes, Refusals) {
  struct Case {
    Gemma4Config config;
    Gemma4Options options;
    std::string error;
  };
  Gemma4Config empty = model(16, 4096);
  empty.layer_kinds.clear();
  const std::vector<Case> cases = {
      {model(16, 4096), options(64, 8, 8), "8 draft tokens a round: the chunk (8) must hold them and the last token"},
      {model(16, 4096), options(4097, 512),
       "a context of 4097 tokens, where this model has 4096 positions: ask for less"},
      {empty, options(64, 512), "the model has no layers"},
      // Whatever calls the builder: a cache of no positions would be a ring of no slots.
      {model(16, 4096), options(0, 512),
       "a context of 0 tokens, where this model has 4096 positions: the cache would hold none"},
  };
  for (const Case& c : cases) {
    auto s = gemma4_sizes(c.config, c.options);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
}

}  // namespace
}  // namespace pelk
