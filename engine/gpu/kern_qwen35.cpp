/*
 * Loads one set of CUDA kernel handles and turns launch records and loose sizes into grids, block
 * sizes, shared memory requests and argument lists. load_qwen_kernels has to fill the set first;
 * the launchers only read it. A Status that holds a string is a refusal or a failure, and an empty
 * one means success. Argument lists hold addresses of a launcher's own parameters, locals or local
 * copy of the record, so these must stay alive until the launch call returns.
 */
#include "gpu/kern_qwen35.h"

#include <bit>
#include <utility>

#include "gpu/kern.h"

namespace pelk {

namespace {

constexpr uint32_t kHeadBytes = 512;        // one 256-wide bf16 row
constexpr uint32_t kAttentionTile = 32896;  // the attention kernels' own share of shared memory

// The sum is taken in 64 bits so that a large a cannot wrap. b must not be 0, and an a of 0 gives
// 0. For a = 257 and b = 256: (257 + 255) / 256 = 2.
uint32_t ceil_div(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) + b - 1) / b); }

Status launch(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t block, uint32_t shared,
              CUstream stream, LaunchArgs args) {
  return launch_kernel(kernel, gx, gy, gz, block, 1, 1, shared, stream, args);
}

}  // namespace

// Dividing log2(e) by 16 only lowers the float's exponent. Giving the bits fixes the value, about
// 0.0902, without relying on how a decimal literal is rounded.
float qwen_attention_scale() { return std::bit_cast<float>(uint32_t{0x3DB8AA3B}); }

Result<QwenKernels, std::string> load_qwen_kernels(const Device& device) {
  QwenKernels k;
  auto f = get_kernel(device.module, "pk_59");
  if (!f) return err(std::move(f).error());
  k.pk_59 = *f;
  // CUDA refuses a launch that asks for more dynamic shared memory than the kernel's limit, so the
  // limit is raised to the same constant that launch_pk_59_60 passes.
  if (Status e = set_kernel_max_shared(k.pk_59, kChunkedDeltaShared)) return err(std::move(*e));
  const std::pair<CUfunction*, const char*> rest[] = {
      {&k.pk_188, "pk_188"}, {&k.pk_189, "pk_189"}, {&k.pk_135, "pk_135"}, {&k.pk_1, "pk_1"},
      {&k.pk_3, "pk_3"},     {&k.pk_2, "pk_2"},     {&k.pk_37, "pk_37"},   {&k.pk_60, "pk_60"},
      {&k.pk_58, "pk_58"},   {&k.pk_196, "pk_196"},
  };
  // Handles are written straight into k through the slot pointers. The first name that fails ends
  // the loop, and the partly filled set is dropped with it.
  for (auto [slot, name] : rest) {
    auto g = get_kernel(device.module, name);
    if (!g) return err(std::move(g).error());
    *slot = *g;
  }
  return k;
}

Status launch_pk_188(const QwenKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                     uint32_t width, uint32_t rows, float eps) {
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_188, rows, 1, 1, norm_block_size(width), 0, stream, {&input, &weight, &output, &width, &eps});
}

Status launch_pk_189(const QwenKernels& k, CUstream stream, CUdeviceptr residual, CUdeviceptr added,
                     CUdeviceptr weight, CUdeviceptr output, uint32_t width, uint32_t rows, float eps) {
  // The refusal comes before the launch, so an unsupported width leaves the residual as it was.
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_189, rows, 1, 1, norm_block_size(width), 0, stream,
                {&residual, &added, &weight, &output, &width, &eps});
}

Status launch_pk_135(const QwenKernels& k, CUstream stream, uint32_t rows, const QkRotaryLaunch& a) {
  // The integer half is both what is checked and what the kernel receives; 0 or 1 dims halve to 0
  // and are refused. The grid has one block per query head and two per key-value head in a row: 8
  // heads over 2 give 12.
  uint32_t half = a.rotary_dims / 2;
  if (half < 1 || half > 64) return "a rotary of " + std::to_string(a.rotary_dims) + " dims: not supported";
  QkRotaryLaunch v = a;
  return launch(k.pk_135, rows, a.heads + 2 * a.kv_heads, 1, 128, 0, stream,
                {&v.mixed, &v.mixed_stride, &v.q_norm, &v.k_norm, &v.cosines, &v.sines, &half, &v.positions,
                 &v.queries, &v.keys, &v.values, &v.heads, &v.kv_heads, &v.eps});
}

Status check_attention_heads(uint32_t heads, uint32_t kv_heads) {
  // The test for zero stands first because the remainder and the quotient after it divide by
  // kv_heads.
  if (kv_heads == 0 || heads % kv_heads != 0 || heads / kv_heads > 16)
    return std::to_string(heads) + " query heads over " + std::to_string(kv_heads) +
           " key-value heads: not supported";
  return std::nullopt;
}

AttentionGrid pk_1_grid(uint32_t rows, uint32_t heads, uint32_t kv_heads) {
  const uint32_t group = heads / kv_heads;
  AttentionGrid g;
  // group x rows_per_block never passes 16 for a checked group, which caps a block at 512 threads
  // and 16 x 512 + 32896 = 41088 shared bytes. For 10 rows of 16 heads over 4: group 4, 4 rows a
  // block, 3 blocks, 512 threads. A single row takes just group x 32 threads.
  g.rows_per_block = rows == 1 ? 1 : std::max<uint32_t>(1, 16 / group);
  g.grid_x = ceil_div(rows, g.rows_per_block);
  g.threads = group * g.rows_per_block * 32;
  g.shared = group * g.rows_per_block * kHeadBytes + kAttentionTile;
  return g;
}

