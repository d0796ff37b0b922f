// The qwen4x layer step's two kernel sets (the first set and the step set, each a fixed sequence of
// 64-bit words: kernel handles and the buffers the steps share), looked up in their lookup orders
// with their shared-memory limits, and the launchers of their kernels. Each launcher checks its
// sizes, returns its refusal before any launch and launches on the stream it is given; none waits
// for the GPU. The Qwen kernel set's launchers (gpu/kern_qwen35.h) serve the slots the sets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_qwen35.h"

namespace pelk {

// The first set, 23 words in slot order: a zeroed scratch buffer (address, bytes), then kernels.
// Slots 6 and 10 hold the kernels of the Qwen set's slots 6 and 10.
struct Qwen4xKernelsA {
  CUdeviceptr scratch = 0;
  uint64_t scratch_bytes = 0;
  CUfunction pk_97 = nullptr, pk_83 = nullptr, pk_84 = nullptr, pk_82 = nullptr, pk_37 = nullptr, pk_89 = nullptr,
             pk_87 = nullptr, pk_88 = nullptr, pk_196 = nullptr, pk_94 = nullptr, pk_91 = nullptr, pk_95 = nullptr,
             pk_72 = nullptr, pk_90 = nullptr, pk_86 = nullptr, pk_96 = nullptr, pk_92 = nullptr, pk_93 = nullptr,
             pk_80 = nullptr, pk_85 = nullptr, pk_81 = nullptr;
};
using QxFirstKernels = Qwen4xKernelsA;
static_assert(sizeof(Qwen4xKernelsA) == 23 * 8);
static_assert(offsetof(Qwen4xKernelsA, pk_37) == 6 * 8 && offsetof(Qwen4xKernelsA, pk_196) == 10 * 8 &&
              offsetof(Qwen4xKernelsA, pk_86) == 16 * 8);

// The chunked delta rule's growable workspace as the step set's first four words hold it.
struct DeltaWorkspaceCell {
  uint64_t in_use = 0;
  uint64_t present = 0;  // 0: none
  CUdeviceptr ptr = 0;
  uint64_t bytes = 0;
};

// The step set, 43 words in slot order.
struct Qwen4xKernelsB {
  DeltaWorkspaceCell delta;
  CUfunction pk_155 = nullptr, pk_156 = nullptr, pk_157 = nullptr, pk_158 = nullptr, pk_160 = nullptr, pk_161 = nullptr,
             pk_162 = nullptr, pk_163 = nullptr;
  CUdeviceptr work = 0;  // 1,114,112 bytes
  uint64_t work_bytes = 0;
  CUdeviceptr small = 0;  // 34,816 bytes
  uint64_t small_bytes = 0;
  CUdeviceptr counters = 0;  // 68 bytes, zeroed
  uint64_t counters_bytes = 0;
  CUfunction pk_138 = nullptr, pk_139 = nullptr, pk_150 = nullptr, pk_152 = nullptr, pk_185 = nullptr, pk_159 = nullptr,
             pk_165 = nullptr, pk_183 = nullptr, pk_164 = nullptr, pk_166 = nullptr, pk_154 = nullptr, pk_172 = nullptr,
             pk_171 = nullptr, pk_169 = nullptr, pk_168 = nullptr, pk_140 = nullptr, pk_141 = nullptr, pk_170 = nullptr,
             pk_174 = nullptr, pk_148 = nullptr, pk_147 = nullptr, pk_151 = nullptr, pk_153 = nullptr, pk_2 = nullptr,
             pk_167 = nullptr;
};
using QxStepKernels = Qwen4xKernelsB;
static_assert(sizeof(Qwen4xKernelsB) == 43 * 8);
static_assert(offsetof(Qwen4xKernelsB, pk_155) == 4 * 8 && offsetof(Qwen4xKernelsB, work) == 12 * 8 &&
              offsetof(Qwen4xKernelsB, pk_138) == 18 * 8 && offsetof(Qwen4xKernelsB, pk_151) == 39 * 8 &&
              offsetof(Qwen4xKernelsB, pk_167) == 42 * 8);

inline constexpr uint64_t kQxFirstScratchBytes = 51200;
inline constexpr uint64_t kQxStepWorkBytes = 1114112, kQxStepSmallBytes = 34816, kQxStepCountersBytes = 68;
inline constexpr uint32_t kQxShared87 = 99072, kQxShared138 = 33280, kQxShared139 = 66560, kQxShared174 = 65536,
                          kQxDeltaPrepareShared = 85760, kQxDeltaApplyShared = 90368;

// Both sets with the buffers they own; the words mirror the buffers' addresses and sizes.
struct Qwen4xKernelSets {
  Qwen4xKernelsA a;
  Qwen4xKernelsB b;
  DeviceBuffer first_scratch, step_work, step_small, step_counters, delta_workspace;
};

// The first set: pk_87 (its shared memory raised right after the lookup), then its other kernels,
// then its zeroed scratch; a failed lookup returns get_kernel's error.
Result<Qwen4xKernelsA, std::string> load_qwen4x_kernels_a(const Device& device, DeviceBuffer& scratch);
// The step set in its lookup order, its three buffers made after pk_159 and the shared-memory
// limits of pk_138, pk_139, pk_174, pk_151 and pk_153 set after their lookups.
Result<Qwen4xKernelsB, std::string> load_qwen4x_kernels_b(const Device& device, DeviceBuffer& work, DeviceBuffer& small,
                                                          DeviceBuffer& counters);
Result<Qwen4xKernelSets, std::string> load_qwen4x_kernel_sets(const Device& device);

// ---- the gated delta rule --------------------------------------------------------------------

// The chunked rule's workspace for n rows: e x W x 24,832 + d x W x 32,768 bytes, W = ceil(n / 64).
uint64_t qx_delta_workspace_bytes(uint32_t rows, uint32_t value_heads, uint32_t key_heads);
// Makes the workspace hold at least `bytes`: a smaller one is freed and a new one allocated
// ("cuMemAlloc" on failure, leaving none).
Status grow_qx_delta_workspace(Qwen4xKernelSets& sets, uint64_t bytes);

// The chunked rule over a piece of rows (slots 39 and 40), refused with "the delta rule of {n} rows
// over {e} value heads and {d} key heads" when d = 0, n = 0 or e is not a multiple of d, and with
// "{} bytes of delta-rule workspace for {} rows, where {} are wanted" when the workspace is short.
Status launch_qx_s39_40(const QxStepKernels& k, CUstream stream, const DeltaRuleLaunch& a);

// The fused convolution and the delta rule's small product of 1 to 8 rows (slot 20).
struct QxConvProductLaunch {
  CUdeviceptr mixed = 0;
  int32_t mixed_stride = 0;
  CUdeviceptr conv_weight = 0, conv_state = 0, conv_out = 0;
  int32_t rows = 0, channels = 0;
  CUdeviceptr x = 0;
  int32_t x_width = 0;  // the product's depth and the input rows' width
  CUdeviceptr matrix = 0, y = 0;
  int32_t y_stride = 0, outputs = 0;
};
Status launch_qx_s20(const QxStepKernels& k, CUstream stream, const QxConvProductLaunch& a);

// The token-wise delta rule with the sigmoid-gated norm after it (slot 21); a non-zero
// `first_state` receives each head's state after the first row.
struct QxGatedNorm {
  CUdeviceptr gate = 0;
  int32_t gate_stride = 0;
  CUdeviceptr weight = 0;  // 128 f32
  float eps = 0;
};
Status launch_qx_s21(const QxStepKernels& k, CUstream stream, const DeltaRuleLaunch& a, const QxGatedNorm& norm,
                     CUdeviceptr first_state);

// The sigmoid-gated norm of `rows` rows of `value_heads` heads, in place (slot 28).
Status launch_qx_s28(const QxStepKernels& k, CUstream stream, CUdeviceptr x, uint32_t rows, int32_t value_heads,
                     const QxGatedNorm& norm);

// The convolution of 17 rows or more: the rows (slot 37), then the state (slot 38).
Status launch_qx_s37(const QxStepKernels& k, CUstream stream, CUdeviceptr mixed, int32_t mixed_stride,
                     CUdeviceptr weight, CUdeviceptr state, CUdeviceptr output, uint32_t rows, uint32_t channels);

// ---- the mixers' staged road and the int8 rows -----------------------------------------------

// The staged mixer (S = 4 streams of `width` values a row). The per-stream norm of `rows` rows
// (slot 24), its weights zero-centred (1 + w) when `zero_centred`: "streams of {}: the norm takes
// up to 4,096" for a wider stream.
Status launch_qx_s24(const QxStepKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                     uint32_t width, float eps, bool zero_centred, uint32_t rows);
// The bottleneck's activation silu(x / S) in place over n values (slot 25).
Status launch_qx_s25(const QxStepKernels& k, CUstream stream, CUdeviceptr values, uint32_t n);
// The mixed input from the up product and the normed rows, plus `extra` rows when non-zero; the
// injection logits (S a row) made the injection weights in place when non-zero (slot 26).
Status launch_qx_s26(const QxStepKernels& k, CUstream stream, CUdeviceptr up, CUdeviceptr normed, CUdeviceptr inject,
                     CUdeviceptr extra, CUdeviceptr output, uint32_t width, uint32_t rows);
// The fold of a half-layer's output rows into the hidden rows' streams by the injection weights
// (slot 27).
Status launch_qx_s27(const QxStepKernels& k, CUstream stream, CUdeviceptr hidden, CUdeviceptr output,
                     CUdeviceptr inject, uint32_t width, uint32_t rows);
// int8 rows (f x d) made bf16 into e x c (slot 42): "int8 rows {} x {} made bf16 into {} x {}"
// unless c and d are multiples of 4, e >= f and c >= d.
Status launch_qx_s42(const QxStepKernels& k, CUstream stream, CUdeviceptr source, CUdeviceptr scales,
                     CUdeviceptr destination, int32_t f, int32_t d, int32_t e, int32_t c);

// ---- the indexed full attention -------------------------------------------------------------
// By their parameter lists, the causal attention of prompt rows inside the budget is the Qwen set's
// gated attention (pk_1, launch_pk_1: queries, attention projection rows, K and V, positions,
// output, rows, heads, KV heads, rows a block), and the attention over the selected blocks for any
// head shape is the step set's slot 33 (pk_140: slot 34's list, then the query heads, the count of
// selected positions a row and the rows a group; the KV heads are its grid's second size). Slot 18
// (pk_138) is slot 19's twin for the graph and verification steps.

// The embedding rows `a` (n values a row) into the four streams of the hidden rows `b` (slot 2 of
// the first set), `rows` rows.
Status launch_qx_s2(const QxFirstKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, uint32_t n, uint32_t rows);
// The softmax probability of a row's argmax id over its `vocab` bf16 logits, one f32 into `out`
// (slot 4 of the first set, one block of 1024): "a draft probability over {} logits" for none.
Status launch_qx_draft_probability(const QxFirstKernels& k, CUstream stream, CUdeviceptr logits,
                                   CUdeviceptr argmax_logit, CUdeviceptr out, uint32_t vocab);
// Slot 10 of the first set: the Qwen set's plain product (launch_pk_196).
Status launch_pk_196_qx(const QxFirstKernels& k, CUstream stream, CUdeviceptr x, int32_t x_stride, CUdeviceptr w,
                        CUdeviceptr y, int32_t y_stride, int32_t n, int32_t depth, uint32_t rows);

// Block scores by rows for any number of indexer heads (slot 16 of the first set): for each of h
// rows (at positions a, a + 1, ...) the scores of c compressed blocks of ratio b (blocks a row; -inf
// for a block not complete at the row's position), summing the e heads of d values each by their
// weights: `weights` (e bf16 values, the same for every row) times `ones` (e bf16 factors); the
// engine's bf16 ones for both, its indexer heads weighing alike. "block scores of {e} heads of {d}:
// heads of 32 to 1,024 values in 32s and up to twice as many heads as values are taken" otherwise;
// no rows or no blocks is Ok without a launch.
struct QxAttentionRows {
  CUdeviceptr queries = 0;
  int32_t query_stride = 0;
  CUdeviceptr keys = 0;
  CUdeviceptr weights = 0, ones = 0, scores = 0;
  uint32_t c = 0, d = 0, e = 0, h = 0;
  int32_t a = 0, b = 0;
  float scale = 0;  // 1 / sqrt(d)
};
Status launch_qx_attention_rows(const QxFirstKernels& k, CUstream stream, const QxAttentionRows& a);

// Block scores of the 4 indexer heads in tiles (slot 35): scores of `blocks` compressed blocks for
// each of `rows` rows (-inf for a block not yet complete at the row's position); no rows or no
// blocks is Ok without a launch.
struct QxAttentionTiled {
  CUdeviceptr queries = 0, keys = 0, positions = 0, scores = 0;
  uint32_t rows = 0, blocks = 0;
  int32_t query_stride = 0;
  float scale = 0;  // 1 / sqrt(indexer head size)
};
Status launch_qx_attention_tiled(const QxStepKernels& k, CUstream stream, const QxAttentionTiled& a);

// The block selection of `rows` rows within the budget (slot 36): the `picks` best blocks of the
// `len` scores a row, each as its `ratio` positions, then the unfinished block's positions, in rows
// of `width` (-1 for none), with the count of positions a row. "an indexer that picks {} groups of
// keys: this engine runs up to 1,024" unless 1 <= picks <= 1024.
struct QxSelect {
  CUdeviceptr scores = 0;
  int32_t len = 0;
  CUdeviceptr positions = 0, selection = 0, counts = 0;
  int32_t ratio = 0, width = 0;
  uint32_t picks = 0;
};
Status launch_qx_s36(const QxStepKernels& k, CUstream stream, const QxSelect& a, uint32_t rows);

// The indexer's queries normed and rotated and the rows' keys cached (slot 31), `rows` rows of
// `heads` query heads of 128 and one key; rotary tables of 32 pairs a position.
struct QxIndexerRows {
  CUdeviceptr qk = 0, weight = 0, cosines = 0, sines = 0;
  int32_t qk_stride = 0;
  CUdeviceptr positions = 0, queries = 0, key_cache = 0;
  uint32_t heads = 0;
  float eps = 0;
};
Status launch_qx_s31(const QxStepKernels& k, CUstream stream, const QxIndexerRows& a, uint32_t rows);
// The compressed keys of the blocks `rows` rows complete (slot 32).
struct QxCompressedKeys {
  CUdeviceptr key_cache = 0, weight = 0, cosines = 0, sines = 0;
  int32_t ratio = 0;
  CUdeviceptr positions = 0, compressed = 0;
  uint32_t rows = 0;
  float eps = 0;
};
Status launch_qx_s32(const QxStepKernels& k, CUstream stream, const QxCompressedKeys& a);

// Attention over the selected blocks, 24 query heads over 2: rows >= 9 (slot 34) and the split
// road of rows <= 8 (slot 19, then slot 41's merge).
struct QxSelectedAttention {
  CUdeviceptr queries = 0;
  int32_t query_stride = 0;
  CUdeviceptr gate = 0;  // the attention projection rows ([query 256, gate 256] a head)
  int32_t gate_stride = 0;
  CUdeviceptr keys = 0, values = 0, selection = 0, output = 0;
  int32_t output_stride = 0;
  CUdeviceptr positions = 0;
  int32_t budget = 0;  // the selection's width: budget + ratio - 1 positions a row
  uint32_t b = 0;      // rows (slot 34) or positions of the budget (slot 19)
};
Status launch_qx_s34(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a);
Status launch_qx_s19(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a, CUdeviceptr partials,
                     uint32_t rows);

// Attention over the selected blocks for any head shape (slot 33), a.b rows: a block takes a row's
// heads of one KV group, `group_rows` (1 or 16, at most the group) at a time, sharing the group's
// cache reads. `counts` (the selection's count of positions a row, or 0) ends a row's walk once all
// its positions are taken. "attention of {} query heads over {} KV heads, {} rows a group: KV heads
// that divide the query heads and 1 or 16 rows a group are wanted" otherwise; no rows is Ok without
// a launch.
Status qx_block_attention(const QxStepKernels& k, CUstream stream, const QxSelectedAttention& a, uint32_t query_heads,
                          uint32_t kv_heads, uint32_t group_rows, CUdeviceptr counts = 0);

// ---- the n-gram injection (the row preparation's kernels) ----------------------------------

// `rows` rows of the four hidden streams of `width` values and their projected n-gram rows (the four
// streams' keys, then the value: 5 x width a row); the gated values and their normed form (4 x width
// a row each) pass from the first kernel to the second; the n-gram window holds the nine normed rows
// before the call and is left holding the last nine.
struct QxPleLaunch {
  CUdeviceptr projected = 0, hidden = 0;
  CUdeviceptr key_weight = 0, query_weight = 0, conv_weight = 0;  // norm_key, norm_query, norm_conv (4 x width bf16)
  CUdeviceptr conv = 0;                                           // the convolution's weights, 4 taps a channel (bf16)
  CUdeviceptr gated = 0, normed = 0, window = 0;
  uint32_t width = 0, rows = 0;
  float eps = 0;
};
// The gates (slot 29): "streams of {}: PLE takes up to 4,096" for a wider stream.
Status launch_qx_s29(const QxStepKernels& k, CUstream stream, const QxPleLaunch& a);
// The convolution of the normed gated values folded into the hidden rows with them (slot 30).
Status launch_qx_s30(const QxStepKernels& k, CUstream stream, const QxPleLaunch& a);

}  // namespace pelk
