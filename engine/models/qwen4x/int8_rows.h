// Int8 rows with one f32 scale a row: the form of the qwen4x shared experts and of the
// hyper-connection mixes outside the mma layout.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelk {

struct Int8Rows {
  std::vector<int8_t> codes;  // rows x stride, zero past each row's columns
  std::vector<float> scales;  // one a row
};

// Scale = the row's largest magnitude / 127 (NaN passed over); a row whose largest magnitude is
// not above 0 keeps scale 1.0 and codes 0. Codes round half away from zero into -127..127.
Int8Rows quantize_rows_int8(std::span<const uint16_t> bf16, uint64_t rows, uint64_t columns, uint64_t stride);

}  // namespace pelk
