/*
 * Checks the path from stored FP8 bytes to bf16 words: single codes times a scale, matrices cut
 * into scaled blocks, and tensors read by name from a checkpoint on disk. The matrix tests share a
 * helper that pre-fills the output, so words that were written can be told from words left alone.
 * Error texts are compared whole, which makes their wording and number format part of the tested
 * behaviour.
 */
#include "packer/fp8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "packer/safetensors.h"
#include "scratch.h"

namespace pelk {
namespace {

using testing_files::ScratchDir;
using testing_files::write_bytes;

// Returns the decoder's error text, or nothing on success. Every word starts as 0xAAAA, so finding
// that value afterwards means the decoder never wrote there. out is sized to rows * cols, so it
// always agrees with the matrix.
std::optional<std::string> decode(const std::vector<uint8_t>& codes, const std::vector<float>& scales, uint64_t rows,
                                  uint64_t cols, std::pair<uint64_t, uint64_t> block, std::vector<uint16_t>& out) {
  out.assign(rows * cols, 0xAAAA);
  return decode_fp8_blocks(codes, scales, rows, cols, block, out);
}

TEST(Fp8, SingleCodes) {
  struct Case {
    uint8_t code;
    float scale;
    uint16_t word;
  };
  // Code 0x38 is 1.0, as its exponent field 7 cancels the bias of 7. Code 0x01 is the smallest
  // subnormal, 2^-9, so its bf16 exponent is 127 - 9 = 118, giving 0x3B00. Code 0x7E is 1.75 * 2^8
  // = 448, or 0x43E0. Zero keeps its sign.
  const std::vector<Case> cases = {
      {0x00, 3.0f, 0x0000}, {0x80, 3.0f, 0x8000}, {0x01, 1.0f, 0x3B00}, {0x7E, 1.0f, 0x43E0},
      {0xFE, 1.0f, 0xC3E0}, {0x38, 1.0f, 0x3F80}, {0x38, 0.5f, 0x3F00},
  };
  std::vector<uint16_t> out;
  for (const Case& c : cases) {
    EXPECT_EQ(decode({c.code}, {c.scale}, 1, 1, {128, 128}, out), std::nullopt);
    EXPECT_EQ(out[0], c.word) << int(c.code);
  }
  EXPECT_EQ(fp8_e4m3_value(0x7E), 448.0f);
  EXPECT_EQ(fp8_e4m3_value(0x08), std::ldexp(1.0f, -6));
  EXPECT_TRUE(std::isnan(fp8_e4m3_value(0xFF)));
}

TEST(Fp8, NotFiniteWeightsAreNamedAfterTheWholeMatrixIsWritten) {
  std::vector<uint16_t> out;
  // 1e38 is finite, but 448 * 1e38 passes the float maximum of about 3.4e38, so a finite code with
  // a finite scale can still be refused.
  EXPECT_EQ(decode({0x38, 0x7E}, {1e38f}, 1, 2, {1, 2}, out),
            "the weight at row 0, column 1 is not finite (byte 0x7e, scale 100000000000000000000000000000000000000)");
  EXPECT_EQ(decode({0x38, 0x38, 0x7F, 0x38}, {2.0f}, 2, 2, {2, 2}, out),
            "the weight at row 1, column 0 is not finite (byte 0x7f, scale 2)");
  EXPECT_EQ(out[3], 0x4000);  // written after the bad one
  EXPECT_EQ(out[0], 0x4000);
}

TEST(Fp8, ScalesAreCheckedFirst) {
  std::vector<uint16_t> out;
  std::vector<float> scales(6, 1.0f);
  // 6 x 4 in 2 x 2 blocks takes a 3 x 2 grid of scales stored row by row, so index 5 is block (2,
  // 1).
  scales[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(decode(std::vector<uint8_t>(6 * 4, 0x38), scales, 6, 4, {2, 2}, out), "the scale of block (2, 1) is NaN");
  // The fill value is still there: a bad scale is refused before the first word is written, unlike
  // a bad weight.
  EXPECT_EQ(out[0], 0xAAAA);
  scales[5] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(decode(std::vector<uint8_t>(6 * 4, 0x38), scales, 6, 4, {2, 2}, out), "the scale of block (2, 1) is -inf");
  EXPECT_EQ(decode({1, 2}, {1.0f}, 1, 3, {1, 3}, out),
            "2 bytes, 1 scales and 3 words for a 1 x 3 matrix in blocks of 1 x 3");
  // The codes and words fit the matrix here; a zero block height gives no count of block rows.
  EXPECT_EQ(decode({1, 2, 3}, {1.0f}, 1, 3, {0, 3}, out),
            "3 bytes, 1 scales and 3 words for a 1 x 3 matrix in blocks of 0 x 3");
}

TEST(Fp8, EdgeBlocksHaveTheirOwnScales) {
  // 300 x 200 in blocks of 128: scales [3, 2]; the last block row is rows 256-299 and
  // the last block column is columns 128-199.
  const uint64_t rows = 300, cols = 200;
  // Powers of two are exact in bf16, so a value read back identifies its block: 16 is index 4,
  // block (2, 0).
  std::vector<float> scales = {1, 2, 4, 8, 16, 32};
  std::vector<uint16_t> out;
  ASSERT_EQ(decode(std::vector<uint8_t>(rows * cols, 0x38), scales, rows, cols, {128, 128}, out), std::nullopt);
  auto at = [&](uint64_t r, uint64_t c) { return bf16_to_f32(out[r * cols + c]); };
  EXPECT_EQ(at(0, 0), 1);
  EXPECT_EQ(at(127, 127), 1);
  EXPECT_EQ(at(127, 128), 2);
  EXPECT_EQ(at(128, 0), 4);
  EXPECT_EQ(at(299, 199), 32);
  EXPECT_EQ(at(256, 127), 16);
}

TEST(Fp8, FloatText) {
  struct Case {
    float v;
    const char* text;
  };
  // Plain decimal without an exponent, with just enough digits to give the same float back: 0.1f
  // prints as 0.1, not as its longer exact value.
  const std::vector<Case> cases = {
      {1.0f, "1"},     {0.5f, "0.5"},         {-2.25f, "-2.25"},       {1e-10f, "0.0000000001"},
      {0.0f, "0"},     {-0.0f, "-0"},         {123456.0f, "123456"},   {0.1f, "0.1"},
      {1e38f, "100000000000000000000000000000000000000"},               {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.v), c.text);
  EXPECT_EQ(shape_list_text({7168, 2048, 4}), "[7168, 2048, 4]");
  EXPECT_EQ(shape_list_text({}), "[]");
}

TEST(Bf16, TransposeAndDigest) {
  const uint64_t rows = 33, cols = 70;
  std::vector<uint16_t> m(rows * cols);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint16_t>(i * 7);
  std::vector<uint16_t> t = transpose_bf16(m.data(), m.size(), rows, cols);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) ASSERT_EQ(t[c * rows + r], m[r * cols + c]);
  }
  EXPECT_TRUE(transpose_bf16(nullptr, 0, 0, 5).empty());
  // Three words can't fill 33 x 70, so the result is zeros of the given length, not a partial
  // transpose.
  EXPECT_EQ(transpose_bf16(m.data(), 3, rows, cols), std::vector<uint16_t>(3, 0));
  // SHA-256 of the bytes 00 00 (one zero word) and of nothing.
  EXPECT_EQ(sha256_hex_bf16(zeroed_bf16(1)), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");
  EXPECT_EQ(sha256_hex_bf16({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Bytes 0, 0, 128, 63 are 0x3F800000, or 1.0; the fifth is no whole float and is dropped.
  EXPECT_EQ(le_f32_values(std::vector<uint8_t>{0, 0, 128, 63, 1}), std::vector<float>{1.0f});
  EXPECT_EQ(f32_to_bf16_rne(std::bit_cast<float>(0x3F808000u)), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16_rne(std::bit_cast<float>(0x3F818000u)), 0x3F82);
}

// A checkpoint directory written by hand: config.json and one model.safetensors.
struct Fp8Checkpoint {
  ScratchDir dir;
  Checkpoint ck;
  // Uses EXPECT and not ASSERT because GoogleTest's fatal assertions contain a return that a
  // constructor can't have. The files must be on disk before the checkpoint is opened.
  Fp8Checkpoint(const std::string& config, const std::vector<TensorRef>& tensors) {
    write_bytes(dir.file("config.json"), config);
    EXPECT_EQ(write_safetensors(dir.file("model.safetensors"), {{"format", "pt"}}, tensors), std::nullopt);
    auto opened = open_checkpoint(dir.path);
    EXPECT_TRUE(opened) << opened.error().message;
    ck = std::move(opened.value());
  }
};

// The span looks into v's own memory, so v must outlive it; don't pass a temporary whose span is
// kept.
std::span<const uint8_t> bytes_of(const std::vector<float>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4};
}

TEST(ReadTensorBf16, ByDtype) {
  const std::vector<uint8_t> codes(3 * 4, 0x38);
  const std::vector<float> scales = {2.0f, 4.0f};
  const std::vector<float> bad_scales = {2.0f};
  const std::vector<uint8_t> bf16 = {0x80, 0x3F, 0x00, 0x40, 0, 0, 0, 0};
  const std::vector<uint8_t> i8(4);
  const std::string block = R"({"quantization_config":{"weight_block_size":[2,4]}})";
  // Blocks of 2 x 4 cut a 3 x 4 matrix into two block rows, so w needs scales of shape [2, 1]:
  // rows 0 and 1 use 2.0 and row 2 uses 4.0. The other tensors break one condition each, except b,
  // which is plain BF16.
  Fp8Checkpoint f(block, {TensorRef{{3, 4}, "w", "F8_E4M3", codes},
                          TensorRef{{2, 1}, "w_scale_inv", "F32", bytes_of(scales)},
                          TensorRef{{3, 4}, "v", "F8_E4M3", codes},
                          TensorRef{{1, 1}, "v_scale_inv", "F32", bytes_of(bad_scales)},
                          TensorRef{{12}, "flat", "F8_E4M3", codes},
                          TensorRef{{3, 4}, "lone", "F8_E4M3", codes},
                          TensorRef{{2, 2}, "b", "BF16", bf16},
                          TensorRef{{4}, "i", "I8", i8}});
  const std::string d = f.dir.path;
  std::vector<uint16_t> out(12);
  ASSERT_EQ(read_tensor_bf16(f.ck, "w", out), std::nullopt);
  EXPECT_EQ(bf16_to_f32(out[0]), 2.0f);
  EXPECT_EQ(bf16_to_f32(out[11]), 4.0f);

  // n is the number of words wanted. A read that succeeds gives "(read)", so it shows as a text
  // mismatch.
  auto fails = [&](const char* name, size_t n) {
    std::vector<uint16_t> o(n);
    auto e = read_tensor_bf16(f.ck, name, o);
    return e ? e->message : std::string("(read)");
  };
  EXPECT_EQ(fails("w", 6), d + ": w: 12 weights, where 6 are wanted");
  EXPECT_EQ(fails("v", 12), d + ": v: its block scales v_scale_inv are F32 [1, 1], where F32 [2, 1] is wanted for "
                                "blocks of 2 x 4");
  EXPECT_EQ(fails("flat", 12), d + ": flat: F8_E4M3 of shape [12], where a matrix is wanted");
  EXPECT_EQ(fails("lone", 12), d + ": lone: F8_E4M3, and there is no lone_scale_inv, its block scales");
  EXPECT_EQ(fails("b", 8), d + ": b: 8 bytes, where 16 are wanted");
  EXPECT_EQ(fails("i", 4), d + ": i: I8, where a bf16 matrix, or an FP8 one with its block scales, is wanted");
  EXPECT_EQ(fails("nope", 4), d + ": no tensor nope");
  std::vector<uint16_t> o(4);
  EXPECT_EQ(read_tensor_bf16(f.ck, "nope", o)->kind, ErrorKind::NotFound);
  EXPECT_EQ(read_tensor_bf16(f.ck, "i", o)->kind, ErrorKind::InvalidData);
  ASSERT_EQ(read_tensor_bf16(f.ck, "b", o), std::nullopt);  // any shape with the right bytes
  EXPECT_EQ(o[0], 0x3F80);

  auto source = tensor_source(f.ck, "w");
  ASSERT_TRUE(source);
  // The source describes the decoded tensor: 12 weights of 2 bytes, though the file stores one
  // byte for each.
  EXPECT_EQ(source->length, 24u);
  EXPECT_EQ(source->dtype, "BF16");
  auto sources = weight_sources(f.ck, {"x"});
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().message, d + ": no tensor x.weight");

  // A missing key, a zero block size and a config that isn't JSON end in the same error. It comes
  // when the FP8 tensor is read, as opening the checkpoint still succeeds.
  for (const char* config : {"{}", R"({"quantization_config":{"weight_block_size":[0,128]}})", "not json"}) {
    Fp8Checkpoint g(config, {TensorRef{{3, 4}, "w", "F8_E4M3", codes},
                             TensorRef{{2, 1}, "w_scale_inv", "F32", bytes_of(scales)}});
    std::vector<uint16_t> o12(12);
    auto e = read_tensor_bf16(g.ck, "w", o12);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message,
              g.dir.path + ": w: F8_E4M3, and config.json gives no quantization_config.weight_block_size for its scales");
  }
}

}  // namespace
}  // namespace pelk
