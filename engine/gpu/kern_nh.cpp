/*
 * Loads the Nemotron-H kernels and launches the steps of its Mamba and attention layers. A Mamba
 * scan goes through launch_nh_scan, which picks the row-by-row kernel or a five-stage chunked
 * pipeline whose stages pass results through a shared ScanWorkspace. Decode attention works in two
 * stages in the same way, through the caller's partials buffer. Nothing here waits for the GPU, so
 * these stages depend on running in call order on one stream, and the buffers must outlive the
 * queued work.
 */
#include "gpu/kern_nh.h"

#include <cstddef>
#include <utility>

#include "gpu/kern_qwen35.h"

namespace pelk {

namespace {

// Pins the record to seven 8-byte addresses (0 to 55) followed by four 4-byte integers, so a
// reordered or resized field fails the build.
static_assert(offsetof(ScanOutputArgs, y) == 48 && offsetof(ScanOutputArgs, conv_dim) == 56 &&
              offsetof(ScanOutputArgs, rows) == 60 && offsetof(ScanOutputArgs, groups) == 68);

uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// The launches here share a one-dimensional block and no dynamic shared memory. `args` holds
// addresses of the caller's variables, which must live until this returns.
Status launch(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t block, CUstream stream,
              LaunchArgs args) {
  return launch_kernel(kernel, gx, gy, gz, block, 1, 1, 0, stream, args);
}

}  // namespace

Result<NhKernels, std::string> load_nh_kernels(const Device& device) {
  NhKernels k;
  const std::pair<CUfunction*, const char*> table[] = {
      {&k.pk_122, "pk_122"}, {&k.pk_130, "pk_130"}, {&k.pk_125, "pk_125"}, {&k.pk_126, "pk_126"},
      {&k.pk_128, "pk_128"}, {&k.pk_127, "pk_127"}, {&k.pk_129, "pk_129"}, {&k.pk_123, "pk_123"},
      {&k.pk_124, "pk_124"}, {&k.pk_121, "pk_121"}, {&k.pk_120, "pk_120"}, {&k.pk_196, "pk_196"},
  };
  for (auto [slot, name] : table) {
    auto f = get_kernel(device.module, name);
    if (!f) return err(std::move(f).error());
    *slot = *f;
  }
  return k;
}

Result<ScanWorkspace, std::string> alloc_scan_workspace(uint64_t mamba_heads, uint64_t n_groups, uint64_t scan_rows) {
  // Rounds up to whole chunks: 300 rows make 3 chunks, and 0 rows make none.
  const uint64_t chunks = (scan_rows + kScanChunkRows - 1) / kScanChunkRows;
  ScanWorkspace ws;
  // The limit is the requested count, not the rounded one: buffers for 300 rows have room for 384,
  // yet launch_ssm_scan refuses 301.
  ws.scan_rows = scan_rows;
  // Made in field order; a failure drops the workspace, which frees what was made.
  const std::pair<DeviceBuffer*, uint64_t> buffers[] = {
      {&ws.per_head_a, mamba_heads * chunks * 512},
      {&ws.per_head_b, mamba_heads * chunks * 512},
      {&ws.per_group, n_groups * chunks * 65536},
      {&ws.per_head_states, mamba_heads * chunks * kSsmStateBytes},
  };
  for (auto [buffer, bytes] : buffers) {
    // cuMemAlloc refuses a size of 0, so an empty buffer still asks for one byte.
    auto b = alloc_device(bytes < 1 ? 1 : bytes);
    if (!b) return err(std::move(b).error());
    *buffer = std::move(*b);
  }
  return ws;
}

// The order is the kernel's, not the record's: conv_dim comes second and y follows d. The array
// points into `a`, so the record must stay alive until the launch call returns.
LaunchArgs nh_scan_launch_args(ScanOutputArgs& a) {
  return {&a.xbc, &a.conv_dim, &a.per_head_a, &a.per_head_b, &a.per_group, &a.per_head_states,
          &a.d,   &a.y,        &a.rows,       &a.heads,      &a.groups};
}

Status launch_pk_130(const NhKernels& k, CUstream stream, const MambaScanLaunch& a) {
  MambaScanLaunch v = a;
  int32_t mode = 0;
  return launch(k.pk_130, uint32_t(v.heads), 8, 1, 256, stream,
                {&v.xbc, &v.conv_dim, &v.dt, &v.dt_stride, &v.dt_bias, &v.a_log, &v.d, &v.states, &v.y, &v.rows,
                 &v.heads, &v.groups, &mode});
}

// Runs the stages in dependency order: pk_125 makes the time steps and their sums, pk_126 the C .
// B scores, pk_128 the chunk states from the steps and sums, pk_127 joins those states with the
// layer's carried ones, and pk_129 writes y. A failed launch returns at once, with the earlier
// stages already queued. Rows should be at least 1, since 0 gives empty grids; launch_nh_scan
// sends only passes of two or more here.
Status launch_ssm_scan(const NhKernels& k, CUstream stream, const ScanWorkspace& ws, const MambaScanLaunch& a) {
  // A negative count becomes 0 before widening; otherwise it would turn into a huge unsigned
  // number.
  const uint64_t rows = uint64_t(a.rows < 0 ? 0 : a.rows);
  if (rows > ws.scan_rows)
    return std::to_string(rows) + " rows in a scan that has buffers for " + std::to_string(ws.scan_rows);
  MambaScanLaunch v = a;
  const uint32_t chunks = ceil_div(rows, kScanChunkRows), heads = uint32_t(v.heads);
  CUdeviceptr steps = ws.per_head_a.ptr, cums = ws.per_head_b.ptr, scores = ws.per_group.ptr,
              states = ws.per_head_states.ptr;
  int32_t mode = 0, chunk_count = int32_t(chunks);
  // 128 heads fit in a block: 300 rows and 200 heads make a grid of 3 x 2.
  if (Status s = launch(k.pk_125, chunks, ceil_div(heads, 128), 1, 128, stream,
                        {&v.dt, &v.dt_stride, &v.dt_bias, &v.a_log, &steps, &cums, &v.rows, &v.heads, &mode}))
    return s;
  if (Status s = launch(k.pk_126, chunks, uint32_t(v.groups), 1, 256, stream,
                        {&v.xbc, &v.conv_dim, &scores, &v.rows, &v.heads, &v.groups}))
    return s;
  if (Status s = launch(k.pk_128, chunks, heads, 1, 256, stream,
                        {&v.xbc, &v.conv_dim, &steps, &cums, &states, &v.rows, &v.heads, &v.groups}))
    return s;
  // 32 blocks of 256 threads are 8192 threads a head, one for each of the 64 x 128 state values.
  // The grid doesn't grow with the chunks, so their number is passed as an argument.
  if (Status s = launch(k.pk_127, 32 * heads, 1, 1, 256, stream,
                        {&cums, &states, &v.states, &v.rows, &v.heads, &chunk_count}))
    return s;
  ScanOutputArgs out{v.xbc, steps, cums, scores, states, v.d, v.y, v.conv_dim, v.rows, v.heads, v.groups};
  return launch(k.pk_129, chunks, heads, 2, 256, stream, nh_scan_launch_args(out));
}

Status launch_nh_scan(const NhKernels& k, CUstream stream, const ScanWorkspace& ws, bool chunked,
                      const MambaScanLaunch& a) {
  if (chunked && a.rows > 1) return launch_ssm_scan(k, stream, ws, a);
  return launch_pk_130(k, stream, a);
}

Status launch_pk_122(const NhKernels& k, CUstream stream, CUdeviceptr input, int32_t stride, CUdeviceptr weight,
                     CUdeviceptr bias, CUdeviceptr state, CUdeviceptr output, int32_t rows, int32_t channels) {
  // One thread a channel: 600 channels take 3 blocks.
  return launch(k.pk_122, ceil_div(uint32_t(channels), 256), 1, 1, 256, stream,
                {&input, &stride, &weight, &bias, &state, &output, &rows, &channels});
}

Status launch_gated_norm(const NhKernels& k, CUstream stream, CUdeviceptr y, CUdeviceptr z, int32_t z_stride,
                         CUdeviceptr weight, uint32_t inner, uint32_t groups, uint32_t rows, float eps) {
  // The zero test must come first, as the remainder and the division after it would divide by
  // zero. 8192 channels in 8 groups just pass, at 1024 a group.
  if (groups == 0 || inner % groups != 0 || inner / groups > 1024)
    return "a gated norm of " + std::to_string(inner) + " channels in " + std::to_string(groups) +
           " groups: not supported";
  int32_t channels = int32_t(inner), count = int32_t(groups);
  return launch(k.pk_123, rows, groups, 1, 256, stream, {&y, &z, &z_stride, &weight, &channels, &count, &eps});
}

Status launch_pk_124(const NhKernels& k, CUstream stream, CUdeviceptr qkv, int32_t stride, CUdeviceptr positions,
                     CUdeviceptr cache, uint32_t rows, int32_t heads, int32_t kv_heads) {
  return launch(k.pk_124, rows, uint32_t(kv_heads), 1, 128, stream,
                {&qkv, &stride, &positions, &cache, &heads, &kv_heads});
}

Status launch_decode_attention(const NhKernels& k, CUstream stream, CUdeviceptr qkv, int32_t stride, CUdeviceptr cache,
                               CUdeviceptr positions, int32_t heads, int32_t kv_heads, CUdeviceptr partials,
                               CUdeviceptr output) {
  // Must precede the division by kv_heads below.
  if (Status s = check_attention_heads(uint32_t(heads), uint32_t(kv_heads))) return s;
  int32_t rows = 1, splits = int32_t(kNhSplits), width = 128 * heads;
  float scale = kNhAttentionScale;
  // Query heads sharing a key-value head run in one block, 32 threads each: 32 heads over 8 give
  // groups of 4 and blocks of 128 threads. The largest group, 16, gives 512.
  const uint32_t group = uint32_t(heads / kv_heads);
  if (Status s = launch(k.pk_121, 1, uint32_t(kv_heads), kNhSplits, 32 * group, stream,
                        {&qkv, &stride, &cache, &positions, &rows, &heads, &kv_heads, &scale, &partials, &splits}))
    return s;
  // Reads the partials that pk_121 writes, so it must follow it on the same stream. Both get the
  // same split count, which fixes how the partials are laid out.
  return launch(k.pk_120, 1, uint32_t(heads), 1, 128, stream, {&partials, &splits, &output, &width, &heads});
}

Status launch_pk_196_nh(const NhKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                        CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t tokens) {
  // The test comes before the unsigned cast, so n of 0 or less still gives one column of blocks.
  // 20 outputs take 3.
  const uint32_t columns = n < 2 ? 1 : ceil_div(uint32_t(n), 8);
  return launch(k.pk_196, tokens, columns, 1, 256, stream, {&x, &x_stride, &w, &y, &y_stride, &n, &depth});
}

}  // namespace pelk
