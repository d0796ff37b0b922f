// Experts in the host block form: strides and weight-zero codes, one answer at every level and in
// every pass width, the builders against the packer's own row and tile writers, the products'
// refusals, blocks and threads, and the one-time level check with a faulty member in its place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "base/threads.h"
#include "cpu/cpu_block.h"
#include "cpu/cpu_block_members.h"
#include "cpu/cpu_hb.h"
#include "packer/bf16.h"
#include "packer/lossy_block.h"
#include "packer/pack.h"

namespace pelk {
namespace {

// Xorshift: the caller's state is advanced through the reference, so one seed gives the same
// sequence on every run. A state of zero would stay zero, so seeds must not be zero.
uint64_t draw(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Row by row, one byte for each code and one bf16 scale for each run of 32 codes.
struct Codes {
  std::vector<uint8_t> codes;
  std::vector<uint16_t> scales;
};

// Random codes below 2^bits and bf16 scales around 1/64 of either sign.
Codes random_codes(uint64_t rows, uint64_t columns, uint32_t bits, uint64_t seed) {
  Codes c{std::vector<uint8_t>(rows * columns), std::vector<uint16_t>(rows * columns / 32)};
  for (uint8_t& v : c.codes) v = uint8_t(draw(seed) & ((1u << bits) - 1));
  // 0x3C00 is 1/128 in bf16, and 768 steps cover six powers of two, so the magnitudes run from
  // 1/128 to just under 1/2. The second draw picks the sign.
  for (uint16_t& s : c.scales) s = uint16_t(0x3C00 + draw(seed) % 768) | (draw(seed) & 1 ? 0x8000 : 0);
  return c;
}

OwnedBlockMatrix matrix(uint64_t rows, uint64_t columns, uint32_t bits, uint64_t seed) {
  Codes c = random_codes(rows, columns, bits, seed);
  // The result is dereferenced without a check, so callers must pass 4 to 6 bits and columns in
  // runs of 32.
  return *encode_block_matrix(bits, rows, columns, c.codes, c.scales);
}

std::vector<float> values(uint64_t count, uint64_t seed) {
  std::vector<float> v(count);
  // Multiples of 1/256 from -3.90625 to 3.90625, which a float holds exactly. The cast to int64_t
  // comes before the subtraction, as an unsigned difference would wrap.
  for (float& x : v) x = float(int64_t(draw(seed) % 2001) - 1000) / 256.0f;
  return v;
}

// Gives an empty string when nothing is thrown, so a missing refusal fails the comparison of
// texts. Exceptions of other types pass through.
std::string fatal_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

std::vector<CpuLevel> levels_here() {
  std::vector<CpuLevel> out;
  // The neon level is not listed; the refusal tests use it as the level that does not run here.
  for (CpuLevel l : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx512})
    if (cpu_level_available(l)) out.push_back(l);
  return out;
}

TEST(BlockForm, StridesAndWeightZeroCodes) {
  struct Stride {
    uint32_t bits;
    uint64_t columns, stride;
  };
  // Each row takes bits x columns / 8 bytes, rounded up to a multiple of 16: 6 bits x 96 columns
  // are 72 bytes, so the stride is 80.
  for (const Stride& s : {Stride{4, 32, 16}, Stride{4, 64, 32}, Stride{5, 32, 32}, Stride{5, 64, 48},
                          Stride{6, 32, 32}, Stride{6, 64, 48}, Stride{6, 96, 80}})
    EXPECT_EQ(block_row_stride(s.bits, s.columns), s.stride) << s.bits << " " << s.columns;

  // Int5, 32 columns: 16 nibble bytes, 4 of high bits, 12 of padding that stay zero
  std::vector<uint8_t> ones(32, 31);
  auto five = encode_block_matrix(5, 1, 32, ones, std::vector<uint16_t>{0x3F80});
  ASSERT_TRUE(five.ok()) << five.error();
  std::vector<uint8_t> want(32, 0);
  // Code 31 has all five bits set, so both the 16 nibble bytes and the 4 bytes of high bits are
  // 0xFF.
  std::fill(want.begin(), want.begin() + 20, 0xFF);
  EXPECT_EQ(five->data, want);

  // a code of 2^(bits - 1) weighs zero (Int4 rows of 0x88, Int5 nibble 0 with the high bit, Int6
  // nibble 0 with high bits 2), whatever z holds
  const std::vector<float> z = values(64, 5);
  for (uint32_t bits : {4u, 5u, 6u}) {
    std::vector<uint8_t> codes(3 * 64, uint8_t(1u << (bits - 1)));
    // Three rows of two 32-column runs need six scales; 0x4000 is 2.0, so a zero sum can only come
    // from the codes.
    auto m = *encode_block_matrix(bits, 3, 64, codes, std::vector<uint16_t>(6, 0x4000));
    if (bits == 4) {
      EXPECT_EQ(m.data[0], 0x88);
    }
    for (CpuLevel level : levels_here()) {
      // Starting at 1 catches a kernel that writes nothing or adds to what is there.
      float sums[3] = {1, 1, 1};
      block_row_sums(level, m.view(), z, 0, 3, sums);
      for (float s : sums) {
        EXPECT_EQ(s, 0.0f) << bits;
      }
    }
  }
}

TEST(BlockKernels, EveryLevelAndPassGivesTheScalarBits) {
  for (uint32_t bits : {4u, 5u, 6u}) {
    for (uint64_t columns : {32u, 96u, 160u}) {
      const OwnedBlockMatrix m = matrix(11, columns, bits, 7 * bits + columns);
      const std::vector<float> z = values(columns, columns);
      // The scalar kernel sets the reference. The other levels must match its bits, not just come
      // close, so that an answer does not depend on the computer.
      float want[11];
      block_row_sums(CpuLevel::scalar, m.view(), z, 0, 11, want);
      // Neurons out of order, with row 3 given twice: a kernel that sorts, merges or drops entries
      // could change the result.
      std::vector<HbEntry> neurons = {{3, 1.5f}, {0, -0.25f}, {10, 2.0f}, {3, 0.75f}};
      std::vector<float> want_rows(columns + 1, 9.0f);
      add_neuron_rows(CpuLevel::scalar, m.view(), neurons, want_rows);
      EXPECT_EQ(want_rows[columns], 9.0f);  // past the columns is not touched
      for (CpuLevel level : levels_here()) {
        // 11 rows: 2-row and 4-row passes with a remainder, then every row alone, then a slice
        float got[11];
        block_row_sums(level, m.view(), z, 0, 11, got);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << cpu_level_name(level) << " " << bits << " " << columns;
        for (uint64_t r = 0; r < 11; ++r) {
          float one = 0;
          block_row_sums(level, m.view(), z, r, r + 1, {&one, 1});
          // Comparing bit patterns tells -0 from +0, which a float comparison would not. A row
          // must give the same bits alone as in a wider pass.
          EXPECT_EQ(f32_bits(one), f32_bits(want[r])) << r;
        }
        float part[5];
        // Sums are indexed from the first row asked for, so part[0] belongs to row 3.
        block_row_sums(level, m.view(), z, 3, 8, part);
        EXPECT_EQ(std::memcmp(part, want + 3, sizeof part), 0);
        block_row_sums(level, m.view(), z, 4, 4, {});  // nothing to do is no fault
        std::vector<float> rows(columns + 1, 9.0f);
        add_neuron_rows(level, m.view(), neurons, rows);
        // The size includes the extra element, so this also checks that the guard value 9 past the
        // columns has survived.
        EXPECT_EQ(std::memcmp(rows.data(), want_rows.data(), rows.size() * 4), 0) << cpu_level_name(level);
        // With an empty list the old contents must be replaced by +0: the call sets its outputs
        // and does not add to them.
        add_neuron_rows(level, m.view(), {}, rows);
        for (uint64_t c = 0; c < columns; ++c) EXPECT_EQ(f32_bits(rows[c]), 0u);
      }
    }
  }
}

TEST(BlockKernels, RefusalsNameTheCall) {
  const OwnedBlockMatrix m = matrix(2, 32, 5, 3);
  const std::vector<float> z(32, 1.0f);
  float sums[2];
  OwnedBlockMatrix unpadded = m;
  // The view still says two rows of 32, which need 2 x 32 bytes with padding, but only 40 are
  // held. The shape looks right, so the data size has to be checked too.
  unpadded.data.resize(2 * 20);  // 5 bits x 32 columns without the row padding
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { block_row_sums(CpuLevel::scalar, m.view(), std::span(z).first(31), 0, 1, sums); },
       "rows 0 to 1 of 2, z of 31 values, 2 sums"},
      {[&] { block_row_sums(CpuLevel::scalar, m.view(), z, 2, 1, sums); }, "rows 2 to 1 of 2, z of 32 values, 2 sums"},
      {[&] { block_row_sums(CpuLevel::scalar, unpadded.view(), z, 0, 1, sums); },
       "rows 0 to 1 of 2, z of 32 values, 2 sums"},
      {[&] {
         // The output size is right here, so the refusal comes from neuron 2, the first index past
         // rows 0 and 1.
         std::vector<float> out(32);
         add_neuron_rows(CpuLevel::scalar, m.view(), std::vector<HbEntry>{{1, 1.0f}, {2, 1.0f}}, out);
       },
       "32 outputs of 32 and a neuron past the 2 rows"},
      {[&] {
         // Here only the output size is wrong. The text is shared with the neuron check, so it
         // speaks of a neuron even though the list is empty.
         std::vector<float> out(31);
         add_neuron_rows(CpuLevel::scalar, m.view(), {}, out);
       },
       "31 outputs of 32 and a neuron past the 2 rows"},
      {[&] { block_row_sums(CpuLevel::neon, m.view(), z, 0, 1, sums); },
       "internal error: entered unreachable code: a kernel this computer does not run"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_text(c.call), c.text);
}

TEST(BlockBuilders, MessagesAndThePackersRowBytes) {
  struct Case {
    std::string got, want;
  };
  std::vector<uint8_t> codes(32, 1);
  // Spoils one code in the middle of an otherwise good row. 16 is the first value too large for 4
  // bits and 64 the first for 6, so these cases test the exact limit.
  auto code_at = [&](uint8_t v) {
    std::vector<uint8_t> c(32, 1);
    c[7] = v;
    return c;
  };
  const std::vector<uint16_t> one_scale{0x3F80};
  const Case cases[] = {
      {encode_block_matrix(7, 1, 32, codes, one_scale).error(),
       "a matrix of 1 x 32 at 7 bits: four, five or six bits, and rows and columns in runs of 32, are wanted"},
      {encode_block_matrix(4, 1, 48, codes, one_scale).error(),
       "a matrix of 1 x 48 at 4 bits: four, five or six bits, and rows and columns in runs of 32, are wanted"},
      {encode_block_matrix(4, 1, 32, code_at(16), one_scale).error(), "32 codes and 1 scales for 1 x 32 at 4 bits"},
      {encode_block_matrix(6, 1, 32, code_at(64), one_scale).error(), "32 codes and 1 scales for 1 x 32 at 6 bits"},
      {encode_block_matrix(4, 1, 32, codes, {}).error(), "32 codes and 0 scales for 1 x 32 at 4 bits"},
      {make_block_matrix(7, 0, 0, {}, {}).error(), "a row layout of 7 bits: four, five and six are held"},
      {make_block_matrix(4, 0, 32, {}, {}).error(), "a matrix of 0 x 32: rows, and columns in runs of 32, are wanted"},
      {make_block_matrix(5, 2, 32, std::vector<uint8_t>(40), std::vector<uint8_t>(4)).error(),
       "2 rows of 32 at 5 bits take 64 + 4 bytes: 40 + 4 are given"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  Codes hundred = random_codes(100, 64, 6, 9);  // rows need not come in runs of 32
  EXPECT_TRUE(encode_block_matrix(6, 100, 64, hundred.codes, hundred.scales).ok());

  // the packer's row layouts hold the same bytes for the codes and scales its quantiser picks
  for (unsigned bits : {4u, 5u, 6u}) {
    const uint64_t rows = 32, columns = 96;
    std::vector<uint16_t> w(rows * columns);
    uint64_t seed = bits;
    // Weights are multiples of 1/512 within about ±1.95, rounded to bf16 because the packer takes
    // its input in that form.
    for (uint16_t& v : w) v = f32_to_bf16_rne(float(int64_t(draw(seed) % 2001) - 1000) / 512.0f);
    auto pm = pack_rows(bits, w, rows, columns);
    ASSERT_TRUE(pm);
    Codes c{std::vector<uint8_t>(rows * columns), std::vector<uint16_t>(rows * columns / 32)};
    for (uint64_t g = 0; g < rows * columns / 32; ++g) {
      // The quantiser is given the largest positive level, 7, 15 or 31 for 4, 5 or 6 bits. Running
      // it on the same groups of 32 yields the codes and scales to compare with pack_rows.
      GroupCodes q = quantize_group(w.data() + 32 * g, float((1 << (bits - 1)) - 1));
      c.scales[g] = q.scale;
      std::copy(q.codes.begin(), q.codes.end(), c.codes.begin() + 32 * g);
    }
    auto ours = encode_block_matrix(bits, rows, columns, c.codes, c.scales);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->data, pm->data) << bits;
    EXPECT_EQ(ours->scales, pm->second) << bits;
  }
}

TEST(BlockBuilders, ConvertsThePackersTiles) {
  const uint64_t rows = 128, columns = 64, experts = 3;
  for (uint32_t tag : {4u, 5u, 6u}) {
    // Tag 4 is the six-bit layout, 5 the five-bit and 6 the four-bit, so 10 - tag gives the bits.
    const uint32_t bits = 10 - tag;
    std::vector<uint8_t> source_data, source_scales, want_data, want_scales;
    std::vector<Codes> codes;
    for (uint64_t e = 0; e < experts; ++e) {
      codes.push_back(random_codes(rows, columns, bits, 100 * tag + e));
      const Codes& c = codes.back();
      PackedMatrix pm = tag == 4   ? layout_i6(c.codes, c.scales, rows, columns)
                        : tag == 5 ? layout_i5(c.codes, c.scales, rows, columns)
                                   : layout_i4(c.codes, c.scales, rows, columns, 6u << 24, 0, 0);
      // Experts lie back to back in the source and in the wanted output, so an expert's place
      // follows from its index and the bytes per expert.
      source_data.insert(source_data.end(), pm.data.begin(), pm.data.end());
      source_scales.insert(source_scales.end(), pm.second.begin(), pm.second.end());
      OwnedBlockMatrix m = *encode_block_matrix(bits, rows, columns, c.codes, c.scales);
      want_data.insert(want_data.end(), m.data.begin(), m.data.end());
      want_scales.insert(want_scales.end(), m.scales.begin(), m.scales.end());
    }
    // the tile's lane 5, index 6 is row 9, column 10
    EXPECT_EQ(lossy::lane_row(5, 6), 9u);
    EXPECT_EQ(lossy::lane_column(5, 6), 10u);
    const uint64_t u = want_data.size() / experts, v = want_scales.size() / experts;
    // two workers: experts 0-1 and expert 2
    std::vector<uint8_t> data(want_data.size(), 0xEE), scales(want_scales.size(), 0xEE);
    ConversionError error;
    for (uint64_t worker : {0u, 1u}) {
      // The output spans cover only the worker's own experts, while the sources are passed whole.
      // Worker 1 therefore reads expert 2 but writes from the start of its own span.
      const uint64_t first = worker * 2, count = worker == 0 ? 2 : 1;
      BlockConversion run{std::span(data).subspan(first * u, count * u),
                          std::span(scales).subspan(first * v, count * v),
                          source_data,
                          source_scales,
                          &error,
                          u,
                          v,
                          worker,
                          2,
                          rows,
                          columns,
                          source_data.size() / experts,
                          source_scales.size() / experts,
                          tag};
      convert_block_experts(run);
    }
    EXPECT_FALSE(error.text) << *error.text;
    EXPECT_EQ(data, want_data) << tag;
    EXPECT_EQ(scales, want_scales) << tag;

    // a bad tag, then a bad size: the first text stays
    BlockConversion bad{data, scales, source_data, source_scales, &error, u, v, 0, 3, rows, columns,
                        source_data.size() / experts, source_scales.size() / experts, 7};
    convert_block_experts(bad);
    bad.tag = tag;
    bad.rows = 100;
    // Both bad calls share one error holder, so the row count's complaint must not replace the
    // tag's. The fresh holder below shows that the second call does have a text of its own.
    convert_block_experts(bad);
    EXPECT_EQ(error.text.value_or(""), "a pack of layout 7: the kestrel, swift and wren layouts are read");
    ConversionError second;
    bad.error = &second;
    convert_block_experts(bad);
    EXPECT_EQ(second.text.value_or(""), "a block pack of 100 x 64 with " + std::to_string(source_data.size() / experts) +
                                            " + " + std::to_string(source_scales.size() / experts) +
                                            " bytes is not one of the kestrel, swift and wren layouts");
  }
}

struct Expert {
  OwnedBlockMatrix up, down;
  BlockJob job(uint64_t token, float weight) const { return {up.view(), down.view(), token, weight}; }
};

Expert expert(uint64_t rows, uint64_t columns, uint32_t bits, uint64_t seed) {
  // The seeds lie 1000 apart so that the two matrices differ, and swapping them would change the
  // answer.
  return {matrix(rows, columns, bits, seed), matrix(rows, columns, bits, seed + 1000)};
}

TEST(BlockProducts, RefusalsBlocksThreadsAndLevels) {
  // The second matrix of short_down has 63 rows for the first one's 64 neurons. Its width and
  // token are fine, so only the row mismatch can refuse it.
  const Expert a = expert(300, 64, 5, 1), b = expert(64, 64, 4, 2), short_down = {matrix(64, 64, 4, 3), matrix(63, 64, 4, 4)};
  std::vector<float> z = values(3 * 64, 11), out(2 * 64, 7.0f);
  const auto f32 = Activations::of_f32(z);
  // The outputs follow the order of the jobs, not of the tokens: token 2's row lands in the second
  // 64 values, and token 1 has no job.
  const BlockJob jobs[] = {a.job(0, 0.5f), b.job(2, -1.5f)};

  EXPECT_EQ(run_block_products(CpuLevel::neon, f32, {}, out, 1, false).error(), "the neon kernel cannot run on this computer");
  // No activations, pairs or outputs is a valid run with an empty list of counts, not an error.
  EXPECT_TRUE(run_block_products(CpuLevel::scalar, Activations::of_f32({}), {}, std::span<float>(), 1, false)->empty());
  struct Case {
    std::vector<BlockJob> jobs;
    uint64_t z_values, out_values;
    std::string text;
  };
  const Case cases[] = {
      {{jobs[0], jobs[1]}, 3 * 64, 64, "z holds 192 values and out 64, where rows of 64 and 2 pairs are wanted"},
      {{jobs[0], jobs[1]}, 100, 128, "z holds 100 values and out 128, where rows of 64 and 2 pairs are wanted"},
      {{jobs[0], b.job(3, 1.0f)}, 3 * 64, 128, "pair 1: an expert of width 64 and token 3, where 64 and 0 to 2 are wanted"},
      {{short_down.job(0, 1.0f)}, 3 * 64, 64, "pair 0: an expert of width 64 and token 0, where 64 and 0 to 2 are wanted"},
  };
  for (const Case& c : cases) {
    std::vector<float> o(c.out_values, 7.0f);
    auto got = run_block_products(CpuLevel::scalar, Activations::of_f32(std::span(z).first(c.z_values)), c.jobs, o, 1, false);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.text);
    for (float v : o) EXPECT_EQ(v, 7.0f);  // refused before anything is written
  }

  // 300 neurons make three blocks, 64 one
  const uint64_t prefix[] = {0, 3, 4};
  EXPECT_EQ(blocks_per_pair(prefix, 0, 2), (std::vector<uint64_t>{3, 1}));
  auto want = run_block_products(CpuLevel::scalar, f32, jobs, out, 1, false);
  ASSERT_TRUE(want.ok()) << want.error();
  // The counts are of active neurons, so for the first pair they lie between 1 and its 300 rows.
  EXPECT_GT((*want)[0], 0u);
  EXPECT_LE((*want)[0], 300u);
  for (CpuLevel level : levels_here())
    for (uint64_t threads : {1u, 2u, 3u, 8u}) {
      // The fill of 3 differs from the 7 that the reference started with, so an output that
      // neither run wrote would not compare equal.
      std::vector<float> got(out.size(), 3.0f);
      auto counts = run_block_products(level, f32, jobs, got, threads, false);
      ASSERT_TRUE(counts.ok());
      EXPECT_EQ(*counts, *want);
      EXPECT_EQ(std::memcmp(got.data(), out.data(), out.size() * 4), 0) << cpu_level_name(level) << " " << threads;
    }
}

// A pair's output is weight x the second matrix over relu-squared neurons, in natural order.
TEST(BlockProducts, OnePairByHand) {
  // one neuron row of +1 weights: sum = the sum of z; the second matrix holds column weights 1..
  std::vector<uint8_t> up_codes(2 * 32, 9), down_codes(2 * 32);
  // Codes 8 to 15 give column weights 0 to 7, repeating every 8 columns, in both rows.
  for (int c = 0; c < 32; ++c) down_codes[c] = down_codes[32 + c] = uint8_t(8 + c % 8);
  for (int c = 0; c < 32; ++c) up_codes[32 + c] = 7;  // neuron 1 is -1 everywhere: inactive
  auto up = *encode_block_matrix(4, 2, 32, up_codes, std::vector<uint16_t>(2, 0x3F80));
  auto down = *encode_block_matrix(4, 2, 32, down_codes, std::vector<uint16_t>(2, 0x3F80));
  std::vector<float> z(32, 0.0f);
  z[0] = 2.0f;
  z[5] = 1.0f;  // neuron 0's sum is 3, its value 9
  std::vector<float> out(32);
  const BlockJob job{up.view(), down.view(), 0, 0.5f};
  auto counts = run_block_products(CpuLevel::scalar, Activations::of_f32(z), std::span(&job, 1), out, 1, false);
  ASSERT_TRUE(counts.ok());
  // Neuron 1 sums to -3, which the relu turns to zero, so only neuron 0 is counted.
  EXPECT_EQ(*counts, std::vector<uint32_t>{1});
  // Weight 0.5 times value 9 times the column weight: column 13 has weight 5 and gives 22.5.
  for (int c = 0; c < 32; ++c) EXPECT_EQ(out[c], 0.5f * 9.0f * float(c % 8)) << c;
}

// A run of one pair made by hand, as the driver makes it, for its items one at a time.
struct HandRun {
  // The run writes its answer here, so a HandRun must stay in place and not be copied while its
  // run is in use. The fill of 5 shows whether the pair has been finished.
  std::vector<float> out;
  PairRun run;

