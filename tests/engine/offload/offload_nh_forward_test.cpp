// A tiny Nemotron-H experts layer read from its checkpoint at the kestrel, swift and wren levels,
// run as a resident layer against a float64 host reference of the whole layer (router, selection,
// latent projections, relu-squared experts, shared expert, combine), and as a cached layer behind
// the expert store, which must give the resident layer's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "fixture.h"
#include "offload/moe_nh_block.h"
#include "offload_nh_save.h"

namespace pelk {
namespace {

using test::gpu;
using test::NhSave;

constexpr uint64_t kE = 8, kK = 2, kD = 128, kH = 64, kN = 64, kS = 64, kCapacity = 64;

struct Model {
  NhSave save;
  test::ScratchDir dir;
  Checkpoint ck;
  Model() : save(test::NhLayerShape{}, 21), ck(save.write_plain(dir)) {}
};
Model& model() {
  static Model* m = new Model();
  return *m;
}

double bf16(double v) { return bf16_to_f32(f32_to_bf16_rne(float(v))); }

// The decoded weights of a matrix as the layer reads it at `level`.
std::vector<double> decoded(const std::string& group_name, Layout level) {
  Model& m = model();
  for (const PackGroup& g : m.save.groups()) {
    if (g.name != group_name) continue;
    auto pm = read_model_tensor(m.ck, nullptr, g, expert_read_layout(level, g.name));
    EXPECT_TRUE(pm) << pm.error();
    std::vector<uint16_t> out(pm->rows * pm->columns);
    EXPECT_TRUE(decode_any_pack(pm->view(), out));
    std::vector<double> w(out.size());
    std::transform(out.begin(), out.end(), w.begin(), [](uint16_t v) { return double(bf16_to_f32(v)); });
    return w;
  }
  ADD_FAILURE() << group_name;
  return {};
}

// y [rows x out] = bf16 of x [rows x in] times w [out x in]^T.
std::vector<double> linear(const std::vector<double>& x, const std::vector<double>& w, uint64_t rows, uint64_t in,
                           uint64_t out) {
  std::vector<double> y(rows * out);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t o = 0; o < out; ++o) {
      double acc = 0;
      for (uint64_t i = 0; i < in; ++i) acc += x[r * in + i] * w[o * in + i];
      y[r * out + o] = bf16(acc);
    }
  return y;
}

std::vector<double> relu2(std::vector<double> v) {
  for (double& a : v) a = a > 0 ? bf16(a * a) : 0.0;
  return v;
}

struct Reference {
  std::vector<int64_t> ids;
  std::vector<float> weights;
  std::vector<double> y;
};

// The whole layer on the host: sigmoid scores, top-k of score plus bias (ties to the lower id),
// normalised weights times the routed scale; the latent input, each pair's expert, the weighted
// latent sum, the latent output; the shared expert on the input, added last.
Reference host_layer(const std::vector<uint16_t>& x_bits, uint64_t tokens, Layout level) {
  Model& m = model();
  const std::string& mixer = m.save.mixer;
  std::vector<double> x(x_bits.size());
  std::transform(x_bits.begin(), x_bits.end(), x.begin(), [](uint16_t v) { return double(bf16_to_f32(v)); });
  std::vector<double> router(kE * kD);
  {
    const std::vector<uint16_t> r = m.save.values(mixer + ".gate.weight");
    std::transform(r.begin(), r.end(), router.begin(), [](uint16_t v) { return double(bf16_to_f32(v)); });
  }
  std::vector<float> bias(kE);
  std::memcpy(bias.data(), m.save.plain.at(mixer + ".gate.e_score_correction_bias").bytes.data(), kE * 4);
  Reference ref;
  for (uint64_t t = 0; t < tokens; ++t) {
    std::vector<double> s(kE), key(kE);
    for (uint64_t e = 0; e < kE; ++e) {
      double logit = 0;
      for (uint64_t i = 0; i < kD; ++i) logit += x[t * kD + i] * router[e * kD + i];
      s[e] = 1.0 / (1.0 + std::exp(-logit));
      key[e] = s[e] + bias[e];
    }
    std::vector<int64_t> order(kE);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return key[a] > key[b]; });
    double total = 0;
    for (uint64_t c = 0; c < kK; ++c) total += s[order[c]];
    for (uint64_t c = 0; c < kK; ++c) {
      ref.ids.push_back(order[c]);
      ref.weights.push_back(float(s[order[c]] / total * 2.5));
    }
  }
  const std::vector<double> latent = linear(x, decoded(mixer + ".fc1_latent_proj", level), tokens, kD, kH);
  std::vector<double> latent_out(tokens * kH);
  std::vector<std::vector<double>> up(kE), down(kE);
  for (uint64_t e = 0; e < kE; ++e) {
    up[e] = decoded(mixer + ".experts." + std::to_string(e) + ".up_proj", level);      // N x H
    down[e] = decoded(mixer + ".experts." + std::to_string(e) + ".down_proj", level);  // N x H, neuron-major
  }
  for (uint64_t t = 0; t < tokens; ++t) {
    std::vector<double> sum(kH, 0.0);
    for (uint64_t c = 0; c < kK; ++c) {
      const uint64_t e = uint64_t(ref.ids[t * kK + c]);
      const std::vector<double> row(latent.begin() + std::ptrdiff_t(t * kH), latent.begin() + std::ptrdiff_t((t + 1) * kH));
      const std::vector<double> act = relu2(linear(row, up[e], 1, kH, kN));
      for (uint64_t h = 0; h < kH; ++h) {
        double pair = 0;
        for (uint64_t n = 0; n < kN; ++n) pair += act[n] * down[e][n * kH + h];
        sum[h] += double(ref.weights[t * kK + c]) * pair;
      }
    }
    for (uint64_t h = 0; h < kH; ++h) latent_out[t * kH + h] = bf16(sum[h]);
  }
  const std::vector<double> routed = linear(latent_out, decoded(mixer + ".fc2_latent_proj", level), tokens, kH, kD);
  const std::vector<double> shared_act =
      relu2(linear(x, decoded(mixer + ".shared_experts.up_proj", level), tokens, kD, kS));
  const std::vector<double> shared = linear(shared_act, decoded(mixer + ".shared_experts.down_proj", level), tokens, kS, kD);
  ref.y.resize(routed.size());
  for (size_t i = 0; i < routed.size(); ++i) ref.y[i] = bf16(routed[i] + shared[i]);
  return ref;
}

