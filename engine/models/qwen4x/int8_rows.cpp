/*
 * Turns bf16 rows into int8 codes with a scale for each row, so that code times scale approximates
 * the value and a large row costs its neighbours no precision.
 */
#include "models/qwen4x/int8_rows.h"

#include <algorithm>
#include <cmath>

#include "packer/bf16.h"

namespace pelk {

Int8Rows quantize_rows_int8(std::span<const uint16_t> bf16, uint64_t rows, uint64_t columns, uint64_t stride) {
  Int8Rows out;
  // The fills already hold the result for padding and for rows skipped below. `stride` must be at
  // least `columns`.
  out.codes.assign(rows * stride, 0);
  out.scales.assign(rows, 1.0f);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = bf16.data() + r * columns;
    float m = 0;
    for (uint64_t c = 0; c < columns; ++c) {
      const float v = bf16_to_f32(row[c]);
      if (!std::isnan(v)) m = std::max(m, std::fabs(v));
    }
    if (!(m > 0)) continue;
    const float scale = m / 127.0f;
    out.scales[r] = scale;
    for (uint64_t c = 0; c < columns; ++c) {
      // With a largest magnitude of 254 the scale is 2, so 5 gives 2.5 and code 3, and -254 gives
      // -127.
      const float q = std::round(bf16_to_f32(row[c]) / scale);  // std::round takes halves away from zero
      out.codes[r * stride + c] = int8_t(std::isnan(q) ? 0.0f : std::clamp(q, -127.0f, 127.0f));
    }
  }
  return out;
}

}  // namespace pelk
