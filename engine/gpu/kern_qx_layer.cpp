/*
 * Loads two kernel sets with their device buffers and launches the layer step's kernels: delta
 * rule, convolution, norms, selected and block attention, and the n-gram injection.
 * load_qwen4x_kernel_sets comes first, and grow_qx_delta_workspace must have made enough room
 * before launch_qx_s39_40 is called. The launchers derive grids from row, head and channel counts
 * and hand over addresses of local copies, which must live until the launch returns. Where one
 * function queues two kernels, the second relies on stream order to run after the first. An empty
 * Status means success, and for some launchers also that there was nothing to do.
 */
#include "gpu/kern_qx_layer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "gpu/kern.h"

namespace pelk {

namespace {

// The 64-bit parameters let callers pass products of two 32-bit sizes without wrapping; the
// quotient is then cut to 32 bits and has to fit. b must not be 0. For 65 rows in chunks of 64:
// (65 + 63) / 64 = 2.
uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

Status launch(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t block, uint32_t shared,
              CUstream stream, LaunchArgs args) {
  return launch_kernel(kernel, gx, gy, gz, block, 1, 1, shared, stream, args);
}

// The slot is written only when the lookup succeeds; on failure it keeps the value it had.
Status look_up(const Device& device, CUfunction& slot, const char* name) {
  auto f = get_kernel(device.module, name);
  if (!f) return std::move(f).error();
  slot = *f;
  return std::nullopt;
}

Status look_up_with_shared(const Device& device, CUfunction& slot, const char* name, uint32_t shared) {
  // The limit is set on the handle, so the lookup has to succeed first.
  if (Status s = look_up(device, slot, name)) return s;
  return set_kernel_max_shared(slot, shared);
}

Result<DeviceBuffer, std::string> make_buffer(uint64_t bytes, bool zeroed) {
  return zeroed ? alloc_device_zeroed(bytes) : alloc_device(bytes);
}

constexpr float kSelectedScale = 0.09016844f;  // log2(e) / 16: a 256-wide head, base-2 exponentials
constexpr uint32_t kDeltaChunkRows = 64;
// One chunk's share of the delta workspace: 24832 bytes a value head and 32768 a key head.
// launch_qx_s39_40 cuts the same room into six regions with its own copies of 8192, 256 and 16384,
// so the two places must change together.
constexpr uint64_t kDeltaValueHeadBytes = 3 * 8192 + 256, kDeltaKeyHeadBytes = 2 * 16384;

}  // namespace

Result<Qwen4xKernelsA, std::string> load_qwen4x_kernels_a(const Device& device, DeviceBuffer& scratch) {
  Qwen4xKernelsA k;
  // pk_87 is the one kernel of this set whose shared memory limit is raised, so it stays out of
  // the plain table below.
  if (Status s = look_up_with_shared(device, k.pk_87, "pk_87", kQxShared87)) return err(std::move(*s));
  const std::pair<CUfunction*, const char*> rest[] = {
      {&k.pk_97, "pk_97"}, {&k.pk_83, "pk_83"}, {&k.pk_84, "pk_84"},   {&k.pk_82, "pk_82"}, {&k.pk_37, "pk_37"},
      {&k.pk_89, "pk_89"}, {&k.pk_88, "pk_88"}, {&k.pk_196, "pk_196"}, {&k.pk_94, "pk_94"}, {&k.pk_91, "pk_91"},
      {&k.pk_95, "pk_95"}, {&k.pk_72, "pk_72"}, {&k.pk_90, "pk_90"},   {&k.pk_86, "pk_86"}, {&k.pk_96, "pk_96"},
      {&k.pk_92, "pk_92"}, {&k.pk_93, "pk_93"}, {&k.pk_80, "pk_80"},   {&k.pk_85, "pk_85"}, {&k.pk_81, "pk_81"},
  };
  for (auto [slot, name] : rest)
    if (Status s = look_up(device, *slot, name)) return err(std::move(*s));
  // The buffer is made only once all the lookups have succeeded, so a missing kernel costs no
  // device memory.
  auto buffer = make_buffer(kQxFirstScratchBytes, true);
  if (!buffer) return err(std::move(buffer).error());
  // The caller's scratch object owns the memory, while k gets only its address and size. The set
  // is usable only as long as that buffer lives.
  scratch = std::move(*buffer);
  k.scratch = scratch.ptr;
  k.scratch_bytes = scratch.bytes;
  return k;
}

Result<Qwen4xKernelsB, std::string> load_qwen4x_kernels_b(const Device& device, DeviceBuffer& work, DeviceBuffer& small,
                                                          DeviceBuffer& counters) {
  // The lookups run in three groups with the buffers made between the first and the second. A
  // failure after that point returns no set, yet the caller's three buffers stay filled.
  Qwen4xKernelsB k;
  struct Lookup {
    CUfunction* slot;
    const char* name;
    uint32_t shared;  // 0: the default limit
  };
  const Lookup first[] = {
      {&k.pk_150, "pk_150", 0}, {&k.pk_152, "pk_152", 0}, {&k.pk_185, "pk_185", 0}, {&k.pk_159, "pk_159", 0}};
  const Lookup second[] = {
      {&k.pk_165, "pk_165", 0}, {&k.pk_183, "pk_183", 0}, {&k.pk_164, "pk_164", 0}, {&k.pk_166, "pk_166", 0},
      {&k.pk_154, "pk_154", 0}, {&k.pk_172, "pk_172", 0}, {&k.pk_171, "pk_171", 0}, {&k.pk_169, "pk_169", 0},
      {&k.pk_168, "pk_168", 0}, {&k.pk_140, "pk_140", 0}, {&k.pk_170, "pk_170", 0}, {&k.pk_138, "pk_138", 0},
      {&k.pk_139, "pk_139", 0},
  };
  const Lookup third[] = {
      {&k.pk_174, "pk_174", kQxShared174},
      {&k.pk_141, "pk_141", 0},
      {&k.pk_148, "pk_148", 0},
      {&k.pk_147, "pk_147", 0},
      {&k.pk_151, "pk_151", kQxDeltaPrepareShared},
      {&k.pk_153, "pk_153", kQxDeltaApplyShared},
      {&k.pk_2, "pk_2", 0},
      {&k.pk_155, "pk_155", 0},
      {&k.pk_156, "pk_156", 0},
      {&k.pk_157, "pk_157", 0},
      {&k.pk_158, "pk_158", 0},
      {&k.pk_160, "pk_160", 0},
      {&k.pk_161, "pk_161", 0},
      {&k.pk_162, "pk_162", 0},
      {&k.pk_163, "pk_163", 0},
      {&k.pk_167, "pk_167", 0},
  };
  // A nonzero shared size also raises the kernel's limit right after its lookup; 0 leaves the
  // limit alone.
  auto run = [&](const Lookup& l) {
    return l.shared ? look_up_with_shared(device, *l.slot, l.name, l.shared) : look_up(device, *l.slot, l.name);
  };
  for (const Lookup& l : first)
    if (Status s = run(l)) return err(std::move(*s));
  // Each entry is a buffer, its size and whether it must start as zeros. Only the counters are
  // zeroed, so work and small have to be written before they are read.
  const std::pair<DeviceBuffer*, std::pair<uint64_t, bool>> buffers[] = {{&work, {kQxStepWorkBytes, false}},
                                                                         {&small, {kQxStepSmallBytes, false}},
                                                                         {&counters, {kQxStepCountersBytes, true}}};
  for (auto [buffer, size] : buffers) {
    auto made = make_buffer(size.first, size.second);
    if (!made) return err(std::move(made).error());
    *buffer = std::move(*made);
  }
  // Addresses and sizes are copied after the loop because they exist only once the allocations
  // have succeeded. They are borrowed from the caller's buffers.
  k.work = work.ptr, k.work_bytes = work.bytes;
  k.small = small.ptr, k.small_bytes = small.bytes;
  k.counters = counters.ptr, k.counters_bytes = counters.bytes;
  for (const Lookup& l : second)
    if (Status s = run(l)) return err(std::move(*s));
  // pk_138 and pk_139 stand in the second table with 0, so their limits are raised here, once that
  // table has filled their slots.
  if (Status s = set_kernel_max_shared(k.pk_138, kQxShared138)) return err(std::move(*s));
  if (Status s = set_kernel_max_shared(k.pk_139, kQxShared139)) return err(std::move(*s));
  for (const Lookup& l : third)
    if (Status s = run(l)) return err(std::move(*s));
  return k;
}

Result<Qwen4xKernelSets, std::string> load_qwen4x_kernel_sets(const Device& device) {
  // The struct holds the buffers next to the sets that point into them, so the two should be kept
  // together. The delta-rule workspace is not made here; grow_qx_delta_workspace does that when
  // the row count is known.
  Qwen4xKernelSets sets;
  auto a = load_qwen4x_kernels_a(device, sets.first_scratch);
  if (!a) return err(std::move(a).error());
  sets.a = *a;
  auto b = load_qwen4x_kernels_b(device, sets.step_work, sets.step_small, sets.step_counters);
  if (!b) return err(std::move(b).error());
  sets.b = *b;
  return sets;
}

// ---- the gated delta rule --------------------------------------------------------------------

uint64_t qx_delta_workspace_bytes(uint32_t rows, uint32_t value_heads, uint32_t key_heads) {
  // The room grows with whole chunks, so 65 rows need as much as 128. For 100 rows, 8 value heads
  // and 4 key heads: 2 chunks, 8 x 2 x 24832 + 4 x 2 x 32768 = 397312 + 262144 = 659456 bytes.
  const uint64_t chunks = ceil_div(rows, kDeltaChunkRows);
  return uint64_t(value_heads) * chunks * kDeltaValueHeadBytes + uint64_t(key_heads) * chunks * kDeltaKeyHeadBytes;
}

Status grow_qx_delta_workspace(Qwen4xKernelSets& sets, uint64_t bytes) {
  DeltaWorkspaceCell& cell = sets.b.delta;
  // The workspace only grows: a request that already fits changes nothing. When it does grow, the
  // old contents are not carried over.
  if (cell.present && cell.bytes >= bytes) return std::nullopt;
  // The old buffer is given up before the new one is requested, so the two need not fit in memory
  // together. Clearing the cell at the same time means a failed allocation leaves it absent, not
  // holding a stale address. Any copy of the cell taken earlier has to be refreshed after a
  // growth.
  sets.delta_workspace = DeviceBuffer();
  cell = DeltaWorkspaceCell{};
  auto made = alloc_device(bytes);
  if (!made) return std::move(made).error();
  sets.delta_workspace = std::move(*made);
  cell.present = 1;
  cell.ptr = sets.delta_workspace.ptr;
  cell.bytes = sets.delta_workspace.bytes;
  return std::nullopt;
}

Status launch_qx_s39_40(const QxStepKernels& k, CUstream stream, const DeltaRuleLaunch& a) {
  const int32_t n = a.rows, e = a.value_heads, d = a.key_heads;
  // d is tested for zero before the remainder divides by it. Past this point all three counts are
  // positive, so the casts to unsigned below keep their values.
  if (d <= 0 || n <= 0 || e <= 0 || e % d != 0)
    return "the delta rule of " + std::to_string(n) + " rows over " + std::to_string(e) + " value heads and " +
           std::to_string(d) + " key heads";
  const uint64_t want = qx_delta_workspace_bytes(uint32_t(n), uint32_t(e), uint32_t(d));
  // The launcher never allocates; it only compares the cell with what this row count needs and
  // names both sizes in its refusal.
  if (!k.delta.present || k.delta.bytes < want)
    return std::to_string(k.delta.present ? k.delta.bytes : 0) + " bytes of delta-rule workspace for " +
           std::to_string(n) + " rows, where " + std::to_string(want) + " are wanted";
  const uint32_t chunks = ceil_div(uint32_t(n), kDeltaChunkRows);
  // These are the sizes of the regions: three of pairs, one of gates and two of grams. Together
  // they equal qx_delta_workspace_bytes for the same counts.
  const uint64_t pairs = uint64_t(e) * chunks * 8192, gates = uint64_t(e) * chunks * 256,
                 grams = uint64_t(d) * chunks * 16384;
  // The regions lie back to back without gaps. With one chunk, one value head and one key head
  // they start at 0, 8192, 16384, 24576, 24832 and 41216 and end at 57600, which is 24832 + 32768.
  CUdeviceptr l = k.delta.ptr, gate_rows = l + pairs, m = gate_rows + pairs, g = m + pairs, key_gram = g + gates,
              query_gram = key_gram + grams;
  DeltaRuleLaunch v = a;
  // pk_151 gets the workspace but neither states nor output, so a failure here returns with both
  // untouched.
  if (Status s = launch(k.pk_151, chunks, uint32_t(e), 1, 256, kQxDeltaPrepareShared, stream,
                        {&v.conv, &v.conv_stride, &v.ba, &v.ba_stride, &v.a_log, &v.dt_bias, &v.rows, &v.key_heads,
                         &v.value_heads, &l, &gate_rows, &m, &g, &key_gram, &query_gram}))
    return s;
  // pk_153 takes the same six regions in the same order and works on what pk_151 left there, so it
  // must follow on the same stream. It runs 4 blocks a value head whatever the row count.
  return launch(k.pk_153, uint32_t(e), 4, 1, 256, kQxDeltaApplyShared, stream,
                {&l, &gate_rows, &m, &g, &key_gram, &query_gram, &v.conv, &v.conv_stride, &v.states, &v.output, &v.rows,
                 &v.key_heads, &v.value_heads});
}

Status launch_qx_s20(const QxStepKernels& k, CUstream stream, const QxConvProductLaunch& a) {
  QxConvProductLaunch v = a;
  // Negative counts are raised to 0 before the cast; otherwise they would turn into huge unsigned
  // block counts.
  int32_t conv_blocks = int32_t(ceil_div(uint32_t(std::max(a.channels, 0)), 256));
  int32_t column_blocks = int32_t(ceil_div(uint32_t(std::max(a.outputs, 0)), 8));
  // One grid carries two jobs, the convolution's blocks and the matrix product's. 1000 channels,
  // 20 outputs and 5 rows give 4 + 5 x 3 = 19 blocks. The kernel also receives conv_blocks and
  // column_blocks, the two numbers needed to tell from a block's index which job it has.
  const uint32_t grid = uint32_t(conv_blocks) + uint32_t(std::max(a.rows, 0)) * uint32_t(column_blocks);
  // x_width is passed twice, in the places where launch_pk_196 passes x_stride and depth, so the
  // rows of x must lie packed.
  return launch(k.pk_150, grid, 1, 1, 256, 0, stream,
                {&v.mixed, &v.mixed_stride, &v.conv_weight, &v.conv_state, &v.conv_out, &v.rows, &v.channels,
                 &conv_blocks, &v.x, &v.x_width, &v.matrix, &v.y, &v.y_stride, &v.outputs, &v.x_width, &column_blocks});
}

Status launch_qx_s21(const QxStepKernels& k, CUstream stream, const DeltaRuleLaunch& a, const QxGatedNorm& norm,
                     CUdeviceptr first_state) {
  DeltaRuleLaunch v = a;
  QxGatedNorm g = norm;
  // The first eleven arguments are those of launch_pk_59_60 in the same order; the gated norm's
  // four and first_state follow. The grid has one block a value head and does not grow with the
  // rows.
  return launch(k.pk_152, uint32_t(a.value_heads), 1, 1, 128, 0, stream,
                {&v.conv, &v.conv_stride, &v.ba, &v.ba_stride, &v.a_log, &v.dt_bias, &v.states, &v.output, &v.rows,
                 &v.key_heads, &v.value_heads, &g.gate, &g.gate_stride, &g.weight, &g.eps, &first_state});
}

Status launch_qx_s28(const QxStepKernels& k, CUstream stream, CUdeviceptr x, uint32_t rows, int32_t value_heads,
                     const QxGatedNorm& norm) {
  QxGatedNorm g = norm;
  // value_heads goes between the norm's weight and its eps, as in launch_pk_58, so the norm's
  // fields are not passed as one run.
  return launch(k.pk_154, rows, uint32_t(value_heads), 1, 128, 0, stream,
                {&x, &g.gate, &g.gate_stride, &g.weight, &value_heads, &g.eps});
}

Status launch_qx_s37(const QxStepKernels& k, CUstream stream, CUdeviceptr mixed, int32_t mixed_stride,
                     CUdeviceptr weight, CUdeviceptr state, CUdeviceptr output, uint32_t rows, uint32_t channels) {
  const uint32_t columns = ceil_div(channels, 256);
  // pk_148 takes the state as the previous call left it, in blocks of 256 channels by 16 rows:
  // 1000 channels and 40 rows give a 4 x 3 grid.
  if (Status s = launch(k.pk_148, columns, ceil_div(rows, 16), 1, 256, 0, stream,
                        {&mixed, &mixed_stride, &weight, &state, &output, &rows, &channels}))
    return s;
  // pk_147 gets the mixed rows and the state but no output. It has to come second, since pk_148
  // must see the state before pk_147 works on it.
  return launch(k.pk_147, columns, 1, 1, 256, 0, stream, {&mixed, &mixed_stride, &state, &rows, &channels});
}

// ---- the mixers' staged road and the int8 rows -----------------------------------------------

Status launch_qx_s24(const QxStepKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                     uint32_t width, float eps, bool zero_centred, uint32_t rows) {
  // One block of 1,024 threads handles a whole row, so the widest row taken comes to 4 values a
  // thread.
  if (width > 4096) return "streams of " + std::to_string(width) + ": the norm takes up to 4,096";
  int32_t flag = zero_centred ? 1 : 0;
  return launch(k.pk_165, rows, 1, 1, 1024, 0, stream, {&input, &weight, &output, &width, &eps, &flag});
}

Status launch_qx_s25(const QxStepKernels& k, CUstream stream, CUdeviceptr values, uint32_t n) {
  return launch(k.pk_183, ceil_div(n, 256), 1, 1, 256, 0, stream, {&values, &n});
}

Status launch_qx_s26(const QxStepKernels& k, CUstream stream, CUdeviceptr up, CUdeviceptr normed, CUdeviceptr inject,
                     CUdeviceptr extra, CUdeviceptr output, uint32_t width, uint32_t rows) {
  // A row is cut into pieces of 256 values, so a width of 2560 gives 10 blocks a row. Unlike
  // launch_qx_s24, no upper width is checked here.
  return launch(k.pk_164, rows, ceil_div(width, 256), 1, 256, 0, stream,
                {&up, &normed, &inject, &extra, &output, &width});
}

Status launch_qx_s27(const QxStepKernels& k, CUstream stream, CUdeviceptr hidden, CUdeviceptr output,
                     CUdeviceptr inject, uint32_t width, uint32_t rows) {
  return launch(k.pk_166, rows, ceil_div(width, 256), 1, 256, 0, stream, {&hidden, &output, &inject, &width});
}

Status launch_qx_s42(const QxStepKernels& k, CUstream stream, CUdeviceptr source, CUdeviceptr scales,
                     CUdeviceptr destination, int32_t f, int32_t d, int32_t e, int32_t c) {
  // The destination must be at least as large as the source both ways, and both row lengths must
  // be multiples of 4. As f and d may not be negative, e and c cannot be either, which makes the
  // casts to uint64_t below sound.
  if (c % 4 != 0 || d % 4 != 0 || e < f || c < d || f < 0 || d < 0)
    return "int8 rows " + std::to_string(f) + " x " + std::to_string(d) + " made bf16 into " + std::to_string(e) +
           " x " + std::to_string(c);
  // The grid counts destination values: 640 rows of 2560 are 1638400 values and 1600 blocks.
  return launch(k.pk_167, ceil_div(uint64_t(c) * uint64_t(e), 1024), 1, 1, 256, 0, stream,
                {&source, &scales, &destination, &f, &d, &e, &c});
}

// ---- the indexed full attention -------------------------------------------------------------

Status launch_qx_s2(const QxFirstKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, uint32_t n, uint32_t rows) {
  return launch(k.pk_97, rows, ceil_div(n, 256), 1, 256, 0, stream, {&a, &b, &n});
}

Status launch_qx_draft_probability(const QxFirstKernels& k, CUstream stream, CUdeviceptr logits,
                                   CUdeviceptr argmax_logit, CUdeviceptr out, uint32_t vocab) {
  // The kernel takes the count as a signed 32-bit integer, so a larger one is refused before the
  // cast could turn it negative.
  if (vocab == 0 || vocab > uint32_t(INT32_MAX)) return "a draft probability over " + std::to_string(vocab) + " logits";
  int32_t v = int32_t(vocab);
  return launch(k.pk_84, 1, 1, 1, 1024, 0, stream, {&logits, &argmax_logit, &out, &v});
}

Status launch_pk_196_qx(const QxFirstKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                        CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t rows) {
  // A throwaway set with only pk_196 filled lets the shared launcher be reused with its column
  // rule. The other handles stay null, which does no harm because launch_pk_196 reads just this
  // one.
  QwenKernels shared;
  shared.pk_196 = k.pk_196;
  return launch_pk_196(shared, stream, x, x_stride, w, y, y_stride, n, depth, rows);
}

Status launch_qx_attention_rows(const QxFirstKernels& k, CUstream stream, const QxAttentionRows& a) {
  // Each lane takes d / 32 values of a head, and the heads' weights share the room of two keys.
  if (a.d < 32 || a.d > 1024 || a.d % 32 != 0 || a.e == 0 || a.e > 2 * a.d)
    return "block scores of " + std::to_string(a.e) + " heads of " + std::to_string(a.d) +
           ": heads of 32 to 1,024 values in 32s and up to twice as many heads as values are taken";
  // This stands after the size check, so unsupported heads are refused even when there is nothing
  // to score. An empty job counts as success and queues nothing.
  if (a.c == 0 || a.h == 0) return std::nullopt;
  QxAttentionRows v = a;
  int32_t zero = 0;
  float one = 1.0f;
  // The room is e + 2 rows of d floats plus 32 bytes a head. The two extra rows hold 2 x d floats,
  // enough for e weights because e is at most 2 x d. For d = 128 and e = 4: 128 x 6 x 4 + 4 x 32 =
  // 3200 bytes.
  const uint32_t shared = a.d * (a.e + 2) * 4 + a.e * 32;
  return launch(k.pk_86, ceil_div(a.c, 8), a.h, 1, 256, shared, stream,
                {&v.queries, &v.query_stride, &v.keys, &zero, &v.weights, &v.ones, &v.scores, &v.c, &v.d, &v.e, &v.a,
                 &v.b, &v.scale, &one});
}

Status launch_qx_attention_tiled(const QxStepKernels& k, CUstream stream, const QxAttentionTiled& a) {
  // With no rows or no blocks one side of the grid would be 0, so the call returns success without
  // a launch.
  if (a.rows == 0 || a.blocks == 0) return std::nullopt;
  QxAttentionTiled v = a;
  int32_t blocks = int32_t(a.blocks);
  // A tile is 128 blocks by 16 rows: 300 blocks and 40 rows give a 3 x 3 grid.
  return launch(k.pk_170, ceil_div(a.blocks, 128), ceil_div(a.rows, 16), 1, 128, 0, stream,
                {&v.queries, &v.keys, &v.positions, &v.scores, &v.rows, &blocks, &v.query_stride, &v.scale});
}

Status launch_qx_s36(const QxStepKernels& k, CUstream stream, const QxSelect& a, uint32_t rows) {
  if (a.picks < 1 || a.picks > 1024)
    return "an indexer that picks " + std::to_string(a.picks) + " groups of keys: this engine runs up to 1,024";
  QxSelect v = a;
  // A negative len becomes 0 here, not a huge unsigned number. At most 16384 scores are staged, so
  // len = 20000 stages 16384 and asks for 65536 bytes of shared memory; the limit set at load,
  // kQxShared174, has to cover that. The kernel receives both len and staged and can tell when
  // they differ.
  uint32_t staged = uint32_t(std::clamp(a.len, 0, 16384));
  return launch(k.pk_174, rows, 1, 1, 1024, staged * 4, stream,
                {&v.scores, &v.len, &v.positions, &v.selection, &v.counts, &v.ratio, &v.width, &v.picks, &staged});
}

Status launch_qx_s31(const QxStepKernels& k, CUstream stream, const QxIndexerRows& a, uint32_t rows) {
  QxIndexerRows v = a;
  return launch(
      k.pk_169, rows, a.heads + 1, 1, 128, 0, stream,
      {&v.qk, &v.weight, &v.cosines, &v.sines, &v.qk_stride, &v.positions, &v.queries, &v.key_cache, &v.heads, &v.eps});
}

Status launch_qx_s32(const QxStepKernels& k, CUstream stream, const QxCompressedKeys& a) {
  QxCompressedKeys v = a;
  return launch(
      k.pk_168, ceil_div(a.rows, 4) + 1, 1, 1, 128, 0, stream,
      {&v.key_cache, &v.weight, &v.cosines, &v.sines, &v.ratio, &v.positions, &v.compressed, &v.rows, &v.eps});
}

Status launch_qx_s34(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a) {
  QxSelectedAttention v = a;
  float scale = kSelectedScale;
  return launch(k.pk_141, ceil_div(a.b, 2), 1, 1, 128, 0, stream,
                {&v.queries, &v.query_stride, &v.gate, &v.gate_stride, &v.keys, &v.values, &v.selection, &v.output,
                 &v.output_stride, &v.positions, &v.budget, &v.b, &scale});
}

Status launch_qx_s19(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a, CUdeviceptr partials,
                     uint32_t rows) {
  QxSelectedAttention v = a;
  float scale = kSelectedScale;
  // pk_139 runs one block for every 128 of a.b, two in y and one layer for each row, and writes to
  // partials, which needs room for the pieces of all the rows.
  if (Status s = launch(
          k.pk_139, ceil_div(a.b, 128), 2, rows, 256, kQxShared139, stream,
          {&v.queries, &v.query_stride, &v.keys, &v.values, &v.selection, &v.positions, &v.b, &scale, &partials}))
    return s;
  // pieces repeats the x size of the grid above and tells pk_2 how many partial results to merge;
  // the two must agree. An a.b of 300 gives 3. pk_2 takes its arguments in the same order as in
  // launch_pk_3_2, here for a fixed 24 heads and with one grid column for each row.
  int32_t pieces = int32_t(ceil_div(a.b, 128)), heads = 24;
  return launch(k.pk_2, rows, 24, 1, 256, 0, stream,
                {&partials, &pieces, &v.gate, &v.gate_stride, &v.output, &v.output_stride, &heads});
}

Status qx_block_attention(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a, uint32_t query_heads,
                          uint32_t kv_heads, uint32_t group_rows, CUdeviceptr counts) {
  // Zero heads are ruled out before the remainder is taken. With both counts positive and dividing
  // evenly, group below is at least 1, so taken is never 0 as a divisor.
  if (kv_heads == 0 || query_heads == 0 || query_heads % kv_heads != 0 || (group_rows != 1 && group_rows != 16))
    return "attention of " + std::to_string(query_heads) + " query heads over " + std::to_string(kv_heads) +
           " KV heads, " + std::to_string(group_rows) +
           " rows a group: KV heads that divide the query heads and 1 or 16 rows a group are wanted";
  if (a.b == 0) return std::nullopt;
  // A block handles up to group_rows query heads of one KV head, with 32 threads for each. 24
  // heads over 1 with group_rows 16: taken 16, 512 threads, 2 layers. 24 over 4: group 6, taken 6,
  // 192 threads, 1 layer. With group_rows 1 those 6 heads become 6 layers of 32 threads.
  const uint32_t group = query_heads / kv_heads, taken = std::min(group_rows, group);
  QxSelectedAttention v = a;
  float scale = kSelectedScale;
  int32_t heads = int32_t(query_heads), rows_a_group = int32_t(group_rows);
  return launch(k.pk_140, a.b, kv_heads, ceil_div(group, taken), 32 * taken, 0, stream,
                {&v.queries, &v.query_stride, &v.gate, &v.gate_stride, &v.keys, &v.values, &v.selection, &v.output,
                 &v.output_stride, &v.positions, &v.budget, &v.b, &scale, &heads, &counts, &rows_a_group});
}

// ---- the n-gram injection (the row preparation's kernels) ----------------------------------

Status launch_qx_s29(const QxStepKernels& k, CUstream stream, const QxPleLaunch& a) {
  // One block of 1,024 threads takes a whole row, as in launch_qx_s24, and the width limit is the
  // same.
  if (a.width > 4096) return "streams of " + std::to_string(a.width) + ": PLE takes up to 4,096";
  QxPleLaunch v = a;
  return launch(
      k.pk_172, a.rows, 1, 1, 1024, 0, stream,
      {&v.projected, &v.hidden, &v.key_weight, &v.query_weight, &v.conv_weight, &v.gated, &v.normed, &v.width, &v.eps});
}

Status launch_qx_s30(const QxStepKernels& k, CUstream stream, const QxPleLaunch& a) {
  QxPleLaunch v = a;
  // The channel count is four times the stream width, so a width of 2560 gives 10240 channels and
  // 40 blocks. The gated and normed buffers are those launch_qx_s29 is given from the same kind of
  // record, so that launch has to be queued first.
  int32_t rows = int32_t(a.rows), channels = int32_t(4 * a.width);
  return launch(k.pk_171, ceil_div(uint64_t(channels), 256), 1, 1, 256, 0, stream,
                {&v.gated, &v.normed, &v.conv, &v.window, &v.hidden, &rows, &channels});
}

}  // namespace pelk
