// The choice between the engine's two lossless tensor-core layouts for a plain checkpoint:
// `mma` (the smaller pack) or `mma12` (the faster one on most GPUs).
#pragma once

#include <cstdint>
#include <string>

#include "packer/weights_config.h"

namespace pelk {

// What the layout choice needs of the GPU.
struct DeviceFigures {
  int32_t major = 8, minor = 0;
  uint64_t memory = 0;
};

struct LayoutPlan {
  Layout layout = Layout::mma;  // mma or mma12
  std::string reason;
};

// From the GPU's compute capability, its memory, the weights' bfloat16 bytes and extra bytes.
// Pure: no GPU call. With no weights it gives the GPU's default.
LayoutPlan plan_layout(int32_t major, int32_t minor, uint64_t memory, uint64_t bf16_bytes, uint64_t extra);

// The asked layout index (0 mma, 1 mma12) with "as asked"; 255 leaves the choice to the plan.
LayoutPlan choose_layout(uint8_t asked, int32_t major, int32_t minor, uint64_t memory, uint64_t bf16_bytes,
                         uint64_t extra);

// A real count truncated towards zero, negatives 0 and values past the range the largest count.
uint64_t saturating_count(double value);

}  // namespace pelk
