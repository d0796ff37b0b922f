// Zurezuzizud products on the host: the activation, the refusals before any item runs, tiles and
// thread counts, and the one-time level check with faulty members put in a level's place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/threads.h"
#include "cpu/cpu_hb.h"
#include "cpu/cpu_simd_members.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

// Tests the host's expert products from the smallest step up: activation and bf16 rounding, the
// row and down dispatchers, whole product calls, then the choice of a vector level. Results are
// compared as bit patterns where the sign of a zero or a NaN matters, and the scalar level is the
// reference the others must match. Product calls return bad arguments as error values, while the
// dispatchers throw FatalError. The level tests overwrite entries of the global hb_kernels table,
// so they do it in child processes.
uint32_t bits_of(float f) { return f32_bits(f); }

TEST(HbActivation, SquaredReluInBf16) {
  struct Case {
    float y;
    float h;
  };
  // The input is rounded to bf16 before it is squared, and the square is rounded again. 1 + 3 *
  // 2^-8 lies midway between 1 + 2^-7 and 1 + 2^-6 and goes to the even one, whose square rounds
  // to 1 + 2^-5. Squaring first would give 1 + 3 * 2^-7 instead. 2^-70 squares to 2^-140, below
  // half of the smallest bf16 subnormal, 2^-133.
  const Case cases[] = {
      {-0.5f, 0.0f},
      {0.0f, 0.0f},
      {-0.0f, 0.0f},
      {std::nanf(""), 0.0f},
      {std::ldexp(1.0f, -70), 0.0f},  // positive, but its square rounds to zero in bf16
      {INFINITY, INFINITY},
      {1.0f + std::ldexp(1.0f, -8), 1.0f},  // a tie, to even
      {1.0f + 3 * std::ldexp(1.0f, -8), 1.0f + std::ldexp(1.0f, -5)},  // a = 1 + 2^-6
      {3.0f, 9.0f},
  };
  // Comparing bits makes -0.0 and NaN inputs give exactly +0, where a float comparison would also
  // take -0.
  for (const Case& c : cases) EXPECT_EQ(bits_of(hb_activation(c.y)), bits_of(c.h)) << c.y;
}

TEST(Bf16, RoundingKeepsNanQuiet) {
  // The payload here sits only in the low 16 bits, so plainly dropping them would turn the NaN
  // into infinity. Setting the quiet bit keeps it a NaN.
  EXPECT_EQ(bits_of(f32_round_bf16(f32_from_bits(0x7F800001))), 0x7FC00000u);
  EXPECT_EQ(bits_of(f32_round_bf16(f32_from_bits(0xFF812345))), 0xFFC10000u);
  EXPECT_EQ(bits_of(f32_round_bf16(f32_from_bits(0x3F808000))), 0x3F800000u);  // tie to even
  EXPECT_EQ(bits_of(f32_round_bf16(f32_from_bits(0x3F818000))), 0x3F820000u);
  EXPECT_EQ(bits_of(f32_round_bf16(f32_from_bits(0x7F7FFFFF))), 0x7F800000u);  // rounds up to +inf
}

// The view points into the buffers of up and down. Moving an Expert keeps it valid and edits in
// place show through it, but a copy would still view the original's buffers.
struct Expert {
  HbMatrix up, down;
  HbExpert view;
};

Expert expert(uint64_t rows, uint64_t cols, uint32_t bits, uint64_t seed) {
  // random_hb_matrix advances the seed it is given, so the two halves get different draws. Braces
  // evaluate from left to right, which fixes up as the first. The results are dereferenced
  // unchecked, so callers must pass a valid shape and level.
  Expert e{*random_hb_matrix(rows, cols, bits, seed), *random_hb_matrix(rows, cols, bits, seed), {}};
  e.view = *pair_hb_halves(e.up.view(), e.down.view());
  return e;
}