struct Case {
  Layout level;
  uint64_t tokens;
};

class NhExpertsLayer : public ::testing::TestWithParam<Case> {};

// Tolerance: the GPU sums in float32 in its own orders, so a bf16 rounding at a stage boundary may
// fall the other way than the float64 reference's; such a flip moves an output by about one bf16
// step of an intermediate value. An output may differ from the reference by 1/128 of the layer's
// largest output plus 1/128 of its own size, and at most 2% of the outputs may differ at all (on
// these seeds none does).
TEST_P(NhExpertsLayer, MatchesTheHostAndTheCachedLayersGiveItsBits) {
  const Case c = GetParam();
  Model& m = model();
  test::Sim sim;
  const auto before = sim.live();
  {
    std::mt19937 rng(uint32_t(c.tokens) * 7 + uint32_t(c.level));
    const std::vector<uint16_t> x_bits = test::random_bf16(c.tokens * kD, 1.0f, rng);
    DeviceBuffer x = test::upload(x_bits);
    DeviceBuffer y = *alloc_device_zeroed(c.tokens * kD * 2);

    StackBlockMaker resident{new_expert_store(), new_hb_cell(), kE, c.level};
    auto block = build_stack_moe_block(resident, m.save.layer, m.save.config, m.ck);
    ASSERT_TRUE(block) << block.error();
    ASSERT_NE(dynamic_cast<RowExperts*>(block->get()), nullptr);
    test::TestEngine te(kCapacity, kCapacity * kH * 2);
    ASSERT_EQ((*block)->forward(te.engine, x.ptr, c.tokens, y.ptr), std::nullopt);
    const std::vector<uint16_t> got_bits = test::download<uint16_t>(y.ptr, c.tokens * kD);

    const Reference want = host_layer(x_bits, c.tokens, c.level);
    EXPECT_EQ(test::download<int64_t>(te.engine.scratch->ids.ptr, c.tokens * kK), want.ids);
    const std::vector<float> weights = test::download<float>(te.engine.scratch->weights.ptr, c.tokens * kK);
    for (size_t p = 0; p < weights.size(); ++p) EXPECT_NEAR(weights[p], want.weights[p], 1e-5 * want.weights[p]) << p;
    double largest = 0;
    for (double v : want.y) largest = std::max(largest, std::abs(v));
    uint64_t differing = 0;
    for (size_t i = 0; i < want.y.size(); ++i) {
      const double got = bf16_to_f32(got_bits[i]), d = std::abs(got - want.y[i]);
      EXPECT_LE(d, largest / 128 + std::abs(want.y[i]) / 128) << i << ": " << got << " for " << want.y[i];
      differing += d != 0;
    }
    EXPECT_LE(differing * 50, want.y.size());
    EXPECT_GT(largest, 0.1);
    // One byte short of the rows' latent values is refused before any work.
    te.engine.latent_out_bytes = c.tokens * kH * 2 - 1;
    EXPECT_EQ((*block)->forward(te.engine, x.ptr, c.tokens, y.ptr).value_or(""),
              std::to_string(c.tokens) + " rows of 64 values do not fit the engine's buffers");

    // The cached layer on the same weights, in places E - 1, 2 and 1, with and without the copy
    // thread, gives the resident layer's bits; it is registered under MoE ordinal 0.
    struct Cached {
      uint64_t places;
      uint8_t thread;
    };
    for (Cached k : {Cached{kE - 1, 1}, Cached{2, 0}, Cached{1, 1}, Cached{kE - 1, 0}, Cached{1, 0}}) {
      SCOPED_TRACE(std::to_string(k.places) + (k.thread ? " thread" : " inline"));
      SharedStore store = new_expert_store();
      {
        auto s = store->write();
        s->planning_mode = 0;
        s->threads_switch = k.thread;
      }
      auto cached = build_stack_moe_block(StackBlockMaker{store, new_hb_cell(), k.places, c.level}, m.save.layer,
                                          m.save.config, m.ck);
      ASSERT_TRUE(cached) << cached.error();
      auto* cached_block = dynamic_cast<CachedExperts*>(cached->get());
      ASSERT_NE(cached_block, nullptr);
      EXPECT_EQ(cached_block->moe_ordinal, 0u);
      EXPECT_FALSE(cached_block->is_resident());
      test::TestEngine ce(kCapacity, kCapacity * kH * 2);
      DeviceBuffer out = *alloc_device_zeroed(c.tokens * kD * 2);
      for (int step = 0; step < 2; ++step) {
        ASSERT_EQ((*cached)->forward(ce.engine, x.ptr, c.tokens, out.ptr), std::nullopt);
        EXPECT_EQ(test::download<uint16_t>(out.ptr, c.tokens * kD), got_bits) << step;
      }
    }
  }
  EXPECT_EQ(sim.live(), before);
}

INSTANTIATE_TEST_SUITE_P(Levels, NhExpertsLayer,
                         ::testing::Values(Case{Layout::i6, 1}, Case{Layout::i6, 64}, Case{Layout::i5, 1},
                                           Case{Layout::i5, 64}, Case{Layout::i4, 1}, Case{Layout::i4, 64}),
                         [](const auto& info) {
                           return std::string(layout_name(info.param.level)) + "_" + std::to_string(info.param.tokens);
                         });

}  // namespace
}  // namespace pelk
