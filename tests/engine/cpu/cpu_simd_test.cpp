// The host kernels' level table and the dispatchers' refusals, with their exact texts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/threads.h"
#include "cpu/cpu_simd.h"
#include "packer/codebook.h"

namespace pelk {
namespace {

// The level rules are checked against made-up feature words, and the dispatchers against tables of
// calls that must succeed or be refused. In those tables an empty text stands for success, and
// fatal_text turns the outcome of a call into a string that is compared whole. Output buffers are
// filled with 5.0f beforehand, so a slot that a refused call touched, or that lies past a
// successful call's results, shows up as a changed value. The matrices come from fixed seeds,
// either through the packer or as raw bytes for a shape that the dispatchers must refuse.
constexpr uint32_t kFma = 1u << 12, kXsave = 1u << 26, kOsxsave = 1u << 27, kF16c = 1u << 29;
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;
// These are masks of XCR0, the register saying which vector state the system saves. The ZMM mask
// covers three bits, and all of them are needed: 0x60 holds just two.
constexpr uint64_t kAvxState = 0x6, kZmmState = 0xE0;

TEST(CpuLevels, FeatureWordsDecideTheLevels) {
  struct Case {
    const char* what;
    CpuFeatureWords words;
    bool avx2, avx512;
  };
  const uint32_t os = kXsave | kOsxsave;
  // Most rows take the full set and drop one ingredient, so a failure points at one rule. AVX2
  // needs FMA but not F16C; AVX-512 needs F16C as well, and everything that AVX2 needs.
  const Case cases[] = {
      {"nothing", {0, 0, 0}, false, false},
      {"everything", {os | kFma | kF16c, kAvx2 | kAvx512f, kAvxState | kZmmState}, true, true},
      {"AVX2 and FMA", {os | kFma, kAvx2, kAvxState}, true, false},
      {"AVX2 without FMA", {os | kF16c, kAvx2 | kAvx512f, kAvxState | kZmmState}, false, false},
      {"AVX-512F without ZMM state", {os | kFma | kF16c, kAvx2 | kAvx512f, kAvxState}, true, false},
      {"ZMM state in part", {os | kFma | kF16c, kAvx2 | kAvx512f, kAvxState | 0x60}, true, false},
      {"AVX-512F without F16C", {os | kFma, kAvx2 | kAvx512f, kAvxState | kZmmState}, true, false},
      {"AVX-512F without AVX2", {os | kFma | kF16c, kAvx512f, kAvxState | kZmmState}, false, false},
      {"no OSXSAVE", {kXsave | kFma | kF16c, kAvx2 | kAvx512f, kAvxState | kZmmState}, false, false},
      {"no XSAVE", {kOsxsave | kFma | kF16c, kAvx2 | kAvx512f, kAvxState | kZmmState}, false, false},
      {"no AVX state", {os | kFma | kF16c, kAvx2 | kAvx512f, 0x2 | kZmmState}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(cpu_level_available_with(c.words, CpuLevel::scalar)) << c.what;
    // These words describe an x86 processor, so neon is refused under every combination, just as
    // scalar is accepted under every one.
    EXPECT_FALSE(cpu_level_available_with(c.words, CpuLevel::neon)) << c.what;
    EXPECT_EQ(cpu_level_available_with(c.words, CpuLevel::avx2), c.avx2) << c.what;
    EXPECT_EQ(cpu_level_available_with(c.words, CpuLevel::avx512), c.avx512) << c.what;
  }
  EXPECT_TRUE(cpu_level_available(CpuLevel::scalar));
  EXPECT_FALSE(cpu_level_available(CpuLevel::neon));
  // Equal addresses show that both calls return a reference to one object and not a fresh copy.
  EXPECT_EQ(&cpu_feature_words(), &cpu_feature_words());
}

TEST(CpuLevels, NamesAndRefusal) {
  EXPECT_EQ(cpu_level_name(CpuLevel::scalar), "scalar");
  EXPECT_EQ(cpu_level_name(CpuLevel::neon), "neon");
  EXPECT_EQ(cpu_level_name(CpuLevel::avx2), "avx2");
  EXPECT_EQ(cpu_level_name(CpuLevel::avx512), "avx512");
  EXPECT_EQ(level_cannot_run_text(CpuLevel::avx512), "the avx512 kernel cannot run on this computer");
}

// The shape must be one that the packer accepts, since its result is dereferenced without a check.
// The fixed seed gives the same matrix for the same arguments on each run.
CodebookRowsOwned random_matrix(uint8_t type, uint64_t rows, uint64_t cols) {
  std::mt19937 rng(7);
  uint32_t k = codebook_entries(type);
  // Before packing there is one byte per code, and each code is kept below k so that it names an
  // entry of its row's book.
  std::vector<uint8_t> codes(rows * cols);
  for (auto& c : codes) c = uint8_t(rng() % k);
  std::vector<uint16_t> book(rows * k);
  // The values run from 0x3C00 to 0x43FF, so the sign bit stays clear.
  for (auto& v : book) v = uint16_t(0x3C00 + rng() % 0x800);
  return *write_codebook_rows(type, rows, cols, codes, book);
}

// A matrix of any shape with random code bytes of the right count (the packer writes only
// well-formed ones).
CodebookRowsOwned raw_matrix(uint8_t type, uint64_t rows, uint64_t cols) {
  std::mt19937 rng(9);
  // Bytes in a row by type: five codes to a byte rounded up for type 0, then 2, 3 and 4 bits a
  // code. 384 columns of type 1 take 96 bytes.
  uint64_t per_row = type == 0 ? (cols + 4) / 5 : type == 1 ? cols / 4 : type == 2 ? 3 * cols / 8 : cols / 2;
  CodebookRowsOwned m{std::vector<uint8_t>(rows * per_row), std::vector<uint8_t>(rows * codebook_entries(type) * 2),
                      rows, cols, type};
  // A byte of type 0 holds five base-3 digits, so its valid values end at 3^5 - 1 = 242.
  for (auto& b : m.codes) b = uint8_t(rng() % (type == 0 ? 243 : 256));
  // Entries are two bytes with the high one second, so each becomes 0x3F00 while its low byte
  // stays 0.
  for (size_t i = 1; i < m.codebook.size(); i += 2) m.codebook[i] = 0x3F;
  return m;
}

// The message of the fatal error that fn ends with, or "" when it returns.
template <class F>
std::string fatal_text(F&& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(CbRows, RefusedCallsWriteNothing) {
  const auto t1 = random_matrix(1, 128, 2048);
  const auto t0 = random_matrix(0, 4, 330);
  // Type 0 reads its input in whole blocks of 160: 330 columns need 3 blocks, or 480 values. That
  // is why 479 is refused below although it exceeds the column count.
  std::vector<float> z(2048, 1.0f), z0(480, 1.0f);
  CodebookRows narrow = t1.view();
  // Only the view changes; the codes still cover 2048 columns, so the claimed shape no longer fits
  // the data.
  narrow.cols = 2300;
  CodebookRows short_book = t1.view();
  // Two bytes less is exactly one entry missing from the last row's book.
  short_book.codebook = short_book.codebook.first(short_book.codebook.size() - 2);
  struct Case {
    CpuLevel level;
    CodebookRows m;
    std::span<const float> z;
    uint64_t first, end;
    std::string text;
  };
  // The limits are tried from both sides: 65 rows are one too many for the 64 sums, while rows 64
  // to 128 fill them exactly. An empty range such as 3 to 3 is accepted, and a level number
  // without a name is refused like neon.
  const Case cases[] = {
      {CpuLevel::scalar, t1.view(), z, 0, 65, "rows 0 to 65 of 128, z of 2048 values, 64 sums"},
      {CpuLevel::scalar, narrow, z, 0, 4, "rows 0 to 4 of 128, z of 2048 values, 64 sums"},
      {CpuLevel::scalar, short_book, z, 0, 4, "rows 0 to 4 of 128, z of 2048 values, 64 sums"},
      {CpuLevel::scalar, t1.view(), std::span(z).first(2047), 0, 4, "rows 0 to 4 of 128, z of 2047 values, 64 sums"},
      {CpuLevel::scalar, t1.view(), z, 5, 4, "rows 5 to 4 of 128, z of 2048 values, 64 sums"},
      {CpuLevel::scalar, t1.view(), z, 100, 129, "rows 100 to 129 of 128, z of 2048 values, 64 sums"},
      {CpuLevel::scalar, t0.view(), std::span(z0).first(479), 0, 4, "rows 0 to 4 of 4, z of 479 values, 64 sums"},
      {CpuLevel::neon, t1.view(), z, 0, 64, std::string(kKernelNotRunHere)},
      {CpuLevel(7), t1.view(), z, 0, 64, std::string(kKernelNotRunHere)},
      {CpuLevel::scalar, t1.view(), z, 64, 128, ""},
      {CpuLevel::scalar, t1.view(), z, 3, 3, ""},
      {CpuLevel::scalar, t0.view(), z0, 0, 4, ""},
  };
  for (const Case& c : cases) {
    float out[64];
    std::fill(std::begin(out), std::end(out), 5.0f);
    EXPECT_EQ(fatal_text([&] { run_cb_rows(c.level, c.m, c.z, c.first, c.end, out); }), c.text);
    // Rows 0 to 4 may change slots 0 to 3 and must leave 4 to 63 alone; a refused call may change
    // none.
    uint64_t written = c.text.empty() ? c.end - c.first : 0;
    for (uint64_t i = written; i < 64; ++i) ASSERT_EQ(out[i], 5.0f) << c.text << " slot " << i;
  }
}

// The expected result depends on the computer running the test: a level it has must succeed, and a
// level it lacks must give the refusal with that level's name.
TEST(CbRows, ALevelTheComputerLacksIsRefused) {
  const auto t1 = random_matrix(1, 2, 256);
  std::vector<float> z(256, 1.0f);
  float out[64] = {};
  for (CpuLevel level : {CpuLevel::avx2, CpuLevel::avx512}) {
    std::string text = fatal_text([&] { run_cb_rows(level, t1.view(), z, 0, 2, out); });
    EXPECT_EQ(text, cpu_level_available(level) ? "" : level_cannot_run_text(level));
  }
}

TEST(CbRowsMulti, RefusedCallsWriteNothing) {
  const auto big = random_matrix(1, 4096, 2048);
  const auto t0 = random_matrix(0, 4, 330);
  const auto t3 = random_matrix(3, 6, 256);
  std::vector<float> a(2048, 1.0f), b(2048, 2.0f), z0(480, 1.0f);
  CodebookRows narrow = t3.view();
  narrow.cols = 255;
  // The number of outputs and their length are separate fields, so a case can disagree with its
  // tokens in either.
  struct Case {
    CpuLevel level;
    CodebookRows m;
    std::vector<std::span<const float>> tokens;
    uint64_t first, end, outs, out_len;
    std::string text;
  };
  const std::vector<std::span<const float>> two = {a, b};
  const std::vector<std::span<const float>> five = {a, a, a, a, a};
  // Shape, row range and token count are refused with one text, and short buffers with another.
  // Zero and five tokens are refused, and so is type 0 even with a well-formed matrix. The empty
  // range 7 to 7 passes with outputs of length 0, because no sum is written.
  const Case cases[] = {
      {CpuLevel::scalar, big.view(), two, 4032, 4096, 2, 64, ""},
      {CpuLevel::scalar, big.view(), two, 4033, 4097, 2, 64, "rows 4033 to 4097 of 4096, 2 tokens"},
      {CpuLevel::scalar, big.view(), two, 9, 8, 2, 64, "rows 9 to 8 of 4096, 2 tokens"},
      {CpuLevel::scalar, t0.view(), {z0}, 0, 4, 1, 64, "rows 0 to 4 of 4, 1 tokens"},
      {CpuLevel::scalar, narrow, {a}, 0, 4, 1, 64, "rows 0 to 4 of 6, 1 tokens"},
      {CpuLevel::scalar, big.view(), two, 0, 4, 1, 64, "rows 0 to 4 of 4096, 2 tokens"},
      {CpuLevel::scalar, big.view(), {}, 0, 4, 0, 64, "rows 0 to 4 of 4096, 0 tokens"},
      {CpuLevel::scalar, big.view(), five, 0, 4, 5, 64, "rows 0 to 4 of 4096, 5 tokens"},
      {CpuLevel::scalar, big.view(), {a, std::span(b).first(2047)}, 0, 4, 2, 64, "the tokens' values or sums are short"},
      {CpuLevel::scalar, big.view(), two, 0, 64, 2, 63, "the tokens' values or sums are short"},
      {CpuLevel::neon, big.view(), two, 0, 64, 2, 64, std::string(kKernelNotRunHere)},
      {CpuLevel::scalar, big.view(), two, 7, 7, 2, 0, ""},
  };
  for (const Case& c : cases) {
    // Each buffer has 64 slots even when the span handed over is shorter, so a write past a span
    // of 63 would still be seen.
    std::vector<std::vector<float>> store(c.outs, std::vector<float>(64, 5.0f));
    std::vector<std::span<float>> outs;
    for (auto& s : store) outs.emplace_back(s.data(), c.out_len);
    EXPECT_EQ(fatal_text([&] { run_cb_rows_multi(c.level, c.m, c.tokens, c.first, c.end, outs); }), c.text);
    uint64_t written = c.text.empty() ? c.end - c.first : 0;
    for (auto& s : store)
      for (uint64_t i = written; i < 64; ++i) ASSERT_EQ(s[i], 5.0f) << c.text;
  }
}

TEST(CbCols, RefusedCallsWriteNothing) {
  const auto t1 = random_matrix(1, 8, 512);
  // The packer is bypassed here because this column count is itself the thing to be refused.
  const auto narrow = raw_matrix(1, 8, 384);
  const auto t0 = random_matrix(0, 8, 330);
  std::vector<float> x(8, 1.0f), short_x(7, 1.0f);
  struct Case {
    CpuLevel level;
    CodebookRows m;
    uint64_t col0, tokens, out_len;
    std::span<const float> x;
    std::string text;
  };
  // Outputs come 128 at a time, so 384 is the last start in 512 columns and 512 is already past
  // the end. One and two tokens are accepted, three are not.
  const Case cases[] = {
      {CpuLevel::scalar, t1.view(), 384, 1, 128, x, ""},
      {CpuLevel::scalar, t1.view(), 384, 2, 128, x, ""},
      {CpuLevel::scalar, t1.view(), 512, 1, 128, x, "outputs 512 of 512, 1 tokens"},
      {CpuLevel::scalar, narrow.view(), 0, 1, 128, x, "outputs 0 of 384, 1 tokens"},
      {CpuLevel::scalar, t0.view(), 0, 2, 128, x, "outputs 0 of 330, 2 tokens"},
      {CpuLevel::scalar, t1.view(), 0, 3, 128, x, "outputs 0 of 512, 3 tokens"},
      {CpuLevel::scalar, t1.view(), 0, 1, 127, x, "the activations or outputs are short"},
      {CpuLevel::scalar, t1.view(), 0, 2, 128, short_x, "the activations or outputs are short"},
      {CpuLevel::neon, t1.view(), 0, 1, 128, x, std::string(kKernelNotRunHere)},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> store(c.tokens, std::vector<float>(128, 5.0f));
    // All tokens of a case share the same activations, so a short input is short for each of them.
    std::vector<std::span<const float>> xs(c.tokens, c.x);
    std::vector<std::span<float>> outs;
    for (auto& s : store) outs.emplace_back(s.data(), c.out_len);
    EXPECT_EQ(fatal_text([&] { run_cb_cols(c.level, c.m, xs, c.col0, outs); }), c.text);
    // A successful call fills all 128 slots, which leaves no untouched ones to check; only refused
    // calls are compared with the fill value.
    if (!c.text.empty()) {
      for (auto& s : store) ASSERT_EQ(s, std::vector<float>(128, 5.0f)) << c.text;
    }
  }
}

TEST(CbChunk, RefusedCallsWriteNothing) {
  const auto t0 = random_matrix(0, 8, 1000);
  const auto t1 = random_matrix(1, 8, 768);
  const auto narrow = raw_matrix(1, 8, 384);
  std::vector<float> x(8, 1.0f);
  struct Case {
    CodebookRows m;
    uint64_t col0, x_len;
    std::string text;
  };
  // Chunks start at multiples of 160 for type 0 and of 256 for type 1. So 100 and 128 are refused
  // for their position, while 1120 = 7 * 160 is refused for lying beyond 1000 columns.
  const Case cases[] = {
      {t0.view(), 960, 8, ""},  // the last chunk: 40 outputs
      {t0.view(), 100, 8, "8 neurons of 1000 outputs, 8 activations, outputs 100 on, room for 256"},
      {t0.view(), 1120, 8, "8 neurons of 1000 outputs, 8 activations, outputs 1120 on, room for 256"},
      {t1.view(), 512, 8, ""},
      {t1.view(), 768, 8, "8 neurons of 768 outputs, 8 activations, outputs 768 on, room for 256"},
      {t1.view(), 128, 8, "8 neurons of 768 outputs, 8 activations, outputs 128 on, room for 256"},
      {narrow.view(), 0, 8, "8 neurons of 384 outputs, 8 activations, outputs 0 on, room for 256"},
      {t1.view(), 0, 7, "8 neurons of 768 outputs, 7 activations, outputs 0 on, room for 256"},
  };
  for (const Case& c : cases) {
    float out[256];
    std::fill(std::begin(out), std::end(out), 5.0f);
    EXPECT_EQ(fatal_text([&] { run_cb_chunk(CpuLevel::scalar, c.m, std::span(x).first(c.x_len), c.col0, out); }),
              c.text);
    // For the chunk at 960 this is min(1000 - 960, 160) = 40, so slots 40 to 255 must keep their
    // value. A full type 1 chunk writes all 256.
    uint64_t written = !c.text.empty() ? 0 : c.m.type == 0 ? std::min<uint64_t>(c.m.cols - c.col0, 160) : 256;
    for (uint64_t i = written; i < 256; ++i) ASSERT_EQ(out[i], 5.0f) << c.text << " slot " << i;
  }
  float out[256];
  // The cases above all run at the scalar level, so the refusal of a level is checked on its own.
  EXPECT_EQ(fatal_text([&] { run_cb_chunk(CpuLevel::neon, t1.view(), x, 0, out); }), kKernelNotRunHere);
}

TEST(Ternary, DigitsOfABlock) {
  // Digits 0, 1 and 2 select 10, 20 and 30; the remaining entries are zero, so a lookup beyond the
  // three would show.
  float table[16] = {10, 20, 30};
  uint8_t bytes[32] = {};
  // 242 is 2 * (1 + 3 + 9 + 27 + 81), so all five digits are 2.
  bytes[0] = 242;
  // 5 is 2 + 1 * 3, so the digits from the lowest up are 2, 1, 0, 0, 0, which the table turns into
  // 30, 20, 10, 10, 10.
  bytes[1] = 5;
  bytes[31] = 1 + 3 * 2 + 81;  // digits 1, 2, 0, 0, 1
  float out[160];
  decode_ternary_block(out, table, bytes);
  // Digit d of byte b lands at out[32 * d + b]: the output holds the lowest digits of all 32 bytes
  // first, then the next digits. Byte 0 therefore appears at 0, 32, 64, 96 and 128.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[32 * i], 30) << i;
  const float five[5] = {30, 20, 10, 10, 10};
  const float last[5] = {20, 30, 10, 10, 20};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(out[32 * i + 1], five[i]) << i;
    EXPECT_EQ(out[32 * i + 31], last[i]) << i;
    // Byte 2 is zero, so each of its digits gives table[0].
    EXPECT_EQ(out[32 * i + 2], 10) << i;
  }
}

}  // namespace
}  // namespace pelk