TEST(HbProducts, RefusalsComeBeforeAnyItemAndLeaveOut) {
  Expert a = expert(192, 96, 2, 1), b = expert(192, 96, 3, 2), narrow = expert(64, 64, 2, 3);
  // Joins a 2-bit up with a 3-bit down without pair_hb_halves, which would refuse them. Width and
  // token are as wanted, so only the unlike halves can cause the refusal.
  HbExpert mixed{a.up.view(), b.down.view()};
  HbExpert zero_cols = a.view;
  zero_cols.up.cols = 0;
  std::vector<float> z(192, 0.5f);
  struct Case {
    CpuLevel level;
    std::vector<HbPair> pairs;
    uint64_t z_len, out_len;
    std::string text;
  };
  const Case cases[] = {
      {CpuLevel::neon, {}, 192, 5, "the neon kernel cannot run on this computer"},
      {CpuLevel::scalar, {}, 7, 5, ""},
      {CpuLevel::scalar, {{&a.view, 0, 1}}, 192, 97, "z holds 192 values and out 97, where rows of 96 and 1 pairs are wanted"},
      {CpuLevel::scalar, {{&a.view, 0, 1}}, 191, 96, "z holds 191 values and out 96, where rows of 96 and 1 pairs are wanted"},
      {CpuLevel::scalar, {{&zero_cols, 0, 1}}, 192, 0, "z holds 192 values and out 0, where rows of 0 and 1 pairs are wanted"},
      {CpuLevel::scalar, {{&a.view, 0, 1}, {&a.view, 2, 1}}, 192, 192,
       "pair 1: an expert of width 96 and token 2, where 96 and 0 to 1 are wanted"},
      {CpuLevel::scalar, {{&a.view, 0, 1}}, 0, 96, "pair 0: an expert of width 96 and token 0, where 96 and 0 to 0 are wanted"},
      {CpuLevel::scalar, {{&a.view, 0, 1}, {&mixed, 1, 1}}, 192, 192,
       "pair 1: an expert of width 96 and token 1, where 96 and 0 to 1 are wanted"},
      {CpuLevel::scalar, {{&a.view, 0, 1}, {&narrow.view, 1, 1}}, 192, 192,
       "pair 1: an expert of width 64 and token 1, where 96 and 0 to 1 are wanted"},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.out_len, 5.0f);
    auto got = run_hb_products(c.level, Activations::of_f32(std::span(z).first(c.z_len)), c.pairs, out, 4, false);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.text);
    EXPECT_EQ(out, std::vector<float>(c.out_len, 5.0f)) << c.text;
    if (got.ok()) {
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST(HbProducts, TilesThreadsAndLevelsGiveOneAnswer) {
  Expert a = expert(192, 96, 2, 11), b = expert(129, 96, 3, 12);
  // an expert that no token wakes: every table value negative, every scale positive, z positive
  Expert quiet = expert(128, 96, 2, 13);
  // Entries are two bytes with the high byte second, so the odd bytes hold the sign bits.
  for (size_t i = 1; i < quiet.up.table.size(); i += 2) quiet.up.table[i] |= 0x80;
  for (size_t i = 1; i < quiet.up.scales.size(); i += 2) quiet.up.scales[i] &= 0x7F;
  std::vector<float> z(3 * 96);
  // Tokens 0 and 1 (i below 192) range from -2 to 2, while token 2 ranges from 0 to 4. That gives
  // the quiet expert no positive sum.
  for (size_t i = 0; i < z.size(); ++i) z[i] = f32_round_bf16(float((i * 37) % 101) / 25.0f - (i < 192 ? 2.0f : 0.0f));
  const std::vector<HbPair> pairs = {{&a.view, 0, 0.5f}, {&b.view, 1, 1.5f}, {&a.view, 0, -0.5f}, {&quiet.view, 2, -2.0f}};
  std::vector<float> want(4 * 96, 7.0f);
  auto counts = run_hb_products(CpuLevel::scalar, Activations::of_f32(z), pairs, want, 1, false);
  ASSERT_TRUE(counts.ok()) << counts.error();
  ASSERT_EQ(counts->size(), 4u);
  EXPECT_GT((*counts)[0], 0u);
  EXPECT_EQ((*counts)[0], (*counts)[2]);
  EXPECT_EQ((*counts)[3], 0u);
  for (int c = 0; c < 96; ++c) {
    EXPECT_EQ(bits_of(want[2 * 96 + c]), bits_of(-want[c])) << c;  // the same pair under weights 0.5 and -0.5
    EXPECT_EQ(bits_of(want[3 * 96 + c]), 0x80000000u) << c;          // zeros times a negative weight
  }
  for (CpuLevel level : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx512}) {
    if (!cpu_level_available(level)) continue;
    for (uint64_t threads : {1, 2, 8}) {
      // This fill differs from the 7.0 in want, so an output that neither call writes still shows
      // as a mismatch.
      std::vector<float> got(4 * 96, 3.0f);
      auto again = run_hb_products(level, Activations::of_f32(z), pairs, got, threads, false);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *counts);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0) << cpu_level_name(level) << " " << threads;
    }
  }
}

TEST(HbRows, GuardsOfTheDispatchers) {
  Expert a = expert(130, 64, 3, 5);
  std::vector<float> x(64, 1.0f), acc(64);
  float sums[128];
  auto text = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(text([&] { run_hb_rows(CpuLevel::scalar, a.up.view(), x, 2, 130, sums); }), "");
  EXPECT_EQ(text([&] { run_hb_rows(CpuLevel::scalar, a.up.view(), std::span(x).first(63), 0, 4, sums); }),
            "rows 0 to 4 of 130, z of 63 values, 4 sums");
  // The count is end - first in unsigned 64-bit arithmetic, so 4 - 5 wraps to 2^64 - 1.
  EXPECT_EQ(text([&] { run_hb_rows(CpuLevel::scalar, a.up.view(), x, 5, 4, sums); }),
            "rows 5 to 4 of 130, z of 64 values, 18446744073709551615 sums");
  EXPECT_EQ(text([&] { run_hb_rows(CpuLevel::neon, a.up.view(), x, 0, 4, sums); }), kKernelNotRunHere);
  // With 130 rows the last valid neuron is 129.
  const HbEntry inside[] = {{129, 1.0f}}, past[] = {{130, 1.0f}};
  EXPECT_EQ(text([&] { run_hb_down(CpuLevel::scalar, a.down.view(), inside, acc); }), "");
  EXPECT_EQ(text([&] { run_hb_down(CpuLevel::scalar, a.down.view(), past, acc); }),
            "64 outputs of 64 and a neuron past the 130 rows");
  EXPECT_EQ(text([&] { run_hb_down(CpuLevel::scalar, a.down.view(), inside, std::span(acc).first(63)); }),
            "63 outputs of 64 and a neuron past the 130 rows");
}

