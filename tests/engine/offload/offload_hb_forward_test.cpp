// A whole Zurezuzizud experts layer's forward (router, latent projections, the routed experts in
// the rotated basis, the shared expert) against a float64 reference of the decoded weights on the
// ids the step chose; the same layer served through the store, on the offloaded road with the host
// products and on the plain road, gives the resident result within the host sums' tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixture.h"
#include "hb_save.h"
#include "offload/forwards.h"
#include "offload/store.h"

namespace pelk {
namespace {

using test::gpu;

constexpr uint64_t kCapacity = 65;

double round_bf16(double v) { return bf16_to_f32(f32_to_bf16_rne(float(v))); }

// A matrix the way the layer reads it: plain bf16 from the save, through the 6-bit layout.
std::vector<double> at_six_bits(const test::HbLayerSave& f, const std::string& name, uint64_t rows, uint64_t cols) {
  const auto& bytes = f.tensor(name);
  std::vector<uint16_t> w(rows * cols);
  std::memcpy(w.data(), bytes.data(), w.size() * 2);
  auto pm = pack_i6(w, rows, cols);
  EXPECT_TRUE(pm);
  std::vector<uint16_t> out(rows * cols);
  EXPECT_TRUE(pm && decode_i6(pm->view(), out));
  std::vector<double> d(out.size());
  for (size_t i = 0; i < out.size(); ++i) d[i] = bf16_to_f32(out[i]);
  return d;
}

// y [rows x out] = x [rows x in] w^T, each output rounded to bf16 as the GPU stores it.
std::vector<double> linear(const std::vector<double>& x, const std::vector<double>& w, uint64_t rows, uint64_t in,
                           uint64_t out) {
  std::vector<double> y(rows * out);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t o = 0; o < out; ++o) {
      double acc = 0;
      for (uint64_t i = 0; i < in; ++i) acc += x[r * in + i] * w[o * in + i];
      y[r * out + o] = round_bf16(acc);
    }
  return y;
}

std::vector<double> rotate(const std::vector<double>& v) {
  const size_t H = v.size();
  std::vector<double> r = v;
  for (size_t len = 1; len < H; len <<= 1)
    for (size_t i = 0; i < H; ++i)
      if (!(i & len)) {
        const double a = r[i], c = r[i + len];
        r[i] = a + c, r[i + len] = a - c;
      }
  for (double& x : r) x /= std::sqrt(double(H));
  return r;
}

struct Layer {
  test::HbLayerSave f;
  std::vector<double> fc1, fc2, up, down;
  std::vector<std::vector<double>> expert_up, expert_down;
  std::vector<double> signs;
  uint64_t D = test::kLayerShape.hidden, H = test::kLayerShape.latent, N = test::kLayerShape.neurons,
           S = test::kLayerShape.shared, k = test::kLayerShape.k;

  Layer() {
    fc1 = at_six_bits(f, "fc1_latent_proj.weight", H, D);
    fc2 = at_six_bits(f, "fc2_latent_proj.weight", D, H);
    up = at_six_bits(f, "shared_experts.up_proj.weight", S, D);
    down = at_six_bits(f, "shared_experts.down_proj.weight", D, S);
    for (size_t e = 0; e < f.save.bits.size(); ++e) {
      auto [u, d] = f.save.views(e);
      for (auto [view, out] : {std::pair{&u, &expert_up}, {&d, &expert_down}}) {
        std::vector<uint16_t> v(N * H);
        EXPECT_TRUE(decode_hb_matrix(*view, v));
        out->emplace_back(v.begin(), v.end());
        for (double& x : out->back()) x = bf16_to_f32(uint16_t(x));
      }
    }
    for (uint8_t s : f.tensor("pelk_rot_signs")) signs.push_back(int8_t(s));
  }

