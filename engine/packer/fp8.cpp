/*
 * FP8 weights are turned into bf16 words here, or described without reading their data.
 * fp8_block_scales pairs an F8_E4M3 matrix with its "_scale_inv" tensor and checks that tensor's
 * type and shape; decode_fp8_blocks then multiplies each code's table value by the scale of its
 * block and rounds. read_tensor_bf16 runs that whole path into the caller's buffer, or reads a
 * BF16 tensor straight into it. tensor_source stops after the header checks and records the length
 * the bf16 form will have. The rest are helpers for text, buffers, transposing and hashing.
 */
#include "packer/fp8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/sha256.h"

namespace pelk {

// File bytes are read straight into uint16_t buffers and hashed as they lie in memory, so on a
// big-endian host both words and digests would come out wrong.
static_assert(std::endian::native == std::endian::little, "bf16 and f32 buffers are little-endian in memory");

namespace {

std::array<float, 256> make_e4m3_table() {
  std::array<float, 256> table{};
  for (unsigned code = 0; code < 256; ++code) {
    const unsigned exponent = (code >> 3) & 0xF, mantissa = code & 7;
    float magnitude;
    if ((code & 0x7F) == 0x7F) {
      table[code] = std::bit_cast<float>(0x7FC00000u);
      continue;
    }
    if (exponent == 0) {
      // Subnormals have no implied leading one: code 1 is 1/8 x 2^-6 = 2^-9. Code 0 gives zero,
      // and 0x80 gives negative zero.
      magnitude = std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    } else {
      magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, static_cast<int>(exponent) - 7);
    }
    table[code] = (code & 0x80) ? -magnitude : magnitude;
  }
  return table;
}

const std::array<float, 256>& e4m3_table() {
  // Built on first use; the language makes this initialization happen once even when several
  // threads arrive together.
  static const std::array<float, 256> table = make_e4m3_table();
  return table;
}

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Adding the remainder test, rather than b - 1 before dividing, keeps large values of a from
// overflowing. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

float fp8_e4m3_value(uint8_t code) { return e4m3_table()[code]; }

// Writes the shortest digits that read back as the same float, without an exponent. to_chars
// supplies digits and exponent, and the code below moves the decimal point.
std::string f32_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e[+-]dd
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and above.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Zero keeps its sign, so negative zero prints as "-0".
  if (digits == "0") return out + "0";
  // Three layouts follow from this: 1.5e-05 has digits 15 and point -4, giving 0.000015; 1e+03 has
  // point 4, giving 1000; 1.25e+01 has point 2, giving 12.5.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string shape_list_text(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::vector<float> le_f32_values(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  // An empty vector's data pointer may be null, which memcpy does not allow even for zero bytes.
  // Trailing bytes short of a whole value are dropped.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<uint16_t> zeroed_bf16(size_t n) { return std::vector<uint16_t>(n, 0); }

std::vector<uint8_t> zeroed_bytes(size_t n) { return std::vector<uint8_t>(n, 0); }

std::optional<std::string> decode_fp8_blocks(std::span<const uint8_t> codes, std::span<const float> scales,
                                             uint64_t rows, uint64_t cols, std::pair<uint64_t, uint64_t> block,
                                             std::span<uint16_t> out) {
  const auto [block_rows, block_cols] = block;
  uint64_t weights = 0, scale_count = 0;
  // The order matters: the block sides are tested for zero before ceil_div divides by them, and a
  // failed test skips the rest. A 300 x 200 matrix in 128 x 128 blocks needs 3 x 2 = 6 scales.
  bool fits = block_rows != 0 && block_cols != 0 && checked_mul(rows, cols, weights) && codes.size() == weights &&
              out.size() == weights;
  const uint64_t bc = fits ? ceil_div(cols, block_cols) : 0;
  fits = fits && checked_mul(ceil_div(rows, block_rows), bc, scale_count) && scales.size() == scale_count;
  if (!fits) {
    return std::to_string(codes.size()) + " bytes, " + std::to_string(scales.size()) + " scales and " +
           std::to_string(out.size()) + " words for a " + std::to_string(rows) + " x " + std::to_string(cols) +
           " matrix in blocks of " + std::to_string(block_rows) + " x " + std::to_string(block_cols);
  }
  // Done before any output is written, so a bad scale leaves out untouched. With no columns bc is
  // 0, but then there are no scales either and nothing is divided by it.
  for (size_t i = 0; i < scales.size(); ++i) {
    if (!std::isfinite(scales[i])) {
      return "the scale of block (" + std::to_string(i / bc) + ", " + std::to_string(i % bc) + ") is " +
             f32_text(scales[i]);
    }
  }
  const std::array<float, 256>& table = e4m3_table();
  // Decoding goes on after a bad weight, so out is filled even when an error is returned. Rows and
  // columns ascend, so the one kept is the first in row-major order.
  std::optional<uint64_t> first_bad;
  for (uint64_t r = 0; r < rows; ++r) {
    // Rows of the same block row share these bc scales: with 128-row blocks, row 130 uses the
    // second set.
    const float* row_scales = scales.data() + (r / block_rows) * bc;
    const uint8_t* row_codes = codes.data() + r * cols;
    uint16_t* row_out = out.data() + r * cols;
    // One scale per run of block-column weights.
    for (uint64_t c0 = 0; c0 < cols; c0 += block_cols) {
      const float scale = row_scales[c0 / block_cols];
      // The last block of a row may be narrower: 200 columns in blocks of 128 give runs of 128 and
      // 72.
      const uint64_t c1 = std::min(cols, c0 + block_cols);
      for (uint64_t c = c0; c < c1; ++c) {
        const float product = table[row_codes[c]] * scale;
        const uint16_t word = f32_to_bf16_rne(product);
        row_out[c] = word;
        // The rounded word is tested, not the product, because rounding can carry a finite f32 to
        // infinity: 0x7F7FFFFF becomes 0x7F80. A NaN code is caught here as well.
        if ((word & 0x7F80) == 0x7F80 && !first_bad) first_bad = r * cols + c;
      }
    }
  }
  if (first_bad) {
    const uint64_t i = *first_bad, r = i / cols, c = i % cols;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", codes[i]);
    return "the weight at row " + std::to_string(r) + ", column " + std::to_string(c) + " is not finite (byte " +
           code + ", scale " + f32_text(scales[(r / block_rows) * bc + c / block_cols]) + ")";
  }
  return std::nullopt;
}

// The result points into ck, so it must not outlive it. Nothing is read from disk; the headers
// alone decide.
Result<BlockScales, LibError> fp8_block_scales(const Checkpoint& ck, std::string_view name,
                                               const SafetensorsTensor& tensor) {
  auto refuse = [&](const std::string& why) { return err(tensor_error(ck.dir, name, why)); };
  if (tensor.shape.size() != 2) {
    return refuse("F8_E4M3 of shape " + shape_list_text(tensor.shape) + ", where a matrix is wanted");
  }
  if (!ck.block_size) {
    return refuse("F8_E4M3, and config.json gives no quantization_config.weight_block_size for its scales");
  }
  const auto [block_rows, block_cols] = *ck.block_size;
  const std::string scale_name = std::string(name) + "_scale_inv";
  std::optional<FoundTensor> scales = find_tensor(ck, scale_name);
  if (!scales) return refuse("F8_E4M3, and there is no " + scale_name + ", its block scales");
  // The scale tensor must have exactly one value per block, partial blocks at the edges included:
  // [300, 200] in 128 x 128 blocks needs [3, 2].
  const std::vector<uint64_t> wanted = {ceil_div(tensor.shape[0], block_rows), ceil_div(tensor.shape[1], block_cols)};
  if (scales->tensor->dtype != "F32" || scales->tensor->shape != wanted) {
    return refuse("its block scales " + scale_name + " are " + scales->tensor->dtype + " " +
                  shape_list_text(scales->tensor->shape) + ", where F32 " + shape_list_text(wanted) +
                  " is wanted for blocks of " + std::to_string(block_rows) + " x " + std::to_string(block_cols));
  }
  return BlockScales{scales->file, block_rows, block_cols, scales->tensor};
}

// An empty result means success. The length of out is the weight count the caller expects, and a
// tensor of another size is refused before its data is read.
std::optional<LibError> read_tensor_bf16(const Checkpoint& ck, std::string_view name, std::span<uint16_t> out) {
  std::optional<FoundTensor> found = find_tensor(ck, name);
  if (!found) return not_found(ck.dir + ": no tensor " + std::string(name));
  const SafetensorsTensor& t = *found->tensor;
  const uint64_t count = out.size();
  if (t.dtype == "BF16") {
    if (t.length != 2 * count) {
      return tensor_error(ck.dir, name,
                          std::to_string(t.length) + " bytes, where " + std::to_string(2 * count) + " are wanted");
    }
    return read_file_at(found->file->path, t.offset,
                        std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size() * 2));
  }
  if (t.dtype == "F8_E4M3") {
    // This has to precede the uses of shape[0] and shape[1] below, as it refuses a tensor that
    // does not have two dimensions.
    auto scales = fp8_block_scales(ck, name, t);
    if (!scales) return std::move(scales.error());
    uint64_t weights = 0;
    if (!checked_mul(t.shape[0], t.shape[1], weights) || weights != count) {
      return tensor_error(ck.dir, name,
                          std::to_string(t.shape[0] * t.shape[1]) + " weights, where " + std::to_string(count) +
                              " are wanted");
    }
    auto scale_bytes = read_file_range(scales->file->path, scales->tensor->offset, scales->tensor->length);
    if (!scale_bytes) return std::move(scale_bytes.error());
    const std::vector<float> scale_values = le_f32_values(*scale_bytes);
    // One byte per weight, so the file read below takes exactly count bytes.
    std::vector<uint8_t> codes = zeroed_bytes(count);
    if (auto e = read_file_at(found->file->path, t.offset, codes)) return e;
    // The decoder knows neither the tensor's name nor its directory, so its message is wrapped
    // with both here.
    if (auto message = decode_fp8_blocks(codes, scale_values, t.shape[0], t.shape[1],
                                         {scales->block_rows, scales->block_cols}, out)) {
      return tensor_error(ck.dir, name, *message);
    }
    return std::nullopt;
  }
  return tensor_error(ck.dir, name, t.dtype + ", where a bf16 matrix, or an FP8 one with its block scales, is wanted");
}