// Faulty members put in a vector level's place.
template <int Row>
void negated_rows(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  // Takes the real functions by name, not from hb_kernels: its slot holds this very function
  // during the test, so calling through it would recurse without end.
  HbHostKernels real = {{hb_rows_scalar, hb_rows_avx2, hb_rows_avx512}, {}};
  real.rows[Row](m, x, first, end, sums);
  for (uint64_t i = 0; i < end - first; ++i) sums[i] = -sums[i];
}

// Only a check that compares the last output, and does not start it at the right value, can notice
// this member. Its test breaks the avx512 rows as well, so that a computer with that level moves
// on to checking avx2.
void down_but_the_last(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  std::vector<float> all(m.cols);
  hb_down_avx2(m, entries, count, all.data());
  std::copy(all.begin(), all.end() - 1, acc);  // the last output is left as it was
}

const char kLine[] = "pelk-engine: the %s kernel of the host's experts does not make the scalar kernel's bits on "
                     "this computer: using the next\n";

// The text has no regex special characters, so the death tests can put it between ^ and $
// unescaped.
std::string line(const char* level) {
  char text[256];
  std::snprintf(text, sizeof text, kLine, level);
  return text;
}

// The level is once per process: each case runs in a fresh one.
TEST(HostLevel, TheCheckDropsAFaultyLevel) {
  // This style starts the test binary afresh for each death test, so no child inherits a level
  // that an earlier test had already settled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!cpu_level_available(CpuLevel::avx2)) GTEST_SKIP() << "this computer does not run AVX2 with FMA";
  const bool wide = cpu_level_available(CpuLevel::avx512);
  // a sound computer keeps its widest level, checked once however often it is read
  EXPECT_EXIT(
      {
        CpuLevel first = host_level();
        std::exit(first == (wide ? CpuLevel::avx512 : CpuLevel::avx2) && host_level() == first ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
  // faulty avx2 (and avx512) row members: one line per level dropped, then scalar
  std::string lines = wide ? line("avx512") + line("avx2") : line("avx2");
  // The choice goes from the widest level down, so the avx512 line comes first. The second
  // host_level() call must print nothing more, or the pattern would not match.
  EXPECT_EXIT(
      {
        hb_kernels.rows[1] = negated_rows<1>;
        hb_kernels.rows[2] = negated_rows<2>;
        CpuLevel first = host_level();
        std::exit(first == CpuLevel::scalar && host_level() == CpuLevel::scalar ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^" + lines + "$");
  // a down member that leaves a value unwritten is caught
  EXPECT_EXIT(
      {
        hb_kernels.down[1] = down_but_the_last;
        hb_kernels.rows[2] = negated_rows<2>;
        std::exit(choose_host_level() == CpuLevel::scalar ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^" + lines + "$");
  // Here avx2 keeps its real members, so the fall must stop there after one line.
  if (wide) {
    EXPECT_EXIT(
        {
          hb_kernels.rows[2] = negated_rows<2>;
          std::exit(host_level() == CpuLevel::avx2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^" + line("avx512") + "$");
  }
}

TEST(HostLevel, NoAvx2MeansScalarWithoutAWord) {
  testing::internal::CaptureStderr();
  // A level ruled out by the feature words is passed over silently. The printed line is for a
  // level that runs but makes different bits.
  EXPECT_EQ(choose_host_level(CpuFeatureWords{}), CpuLevel::scalar);
  // AVX2 and FMA reported but no AVX state enabled by the system
  EXPECT_EQ(choose_host_level(CpuFeatureWords{(1u << 12) | (1u << 26) | (1u << 27), 1u << 5, 0}), CpuLevel::scalar);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RandomHbMatrix, ShapesAndDraws) {
  uint64_t state = 0x9E3779B97F4A7C15;
  auto m = random_hb_matrix(192, 96, 2, state);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(hb_sizes_fit(m->view()));
  EXPECT_NE(state, 0x9E3779B97F4A7C15u);
  // The state is both input and output: starting again from the same value must repeat the codes
  // and end in the same state.
  uint64_t again = 0x9E3779B97F4A7C15;
  EXPECT_EQ(random_hb_matrix(192, 96, 2, again)->codes, m->codes);
  EXPECT_EQ(again, state);
  EXPECT_EQ(random_hb_matrix(4, 100, 2, state).error(), "a matrix of 4 x 100 at level 2: not a shape or level this engine reads");
  EXPECT_EQ(random_hb_matrix(4, 96, 4, state).error(), "a matrix of 4 x 96 at level 4: not a shape or level this engine reads");
}

}  // namespace
}  // namespace pelk
