// The qwen4x engine's products and its hyper-connection mixer. A packed matrix times a batch of
// rows takes the skinny kernels for up to 8 rows, unpacking and a dense GEMM for 65 rows and more
// when the library's way says so, and the library's packed product otherwise. The mixer folds a
// half-layer's output into the residual streams and makes the normed input of the next half:
// two fused kernels for up to 8 rows with int8 mixes, a staged road through the bottleneck else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"

namespace pelk {

// y [n x N] = x [n x K] times the packed matrix, transposed.
Status qx_product(Qwen4xEngine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y);
// The same for a plain bf16 matrix too.
Status qx_product_any(Qwen4xEngine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y);

// A layer output not yet folded into the hidden rows, with the mixer scratch that holds its weights.
// A mixer scratch holds S bf16 injection weights a row, as the fold (launch_qx_s27) reads them.
struct QxPendingFold {
  CUdeviceptr output = 0;
  CUdeviceptr scratch = 0;
};

// The mixer over n rows of hidden streams: output rows [n x H] (plus `extra` rows when non-zero),
// its injection weights left in `scratch` (a mixer without an inject matrix leaves it alone); the
// pending fold first. The normed streams go through pass buffer A, the up product through pass
// buffer B and the bottleneck through the low-rank rows, so `hidden` is none of those.
Status qx_gated_residual(Qwen4xEngine& e, const HyperConnection& mixer, CUdeviceptr hidden, uint64_t n,
                         CUdeviceptr output, CUdeviceptr extra, CUdeviceptr scratch,
                         std::optional<QxPendingFold> pending);

}  // namespace pelk