Result<TensorSource, LibError> tensor_source(const Checkpoint& ck, std::string_view name) {
  std::optional<FoundTensor> found = find_tensor(ck, name);
  if (!found) return err(not_found(ck.dir + ": no tensor " + std::string(name)));
  // Set up for a BF16 tensor, whose stored length is already right; the FP8 branch adds the scales
  // and corrects the length.
  TensorSource source{std::string(name), found->file, found->tensor, "BF16", found->tensor->length, std::nullopt};
  if (found->tensor->dtype == "BF16") return source;
  if (found->tensor->dtype == "F8_E4M3") {
    auto scales = fp8_block_scales(ck, name, *found->tensor);
    if (!scales) return err(std::move(scales.error()));
    source.scales = *scales;
    // Each one-byte code becomes a two-byte word, so 60000 stored bytes are recorded as 120000.
    source.length = 2 * found->tensor->length;
    return source;
  }
  return err(tensor_error(ck.dir, name,
                          found->tensor->dtype + ", where a bf16 matrix, or an FP8 one with its block scales, is wanted"));
}

// Sources come back in the order of names, one for each; the first that fails ends the call with
// its error.
Result<std::vector<TensorSource>, LibError> weight_sources(const Checkpoint& ck, const std::vector<std::string>& names) {
  std::vector<TensorSource> sources;
  for (const std::string& name : names) {
    auto source = tensor_source(ck, name + ".weight");
    if (!source) return err(std::move(source.error()));
    sources.push_back(std::move(source.value()));
  }
  return sources;
}

