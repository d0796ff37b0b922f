/*
 * Loads a family of kernels with 256-wide and 512-wide heads and launches its norms, head
 * preparation, attention and element-wise steps. Each launcher checks its sizes where it has
 * limits, picks the kernel for the head width and derives the grid from rows and heads. Attention
 * runs either as one prompt kernel or as a split pass that writes partial results, followed by a
 * second kernel that combines them. The shared memory limits set at load must cover what the
 * attention launches request.
 */
#include "gpu/kern_gemma4.h"

#include <algorithm>
#include <utility>

#include "gpu/kern.h"
#include "gpu/kern_qwen35.h"

namespace pelk {

namespace {

// These offsets pin the layout of the argument structs, so inserting or reordering a field stops
// the build.
static_assert(offsetof(SoftCapArgs, count) == 8 && offsetof(SoftCapArgs, cap) == 12);
static_assert(offsetof(AttentionArgs, output) == 32 && offsetof(AttentionArgs, rows) == 40 &&
              offsetof(AttentionArgs, slots) == 56);

uint32_t ceil_div(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) + b - 1) / b); }

Status launch(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t block, uint32_t shared,
              CUstream stream, LaunchArgs args) {
  return launch_kernel(kernel, gx, gy, gz, block, 1, 1, shared, stream, args);
}

// Grid x of the element-wise kernels: enough blocks for the values, at most 64.
uint32_t stride_blocks(uint32_t values, uint32_t per_block) { return std::clamp<uint32_t>(ceil_div(values, per_block), 1, 64); }

}  // namespace

Result<Gemma4Kernels, std::string> load_gemma4_kernels(const Device& device) {
  Gemma4Kernels k;
  const std::pair<CUfunction*, const char*> table[] = {
      {&k.pk_56, "pk_56"}, {&k.pk_49, "pk_49"}, {&k.pk_42, "pk_42"}, {&k.pk_54, "pk_54"}, {&k.pk_55, "pk_55"},
      {&k.pk_44, "pk_44"}, {&k.pk_46, "pk_46"}, {&k.pk_47, "pk_47"}, {&k.pk_53, "pk_53"}, {&k.pk_57, "pk_57"},
      {&k.pk_48, "pk_48"}, {&k.pk_50, "pk_50"}, {&k.pk_52, "pk_52"},
  };
  for (auto [slot, name] : table) {
    auto f = get_kernel(device.module, name);
    if (!f) return err(std::move(f).error());
    *slot = *f;
  }
  // Built after the lookups because it copies the handles; any earlier it would hold null ones.
  const std::pair<CUfunction, uint32_t> limits[] = {
      {k.pk_50, kPromptShared256}, {k.pk_52, kPromptShared512}, {k.pk_44, kSplitShared256}, {k.pk_46, kSplitShared512}};
  for (auto [kernel, bytes] : limits)
    if (Status e = set_kernel_max_shared(kernel, bytes)) return err(std::move(*e));
  return k;
}

LaunchArgs gemma4_launch_args(SoftCapArgs& a) { return {&a.logits, &a.count, &a.cap}; }

LaunchArgs gemma4_launch_args_b(AttentionArgs& a) {
  return {&a.queries, &a.keys, &a.values, &a.positions, &a.output, &a.rows, &a.heads, &a.kv_heads, &a.window, &a.slots};
}

Status launch_pk_56(const Gemma4Kernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                    uint32_t width, float eps) {
  if (Status s = check_norm_width(width)) return s;
  // A single block, so this norm covers one row, where pk_49 and pk_42 launch one block per row.
  return launch(k.pk_56, 1, 1, 1, norm_block_size(width), 0, stream, {&input, &weight, &output, &width, &eps});
}

Status launch_pk_49(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, float scale, CUdeviceptr weight,
                    CUdeviceptr normed, uint32_t width, uint32_t rows, float eps) {
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_49, rows, 1, 1, norm_block_size(width), 0, stream, {&x, &scale, &weight, &normed, &width, &eps});
}

Status launch_pk_42(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr added, CUdeviceptr post,
                    CUdeviceptr layer_scalar, CUdeviceptr next, CUdeviceptr normed, uint32_t width, uint32_t rows,
                    float eps) {
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_42, rows, 1, 1, norm_block_size(width), 0, stream,
                {&x, &added, &post, &layer_scalar, &next, &normed, &width, &eps});
}

// The launchers choose with a plain test for 256 and treat anything else as 512, so this check has
// to come before that choice.
Status check_gemma4_head(uint32_t head_dim) {
  if (head_dim == 256 || head_dim == 512) return std::nullopt;
  return "a head of " + std::to_string(head_dim) + " values: not supported";
}

