// A resident experts layer chained as the row-layout forward runs it (routing, the latent input,
// the routed experts, the latent output, the shared expert and its combine) against a host
// reference that follows the documented order of every sum and rounding, bit for bit; its routed
// experts in a block layout, or held losslessly in the mma or mma12 form, through the library's
// product of that form.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "fixture.h"
#include "tests/engine/gpulib/record.h"

namespace pelk {
namespace {

using test::gpu;

constexpr uint64_t kHidden = 64, kLatent = 64, kExperts = 8, kK = 4, kShared = 64;

// The library's log of its calls: named before its first call.
test::LibraryRecord record("offload_layer_record");

enum class Lossless { none, mma, mma12 };

struct Case {
  uint32_t tag;  // the block layout of the routed experts, unless they are lossless
  uint64_t tokens;
  bool swiglu = false;  // SwiGLU with a limit and a second matrix of the first's form; else relu squared
  Lossless lossless = Lossless::none;  // both matrices in this form; relu squared then takes no row layout
  uint64_t N() const { return swiglu ? 32 : 64; }
  bool row_second() const { return !swiglu && lossless == Lossless::none; }
};

float round_bf16(float v) { return bf16_to_f32(f32_to_bf16_rne(v)); }

std::vector<float> widen(const std::vector<uint16_t>& v) {
  std::vector<float> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), bf16_to_f32);
  return out;
}

// y [rows x out] = bf16 of x [rows x in] times w [out x in]^T, float32 in ascending order.
std::vector<float> linear(const std::vector<float>& x, const std::vector<float>& w, uint64_t rows, uint64_t in,
                          uint64_t out) {
  std::vector<float> y(rows * out);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t o = 0; o < out; ++o) {
      float acc = 0;
      for (uint64_t i = 0; i < in; ++i) acc = std::fma(x[r * in + i], w[o * in + i], acc);
      y[r * out + o] = round_bf16(acc);
    }
  return y;
}

float relu2(float v) { return round_bf16(v > 0 ? v * v : 0.0f); }

constexpr float kLimit = 0.75f;

// SwiGLU with the limit, in double, rounded to float and then to bf16.
float swiglu(float gf, float uf) {
  double g = gf > kLimit ? kLimit : gf, u = std::clamp(uf, -kLimit, kLimit);
  return round_bf16(float(g / (1.0 + std::exp(-g)) * u));
}

// The activation rows of `rows` first-product rows of n (relu squared) or 2n (SwiGLU) values.
std::vector<float> activate(const std::vector<float>& first, uint64_t rows, uint64_t n, bool gated_rows) {
  std::vector<float> out(rows * n);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t i = 0; i < n; ++i)
      out[r * n + i] = gated_rows ? swiglu(first[r * 2 * n + i], first[r * 2 * n + n + i]) : relu2(first[r * n + i]);
  return out;
}

struct Routes {
  std::vector<int64_t> ids;
  std::vector<float> weights;
};

// The router product in four quarters, sigmoid scores with the selection bias, top-k with ties to
// the lower id, normalised, times the routed scale.
Routes host_routes(const std::vector<float>& x, const std::vector<float>& router, const std::vector<float>& bias,
                   uint64_t rows, float routed) {
  Routes r;
  for (uint64_t t = 0; t < rows; ++t) {
    std::vector<float> s(kExperts), key(kExperts);
    for (uint64_t e = 0; e < kExperts; ++e) {
      float q[4];
      for (uint64_t part = 0; part < 4; ++part) {
        q[part] = 0;
        for (uint64_t i = part * kHidden / 4; i < (part + 1) * kHidden / 4; ++i)
          q[part] = std::fma(x[t * kHidden + i], router[e * kHidden + i], q[part]);
      }
      float logit = ((q[0] + q[1]) + q[2]) + q[3];
      s[e] = float(1.0 / (1.0 + std::exp(-double(logit))));
      key[e] = s[e] + bias[e];
    }
    std::vector<int64_t> order(kExperts);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return key[a] > key[b]; });
    float total = 0;
    for (uint64_t c = 0; c < kK; ++c) total += s[order[c]];
    for (uint64_t c = 0; c < kK; ++c) {
      r.ids.push_back(order[c]);
      r.weights.push_back((s[order[c]] / total) * routed);
    }
  }
  return r;
}