std::vector<uint16_t> transpose_bf16(const uint16_t* values, size_t count, uint64_t rows, uint64_t cols) {
  std::vector<uint16_t> out(count, 0);
  uint64_t n = 0;
  // A shape that does not match count gives count zeros back, not an error, so callers must pass
  // matching sizes.
  if (count == 0 || !checked_mul(rows, cols, n) || n != count) return out;
  // Working in 32 x 32 squares keeps reads and writes close together in memory, where whole rows
  // would scatter the writes. The tile size does not affect the result.
  constexpr uint64_t kTile = 32;
  for (uint64_t r0 = 0; r0 < rows; r0 += kTile) {
    const uint64_t r1 = std::min(rows, r0 + kTile);
    for (uint64_t c0 = 0; c0 < cols; c0 += kTile) {
      const uint64_t c1 = std::min(cols, c0 + kTile);
      for (uint64_t r = r0; r < r1; ++r) {
        // In a 2 x 3 matrix, the value at row 0, column 2 moves from index 2 to index 2 x 2 + 0 =
        // 4.
        for (uint64_t c = c0; c < c1; ++c) out[c * rows + r] = values[r * cols + c];
      }
    }
  }
  return out;
}

std::string sha256_hex_bf16(std::span<const uint16_t> values) {
  Sha256 digest;
  digest.update(values.data(), values.size() * 2);
  return digest.hex_digest();
}

}  // namespace pelk