  HandRun(const BlockJob& job, std::span<const float> z) : out(job.first.columns, 5.0f) {
    // The span points at the caller's job, which must outlive this object.
    run.jobs = std::span(&job, 1);
    run.hidden = job.first.columns;
    run.token_slots = {0};
    // The kernels take z in lane order, so within each run of 32 place m gets the value at
    // kLaneOrder[m]. The natural order would pair values with the wrong weights.
    for (uint64_t b = 0; b < run.hidden / 32; ++b)
      for (uint64_t m = 0; m < 32; ++m) run.z_rows.push_back(z[32 * b + kLaneOrder[m]]);
    // Rounded up, so a last block that is not full still counts: 300 rows make three blocks.
    const uint64_t blocks = (job.first.rows + kBlockNeurons - 1) / kBlockNeurons;
    run.block_prefix = {0, blocks};
    run.cells.resize(blocks);
    run.cell_made.reset(new std::atomic<bool>[blocks]());
    run.remaining.reset(new std::atomic<uint64_t>[1]);
    // Must hold the full block count before any item runs, because the item that brings it to zero
    // finishes the pair.
    run.remaining[0].store(blocks);
    run.neuron_counts.reset(new std::atomic<uint32_t>[1]());
    run.out = out;
    run.row_locks.reset(new PoisonLock<char>[1]);
  }
};

TEST(PairBlocks, AnyOrderOfItemsAndTheFaults) {
  const Expert e = expert(300, 64, 6, 21);
  const std::vector<float> z = values(64, 22);
  const BlockJob job = e.job(0, -0.75f);
  std::vector<float> want(64);
  auto counts = run_block_products(CpuLevel::scalar, Activations::of_f32(z), std::span(&job, 1), want, 1, false);
  ASSERT_TRUE(counts.ok());

  HandRun hand(job, z);
  // Items are run out of order, as threads might end them. The result must still have the bits of
  // the in-order run.
  for (uint64_t i : {2u, 0u}) run_pair_block(hand.run, i);
  EXPECT_EQ(hand.out[0], 5.0f);  // not finished while a block is left
  run_pair_block(hand.run, 1);   // the last block to end finishes the pair
  EXPECT_EQ(hand.run.neuron_counts[0].load(), (*counts)[0]);
  EXPECT_EQ(std::memcmp(hand.out.data(), want.data(), want.size() * 4), 0);
  EXPECT_EQ(fatal_text([&] { run_pair_block(hand.run, 0); }), "a block is made once");
  // The items are 0 to 2, so 3 is the first index past the run.
  EXPECT_EQ(fatal_text([&] { run_pair_block(hand.run, 3); }), "a work item of the run");

  HandRun early(job, z);
  // No block has been made yet, so finishing must stop rather than add up missing cells.
  EXPECT_EQ(fatal_text([&] { finish_pair(early.run, 0); }), "a block of the pair is done");

  HandRun poisoned(job, z);
  try {
    // The guard is released while the exception unwinds, which marks the lock as poisoned. An int
    // is thrown so that the catch takes only this and not a FatalError.
    auto held = poisoned.run.row_locks[0].lock();
    throw 1;  // a holder that fails while holding the row
  } catch (int) {
  }
  run_pair_block(poisoned.run, 0);
  // The first two items pass because the row lock is needed only on finishing; the third meets the
  // poisoned lock and leaves the output as it was.
  run_pair_block(poisoned.run, 1);
  EXPECT_EQ(fatal_text([&] { run_pair_block(poisoned.run, 2); }), "a row of the output");
  EXPECT_EQ(poisoned.out[0], 5.0f);
}

// The death tests use this as a pattern for the whole of stderr, so it must match the engine's
// message word for word, including the line end.
const char kLine[] = "pelk-engine: the %s kernel of the host's experts does not make the scalar kernel's bits on "
                     "this computer: using the next\n";

std::string line(const char* level) {
  char text[256];
  std::snprintf(text, sizeof text, kLine, level);
  return text;
}

// The last row of each call doubled: a fault that survives the activation's rounding to bf16.
template <int Row>
void nudged_rows(const BlockMatrix& m, const float* z, uint64_t first, uint64_t end, float* sums) {
  block_rows_scalar(m, z, first, end, sums);
  // An empty range has no last row, and the unsigned index would wrap without this test. The other
  // sums keep the scalar bits, so the check has to compare every row to notice.
  if (end > first) sums[end - first - 1] *= 2.0f;
}

TEST(BlockLevel, TheCheckDropsAFaultyLevel) {
  // The level is settled once in a process, so each case needs a fresh one. This style starts the
  // test program anew for each death test, and kernels replaced there do not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!cpu_level_available(CpuLevel::avx2)) GTEST_SKIP() << "this computer does not run AVX2 with FMA";
  const bool wide = cpu_level_available(CpuLevel::avx512);
  // With sound kernels the widest level available is chosen, a second call agrees, and "^$"
  // requires that nothing is printed.
  EXPECT_EXIT(
      {
        CpuLevel first = host_block_level();
        std::exit(first == (wide ? CpuLevel::avx512 : CpuLevel::avx2) && host_block_level() == first ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
  // Levels are tried from the widest down, so the avx512 line comes before the avx2 one.
  const std::string lines = wide ? line("avx512") + line("avx2") : line("avx2");
  // Entries 1 and 2 of the table are avx2 and avx512. With both row members faulty the choice
  // falls through to scalar, with one line for each level dropped.
  EXPECT_EXIT(
      {
        block_kernels.rows[1] = nudged_rows<1>;
        block_kernels.rows[2] = nudged_rows<2>;
        std::exit(host_block_level() == CpuLevel::scalar ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^" + lines + "$");
  if (wide) {
    EXPECT_EXIT(
        {
          block_kernels.add[2] = block_add_avx2;  // sound, but the row member is not
          block_kernels.rows[2] = nudged_rows<2>;
          std::exit(host_block_level() == CpuLevel::avx2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^" + line("avx512") + "$");
  }
  testing::internal::CaptureStderr();
  // With no feature bits set no vector level is even tried, so scalar is chosen silently: the
  // message is for a level that fails its check, not for one the computer lacks.
  EXPECT_EQ(choose_block_level(CpuFeatureWords{}), CpuLevel::scalar);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pelk
