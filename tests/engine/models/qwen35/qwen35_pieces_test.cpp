// The Qwen 3.5 engine's pure pieces: how a plain tensor's stored bytes become what the engine
// keeps, each layer's matrix list, the kind indices, the shape check, the launch geometry and
// refusals of the Qwen kernel set (refused before anything is launched, so no device is needed),
// and the rows the GPU sampler leaves to the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/kern_qwen35.h"
#include "models/qwen35/engine.h"
#include "models/qwen35/weights.h"

namespace pelk {
namespace {

std::vector<uint8_t> f32_bytes(const std::vector<uint32_t>& bits) {
  std::vector<uint8_t> out(bits.size() * 4);
  std::memcpy(out.data(), bits.data(), out.size());
  return out;
}

std::vector<uint32_t> f32_bits(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

float f32(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(Qwen35PlainTensors, StorageIsKeptWidenedOrRefused) {
  // BF16 0x3F80 (1.0) and 0xC040 (-3.0) widen to their f32 bits.
  auto widened = convert_plain_tensor({0x80, 0x3F, 0x40, 0xC0}, "model.layers.0.linear_attn.A_log", "BF16", "F32");
  ASSERT_TRUE(widened);
  EXPECT_EQ(f32_bits(*widened), (std::vector<uint32_t>{0x3F800000u, 0xC0400000u}));
  auto same = convert_plain_tensor({1, 2, 3, 4}, "model.norm.weight", "BF16", "BF16");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (std::vector<uint8_t>{1, 2, 3, 4}));
  struct Refused {
    const char* stored;
    const char* expected;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  for (const Refused& r : std::vector<Refused>{
           {"F16", "F32", {0, 0}, "unsupported parameter storage F16 -> F32"},
           {"F32", "BF16", {0, 0, 0, 0}, "unsupported parameter storage F32 -> BF16"},
           {"BF16", "F32", {0, 0, 0}, "odd BF16 byte count"},
       }) {
    auto got = convert_plain_tensor(r.bytes, "model.layers.0.linear_attn.A_log", r.stored, r.expected);
    ASSERT_FALSE(got) << r.stored;
    EXPECT_EQ(got.error(), r.text);
  }
}

TEST(Qwen35PlainTensors, TheGatedNormWeightIsRoundedToBf16Precision) {
  const uint32_t nan = 0x7FC00001u;
  const std::vector<uint32_t> stored = {
      0x3F808000u,  // a tie, even below: stays 0x3F80
      0x3F818000u,  // a tie, odd below: up to 0x3F82
      0x3F80C000u,  // above the tie: up
      0x3F804000u,  // below the tie: down
      nan,          // kept as it is
      0x7F7FFFFFu,  // the largest finite rounds to infinity, as bf16 does
  };
  auto got = convert_plain_tensor(f32_bytes(stored), "model.layers.2.linear_attn.norm.weight", "F32", "F32");
  ASSERT_TRUE(got);
  const std::vector<uint32_t> bits = f32_bits(*got);
  EXPECT_EQ(bits, (std::vector<uint32_t>{0x3F800000u, 0x3F820000u, 0x3F810000u, 0x3F800000u, nan, 0x7F800000u}));
  EXPECT_TRUE(std::isnan(f32(bits[4])));
  // Other f32 tensors are not rounded.
  auto a_log = convert_plain_tensor(f32_bytes({0x3F808001u}), "model.layers.2.linear_attn.A_log", "F32", "F32");
  EXPECT_EQ(f32_bits(*a_log), std::vector<uint32_t>{0x3F808001u});
}

Qwen35Config tiny(uint64_t value_heads, std::vector<bool> attention) {
  Qwen35Config c;
  c.weight_prefix = "model.";
  c.attention_layers = std::move(attention);
  c.num_hidden_layers = c.attention_layers.size();
  c.hidden_size = 256;
  c.linear_num_value_heads = value_heads;
  return c;
}

TEST(Qwen35LayerMatrices, TheBaMatrixIsAPackOrItsTwoPartsJoined) {
  // nv 48: the b/a spec fails the packing rule and is joined from its parts, 96 rows.
  const Qwen35Config c = tiny(48, {false, true});
  const auto items = qwen35_layer_matrices(c, {});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0].size(), 5u);
  EXPECT_EQ(items[0][0].pack, "model.layers.0.linear_attn.in_proj_qkv");
  EXPECT_FALSE(items[0][1].is_pack());
  EXPECT_EQ(items[0][1].parts, (std::vector<std::string>{"model.layers.0.linear_attn.in_proj_b.weight",
                                                          "model.layers.0.linear_attn.in_proj_a.weight"}));
  EXPECT_EQ(items[0][1].rows, 96u);
  EXPECT_EQ(items[0][1].cols, 256u);
  EXPECT_EQ(items[0][4].pack, "model.layers.0.mlp.down_proj");
  ASSERT_EQ(items[1].size(), 4u);
  EXPECT_EQ(items[1][0].pack, "model.layers.1.self_attn.q_proj");
  EXPECT_EQ(items[1][1].pack, "model.layers.1.self_attn.o_proj");
  EXPECT_EQ(concat_part_names(items), (std::set<std::string>{"model.layers.0.linear_attn.in_proj_a.weight",
                                                             "model.layers.0.linear_attn.in_proj_b.weight"}));
  // nv 64: the b rows are packable, and the matrix is its own pack.
  const auto packed = qwen35_layer_matrices(tiny(64, {false}), {"model.layers.0.linear_attn.in_proj_b"});
  EXPECT_EQ(packed[0][1].pack, "model.layers.0.linear_attn.in_proj_b");
  EXPECT_TRUE(concat_part_names(packed).empty());
}

TEST(Qwen35LayerMatrices, KindIndicesCountEachKindApart) {
  using K = Qwen35LayerKind;
  EXPECT_EQ(layer_kind_indices({false, false, false, true, false, true}),
            (std::vector<std::pair<K, uint64_t>>{
                {K::linear, 0}, {K::linear, 1}, {K::linear, 2}, {K::full, 0}, {K::linear, 3}, {K::full, 1}}));
}

TEST(Qwen35Shape, OnlyHead256LinearHeads128AndConvolution4Run) {
  Qwen35Config c;
  c.head_dim = 256;
  c.linear_key_head_dim = c.linear_value_head_dim = 128;
  c.linear_conv_kernel_dim = 4;
  EXPECT_EQ(check_qwen35_shape(c), std::nullopt);
  c.head_dim = 128;
  EXPECT_EQ(check_qwen35_shape(c), Status("head 128, linear heads 128/128, convolution 4: this engine runs head 256, "
                                          "linear heads of 128 and a convolution of 4"));
}

TEST(QwenKernelSet, AttentionGeometry) {
  struct Case {
    uint32_t rows, heads, kv, per_block, grid, threads, shared;
  };
  for (const Case& k : std::vector<Case>{
           {5, 16, 2, 2, 3, 512, 41088},  // group 8: two query rows a block
           {5, 2, 1, 8, 1, 512, 41088},   // group 2: eight
           {1, 16, 2, 1, 1, 256, 36992},  // one row: one a block
           {40, 16, 16, 16, 3, 512, 41088},
       }) {
    const AttentionGrid g = pk_1_grid(k.rows, k.heads, k.kv);
    EXPECT_EQ(g.rows_per_block, k.per_block) << k.rows << " " << k.heads;
    EXPECT_EQ(g.grid_x, k.grid);
    EXPECT_EQ(g.threads, k.threads);
    EXPECT_EQ(g.shared, k.shared);
  }
  EXPECT_EQ(pk_3_shared_bytes(16, 2), 36992u);
  EXPECT_EQ(split_partials_bytes(2), 2u * 16512);
  uint32_t bits;
  const float scale = qwen_attention_scale();
  std::memcpy(&bits, &scale, 4);
  EXPECT_EQ(bits, 0x3DB8AA3Bu);
}

TEST(QwenKernelSet, RefusalsComeBeforeAnyLaunch) {
  const QwenKernels none;
  EXPECT_EQ(launch_pk_188(none, nullptr, 0, 0, 0, 8200, 1, 1e-6f), Status("a norm over 8200 elements: not supported"));
  EXPECT_EQ(launch_pk_189(none, nullptr, 0, 0, 0, 0, 0, 1, 1e-6f), Status("a norm over 0 elements: not supported"));
  QkRotaryLaunch rotary;
  for (uint32_t dims : {0u, 130u, 256u}) {
    rotary.rotary_dims = dims;
    EXPECT_EQ(launch_pk_135(none, nullptr, 1, rotary), "a rotary of " + std::to_string(dims) + " dims: not supported");
  }
  // 2 and 128 dims pass the check and reach the launch (of no kernel here).
  for (uint32_t dims : {2u, 128u}) {
    rotary.rotary_dims = dims;
    const Status st = launch_pk_135(none, nullptr, 1, rotary);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->find("rotary"), std::string::npos) << *st;
  }
  GatedAttentionLaunch a;
  a.rows = 1;
  a.heads = 40;
  a.kv_heads = 2;
  EXPECT_EQ(launch_pk_3_2(none, nullptr, a, 0), Status("40 query heads over 2 key-value heads: not supported"));
  a.rows = 5;
  EXPECT_EQ(launch_pk_1(none, nullptr, a), Status("40 query heads over 2 key-value heads: not supported"));
  EXPECT_EQ(check_attention_heads(16, 0), Status("16 query heads over 0 key-value heads: not supported"));
  EXPECT_EQ(check_attention_heads(16, 1), std::nullopt);
  EXPECT_EQ(check_attention_heads(17, 2), Status("17 query heads over 2 key-value heads: not supported"));
}

TEST(GpuSampler, RowsItCannotServeLaunchNothing) {
  // A vocabulary that is not a multiple of 8, or below 64 entries, is sampled from the whole row:
  // nothing is launched (no kernel exists here) and the step reads as off.
  struct Case {
    uint64_t width;
    bool launches;
  };
  for (const Case& c : std::vector<Case>{{510, false}, {56, false}, {512, true}, {64, true}}) {
    CandidateBuffers sampler;
    sampler.row_width = c.width;
    sampler.next = {1.0f, kGpuCandidates};
    const Status st = sample_on_gpu(sampler, GenericKernels{}, nullptr, 0, 0);
    EXPECT_EQ(st.has_value(), c.launches) << c.width;
    if (!c.launches) {
      EXPECT_EQ(sampler.last.tag, kGpuSamplingOff) << c.width;
    }
  }
  CandidateBuffers off;
  off.row_width = 512;
  off.next = {1.0f, kGpuSamplingOff};
  EXPECT_EQ(sample_on_gpu(off, GenericKernels{}, nullptr, 0, 0), std::nullopt);
  EXPECT_EQ(off.last.tag, kGpuSamplingOff);
}

}  // namespace
}  // namespace pelk