Status launch_gemma4_prepare(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim, uint32_t rows,
                             const HeadPrepareLaunch& a) {
  if (Status s = check_gemma4_head(head_dim)) return s;
  // A pair covers two values of the head, so a head of 256 allows at most 128 pairs; fewer are
  // accepted.
  if (a.pairs > head_dim / 2) return "a rotary of " + std::to_string(2 * a.pairs) + " dims: not supported";
  HeadPrepareLaunch v = a;
  // Widened from a flag to a 32-bit value because the kernel takes its arguments by address and
  // size.
  uint32_t separate = a.separate_values ? 1 : 0;
  // The block has one thread per possible rotary pair, 128 or 256, and the grid has one block for
  // each query or key-value head of a row.
  return launch(head_dim == 256 ? k.pk_54 : k.pk_55, rows, a.heads + a.kv_heads, 1, head_dim / 2, 0, stream,
                {&v.qkv, &v.stride, &v.q_norm, &v.k_norm, &v.cosines, &v.sines, &v.pairs, &v.positions, &v.slots,
                 &v.queries, &v.keys, &v.values, &v.heads, &v.kv_heads, &separate, &v.eps});
}

Status launch_gemma4_prompt_attention(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim,
                                      const AttentionArgs& a) {
  if (Status s = check_gemma4_head(head_dim)) return s;
  if (Status s = check_attention_heads(uint32_t(a.heads), uint32_t(a.kv_heads))) return s;
  AttentionArgs v = a;
  // The wider head takes half the rows per block and twice the threads: 100 rows make 2 blocks per
  // head at 256 and 4 at 512. Both request exactly the shared memory limit set at load.
  if (head_dim == 256)
    return launch(k.pk_50, ceil_div(uint32_t(a.rows), 64), uint32_t(a.heads), 1, 128, kPromptShared256, stream,
                  gemma4_launch_args_b(v));
  return launch(k.pk_52, ceil_div(uint32_t(a.rows), 32), uint32_t(a.heads), 1, 256, kPromptShared512, stream,
                gemma4_launch_args_b(v));
}

uint32_t gemma4_split_shared_bytes(uint32_t head_dim, uint32_t group) {
  // For a 256-wide head and a group of 2 this is (8192 + 256) x 4 + 128 = 33920 bytes. It grows
  // with the group, so a larger ratio of heads to key-value heads must still fit the limit set at
  // load.
  return (32 * head_dim + group * head_dim / 2) * 4 + 128;
}

uint64_t gemma4_partials_bytes(uint32_t heads, uint32_t rows) {
  // Each head, row and split gets 514 four-byte values, or 2056 bytes, sized for the 512-wide head
  // so that the same buffer also serves 256. The leading cast keeps the whole product in 64 bits.
  return uint64_t(heads) * rows * kGemma4Splits * (512 + 2) * 4;
}

// Both launches go on the same stream, which runs them in order, so the second finds the partials
// complete without a wait here. The partials buffer needs gemma4_partials_bytes and must stay
// allocated until the stream has passed both.
Status launch_gemma4_split_attention(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim,
                                     const AttentionArgs& a, CUdeviceptr partials) {
  if (Status s = check_gemma4_head(head_dim)) return s;
  if (Status s = check_attention_heads(uint32_t(a.heads), uint32_t(a.kv_heads))) return s;
  AttentionArgs v = a;
  // The head check above must precede this division. Eight heads over two key-value heads make a
  // group of 4, hence blocks of 128 threads below.
  const uint32_t group = uint32_t(a.heads / a.kv_heads), rows = uint32_t(a.rows);
  int32_t splits = int32_t(kGemma4Splits);
  if (Status s = launch(head_dim == 256 ? k.pk_44 : k.pk_46, rows, uint32_t(a.kv_heads), kGemma4Splits, 32 * group,
                        gemma4_split_shared_bytes(head_dim, group), stream,
                        {&v.queries, &v.keys, &v.values, &v.positions, &partials, &v.rows, &v.heads, &v.kv_heads,
                         &v.window, &v.slots, &splits}))
    return s;
  int32_t width = int32_t(head_dim);
  // Reached only when the first launch was accepted; it goes back to one block per query head,
  // with one thread per value of the head.
  return launch(k.pk_47, rows, uint32_t(a.heads), 1, head_dim, 0, stream, {&partials, &splits, &v.output, &v.heads, &width});
}

Status launch_pk_53(const Gemma4Kernels& k, CUstream stream, CUdeviceptr gate_up, CUdeviceptr output, uint32_t size,
                    uint32_t rows) {
  return launch(k.pk_53, stride_blocks(size, 256), rows, 1, 256, 0, stream, {&gate_up, &output, &size});
}

Status launch_pk_57(const Gemma4Kernels& k, CUstream stream, CUdeviceptr logits, uint32_t count, float cap) {
  SoftCapArgs a{logits, count, cap};
  // The grid is fixed at 64 blocks whatever the count. The logits are the only buffer passed, so
  // the result replaces them in place.
  return launch(k.pk_57, 64, 1, 1, 256, 0, stream, gemma4_launch_args(a));
}

Status launch_pk_48(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, float scale, CUdeviceptr carried,
                    CUdeviceptr output, uint32_t width) {
  // Counts 128 values per block although a block has 256 threads, so a width of 1000 takes 8
  // blocks.
  return launch(k.pk_48, stride_blocks(width, 128), 1, 1, 256, 0, stream, {&x, &scale, &carried, &output, &width});
}

}  // namespace pelk
