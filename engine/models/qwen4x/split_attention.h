// The split decode attention of the qwen4x engine: each sequence's keys cut into S parts, each
// part's attention in one kernel and, for two parts or more, the parts merged in a second.
#pragma once

#include <cstdint>

#include "gpu/dev.h"

namespace pelk {

// The two kernels of the qwen4x set the launch takes (its parts kernel and its merge kernel).
struct QxSplitKernels {
  CUfunction parts = nullptr;
  CUfunction merge = nullptr;
};

// The arguments passed through to the kernels, in the caller's order.
struct QxSplitArgs {
  CUdeviceptr a = 0;
  int32_t int_a = 0;
  CUdeviceptr b = 0;
  int32_t int_b = 0;
  CUdeviceptr c = 0, d = 0, e = 0, f = 0;
  int32_t int_c = 0;
  CUdeviceptr g = 0;
  int32_t int_d = 0;
};

// log2(e) / 16, the parts kernel's score factor (bits 3DB8AA3B).
inline constexpr float kQxSplitScoreFactor = 0.09016844f;

struct QxSplitShape {
  uint32_t block = 0;
  uint32_t shared_bytes = 0;
};
// The parts kernel's block (32 threads a query head of a key-value head) and its shared memory.
QxSplitShape qx_split_shape(int32_t query_heads, int32_t kv_heads);

Status launch_qx_split_attention(const QxSplitKernels& kernels, CUstream stream, const QxSplitArgs& args,
                                 int32_t query_heads, int32_t kv_heads, CUdeviceptr partials, int32_t parts,
                                 uint32_t rows);

}  // namespace pelk
