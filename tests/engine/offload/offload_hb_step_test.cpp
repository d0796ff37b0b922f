// The Zurezuzizud experts step on the resident road: each kernel's stated order reproduced on the
// host bit for bit, and the whole step against a float64 reference that builds the rotation from
// its recursive definition; the transform's width and the partial sums refused before any launch.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "hb_save.h"
#include "offload/forwards.h"
#include "offload/hb_step.h"
#include "offload/moe_rows.h"

namespace pelk {
namespace {

using test::gpu;

// The token capacity both scratches are built for. The largest step below has 64 rows and so fills
// them exactly.
constexpr uint64_t kCapacity = 64;

// A value takes this trip through bf16 and back wherever the step keeps it in 16 bits between two
// float stages.
float round_bf16(float v) { return bf16_to_f32(f32_to_bf16_rne(v)); }

// The decoded experts of a save, per expert (up, down), N x H row-major.
struct Decoded {
  // The down matrices are kept transposed, one row per neuron, so both halves share the index n *
  // H + h: up reads input h and down writes output h.
  std::vector<std::vector<float>> up, down;
};
Decoded decode(const test::HbSave& save) {
  Decoded d;
  for (size_t e = 0; e < save.bits.size(); ++e) {
    auto [u, w] = save.views(e);
    // Up is pushed before down for each expert, so index e names the same expert in both vectors.
    for (auto [view, out] : {std::pair{&u, &d.up}, {&w, &d.down}}) {
      // The values are decoded as bf16 and then widened, which is exact: no rounding enters the
      // references here.
      std::vector<uint16_t> v(view->rows * view->cols);
      EXPECT_TRUE(decode_hb_matrix(*view, v));
      std::vector<float> f(v.size());
      for (size_t i = 0; i < v.size(); ++i) f[i] = bf16_to_f32(v[i]);
      out->push_back(std::move(f));
    }
  }
  return d;
}

// The kernels' butterflies: stage len pairs i and i + len.
void butterflies(std::vector<float>& v) {
  // The length must be a power of two, or i + len would pass the end. Nothing is scaled here: {1,
  // 2, 3, 4} becomes {3, -1, 7, -1} after len 1 and {10, -2, -4, 0} after len 2.
  for (size_t len = 1; len < v.size(); len <<= 1)
    for (size_t i = 0; i < v.size(); ++i)
      if (!(i & len)) {
        // Both values are read before either is written, since the stage works in place.
        float a = v[i], c = v[i + len];
        v[i] = a + c, v[i + len] = a - c;
      }
}

// M_H from M_2m = [[M_m, M_m], [M_m, -M_m]].
std::vector<double> hadamard(size_t H) {
  std::vector<double> m{1.0};
  for (size_t n = 1; n < H; n <<= 1) {
    // The next matrix is 2n x 2n. From n = 1 and m = {1} it becomes {1, 1, 1, -1}: the block is
    // copied to three quadrants and negated in the lower right one.
    std::vector<double> next(4 * n * n);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < n; ++c) {
        const double v = m[r * n + c];
        next[r * 2 * n + c] = v, next[r * 2 * n + n + c] = v;
        next[(n + r) * 2 * n + c] = v, next[(n + r) * 2 * n + n + c] = -v;
      }
    m = std::move(next);
  }
  return m;
}

// One call's input. Entry t * k + c of ids and weights is choice c of row t, and an id of -1 names
// no expert but still takes up its entry.
struct Step {
  std::vector<uint16_t> input;  // rows x H bf16
  std::vector<int64_t> ids;
  std::vector<float> weights;
  uint64_t rows = 0;
};

// The kernels' order on the host: the rotation, the first products by quarters, the second by
// splits skipping zero activations, the weighted sums by choice, the inverse rotation.
std::vector<uint16_t> exact_reference(const Decoded& d, const std::vector<int8_t>& signs, const Step& s, uint64_t N,
                                      uint64_t H, uint64_t k, uint32_t splits) {
  // The root is taken in double and rounded to float once. The same factor serves both rotations,
  // because M_H / sqrt H is its own inverse.
  const float scale = float(1.0 / std::sqrt(double(H)));
  std::vector<uint16_t> out(s.rows * H);
  for (uint64_t t = 0; t < s.rows; ++t) {
    std::vector<float> x(H);
    for (uint64_t h = 0; h < H; ++h) {
      const float v = bf16_to_f32(s.input[t * H + h]);
      x[h] = signs[h] < 0 ? -v : v;
    }
    // On the way in the signs come before the butterflies and on the way out after them, because
    // undoing the product of the two reverses their order.
    butterflies(x);
    for (float& v : x) v *= scale;
    // The sums stay in rotated space until the k choices are added, so the inverse rotation runs
    // once a row and not once an expert.
    std::vector<float> acc(H, 0.0f);
    for (uint64_t c = 0; c < k; ++c) {
      const int64_t e = s.ids[t * k + c];
      if (e < 0 || e >= int64_t(d.up.size())) continue;
      std::vector<float> a(N);
      for (uint64_t n = 0; n < N; ++n) {
        // Float addition is not associative, so the grouping decides the last bits. Each quarter
        // is its own chain of fused steps from zero: at H = 128, part 1 covers inputs 32 to 63.
        float q[4];
        for (uint64_t part = 0; part < 4; ++part) {
          q[part] = 0;
          for (uint64_t h = part * H / 4; h < (part + 1) * H / 4; ++h) q[part] = std::fma(d.up[e][n * H + h], x[h], q[part]);
        }
        const float u = ((q[0] + q[1]) + q[2]) + q[3], r = u > 0 ? u : 0.0f;
        // The square is rounded to bf16 before it is compared with zero and multiplied by the down
        // rows.
        a[n] = round_bf16(r * r);
      }
      for (uint64_t h = 0; h < H; ++h) {
        float sum = 0;
        for (uint32_t sp = 0; sp < splits; ++sp) {
          float part = 0;
          // The bounds use integer division and meet without gap or overlap: 64 neurons in 3
          // splits give 0 to 21, 21 to 42 and 42 to 64.
          for (uint64_t n = N * sp / splits; n < N * (sp + 1) / splits; ++n)
            if (a[n] != 0.0f) part = std::fma(a[n], d.down[e][n * H + h], part);
          sum = sp == 0 ? part : sum + part;
        }
        // The weight multiplies the finished sum over the neurons, not each term, and the fused
        // step rounds once.
        acc[h] = std::fma(s.weights[t * k + c], sum, acc[h]);
      }
    }
    butterflies(acc);
    for (uint64_t h = 0; h < H; ++h) {
      const float y = acc[h] * scale;
      out[t * H + h] = f32_to_bf16_rne(signs[h] < 0 ? -y : y);
    }
  }
  return out;
}

// The same step in float64 with the rotation as a matrix: y = s . (M_H / sqrt H) sum_c w_c D_e^T
// relu(U_e x')^2 with x' = (M_H / sqrt H)(s . x).
std::vector<double> plain_reference(const Decoded& d, const std::vector<int8_t>& signs, const Step& s, uint64_t N,
                                    uint64_t H, uint64_t k) {
  const std::vector<double> M = hadamard(H);
  const double scale = 1.0 / std::sqrt(double(H));
  // One function serves both directions, since the matrix is symmetric and its square is H times
  // the identity. It costs H * H products a row, which the small widths here allow.
  auto rotate = [&](const std::vector<double>& v) {
    std::vector<double> r(H, 0.0);
    for (uint64_t i = 0; i < H; ++i)
      for (uint64_t j = 0; j < H; ++j) r[i] += M[i * H + j] * v[j] * scale;
    return r;
  };
  std::vector<double> out(s.rows * H);
  for (uint64_t t = 0; t < s.rows; ++t) {
    std::vector<double> x(H);
    // This product needs signs of exactly 1 or -1, while exact_reference looks only at whether a
    // sign is negative.
    for (uint64_t h = 0; h < H; ++h) x[h] = signs[h] * double(bf16_to_f32(s.input[t * H + h]));
    x = rotate(x);
    std::vector<double> acc(H, 0.0);
    for (uint64_t c = 0; c < k; ++c) {
      const int64_t e = s.ids[t * k + c];
      // Only negative ids are skipped, so the other ids must lie below the expert count;
      // random_step takes them modulo that count.
      if (e < 0) continue;
      for (uint64_t n = 0; n < N; ++n) {
        double u = 0;
        for (uint64_t h = 0; h < H; ++h) u += d.up[e][n * H + h] * x[h];
        const double a = u > 0 ? u * u : 0.0;
        for (uint64_t h = 0; h < H; ++h) acc[h] += s.weights[t * k + c] * a * d.down[e][n * H + h];
      }
    }
    acc = rotate(acc);
    for (uint64_t h = 0; h < H; ++h) out[t * H + h] = signs[h] * acc[h];
  }
  return out;
}

// The members are initialised in the order they are declared: decoded reads layer.save and must
// stay below layer. The pointer hb refers to scratch that the cell owns, so it is good only while
// the cell lives.
struct StepFixture {
  test::HbLayerSave layer;
  BlockExperts block;
  MoeScratch scratch;
  SharedHbCell cell = new_hb_cell();
  HbScratch* hb = nullptr;
  Decoded decoded = decode(layer.save);
  std::vector<int8_t> signs;

