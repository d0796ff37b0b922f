/*
 * Runs one layer over a batch of rows in two halves that share the same pass buffers. Each half
 * mixes the hidden rows down into the normed buffer, computes its result from there into the layer
 * output buffer, and folds that back into the hidden rows with the scratch its mixer wrote.
 * Because the next half or layer overwrites those buffers, launches must go onto the stream in
 * this order. What lasts between batches (convolution and delta states, key, value and indexer
 * caches) lies in engine-wide buffers, cut into slices by the layer's kind_index. The first launch
 * that fails ends the step, and its error is returned.
 */
#include "models/qwen4x/layer_step.h"

#include <cmath>
#include <optional>

#include "base/error.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/products.h"

namespace pelk {

namespace {

// kLinearHead is the width of one linear-attention head, so one head's delta state is 128 x 128
// four-byte values, 65536 bytes. kDraftRows is the row count the offsets in gdn_areas are worked
// out for.
constexpr uint64_t kLinearHead = 128, kDraftRows = 8;

CUdeviceptr pass(const Qwen4xEngine& e, QxPassBuffer b) { return e.pass[b].ptr; }

// The experts half's mixer scratch: the long-prompt road's for its hidden rows (at their row), else
// the engine's.
CUdeviceptr second_scratch(const Qwen4xEngine& e, CUdeviceptr hidden) {
  // A hidden row is hc_count x hidden_size values of two bytes, a scratch row hc_count values of
  // four. The byte offset is divided down to a whole row index before it is scaled up: with
  // hc_count 4, hidden row 100 gets the scratch at byte 1600.
  const uint64_t row_bytes = e.weights.config.hc_count * e.weights.config.hidden_size * 2;
  // The choice goes by address, not by mode: hidden rows outside the long-prompt buffer use the
  // engine's scratch even while long-prompt buffers exist.
  if (e.long_prompt && hidden >= e.long_prompt->hidden.ptr &&
      hidden < e.long_prompt->hidden.ptr + e.long_prompt->hidden.bytes)
    return e.long_prompt->mixer_scratch.ptr + (hidden - e.long_prompt->hidden.ptr) / row_bytes *
                                                  e.weights.config.hc_count * 4;
  return e.second_mixer_scratch.ptr;
}

// The linear-attention areas: the first projection (A), the convolution output (C) and the small
// product (B). A verification pass writes them into the layer's draft slot, so that the accepted
// prefix can be replayed.
struct GdnAreas {
  CUdeviceptr a = 0, b = 0, c = 0;
};

// The slot holds A, then C, then B, each sized for 8 rows of bf16. A row of A is 256 * (d + v)
// values, so 8 rows take 4096 * (d + v) bytes; a row of C is 256 * d + 128 * v values, so 8 rows
// take 4096 * d + 2048 * v bytes.
GdnAreas gdn_areas(const Qwen4xEngine& e, const Qwen4xLayer& l, uint64_t rows, uint64_t d, uint64_t v) {
  if (e.verifying && e.draft) {
    // A ninth row of A would run into C, and a ninth row of C into B.
    if (rows > kDraftRows) internal_fault("a verification pass of up to 8 rows");
    const CUdeviceptr base = e.draft->slots.ptr + l.kind_index * e.draft->slot_stride;
    const CUdeviceptr c = base + 4096 * (d + v);
    // The initialiser follows the field order a, b, c, which is not the order of the areas in
    // memory.
    return {base, c + 4096 * d + 2048 * v, c};
  }
  return {pass(e, kQxAreaA), pass(e, kQxAreaB), pass(e, kQxAreaC)};
}

// The chunked rule's workspace for one piece, taken for the piece's two launches.
Status chunked_delta_piece(Qwen4xEngine& e, const DeltaRuleLaunch& d) {
  // There is one workspace for the whole engine, so a second claim while the first still holds it
  // is a fault rather than a wait.
  DeltaWorkspaceCell& cell = e.sets.b.delta;
  if (cell.in_use) internal_fault("the delta rule's workspace free");
  // Heads the rule refuses meet its refusal before any workspace is made.
  if (d.key_heads > 0 && d.rows > 0 && d.value_heads % d.key_heads == 0) {
    // The size is asked for this piece's rows, not the whole batch's, which is why cutting a batch
    // into pieces bounds the workspace.
    const uint64_t want = qx_delta_workspace_bytes(uint32_t(d.rows), uint32_t(d.value_heads), uint32_t(d.key_heads));
    if (Status s = grow_qx_delta_workspace(e.sets, want)) return s;
  }
  // The flag covers the enqueueing only and comes down before the status is returned, so a failed
  // launch does not leave the workspace claimed. release_delta_workspace faults on a flag left up.
  cell.in_use = 1;
  Status s = launch_qx_s39_40(e.sets.b, e.device.stream, d);
  cell.in_use = 0;
  return s;
}

// The normed rows go through the first product into A and the small product into B; the
// convolution turns A into C; the delta rule reads C and B, updates the layer's state and writes
// the attention rows; the gated norm and the last product finish them. The fused road does the
// same in fewer launches.
Status linear_attention(Qwen4xEngine& e, Qwen4xLayer& l, uint64_t rows, CUdeviceptr output) {
  const Qwen4xConfig& c = e.weights.config;
  const uint64_t d = c.linear_num_key_heads, v = c.linear_num_value_heads;
  // w is the part of a row of A that the convolution takes, and the v * 128 columns after it go to
  // the gated norm. With d = 16 and v = 32, w is 8192 and a_width 12288, so the norm's columns
  // start 16384 bytes into each row.
  const uint64_t w = d * 2 * kLinearHead + v * kLinearHead, a_width = w + v * kLinearHead;
  const CUstream s = e.device.stream;
  if (l.attention.size() < 3 || l.small.size() < 4) internal_fault("a linear-attention layer's weights");
  const GdnAreas areas = gdn_areas(e, l, rows, d, v);
  const CUdeviceptr normed = pass(e, kQxNormed), attention = pass(e, kQxAttentionOutput);
  // Each linear layer owns three rows of w bf16 values here, and below it v heads of delta state:
  // 2 MiB a layer for v = 32. Both strides must agree with how the engine sized these buffers.
  const CUdeviceptr conv_state = e.conv_states.ptr + l.kind_index * 3 * w * 2;
  const CUdeviceptr state = e.delta_states.ptr + l.kind_index * v * kLinearHead * kLinearHead * 4;
  if (Status st = qx_product_any(e, l.attention[0], normed, rows, areas.a)) return st;

  const DeviceTensor& small = l.attention[1];
  const QxGdnPlan plan = qx_gdn_plan(rows, e.sigmoid_gate, small.variant == TensorVariant::plain, e.chunked_delta,
                                     e.step_rows);
  DeltaRuleLaunch rule;
  rule.conv = areas.c;
  rule.conv_stride = int32_t(w);
  rule.ba = areas.b;
  rule.ba_stride = int32_t(2 * v);
  rule.a_log = l.small[1].ptr;
  rule.dt_bias = l.small[2].ptr;
  rule.states = state;
  rule.output = attention;
  rule.rows = int32_t(rows);
  rule.key_heads = int32_t(d);
  rule.value_heads = int32_t(v);
  const QxGatedNorm norm{areas.a + w * 2, int32_t(a_width), l.small[3].ptr, e.eps};

  // Here one launch does the convolution together with the small product, and a second does the
  // delta rule together with the gated norm, so only the output product is left. The matrix is
  // passed as a bare pointer, which fits a plain tensor only.
  if (plan.fused) {
    QxConvProductLaunch front;
    front.mixed = areas.a;
    front.mixed_stride = int32_t(a_width);
    front.conv_weight = l.small[0].ptr;
    front.conv_state = conv_state;
    front.conv_out = areas.c;
    front.rows = int32_t(rows);
    front.channels = int32_t(w);
    front.x = normed;
    front.x_width = int32_t(c.hidden_size);
    front.matrix = small.data.ptr;
    front.y = areas.b;
    front.y_stride = int32_t(2 * v);
    front.outputs = int32_t(small.rows);
    if (Status st = launch_qx_s20(e.sets.b, s, front)) return st;
    // A two-row verification keeps the state after its first row, in case only that one is taken.
    CUdeviceptr first_state = 0;
    // The snapshot buffer is cut with the same stride as delta_states, so a layer's copy sits at
    // the same offset as its live state.
    if (rows == 2 && e.verifying && e.draft && qx_fused_gdn_ok(e))
      first_state = e.draft->delta_snapshot.ptr + l.kind_index * v * kLinearHead * kLinearHead * 4;
    if (Status st = launch_qx_s21(e.sets.b, s, rule, norm, first_state)) return st;
    return qx_product_any(e, l.attention[2], attention, rows, output);
  }

  if (Status st = qx_product_any(e, small, normed, rows, areas.b)) return st;
  Status conv = plan.two_kernel_conv
                    ? launch_qx_s37(e.sets.b, s, areas.a, int32_t(a_width), l.small[0].ptr, conv_state, areas.c,
                                    uint32_t(rows), uint32_t(w))
                    : launch_pk_37(e.qwen, s, areas.a, int32_t(a_width), l.small[0].ptr, conv_state, areas.c,
                                   int32_t(rows), uint32_t(w));
  if (conv) return conv;
  // Pieces run in row order over one state: rule.states is not moved on, so each piece continues
  // from what the one before it left. Running them in another order would change the result.
  if (plan.chunked) {
    uint64_t done = 0;
    for (uint64_t n : qx_delta_pieces(rows, plan.piece)) {
      DeltaRuleLaunch piece = rule;
      // Only the per-row pointers advance, by the rows done times the row width times two bytes.
      // After a first piece of 1024 rows with v = 32, the output moves on by 1024 * 32 * 128 * 2
      // bytes, 8 MiB.
      piece.conv = rule.conv + done * w * 2;
      piece.ba = rule.ba + done * 2 * v * 2;
      piece.output = rule.output + done * v * kLinearHead * 2;
      piece.rows = int32_t(n);
      if (Status st = chunked_delta_piece(e, piece)) return st;
      done += n;
    }
  } else if (Status st = launch_pk_59_60(e.qwen, s, plan.token_mode, rule)) {
    return st;
  }
  if (!e.sigmoid_gate) return std::string("a GDN with a silu output gate: Zeza3.8-Dovoz-Arad's is a sigmoid");
  if (Status st = launch_qx_s28(e.sets.b, s, attention, uint32_t(rows), int32_t(v), norm)) return st;
  return qx_product_any(e, l.attention[2], attention, rows, output);
}

// The causal attention of rows whose whole context the budget holds: the Qwen set's gated attention.
Status qx_causal_attention(const QwenKernels& k, CUstream stream, const GatedAttentionLaunch& a) {
  return launch_pk_1(k, stream, a);
}

// Queries stay in a pass buffer while keys and values go into the layer's cache, so attention must
// be launched after the rotary step that stores this batch. The indexer then decides whether rows
// attend to the whole context or to selected blocks of it.
Status full_attention(Qwen4xEngine& e, Qwen4xLayer& l, uint64_t rows, CUdeviceptr positions, uint64_t start,
                      CUdeviceptr output) {
  const Qwen4xConfig& c = e.weights.config;
  const uint64_t hq = c.num_attention_heads, hk = c.num_key_value_heads, hd = c.head_dim;
  const uint64_t hi = c.indexer_head_dim, ni = c.indexer_n_heads, ratio = c.indexer_compress_ratio;
  const uint64_t L = e.positions_limit;
  const CUstream s = e.device.stream;
  if (l.attention.size() < 3 || l.small.size() < 4) internal_fault("a full-attention layer's weights");
  // The ratio divides the position limit just below, so zero has to be stopped first.
  if (ratio == 0) internal_fault("an indexer compress ratio");
  const CUdeviceptr normed = pass(e, kQxNormed), mixed = pass(e, kQxAreaA), queries = pass(e, kQxAttentionQuery);
  const CUdeviceptr attention = pass(e, kQxAttentionOutput);
  // A mixed row holds queries and gate (hq heads each) and keys and values (hk heads each). With
  // hq = 16, hk = 4 and hd = 128 that is 5120 values, of which a query row is 2048.
  const int32_t mixed_stride = int32_t(2 * hd * (hq + hk)), query_stride = int32_t(hq * hd);
  const uint64_t cache_slice = hk * hd * L * l.kind_index * 2;
  const CUdeviceptr keys = e.key_cache.ptr + cache_slice, values = e.value_cache.ptr + cache_slice;
  const CUdeviceptr index_keys = e.indexer_keys.ptr + l.kind_index * hi * 2 * L;
  // The extra row covers a last block that is only partly filled: a limit of 1000 with ratio 32
  // gives 31 + 1 rows.
  const CUdeviceptr compressed = e.indexer_compressed.ptr + (L / ratio + 1) * l.kind_index * hi * 2;

  if (Status st = qx_product_any(e, l.attention[0], normed, rows, mixed)) return st;
  QkRotaryLaunch q;
  q.mixed = mixed;
  q.mixed_stride = mixed_stride;
  q.q_norm = l.small[0].ptr;
  q.k_norm = l.small[1].ptr;
  q.cosines = e.rotary_cos.ptr;
  q.sines = e.rotary_sin.ptr;
  q.rotary_dims = uint32_t(c.rotary_dim);
  q.positions = positions;
  q.queries = queries;
  q.keys = keys;
  q.values = values;
  q.heads = uint32_t(hq);
  q.kv_heads = uint32_t(hk);
  q.eps = e.eps;
  if (Status st = launch_pk_135(e.qwen, s, uint32_t(rows), q)) return st;

  const CUdeviceptr index_rows = pass(e, kQxIndexerQueries), index_heads = pass(e, kQxIndexerHeads);
  // The indexer's keys and compressed blocks are brought up to date before the plan is known, even
  // if this batch then attends to everything. Otherwise a later batch that outgrows the budget
  // would score blocks that were not written.
  if (Status st = qx_product_any(e, l.attention[2], normed, rows, index_rows)) return st;
  QxIndexerRows ix;
  ix.qk = index_rows;
  ix.weight = l.small[2].ptr;
  ix.cosines = e.rotary_cos.ptr;
  ix.sines = e.rotary_sin.ptr;
  // Each row carries ni query heads and one key head: with ni = 4 and hi = 128, 640 values come in
  // and 512 go out as queries.
  ix.qk_stride = int32_t((ni + 1) * hi);
  ix.positions = positions;
  ix.queries = index_heads;
  ix.key_cache = index_keys;
  ix.heads = uint32_t(ni);
  ix.eps = e.eps;
  if (Status st = launch_qx_s31(e.sets.b, s, ix, uint32_t(rows))) return st;
  QxCompressedKeys ck;
  ck.key_cache = index_keys;
  ck.weight = l.small[3].ptr;
  ck.cosines = e.rotary_cos.ptr;
  ck.sines = e.rotary_sin.ptr;
  ck.ratio = int32_t(ratio);
  ck.positions = positions;
  ck.compressed = compressed;
  ck.rows = uint32_t(rows);
  ck.eps = e.eps;
  if (Status st = launch_qx_s32(e.sets.b, s, ck)) return st;

  const QxAttentionShape shape{c.indexer_budget, ratio, L, uint32_t(hq), uint32_t(hk), uint32_t(ni)};
  const QxAttentionPlan plan = qx_attention_plan(shape, rows, start);
  if (plan.road == QxSelectedRoad::none) {
    GatedAttentionLaunch a;
    a.queries = queries;
    a.query_stride = query_stride;
    a.mixed = mixed;
    a.mixed_stride = mixed_stride;
    a.keys = keys;
    a.values = values;
    a.positions = positions;
    a.output = attention;
    a.output_stride = query_stride;
    a.rows = uint32_t(rows);
    a.heads = uint32_t(hq);
    a.kv_heads = uint32_t(hk);
    if (Status st = qx_causal_attention(e.qwen, s, a)) return st;
    return qx_product_any(e, l.attention[1], attention, rows, output);
  }

  const CUdeviceptr scores = pass(e, kQxBlockScores);
  // The usual dot-product scaling by the head width: hi = 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(float(hi));
  if (plan.scores && plan.tiled) {
    QxAttentionTiled t;
    t.queries = index_heads;
    t.keys = compressed;
    t.positions = positions;
    t.scores = scores;
    t.rows = uint32_t(rows);
    t.blocks = uint32_t(plan.blocks);
    t.query_stride = int32_t(ni * hi);
    t.scale = scale;
    if (Status st = launch_qx_attention_tiled(e.sets.b, s, t)) return st;
  } else if (plan.scores) {
    QxAttentionRows r;
    r.queries = index_heads;
    r.query_stride = int32_t(ni * hi);
    r.keys = compressed;
    r.weights = e.ones_bf16.ptr;  // the indexer's heads weigh alike
    r.ones = e.ones_bf16.ptr;
    r.scores = scores;
    r.c = uint32_t(plan.blocks);
    r.d = uint32_t(hi);
    r.e = uint32_t(ni);
    r.h = uint32_t(rows);
    r.a = int32_t(start);
    r.b = int32_t(ratio);
    r.scale = scale;
    if (Status st = launch_qx_attention_rows(e.sets.a, s, r)) return st;
  }
  // The selection row is wider than the picked blocks fill. A budget of 1024 with ratio 16 gives
  // 64 picks covering 1024 places, and a width of 1039.
  const uint64_t width = c.indexer_budget + ratio - 1;
  QxSelect pick;
  pick.scores = scores;
  pick.len = int32_t(plan.blocks);
  pick.positions = positions;
  pick.selection = pass(e, kQxSelection);
  pick.counts = pass(e, kQxRowScalars);
  pick.ratio = int32_t(ratio);
  pick.width = int32_t(width);
  pick.picks = uint32_t(c.indexer_budget / ratio);
  if (Status st = launch_qx_s36(e.sets.b, s, pick, uint32_t(rows))) return st;

  QxSelectedAttention a;
  a.queries = queries;
  a.query_stride = query_stride;
  a.gate = mixed;
  a.gate_stride = mixed_stride;
  a.keys = keys;
  a.values = values;
  a.selection = pick.selection;
  a.output = attention;
  a.output_stride = query_stride;
  a.positions = positions;
  a.budget = int32_t(width);
  Status st;
  // Field b changes meaning with the road: it is the row count for the rows and block roads, but
  // the selection width for the split road, which takes its rows as a separate argument. The
  // default case cannot be reached by `none`, which returned above.
  switch (plan.road) {
    case QxSelectedRoad::rows:
      a.b = uint32_t(rows);
      st = launch_qx_s34(e.sets.b, s, a);
      break;
    case QxSelectedRoad::split:
      a.b = uint32_t(width);
      st = launch_qx_s19(e.sets.b, s, a, e.attention_partials.ptr, uint32_t(rows));
      break;
    default:
      a.b = uint32_t(rows);
      st = qx_block_attention(e.sets.b, s, a, uint32_t(hq), uint32_t(hk), plan.rows_per_group, pick.counts);
      break;
  }
  if (st) return st;
  return qx_product_any(e, l.attention[1], attention, rows, output);
}

}  // namespace

// With `skip_residual` the caller finds the result in kQxLayerOutput and must fold it before
// another layer overwrites that buffer or the first mixer scratch.
Status qx_layer_step(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, CUdeviceptr positions, uint64_t start,
                     CUdeviceptr hidden, bool skip_residual) {
  const CUdeviceptr scratch = pass(e, kQxFirstMixerScratch), output = pass(e, kQxLayerOutput);
  if (Status st = qx_gated_residual(e, layer.attention_hc, hidden, rows, pass(e, kQxNormed), 0, scratch, std::nullopt))
    return st;
  Status st = layer.full_attention ? full_attention(e, layer, rows, positions, start, output)
                                   : linear_attention(e, layer, rows, output);
  if (st || skip_residual) return st;
  return launch_qx_s27(e.sets.b, e.device.stream, hidden, output, scratch, uint32_t(e.weights.config.hidden_size),
                       uint32_t(rows));
}

// Reuses the attention half's normed and output buffers, so it must follow that half's fold. The
// same scratch pointer has to go to the mixer and the fold.
Status qx_moe_step(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, CUdeviceptr hidden) {
  if (!layer.experts) return std::string("a layer without its block of experts");
  const CUdeviceptr scratch = second_scratch(e, hidden), normed = pass(e, kQxNormed);
  const CUdeviceptr output = pass(e, kQxLayerOutput);
  if (Status st = qx_gated_residual(e, layer.mlp_hc, hidden, rows, normed, 0, scratch, std::nullopt)) return st;
  if (Status st = qx_experts_forward(*layer.experts, e, normed, rows, output)) return st;
  return launch_qx_s27(e.sets.b, e.device.stream, hidden, output, scratch, uint32_t(e.weights.config.hidden_size),
                       uint32_t(rows));
}

// One linear layer whose small product is not plain refuses the fused road for the whole model.
// Absent and full-attention layers do not count, so a sigmoid-gated model without linear layers
// passes.
bool qx_fused_gdn_ok(const Qwen4xEngine& e) {
  if (!e.sigmoid_gate) return false;
  for (const std::optional<Qwen4xLayer>& l : e.weights.layers) {
    if (!l || l->full_attention) continue;
    if (l->attention.size() < 2 || l->attention[1].variant != TensorVariant::plain) return false;
  }
  return true;
}

}  // namespace pelk
