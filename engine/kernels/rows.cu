// Row kernels of the embedding gather and the MLP: row copies of bf16 rows and SiLU(gate) x up.
#include "common.cuh"

namespace pelk_kernels {

// Copies one row of `width` values; one thread per value.
__device__ void copy_row(const bf16* source, int row, unsigned width, bf16* destination) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < width) destination[i] = source[size_t(row) * width + i];
}

// Block b copies source row pairs[2b + 1] into destination row pairs[2b], 8 values at a time
// (width is a multiple of 8).
__device__ void place_rows(const bf16* source, const unsigned* pairs, int width, bf16* destination) {
  unsigned position = pairs[2 * blockIdx.x], row = pairs[2 * blockIdx.x + 1];
  const uint4* from = reinterpret_cast<const uint4*>(source + size_t(row) * unsigned(width));
  uint4* to = reinterpret_cast<uint4*>(destination + size_t(position) * unsigned(width));
  for (unsigned i = threadIdx.x; i < unsigned(width) / 8; i += blockDim.x) to[i] = from[i];
}

// Row blockIdx.x of `size` outputs from a gate-and-up row of 2 x size values (the gate half first);
// each block takes 2048 outputs, 8 a thread. In float, rounded to bf16 once.
__device__ void silu_times_up(const bf16* gate_up, bf16* output, unsigned size) {
  const bf16* gate = gate_up + size_t(blockIdx.x) * 2 * size;
  const bf16* up = gate + size;
  bf16* out = output + size_t(blockIdx.x) * size;
  unsigned first = blockIdx.y * 2048 + threadIdx.x * 8;
  for (unsigned i = first; i < first + 8 && i < size; ++i) {
    float g = __bfloat162float(gate[i]);
    out[i] = __float2bfloat16(g / (1.0f + expf(-g)) * __bfloat162float(up[i]));
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Source rows, row index, width, destination: grid ceil(width / 256), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_38(const bf16* source, int row, unsigned width, bf16* destination) {
  copy_row(source, row, width, destination);
}
PELK_KERNEL(pk_38, 256)

// Source rows, placement pairs (destination row, source row), width, destination rows: one block per
// pair, 256 threads.
extern "C" __global__ void __launch_bounds__(256)
    pk_39(const bf16* source, const unsigned* pairs, int width, bf16* destination) {
  place_rows(source, pairs, width, destination);
}
PELK_KERNEL(pk_39, 256)

// Gate-and-up rows, output rows, intermediate size: grid (rows, ceil(size / 2048)), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_192(const bf16* gate_up, bf16* output, unsigned size) {
  silu_times_up(gate_up, output, size);
}
PELK_KERNEL(pk_192, 256)

// Value rows (the value part of the QKV product), their row stride, attention output, its row
// stride, heads, KV heads: grid (rows, heads), block 128. The attention of a token that sees only
// itself: each query head's 128 outputs are the values of the KV head it shares (heads / kv_heads
// query heads per KV head, in order).
extern "C" __global__ void __launch_bounds__(128)
    pk_4(const bf16* values, int value_stride, bf16* output, int output_stride, int heads, int kv_heads) {
  unsigned row = blockIdx.x, head = blockIdx.y;
  unsigned kv_head = head / unsigned(heads / kv_heads);
  const bf16* from = values + size_t(row) * unsigned(value_stride) + kv_head * 128;
  bf16* to = output + size_t(row) * unsigned(output_stride) + head * 128;
  for (unsigned d = threadIdx.x; d < 128; d += blockDim.x) to[d] = from[d];
}
PELK_KERNEL(pk_4, 128)