  // The default bits fill both groups, with experts 0 and 2 at 2 bits and experts 1, 3 and 4 at 3
  // bits. Failures are thrown because a fatal test assertion returns from its function, which a
  // constructor cannot do.
  explicit StepFixture(std::vector<uint32_t> bits = {2, 3, 2, 3, 3}) : layer(std::move(bits)) {
    auto b = build_block_experts(0, layer.save.config, layer.ck, 0, nullptr, cell);
    if (!b) throw std::runtime_error(b.error());
    block = std::move(*b);
    // The scratch takes its shape from the finished block, so the block has to be built first.
    auto s = build_moe_scratch(gpu().device.module, gpu().device.sm_count, gpu().library,
                               block_scratch_shape(block), kCapacity);
    if (!s) throw std::runtime_error(s.error());
    scratch = std::move(*s);
    auto made = make_hb_scratch(*cell, gpu().device.module, gpu().device.sm_count, kCapacity, block.shape.k,
                                block.shape.width);
    if (!made) throw std::runtime_error(made.error());
    hb = *made;
    // The references take the signs from the saved tensor itself, its bytes read as signed values.
    const auto& bytes = layer.tensor("pelk_rot_signs");
    signs.assign(bytes.begin(), bytes.end());
  }

  Step random_step(uint64_t rows, std::mt19937& rng, bool holes) const {
    Step s;
    s.rows = rows;
    s.input = test::random_bf16(rows * block.shape.width, 1.0f, rng);
    const uint64_t k = block.shape.k, E = block.shape.experts;
    std::uniform_real_distribution<float> w(0.1f, 1.0f);
    for (uint64_t t = 0; t < rows; ++t) {
      // Consecutive ids from a random start stay distinct within a row as long as k is at most E:
      // with E = 5 and k = 2, a start of 4 gives experts 4 and 0.
      const int64_t first = int64_t(rng() % E);
      for (uint64_t c = 0; c < k; ++c) {
        s.ids.push_back((first + int64_t(c)) % int64_t(E));
        s.weights.push_back(w(rng));
      }
      if (holes && t % 3 == 1) s.ids[t * k + 1] = -1;  // a pair of no expert adds nothing
    }
    return s;
  }

