/*
 * Decides which kernels a step launches without launching anything itself: the plans are plain
 * values computed from row counts and shapes, and qx_delta_pieces cuts a long step into pieces of
 * a given size. A zero ratio or piece size is an internal fault.
 */
#include "models/qwen4x/step_plan.h"

#include <algorithm>

#include "base/error.h"

namespace pelk {

namespace {

constexpr uint64_t kFusedRows = 8, kOneLaunchConvRows = 16, kDeltaPieceLimit = 1024;

}  // namespace

QxGdnPlan qx_gdn_plan(uint64_t rows, bool sigmoid_gate, bool small_plain, bool chunked_delta, uint64_t step_rows) {
  QxGdnPlan p;
  if (rows <= kFusedRows && sigmoid_gate && small_plain) {
    p.fused = true;
    return p;
  }
  // Up to 16 rows the convolution stays in one launch; 17 rows set the flag.
  p.two_kernel_conv = rows > kOneLaunchConvRows;
  if (rows > kOneLaunchConvRows && chunked_delta) {
    if (step_rows == 0) internal_fault("a step of rows");
    p.chunked = true;
    p.piece = std::min(step_rows, kDeltaPieceLimit);
    return p;
  }
  p.token_mode = rows >= 2 && chunked_delta;
  return p;
}

std::vector<uint64_t> qx_delta_pieces(uint64_t rows, uint64_t piece) {
  if (piece == 0) internal_fault("a piece of rows");
  std::vector<uint64_t> out;
  // 2500 rows in pieces of 1024 give 1024, 1024 and 452.
  for (uint64_t done = 0; done < rows; done += piece) out.push_back(std::min(piece, rows - done));
  return out;
}

QxAttentionPlan qx_attention_plan(const QxAttentionShape& shape, uint64_t rows, uint64_t start) {
  if (shape.ratio == 0) internal_fault("an indexer compress ratio");
  QxAttentionPlan p;
  // A budget of 2048 and a ratio of 16 reach 2063 positions: 100 rows from position 1900 end at
  // 2000 and stay causal.
  const uint64_t reach = shape.budget + shape.ratio - 1;
  // Every row sees at most `reach` positions when the limit does: the selection would keep them all.
  if ((rows > kFusedRows && start + rows <= reach) || shape.limit <= reach) return p;
  p.scores = true;
  p.tiled = shape.indexer_heads == 4;
  p.blocks = p.tiled && rows > kFusedRows ? (start + rows) / shape.ratio : shape.limit / shape.ratio;
  if (shape.heads == 24 && shape.kv_heads == 2) {
    p.road = rows > kFusedRows ? QxSelectedRoad::rows : QxSelectedRoad::split;
  } else {
    p.road = QxSelectedRoad::grouped;
    p.rows_per_group = rows > kFusedRows ? 1 : 16;
  }
  return p;
}

}  // namespace pelk