  // The layer's output rows for x on the chosen ids and weights.
  std::vector<double> reference(const std::vector<uint16_t>& x16, const std::vector<int64_t>& ids,
                                const std::vector<float>& weights, uint64_t rows) const {
    std::vector<double> x(x16.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = bf16_to_f32(x16[i]);
    const std::vector<double> latent = linear(x, fc1, rows, D, H);
    std::vector<double> routed(rows * H);
    for (uint64_t t = 0; t < rows; ++t) {
      std::vector<double> z(H);
      for (uint64_t h = 0; h < H; ++h) z[h] = signs[h] * latent[t * H + h];
      z = rotate(z);
      std::vector<double> acc(H, 0.0);
      for (uint64_t c = 0; c < k; ++c) {
        const int64_t e = ids[t * k + c];
        for (uint64_t n = 0; n < N; ++n) {
          double u = 0;
          for (uint64_t h = 0; h < H; ++h) u += expert_up[e][n * H + h] * z[h];
          const double a = round_bf16(u > 0 ? u * u : 0.0);
          for (uint64_t h = 0; h < H; ++h) acc[h] += weights[t * k + c] * a * expert_down[e][n * H + h];
        }
      }
      acc = rotate(acc);
      for (uint64_t h = 0; h < H; ++h) routed[t * H + h] = round_bf16(signs[h] * acc[h]);
    }
    std::vector<double> y = linear(routed, fc2, rows, H, D);
    std::vector<double> first = linear(x, up, rows, D, S);
    for (double& v : first) v = round_bf16(v > 0 ? v * v : 0.0);
    const std::vector<double> shared = linear(first, down, rows, S, D);
    for (size_t i = 0; i < y.size(); ++i) y[i] = round_bf16(y[i] + shared[i]);
    return y;
  }
};

struct StepRun {
  std::vector<uint16_t> y;
  std::vector<int64_t> ids;
  std::vector<float> weights;
};

StepRun forward(BlockExperts& block, test::TestEngine& engine, const std::vector<uint16_t>& x, uint64_t rows) {
  DeviceBuffer in = test::upload(x);
  DeviceBuffer out = *alloc_device_zeroed(x.size() * 2);
  EXPECT_EQ(block.forward(engine.engine, in.ptr, rows, out.ptr), std::nullopt);
  StepRun r;
  r.y = test::download<uint16_t>(out.ptr, x.size());
  r.ids = test::download<int64_t>(engine.engine.scratch->ids.ptr, rows * block.shape.k);
  r.weights = test::download<float>(engine.engine.scratch->weights.ptr, rows * block.shape.k);
  return r;
}

// The largest |got - want| over a row, against the row's largest |want|.
double worst_ratio(const std::vector<uint16_t>& got, const std::vector<double>& want, uint64_t rows, uint64_t width) {
  double worst = 0;
  for (uint64_t t = 0; t < rows; ++t) {
    double scale = 1e-6, diff = 0;
    for (uint64_t i = 0; i < width; ++i) {
      scale = std::max(scale, std::abs(want[t * width + i]));
      diff = std::max(diff, std::abs(bf16_to_f32(got[t * width + i]) - want[t * width + i]));
    }
    worst = std::max(worst, diff / scale);
  }
  return worst;
}

TEST(HbForward, ResidentLayerAgainstTheDecodedWeights) {
  Layer L;
  auto built = build_block_experts(0, L.f.save.config, L.f.ck, 0, nullptr, new_hb_cell());
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(built->is_resident());
  test::TestEngine engine(kCapacity, kCapacity * L.H * 2);
  std::mt19937 rng(3);
  for (uint64_t rows : {1u, 5u, 64u}) {
    SCOPED_TRACE(rows);
    const std::vector<uint16_t> x = test::random_bf16(rows * L.D, 1.0f, rng);
    const StepRun r = forward(*built, engine, x, rows);
    // Every rounding to bf16 on the way is the reference's too; a value near a rounding boundary
    // may land one step (2^-8 relative) apart, and the sums after it carry that step along.
    EXPECT_LT(worst_ratio(r.y, L.reference(x, r.ids, r.weights, rows), rows, L.D), 1.0 / 32);
  }
  // A second layer sharing the cell steps on the scratches the first one made, allocating nothing.
  auto second = build_block_experts(0, L.f.save.config, L.f.ck, 0, nullptr, built->cell);
  ASSERT_TRUE(second) << second.error();
  test::Sim sim;
  const auto live = sim.live();
  const std::vector<uint16_t> x = test::random_bf16(2 * L.D, 1.0f, rng);
  DeviceBuffer in = test::upload(x), out = *alloc_device_zeroed(x.size() * 2);
  ASSERT_EQ(second->forward(engine.engine, in.ptr, 2, out.ptr), std::nullopt);
  EXPECT_EQ(sim.live(), live + 2);  // the two buffers above
  const StepRun again = forward(*built, engine, x, 2);
  EXPECT_EQ(test::download<uint16_t>(out.ptr, x.size()), again.y);
}

TEST(HbForward, ServedThroughTheStoreGivesTheResidentResult) {
  Layer L;
  test::TestEngine engine(kCapacity, kCapacity * L.H * 2);
  auto resident = build_block_experts(0, L.f.save.config, L.f.ck, 0, nullptr, new_hb_cell());
  ASSERT_TRUE(resident) << resident.error();
  std::mt19937 rng(9);
  struct Case {
    const char* name;
    uint8_t mode;
    uint64_t rows;
    bool host;  // some pairs computed on the host
    uint64_t places = 2;  // 4: the 2-bit group resident beside the served 3-bit group
  };
  for (Case c : {Case{"offloaded, mode 1", 1, 3, true}, Case{"offloaded, mode 3", 3, 16, true},
                 Case{"plain road", 3, 65, false}, Case{"plain road, mode 0", 0, 4, false},
                 Case{"one group resident, offloaded", 3, 8, true, 4},
                 Case{"one group resident, plain", 3, 65, false, 4}}) {
    SCOPED_TRACE(c.name);
    SharedStore store = new_expert_store();
    store->write()->planning_mode = c.mode;
    auto served = build_block_experts(0, L.f.save.config, L.f.ck, c.places, store, new_hb_cell());
    ASSERT_TRUE(served) << served.error();
    ASSERT_FALSE(served->is_resident());
    const std::vector<uint16_t> x = test::random_bf16(c.rows * L.D, 1.0f, rng);
    const StepRun want = forward(*resident, engine, x, c.rows);
    // Twice: the second step finds some experts in places.
    for (int step = 0; step < 2; ++step) {
      const StepRun got = forward(*served, engine, x, c.rows);
      EXPECT_EQ(got.ids, want.ids);
      std::vector<double> as_double(want.y.size());
      for (size_t i = 0; i < as_double.size(); ++i) as_double[i] = bf16_to_f32(want.y[i]);
      // Host sums are float32 in another order: a step of bf16 at most, carried through fc2.
      EXPECT_LT(worst_ratio(got.y, as_double, c.rows, L.D), 1.0 / 32) << step;
    }
    auto stats = expert_cache_stats(*store);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->host_pairs > 0, c.host);
    EXPECT_TRUE(c.host || stats->experts_copied > 0);
  }
}

}  // namespace
}  // namespace pelk