  // The step's output rows.
  std::vector<uint16_t> run(const Step& s) {
    DeviceBuffer input = test::upload(s.input);
    // The ids and weights travel in the scratch's own buffers, at 8 and 4 bytes a pair, and must
    // be written before the products run.
    EXPECT_EQ(write_device_bytes(scratch.ids, s.ids.data(), s.ids.size() * 8), std::nullopt);
    EXPECT_EQ(write_device_bytes(scratch.weights, s.weights.data(), s.weights.size() * 4), std::nullopt);
    DeviceBuffer output = *alloc_device_zeroed(s.rows * block.shape.width * 2 + 2);
    // The result has two layers: the outer one tells whether the call succeeded, the inner one
    // whether the shared expert ran, which must be false here.
    auto shared = run_block_products(block, gpu().device, gpu().library, scratch, *hb, 0, input.ptr, s.rows, output.ptr);
    EXPECT_TRUE(shared && !*shared) << (shared ? "the shared expert ran" : shared.error());
    return test::download<uint16_t>(output.ptr, s.rows * block.shape.width);
  }

  // The count comes from the real size of the partial-sum buffer, by the engine's own function, so
  // the host reference cuts the neurons where the kernels do. At least one pair is asked for.
  uint32_t splits(uint64_t rows) const {
    return pair_splits(scratch.partial_sums.bytes, std::max<uint64_t>(rows * block.shape.k, 1), block.shape.width,
                       hb->sm_count);
  }
};

TEST(HbStep, ResidentRoadMatchesTheKernelsOrderAndTheRotation) {
  StepFixture f;
  std::mt19937 rng(11);
  const uint64_t N = f.block.shape.intermediate, H = f.block.shape.width, k = f.block.shape.k;
  // A single row runs without holes. From 3 rows on, row 1 has a hole, and so does each third row
  // after it.
  for (uint64_t rows : {1u, 3u, 17u, 64u}) {
    SCOPED_TRACE(rows);
    const Step s = f.random_step(rows, rng, rows > 1);
    const std::vector<uint16_t> got = f.run(s);
    EXPECT_EQ(got, exact_reference(f.decoded, f.signs, s, N, H, k, f.splits(rows)));
    // Against float64: each output is rounded to bf16 once, and the activations were rounded to bf16
    // on the way (a relative 2^-8 each); both bound the difference by 2^-7 of the row's scale.
    const std::vector<double> want = plain_reference(f.decoded, f.signs, s, N, H, k);
    for (uint64_t t = 0; t < rows; ++t) {
      // The rotation spreads an error in one activation over the whole row, so the tolerance
      // follows the row's largest value and not the single output: a largest value of 2 allows
      // 1/64. The added 1e-6 covers a row of zeros.
      double row_scale = 0;
      for (uint64_t h = 0; h < H; ++h) row_scale = std::max(row_scale, std::abs(want[t * H + h]));
      for (uint64_t h = 0; h < H; ++h)
        ASSERT_NEAR(bf16_to_f32(got[t * H + h]), want[t * H + h], row_scale / 128 + 1e-6) << t << " " << h;
    }
  }
}

TEST(HbStep, OneGroupAlone) {
  // With 3 bits everywhere the 2-bit group has no experts, and the step must still give the whole
  // result from group 1.
  StepFixture f({3, 3, 3});
  EXPECT_EQ(f.block.groups[0].mode, GroupMode::absent);
  std::mt19937 rng(5);
  const Step s = f.random_step(4, rng, false);
  const MoeShape& m = f.block.shape;
  EXPECT_EQ(f.run(s), exact_reference(f.decoded, f.signs, s, m.intermediate, m.width, m.k, f.splits(4)));
  // Asking for the products of the absent group directly is an error, not a silent success.
  auto none = launch_group_products(f.block, gpu().library, f.scratch, *f.hb, 0, f.scratch.ids.ptr, 8, 1,
                                    gpu().device.stream);
  EXPECT_EQ(none, "no group 0");
}

TEST(HbStep, GroupSlotsOfEachPair) {
  StepFixture f;
  // Experts 0..4 are of groups 0, 1, 0, 1, 1 at slots 0, 0, 1, 1, 2; -1 and 5 name no expert.
  const std::vector<int64_t> ids{0, 1, 2, 3, 4, -1, 5, 2};
  DeviceBuffer in = test::upload(ids);
  for (uint32_t g = 0; g < 2; ++g) {
    // The last argument is the expert count, which makes id 5 the first one out of range.
    ASSERT_EQ(launch_group_ids(*f.hb, gpu().device.stream, in.ptr, f.block.group_of.ptr, f.block.slot_of.ptr, g,
                               f.hb->group_ids.ptr, ids.size(), 5),
              std::nullopt);
    // A pair has a slot in at most one of the two lists: expert 4 gives -1 for group 0 and slot 2
    // for group 1, while -1 and 5 give -1 in both.
    const std::vector<int64_t> want = g == 0 ? std::vector<int64_t>{0, -1, 1, -1, -1, -1, -1, 1}
                                             : std::vector<int64_t>{-1, 0, -1, 1, 2, -1, -1, -1};
    EXPECT_EQ(test::download<int64_t>(f.hb->group_ids.ptr, ids.size()), want) << g;
  }
}

TEST(HbStep, RefusedBeforeAnyLaunch) {
  StepFixture f;
  // The widths break the rule in different ways: 96 is too small and no power of two, 2048 is a
  // power of two above the limit, and 384 lies in range but is no power of two. The buffers are
  // null, so the width has to be refused first.
  for (uint64_t H : {96u, 2048u, 384u}) {
    EXPECT_EQ(launch_block_reduce(*f.hb, gpu().device.stream, 0, 0, 0, 0, 0, 0, 1, 5, 2, H, 1),
              "a transform over " + std::to_string(H) + " values: a power of two from 128 to 1024");
  }
  // This block has a shape and no groups, so the refusal must come from the shape alone.
  BlockExperts wide;
  wide.shape = f.block.shape;
  wide.shape.width = 96;
  auto refused = run_block_products(wide, gpu().device, gpu().library, f.scratch, *f.hb, 0, 0, 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "a transform over 96 values in rows 96 apart: a power of two from 128 to 1024, the rows at least that apart");
  MoeScratch small;
  // The capacity admits the one row asked for, so the partial sums are what falls short: 1 row of
  // 2 choices is 2 pairs, and 2 * 128 * 4 bytes is 1024 against 100.
  small.token_capacity = kCapacity;
  small.partial_sums = *alloc_device(100);
  auto short_sums = run_block_products(f.block, gpu().device, gpu().library, small, *f.hb, 0, 0, 1, 0);
  ASSERT_FALSE(short_sums);
  EXPECT_EQ(short_sums.error(), "2 pairs of 128 outputs need 1024 bytes of partial sums, where 100 are given");
}

TEST(HbStep, ScratchMadeOnceAndFreedWithTheCell) {
  test::Sim sim;
  const auto before = sim.live();
  {
    HbCell cell;
    // The arguments after the module are 4 multiprocessors, 8 tokens, 2 choices and a width of
    // 128. A second call on the same cell must return the first scratch and allocate nothing.
    auto a = make_hb_scratch(cell, gpu().device.module, 4, 8, 2, 128);
    ASSERT_TRUE(a) << a.error();
    auto b = make_hb_scratch(cell, gpu().device.module, 4, 8, 2, 128);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(sim.live(), before + 5);
    // One float per token and width value makes 4096 bytes; below, one 64-bit place per token and
    // choice makes 128.
    EXPECT_EQ((*a)->transformed.bytes, 128u * 8 * 4);
    EXPECT_EQ((*a)->places2.bytes, 2u * 8 * 8);
  }
  EXPECT_EQ(sim.live(), before);
  // Each of the five allocations fails in turn, and those made before it must be released again.
  for (unsigned long long nth = 1; nth <= 5; ++nth) {
    sim.fail("cuMemAlloc", nth, 0);
    auto s = build_hb_scratch(gpu().device.module, 4, 8, 2, 128);
    // The failure is switched off before the assertions, since a failed ASSERT leaves the test at
    // once.
    sim.fail("cuMemAlloc", 0, 0);
    ASSERT_FALSE(s) << nth;
    EXPECT_EQ(s.error(), "cuMemAlloc: out of memory (2)");
    EXPECT_EQ(sim.live(), before) << nth;
  }
}

}  // namespace
}  // namespace pelk
