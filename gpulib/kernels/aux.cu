// The auxiliary context's one kernel of its own: the bias copied into every row of a product's
// output, which cuBLAS then adds the product to (beta 1), so the sum is rounded to bf16 once.
#include <cstdint>

#include "common.cuh"

// bias rows: grid (rows), block 256; y [rows, O] bf16, each row = bias [O].
extern "C" __global__ void pelk_gpu_aux_bias_rows(const uint16_t* bias, int64_t O, uint16_t* y) {
  uint16_t* row = y + (int64_t)blockIdx.x * O;
  for (int64_t o = threadIdx.x; o < O; o += blockDim.x) row[o] = bias[o];
}
PELK_KERNEL(pelk_gpu_aux_bias_rows, 256)
