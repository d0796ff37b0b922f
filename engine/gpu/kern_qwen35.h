// The Qwen kernel set (the Qwen 3.5 layer step's eleven kernels, which later Qwen-family engines
// share) and its launchers. Each launcher checks its sizes, returns its refusal before any launch
// and launches on the stream it is given; none waits for the GPU.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// In slot order.
struct QwenKernels {
  CUfunction pk_188 = nullptr, pk_189 = nullptr, pk_135 = nullptr, pk_1 = nullptr, pk_3 = nullptr, pk_2 = nullptr,
             pk_37 = nullptr, pk_60 = nullptr, pk_59 = nullptr, pk_58 = nullptr, pk_196 = nullptr;
};

inline constexpr uint32_t kChunkedDeltaShared = 99328;
inline constexpr uint32_t kAttentionSplits = 16;
// log2(e) / sqrt(256): the softmax scale of a 256-wide head for base-2 exponentials (bits 0x3DB8AA3B).
float qwen_attention_scale();

// Looks pk_59 up first and raises its dynamic shared memory limit, then the others in slot order.
Result<QwenKernels, std::string> load_qwen_kernels(const Device& device);

// Zero-centred row norm of `rows` rows: "a norm over {} elements: not supported" outside 1 .. 8192.
Status launch_pk_188(const QwenKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                     uint32_t width, uint32_t rows, float eps);
// residual += added, then the zero-centred norm into `output`.
Status launch_pk_189(const QwenKernels& k, CUstream stream, CUdeviceptr residual, CUdeviceptr added,
                     CUdeviceptr weight, CUdeviceptr output, uint32_t width, uint32_t rows, float eps);

struct QkRotaryLaunch {
  CUdeviceptr mixed = 0;
  int32_t mixed_stride = 0;
  CUdeviceptr q_norm = 0, k_norm = 0, cosines = 0, sines = 0;
  uint32_t rotary_dims = 0;  // r; r / 2 must be 1 .. 64
  CUdeviceptr positions = 0, queries = 0, keys = 0, values = 0;
  uint32_t heads = 0, kv_heads = 0;
  float eps = 0;
};
// Query and key norms, rotary and the cache write of `rows` tokens: "a rotary of {} dims: not supported".
Status launch_pk_135(const QwenKernels& k, CUstream stream, uint32_t rows, const QkRotaryLaunch& a);

// "{} query heads over {} key-value heads: not supported" unless kv > 0, heads a multiple of kv
// and at most 16 heads a group.
Status check_attention_heads(uint32_t heads, uint32_t kv_heads);

struct GatedAttentionLaunch {
  CUdeviceptr queries = 0;
  int32_t query_stride = 0;
  CUdeviceptr mixed = 0;
  int32_t mixed_stride = 0;
  CUdeviceptr keys = 0, values = 0, positions = 0, output = 0;
  int32_t output_stride = 0;
  uint32_t rows = 0, heads = 0, kv_heads = 0;
};
// The grid of pk_1: g query rows a block (1 for one row, else max(1, 16 / group)).
struct AttentionGrid {
  uint32_t rows_per_block = 0, grid_x = 0, threads = 0, shared = 0;
};
AttentionGrid pk_1_grid(uint32_t rows, uint32_t heads, uint32_t kv_heads);
Status launch_pk_1(const QwenKernels& k, CUstream stream, const GatedAttentionLaunch& a);
// One row's attention in 16 splits (pk_3) and their merge with the output gate (pk_2); `partials`
// holds heads x 16 x 258 floats.
uint64_t split_partials_bytes(uint32_t heads);
uint32_t pk_3_shared_bytes(uint32_t heads, uint32_t kv_heads);
Status launch_pk_3_2(const QwenKernels& k, CUstream stream, const GatedAttentionLaunch& a, CUdeviceptr partials);

// Causal convolution with state over `channels` channels of `rows` mixed rows.
Status launch_pk_37(const QwenKernels& k, CUstream stream, CUdeviceptr mixed, int32_t mixed_stride, CUdeviceptr weight,
                    CUdeviceptr state, CUdeviceptr output, int32_t rows, uint32_t channels);

struct DeltaRuleLaunch {
  CUdeviceptr conv = 0;
  int32_t conv_stride = 0;
  CUdeviceptr ba = 0;
  int32_t ba_stride = 0;
  CUdeviceptr a_log = 0, dt_bias = 0, states = 0, output = 0;
  int32_t rows = 0, key_heads = 0, value_heads = 0;
};
// pk_59 (chunked) when `chunked`, else pk_60.
Status launch_pk_59_60(const QwenKernels& k, CUstream stream, bool chunked, const DeltaRuleLaunch& a);

// Gated norm of `rows` rows of value heads, in place.
Status launch_pk_58(const QwenKernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr z, int32_t z_stride,
                    CUdeviceptr weight, uint32_t rows, int32_t value_heads, float eps);

// y [rows x n] = x [rows x k] W^T for a plain bf16 matrix W of n rows.
Status launch_pk_196(const QwenKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                     CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t rows);

}  // namespace pelk