Status launch_pk_1(const QwenKernels& k, CUstream stream, const GatedAttentionLaunch& a) {
  // This has to precede pk_1_grid, which divides by kv_heads without a check of its own.
  if (Status s = check_attention_heads(a.heads, a.kv_heads)) return s;
  const AttentionGrid g = pk_1_grid(a.rows, a.heads, a.kv_heads);
  GatedAttentionLaunch v = a;
  int32_t n = int32_t(a.rows), heads = int32_t(a.heads), kv = int32_t(a.kv_heads), per = int32_t(g.rows_per_block);
  float scale = qwen_attention_scale();
  return launch(k.pk_1, g.grid_x, a.kv_heads, 1, g.threads, g.shared, stream,
                {&v.queries, &v.query_stride, &v.mixed, &v.mixed_stride, &v.keys, &v.values, &v.positions, &v.output,
                 &v.output_stride, &n, &heads, &kv, &per, &scale});
}

// Widening heads first keeps the whole product in 64 bits. 16 heads need 16 x 16 x 258 x 4 =
// 264192 bytes.
uint64_t split_partials_bytes(uint32_t heads) { return uint64_t(heads) * kAttentionSplits * (256 + 2) * 4; }

uint32_t pk_3_shared_bytes(uint32_t heads, uint32_t kv_heads) {
  // The same sum as pk_1_grid's for one row a block: 16 heads over 4 take 4 x 512 + 32896 = 34944
  // bytes. kv_heads must have been checked.
  return heads / kv_heads * kHeadBytes + kAttentionTile;
}

Status launch_pk_3_2(const QwenKernels& k, CUstream stream, const GatedAttentionLaunch& a, CUdeviceptr partials) {
  if (Status s = check_attention_heads(a.heads, a.kv_heads)) return s;
  GatedAttentionLaunch v = a;
  int32_t one = 1, heads = int32_t(a.heads), kv = int32_t(a.kv_heads), splits = int32_t(kAttentionSplits);
  float scale = qwen_attention_scale();
  const uint32_t group = a.heads / a.kv_heads;
  // pk_3 leaves its splits in partials and pk_2 merges them, so both go on one stream in this
  // order. a.rows is not read here: the launch handles one row whatever it says. If pk_3 fails to
  // launch, pk_2 is not queued.
  if (Status s = launch(k.pk_3, 1, a.kv_heads, kAttentionSplits, group * 32, pk_3_shared_bytes(a.heads, a.kv_heads),
                        stream,
                        {&v.queries, &v.query_stride, &v.keys, &v.values, &v.positions, &one, &heads, &kv, &scale,
                         &partials, &splits}))
    return s;
  return launch(k.pk_2, 1, a.heads, 1, 256, 0, stream,
                {&partials, &splits, &v.mixed, &v.mixed_stride, &v.output, &v.output_stride, &heads});
}

Status launch_pk_37(const QwenKernels& k, CUstream stream, CUdeviceptr mixed, int32_t mixed_stride, CUdeviceptr weight,
                    CUdeviceptr state, CUdeviceptr output, int32_t rows, uint32_t channels) {
  return launch(k.pk_37, ceil_div(channels, 256), 1, 1, 256, 0, stream,
                {&mixed, &mixed_stride, &weight, &state, &output, &rows, &channels});
}

Status launch_pk_59_60(const QwenKernels& k, CUstream stream, bool chunked, const DeltaRuleLaunch& a) {
  DeltaRuleLaunch v = a;
  // Both kernels take this same list, so its order may change only if both kernels change. Moving
  // it later moves the addresses, which still point into v.
  LaunchArgs args{&v.conv, &v.conv_stride, &v.ba,   &v.ba_stride, &v.a_log,      &v.dt_bias,
                  &v.states, &v.output,    &v.rows, &v.key_heads, &v.value_heads};
  const uint32_t heads = uint32_t(a.value_heads);
  if (chunked) return launch(k.pk_59, heads, 2, 1, 256, kChunkedDeltaShared, stream, std::move(args));
  return launch(k.pk_60, heads, 1, 1, 128, 0, stream, std::move(args));
}

Status launch_pk_58(const QwenKernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr z, int32_t z_stride,
                    CUdeviceptr weight, uint32_t rows, int32_t value_heads, float eps) {
  return launch(k.pk_58, rows, uint32_t(value_heads), 1, 128, 0, stream, {&x, &z, &z_stride, &weight, &value_heads, &eps});
}

Status launch_pk_196(const QwenKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                     CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t rows) {
  // The cast happens only for n of 2 or more, so a negative n gives one column and not a huge
  // unsigned count. 20 outputs give 3 columns of 8.
  const uint32_t columns = n < 2 ? 1 : ceil_div(uint32_t(n), 8);
  return launch(k.pk_196, rows, columns, 1, 256, 0, stream, {&x, &x_stride, &w, &y, &y_stride, &n, &depth});
}

}  // namespace pelk
