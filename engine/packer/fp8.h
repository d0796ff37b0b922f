// Weights read as bf16 whatever their stored form: plain BF16, or F8_E4M3 codes
// widened with the per-block F32 scales stored beside them ("{name}_scale_inv").
// Also the small bf16 helpers the packer and verify share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/bf16.h"
#include "packer/checkpoint.h"
#include "packer/lib_error.h"

namespace pelk {

// The 256 values of the OCP E4M3 code (no infinities; 0x7F and 0xFF are NaN).
float fp8_e4m3_value(uint8_t code);


// An f32 in plain decimal with the fewest digits that read back to it ("0.5", "1",
// "100000000000000000000000000000000000000"), or "inf", "-inf", "NaN".
std::string f32_text(float value);

// A shape as a bracketed list: [7168, 2048, 4].
std::string shape_list_text(const std::vector<uint64_t>& shape);

// Consecutive little-endian f32 values; a trailing partial group is ignored.
std::vector<float> le_f32_values(std::span<const uint8_t> bytes);

std::vector<uint16_t> zeroed_bf16(size_t n);
std::vector<uint8_t> zeroed_bytes(size_t n);

// Widens a row-major matrix of E4M3 codes into bf16 with one scale per block of
// block.first x block.second weights. Returns a message on failure; on a weight that is
// not finite the output still holds every widened value.
std::optional<std::string> decode_fp8_blocks(std::span<const uint8_t> codes, std::span<const float> scales,
                                             uint64_t rows, uint64_t cols, std::pair<uint64_t, uint64_t> block,
                                             std::span<uint16_t> out);

// The block scales of an F8_E4M3 weight, once their presence and shape are checked.
struct BlockScales {
  const SafetensorsFile* file;
  uint64_t block_rows;
  uint64_t block_cols;
  const SafetensorsTensor* tensor;
};
Result<BlockScales, LibError> fp8_block_scales(const Checkpoint& checkpoint, std::string_view name,
                                               const SafetensorsTensor& tensor);

// Fills `out` with the tensor's weights in row-major order as bf16.
std::optional<LibError> read_tensor_bf16(const Checkpoint& checkpoint, std::string_view name,
                                         std::span<uint16_t> out);

// A checkpoint tensor as the packer sees it: always bf16; an FP8 weight counts as a
// bf16 one of twice its bytes.
struct TensorSource {
  std::string name;
  const SafetensorsFile* file;
  const SafetensorsTensor* tensor;
  std::string dtype;      // "BF16"
  uint64_t length = 0;    // bytes as bf16
  std::optional<BlockScales> scales;  // for F8_E4M3
};
Result<TensorSource, LibError> tensor_source(const Checkpoint& checkpoint, std::string_view name);

// The sources of "{name}.weight" for each name, or the first failure.
Result<std::vector<TensorSource>, LibError> weight_sources(const Checkpoint& checkpoint,
                                                           const std::vector<std::string>& names);

// The transpose (cols x rows, row-major) of a rows x cols bf16 matrix, copied in
// 32 x 32 tiles. A count other than rows x cols gives `count` zeros.
std::vector<uint16_t> transpose_bf16(const uint16_t* values, size_t count, uint64_t rows, uint64_t cols);

// SHA-256 of the values' little-endian bytes as 64 lower-case hex digits.
std::string sha256_hex_bf16(std::span<const uint16_t> values);

}  // namespace pelk
