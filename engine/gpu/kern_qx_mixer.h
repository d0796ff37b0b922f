// The fused hyper-connection mixer of the qwen4x step set for 1 to 8 rows whose bottleneck weights
// are int8 rows: the first kernel (the pending fold read, the per-stream norm, the bottleneck and
// the injection weights; by rows, or wide through the set's work buffers for 5 to 8 rows) and the
// second (the pending fold written back, the up side and the mixed rows). Each launcher refuses in
// its own words before any launch and does not wait for the GPU.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_qx_layer.h"

namespace pelk {

// One mixer call over S = 4 streams of `width` values a row.
struct QxFusedMixer {
  CUdeviceptr hidden = 0;                       // rows x S x width bf16; the pending fold is written back here
  CUdeviceptr down_codes = 0, down_scales = 0;  // B rows of S x width int8, B f32
  CUdeviceptr up_codes = 0, up_scales = 0;      // S x width rows of B int8, S x width f32
  CUdeviceptr norm = 0;                         // S x width bf16 (used as 1 + w)
  CUdeviceptr gate = 0;                         // S rows of S x width bf16; 0: no injection
  CUdeviceptr inject = 0;                       // out: S bf16 injection weights a row
  CUdeviceptr pending_output = 0;               // width bf16 a row; 0: no pending fold
  CUdeviceptr pending_weights = 0;              // S bf16 a row
  CUdeviceptr normed = 0;                       // rows x S x width bf16, between the kernels
  CUdeviceptr low_rank = 0;                     // rows x B bf16, between the kernels
  CUdeviceptr output = 0;                       // out: rows x width bf16
  CUdeviceptr extra = 0;                        // rows x width bf16 added to the output; 0: none
  uint32_t rows = 0, width = 0, bottleneck = 0;
  float eps = 0;
};

// Whether the first kernel runs wide (pk_159) for this call.
bool qx_mixer_first_wide(const QxStepKernels& k, const QxFusedMixer& m);
// The first kernel: "the fused Gated Residual on {} rows of a bottleneck of {} over 4 x {}" (rows,
// B, width) unless 1 <= rows <= 8, B is a multiple of 4 and width of 8.
Status launch_qx_mixer_first(const QxStepKernels& k, CUstream stream, const QxFusedMixer& m);
// The second kernel: "the fused Gated Residual on {} rows with a bottleneck of {} over {}" unless
// 1 <= rows <= 8, width is a multiple of 8 and B of 16.
Status launch_qx_mixer_second(const QxStepKernels& k, CUstream stream, const QxFusedMixer& m);

}  // namespace pelk