DeviceBuffer test_x_;  // the input rows of the current case

struct Layer {
  std::vector<float> x, router, bias, fc1, fc2, first, second, up, down;
  std::unique_ptr<RowExperts> block;
};

DeviceTensor packed(const test::ChosenBlocks& m) {
  auto t = upload_host_tensor(m.pack);
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

// A stack of every expert, [kExperts x rows, columns], held losslessly; w gets its weights.
ExpertStack lossless_stack(Lossless form, uint64_t rows, uint64_t columns, std::vector<float>& w, std::mt19937& rng) {
  const std::vector<uint16_t> bits = test::random_bf16(kExperts * rows * columns, 0.05f, rng);
  w = widen(bits);
  auto pm = form == Lossless::mma12 ? pack_mma12(bits, kExperts * rows, columns)
                                    : pack_mma_blocks(bits, kExperts * rows, columns);
  if (!pm || pm->mma12 != (form == Lossless::mma12)) throw std::runtime_error("the packer refused the test matrix");
  auto stack = upload_packed_stack(std::move(*pm), kExperts);
  if (!stack) throw std::runtime_error(stack.error());
  return std::move(*stack);
}

Layer make_layer(const Case& c, std::mt19937& rng) {
  const uint32_t tag = c.tag;
  const uint64_t tokens = c.tokens, kN = c.N(), g = c.swiglu ? 2 : 1;
  Layer l;
  std::vector<uint16_t> x = test::random_bf16(tokens * kHidden, 1.0f, rng);
  std::vector<uint16_t> router = test::random_bf16(kExperts * kHidden, 0.2f, rng);
  l.x = widen(x);
  l.router = widen(router);
  std::normal_distribution<float> b(0.0f, 0.05f);
  for (uint64_t e = 0; e < kExperts; ++e) l.bias.push_back(b(rng));
  auto fc1 = test::chosen_blocks(4, kLatent, kHidden, rng, 0.05f);
  auto fc2 = test::chosen_blocks(4, kHidden, kLatent, rng, 0.05f);
  auto up = test::chosen_blocks(4, kShared * g, kHidden, rng, 0.05f);
  auto down = test::chosen_blocks(4, kHidden, kShared, rng, 0.05f);
  l.fc1 = fc1.weights, l.fc2 = fc2.weights;
  l.up = up.weights, l.down = down.weights;

  MoeShape shape{.activation = c.swiglu ? kSwiGluLimit : kRelu2, .swiglu_limit = kLimit, .k = kK, .routed_scale = 2.5f, .sigmoid_scores = 1, .normalise = 1,
                 .experts = kExperts, .router_width = kHidden, .width = kLatent, .intermediate = kN};
  MoeWeights w;
  w.selection_bias = test::upload(l.bias);
  if (c.lossless != Lossless::none) {
    w.first = lossless_stack(c.lossless, kN * g, kLatent, l.first, rng);
    w.second = lossless_stack(c.lossless, kLatent, kN, l.second, rng);
  } else {
    auto first = test::chosen_blocks(tag, kExperts * kN * g, kLatent, rng, 0.05f);
    l.first = first.weights;
    w.first = std::move(*upload_block_stack(test::host_block_stack(first.pack, kExperts, tag)));
    if (c.swiglu) {
      auto second = test::chosen_blocks(tag, kExperts * kLatent, kN, rng, 0.05f);
      l.second = second.weights;
      w.second = std::move(*upload_block_stack(test::host_block_stack(second.pack, kExperts, tag)));
    } else {
      auto second = test::chosen_rows(tag + 4, kExperts, kN, kLatent, rng);
      l.second = second.weights;
      auto rows = upload_row_stack(second.host);
      if (!rows) throw std::runtime_error(rows.error());
      w.second = std::move(*rows);
    }
  }
  w.router = test::upload(router);
  SharedExpert s{.kind = SharedKind::plain, .gate = {}, .up = packed(up), .down = packed(down), .intermediate = kShared};
  auto parts = check_moe_layer(shape, std::move(w), std::move(s));
  if (!parts) throw std::runtime_error(parts.error());
  l.block = std::make_unique<RowExperts>(std::move(*parts), packed(fc1), packed(fc2));
  test_x_ = test::upload(x);
  return l;
}

// The layer on the host, given the routes.
std::vector<float> host_layer(const Layer& l, const Case& c, const Routes& r, uint64_t partial_bytes,
                              uint32_t sm_count) {
  const uint64_t tokens = c.tokens, kN = c.N(), N1 = c.swiglu ? 2 * kN : kN, P = tokens * kK;
  std::vector<float> latent_in = linear(l.x, l.fc1, tokens, kHidden, kLatent);
  // The first products of every pair, then their activations.
  std::vector<float> first(P * N1);
  for (uint64_t p = 0; p < P; ++p) {
    const uint64_t t = p / kK, e = uint64_t(r.ids[p]);
    for (uint64_t n = 0; n < N1; ++n) {
      float acc = 0;
      for (uint64_t i = 0; i < kLatent; ++i)
        acc = std::fma(latent_in[t * kLatent + i], l.first[(e * N1 + n) * kLatent + i], acc);
      first[p * N1 + n] = round_bf16(acc);
    }
  }
  std::vector<float> act = activate(first, P, kN, c.swiglu);
  std::vector<float> latent_out(tokens * kLatent);
  const uint32_t splits = pair_splits(partial_bytes, P, kLatent, sm_count);
  for (uint64_t t = 0; t < tokens; ++t) {
    for (uint64_t h = 0; h < kLatent; ++h) {
      float acc = 0;
      for (uint64_t c2 = 0; c2 < kK; ++c2) {
        const uint64_t p = t * kK + c2, e = uint64_t(r.ids[p]);
        float pair = 0;
        if (!c.row_second()) {  // the library's weighted product: the pair's row sum, in ascending order
          for (uint64_t n = 0; n < kN; ++n) pair = std::fma(act[p * kN + n], l.second[(e * kLatent + h) * kN + n], pair);
        } else {  // the row pairs: split sums, zero activations skipped, added in split order
          for (uint32_t s = 0; s < splits; ++s) {
            float part = 0;
            for (uint64_t n = kN * s / splits; n < kN * (s + 1) / splits; ++n)
              if (act[p * kN + n] != 0) part = std::fma(act[p * kN + n], l.second[(e * kN + n) * kLatent + h], part);
            pair = s == 0 ? part : pair + part;
          }
        }
        acc = std::fma(r.weights[p], pair, acc);
      }
      latent_out[t * kLatent + h] = round_bf16(acc);
    }
  }
  std::vector<float> routed = linear(latent_out, l.fc2, tokens, kLatent, kHidden);
  std::vector<float> shared_first = linear(l.x, l.up, tokens, kHidden, kShared * (c.swiglu ? 2 : 1));
  std::vector<float> shared_act = activate(shared_first, tokens, kShared, c.swiglu);
  std::vector<float> shared = linear(shared_act, l.down, tokens, kShared, kHidden);
  for (uint64_t i = 0; i < routed.size(); ++i) routed[i] = round_bf16(routed[i] + shared[i]);
  return routed;
}

class ResidentLayer : public ::testing::TestWithParam<Case> {};

TEST_P(ResidentLayer, MatchesTheHostBitForBit) {
  const Case c = GetParam();
  std::mt19937 rng(c.tag * 100 + uint32_t(c.tokens));
  test::Sim sim;
  const auto before = sim.live();
  {
    test::TestEngine te(64, 64 * kLatent * 2);
    Layer l = make_layer(c, rng);
    record.new_calls();  // those of the cases before this one
    auto y = alloc_device_zeroed(c.tokens * kHidden * 2);
    ASSERT_TRUE(y);
    ASSERT_EQ(l.block->forward(te.engine, test_x_.ptr, c.tokens, y->ptr), std::nullopt);
    const MoeScratch& s = *te.engine.scratch;
    Routes want_routes = host_routes(l.x, l.router, l.bias, c.tokens, 2.5f);
    EXPECT_EQ(test::download<int64_t>(s.ids.ptr, c.tokens * kK), want_routes.ids);
    EXPECT_EQ(test::download<float>(s.weights.ptr, c.tokens * kK), want_routes.weights);
    std::vector<float> want = host_layer(l, c, want_routes, s.partial_sums.bytes, s.expert_kernels.sm_count);
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](float v) { return v != 0; }), long(want.size() / 2));
    EXPECT_EQ(widen(test::download<uint16_t>(y->ptr, c.tokens * kHidden)), want);
    // The routed products go to the library's product of their form, the workspace question too.
    std::vector<std::string> calls = record.new_calls();
    const bool mma12 = c.lossless == Lossless::mma12;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), mma12 ? "mma12_moe" : "mma_moe"), c.row_second() ? 1 : 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), mma12 ? "mma_moe" : "mma12_moe"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), mma12 ? "mma12_moe_workspace" : "mma_moe_workspace"),
              std::count(calls.begin(), calls.end(), "mma_moe_workspace") +
                  std::count(calls.begin(), calls.end(), "mma12_moe_workspace"));
    if (!c.row_second()) {
      // A step split over two calls asks the library whether the first product needs a workspace.
      ProductsPlan plan{.tokens = c.tokens, .output = y->ptr, .ids = s.ids.ptr, .calls = 2, .call = 0};
      EXPECT_EQ(run_expert_products(l.block->parts, gpu().library, s, gpu().device.stream, te.engine.latent_in, plan),
                std::nullopt);
      calls = record.new_calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), mma12 ? "mma12_moe_workspace" : "mma_moe_workspace"), 1);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), mma12 ? "mma_moe_workspace" : "mma12_moe_workspace"), 0);
    }
    EXPECT_TRUE(l.block->is_resident());
    EXPECT_TRUE(l.block->linear_shapes().size() == 2);
    // A second forward reuses the scratch and gives the same bits.
    ASSERT_EQ(l.block->forward(te.engine, test_x_.ptr, c.tokens, y->ptr), std::nullopt);
    EXPECT_EQ(widen(test::download<uint16_t>(y->ptr, c.tokens * kHidden)), want);
    // One row too many for the latent buffers, and one too many for the scratch.
    EXPECT_EQ(l.block->forward(te.engine, test_x_.ptr, 65, y->ptr).value_or(""),
              "65 rows of 64 values do not fit the engine's buffers");
    te.engine.latent_in_bytes = te.engine.latent_out_bytes = 128 * kLatent * 2;
    EXPECT_EQ(l.block->forward(te.engine, test_x_.ptr, 65, y->ptr).value_or(""),
              "65 tokens, where the scratch is made for 64");
    test_x_ = DeviceBuffer();
  }
  EXPECT_EQ(sim.live(), before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResidentLayer,
                         ::testing::Values(Case{4, 1}, Case{4, 64}, Case{5, 1}, Case{5, 64}, Case{6, 1}, Case{6, 64},
                                           Case{4, 1, true}, Case{5, 64, true}, Case{6, 5, true},
                                           Case{0, 5, true, Lossless::mma}, Case{0, 1, false, Lossless::mma},
                                           Case{0, 64, true, Lossless::mma12}, Case{0, 5, false, Lossless::mma12}),
                         [](const auto& info) {
                           const Case& c = info.param;
                           const std::string form = c.lossless == Lossless::mma     ? "mma"
                                                    : c.lossless == Lossless::mma12 ? "mma12"
                                                                                    : "tag" + std::to_string(c.tag);
                           return std::string(c.swiglu ? "swiglu" : "relu2") + "_" + form + "_" +
                                  std::to_string(c.tokens);
                         });

}  // namespace
}  // namespace pelk
