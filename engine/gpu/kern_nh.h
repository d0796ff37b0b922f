// The Nemotron-H kernel set (the layer step's twelve kernels), its launchers and the chunked scan's
// workspace. Each launcher checks its sizes, returns its refusal before any launch and launches on
// the stream it is given; none waits for the GPU. The engine runs Mamba-2 heads of 64 channels with
// a state of 128 and a convolution of width 4, and attention heads of 128 (engine/kernels/
// nemotron_mamba.cu, nemotron_attention.cu).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// In lookup order.
struct NhKernels {
  CUfunction pk_122 = nullptr, pk_130 = nullptr, pk_125 = nullptr, pk_126 = nullptr, pk_128 = nullptr,
             pk_127 = nullptr, pk_129 = nullptr, pk_123 = nullptr, pk_124 = nullptr, pk_121 = nullptr,
             pk_120 = nullptr, pk_196 = nullptr;
};

inline constexpr uint32_t kNhSplits = 16;     // decode attention's splits of the positions
inline constexpr uint64_t kNhPartialsBytesPerHead = 8320;  // 16 splits of 128 f32 values and 2 f32
inline constexpr uint32_t kScanChunkRows = 128;
inline constexpr uint64_t kSsmStateBytes = 32768;  // one Mamba head's state: 64 x 128 f32
// log2(e) / sqrt(128): the softmax scale of a 128-wide head for base-2 exponentials.
inline constexpr float kNhAttentionScale = 0.12751743f;

// Looks the twelve kernels up in table order; a missing one fails with get_kernel's text.
Result<NhKernels, std::string> load_nh_kernels(const Device& device);

// The chunked scan's buffers, shared by every Mamba layer, one layer after another.
struct ScanWorkspace {
  DeviceBuffer per_head_a;       // heads x chunks x 128 f32: each row's time step
  DeviceBuffer per_head_b;       // heads x chunks x 128 f32: the in-chunk cumulative sum of dt A
  DeviceBuffer per_group;        // groups x chunks x 128 x 128 f32: C . B of a chunk's row pairs
  DeviceBuffer per_head_states;  // heads x chunks x 64 x 128 f32: each chunk's state
  uint64_t scan_rows = 0;        // the rows the buffers are sized for
};

// Four buffers for ceil(scan_rows / 128) chunks, each at least one byte; a failed allocation frees
// those made before it and returns the driver's "cuMemAlloc" error.
Result<ScanWorkspace, std::string> alloc_scan_workspace(uint64_t mamba_heads, uint64_t n_groups, uint64_t scan_rows);

// The arguments both scans take. `xbc` is row 0 of the convolution output (conv_dim a row); `dt`
// the time steps of row 0 inside the in_proj output (dt_stride a row); `states` the layer's slice
// of the SSM states (heads x 32768 bytes); `y` the output rows (64 x heads a row).
struct MambaScanLaunch {
  CUdeviceptr xbc = 0;
  int32_t conv_dim = 0;
  CUdeviceptr dt = 0;
  int32_t dt_stride = 0;
  CUdeviceptr dt_bias = 0, a_log = 0, d = 0, states = 0, y = 0;
  int32_t rows = 0, heads = 0, groups = 0;
};

// The last stage's record of argument values and its argument array, in pk_129's order.
struct ScanOutputArgs {
  CUdeviceptr xbc = 0, per_head_a = 0, per_head_b = 0, per_group = 0, per_head_states = 0, d = 0, y = 0;
  int32_t conv_dim = 0, rows = 0, heads = 0, groups = 0;
};
LaunchArgs nh_scan_launch_args(ScanOutputArgs& a);

// The recurrent scan, row by row (pk_130): grid (heads, 8), block 256.
Status launch_pk_130(const NhKernels& k, CUstream stream, const MambaScanLaunch& a);
// The chunked scan: pk_125, pk_126, pk_128, pk_127, pk_129 over ceil(rows / 128) chunks; "{} rows
// in a scan that has buffers for {}" before any launch when rows exceed the workspace's.
Status launch_ssm_scan(const NhKernels& k, CUstream stream, const ScanWorkspace& ws, const MambaScanLaunch& a);

// The scan of a Mamba layer's pass: the chunked scan for more than one row when `chunked`, else
// the recurrent one (a single row always runs pk_130).
Status launch_nh_scan(const NhKernels& k, CUstream stream, const ScanWorkspace& ws, bool chunked,
                      const MambaScanLaunch& a);

// The causal convolution of width 4 over `channels` channels of `rows` rows, continuing from and
// leaving the last three inputs in `state` (pk_122).
Status launch_pk_122(const NhKernels& k, CUstream stream, CUdeviceptr input, int32_t stride, CUdeviceptr weight,
                     CUdeviceptr bias, CUdeviceptr state, CUdeviceptr output, int32_t rows, int32_t channels);

// y x SiLU(z), normalised per group of inner / groups channels and weighted, in place (pk_123):
// "a gated norm of {} channels in {} groups: not supported" unless groups divide inner into groups
// of at most 1024.
Status launch_gated_norm(const NhKernels& k, CUstream stream, CUdeviceptr y, CUdeviceptr z, int32_t z_stride,
                         CUdeviceptr weight, uint32_t inner, uint32_t groups, uint32_t rows, float eps);

// Each row's key and value heads into the layer's cache slice at the row's position (pk_124).
Status launch_pk_124(const NhKernels& k, CUstream stream, CUdeviceptr qkv, int32_t stride, CUdeviceptr positions,
                     CUdeviceptr cache, uint32_t rows, int32_t heads, int32_t kv_heads);

// One row's attention over positions 0 .. positions[0] of the cache slice: pk_121 in 16 splits into
// `partials` (heads x 16 x 130 f32, 8320 bytes a head), then pk_120 into `output` (128 x heads).
// "{} query heads over {} key-value heads: not supported" unless kv_heads divide heads into groups
// of at most 16.
Status launch_decode_attention(const NhKernels& k, CUstream stream, CUdeviceptr qkv, int32_t stride, CUdeviceptr cache,
                               CUdeviceptr positions, int32_t heads, int32_t kv_heads, CUdeviceptr partials,
                               CUdeviceptr output);

// y [tokens x n] = x [tokens x k] W^T for a plain bf16 matrix of n rows (pk_196), eight outputs of
// one token a block: grid (tokens, n < 2 ? 1 : ceil(n / 8)), block 256.
Status launch_pk_196_nh(const NhKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                        CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t tokens);

}  // namespace pelk
