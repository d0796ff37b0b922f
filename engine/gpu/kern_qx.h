// The qwen4x experts step's kernel set, looked up with that step's scratch, and the launchers of
// its MoE kernels over the fixed hidden size 2560 (grid y of 5 blocks of 512 threads a row), with
// the split rule of its pair kernels and the argument arrays of the experts products.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

inline constexpr uint32_t kQxWidth = 2560;

// Twenty kernels in the order they are looked up; pk_144 to pk_142 are the step's slots 12 to 17.
struct QxKernels {
  CUfunction pk_144 = nullptr, pk_75 = nullptr, pk_146 = nullptr, pk_143 = nullptr, pk_145 = nullptr,
             pk_142 = nullptr, pk_173 = nullptr, pk_175 = nullptr, pk_176 = nullptr, pk_177 = nullptr,
             pk_178 = nullptr, pk_179 = nullptr, pk_180 = nullptr, pk_181 = nullptr, pk_182 = nullptr,
             pk_137 = nullptr, pk_184 = nullptr, pk_149 = nullptr, pk_167 = nullptr, pk_196 = nullptr;
};
inline constexpr size_t kQxKernelCount = 20;
// Each handle of the set with its name, in lookup order.
std::array<std::pair<CUfunction*, const char*>, kQxKernelCount> qx_kernel_slots(QxKernels& k);

// The parallel split of the pair kernels for c pairs: 16, 8, 4, 2 or 1 as c passes 32, 64, 128
// and 256, bounded by 4096 / c, and a divisor of 640 that leaves a multiple of 4.
uint32_t qx_split(uint64_t count);

// pk_144 over `rows` rows: (a, 2560, b, c, d).
Status launch_qx_s12(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, CUdeviceptr d,
                     uint32_t rows);
// pk_75 over n items: (a, b, c, n, value).
Status launch_qx_s13(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, uint32_t n,
                     int32_t value);
// pk_146 on a (40, y) grid: seven buffers, value, flag.
Status launch_moe_pk146(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, int32_t value,
                        uint32_t y, bool flag);
// pk_143 on a (v, y) grid: seven buffers, v, the largest float, flag.
Status launch_moe_pk143(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, uint32_t v,
                        uint32_t y, bool flag);
// pk_145 over `rows` rows: six buffers and two values.
Status launch_qx_s16(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 6>& buffers, int32_t a,
                     int32_t b, uint32_t rows);
// pk_137 over n rows of 2560 values: (input, output, n x 2560).
Status launch_moe_s15(const QxKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr output, uint32_t n);

// Records of the experts products' argument values, and the arrays in the kernels' parameter order.
struct ExpertArgs {
  CUdeviceptr a = 0, b = 0, c = 0;  // bytes 0, 8, 16
  int32_t d = 0, e = 0, f = 0, g = 0;  // bytes 24, 28, 32, 36
};
LaunchArgs expert_launch_args(ExpertArgs& r);  // a d b c e f g

struct ExpertArgsB {
  CUdeviceptr a = 0, b = 0;  // bytes 0, 8
  int32_t c = 0, d = 0;      // bytes 16, 20
};
LaunchArgs expert_launch_args_b(ExpertArgsB& r);  // a b c d

}  // namespace pelk
