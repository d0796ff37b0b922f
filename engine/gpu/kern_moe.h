// The mixture-of-experts kernels of the image (engine/kernels/moe.cu) and their launchers: the
// router product, the activation of routed rows and the combine with the shared expert. The
// launchers check their sizes and addresses first and launch nothing when they refuse.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// The router product, the three top-k builds (up to 256, 512 and 1024 experts), the activation and
// the combine, in this order.
struct MoeKernels {
  CUfunction pk_115 = nullptr, pk_119 = nullptr, pk_117 = nullptr, pk_118 = nullptr, pk_110 = nullptr,
             pk_111 = nullptr;
};

// The row-layout second matrix at 4, 5 and 6 bits, the partial-sums reduce, and the device's
// multiprocessor count (at least 1).
struct ExpertKernels {
  CUfunction pk_112 = nullptr, pk_113 = nullptr, pk_114 = nullptr, pk_116 = nullptr;
  uint32_t sm_count = 1;
};

Result<MoeKernels, std::string> load_moe_kernels(CUmodule module);
Result<ExpertKernels, std::string> load_expert_kernels(CUmodule module, int32_t sm_count);

// "{what}: 0x{address} is not 16-byte aligned", or nothing for an aligned address.
Status check_aligned(const char* what, CUdeviceptr address);

// logits [rows x experts] float32 = input rows (`stride` apart) times the weights [experts x values].
Status launch_moe_router(const MoeKernels& k, CUstream stream, CUdeviceptr input, uint32_t values, uint32_t stride,
                         CUdeviceptr weights, CUdeviceptr logits, uint32_t rows, uint32_t experts);

// The activation of `rows` rows of `size` outputs; kinds 0 (SwiGLU), 1 (SwiGLU with `limit`),
// 2 (GeGLU), 3 (relu squared, which may run in place).
Status launch_moe_activation(const MoeKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr output,
                             uint32_t rows, uint32_t size, uint32_t kind, float limit);

// routed [rows x width] += shared [rows x width], times sigmoid(gate[row]) when `gate` is not 0.
Status launch_moe_combine(const MoeKernels& k, CUstream stream, CUdeviceptr routed, CUdeviceptr shared,
                          CUdeviceptr gate, uint32_t rows, uint32_t width);

}  // namespace pelk
