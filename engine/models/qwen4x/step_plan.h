// The qwen4x layer step's choices of kernels by row count and shape, on their own: how a
// linear-attention step runs its convolution and delta rule, and which road the indexed attention
// takes.
#pragma once

#include <cstdint>
#include <vector>

namespace pelk {

// How a linear-attention step of `rows` rows runs.
struct QxGdnPlan {
  bool fused = false;            // convolution, small product, delta rule and norm in two launches
  bool two_kernel_conv = false;  // the convolution of many rows (else the one-launch kernel)
  bool chunked = false;          // the chunked delta rule in pieces of `piece` rows
  bool token_mode = false;       // the token-wise rule's mode flag
  uint64_t piece = 0;
};
// `small_plain`: the layer's second projection is a plain bf16 matrix; `step_rows` > 0.
QxGdnPlan qx_gdn_plan(uint64_t rows, bool sigmoid_gate, bool small_plain, bool chunked_delta, uint64_t step_rows);
// The row counts of the chunked rule's pieces: pieces of `piece` rows, the last one shorter.
std::vector<uint64_t> qx_delta_pieces(uint64_t rows, uint64_t piece);

// The indexed attention's shape: token budget, compress ratio (> 0), positions limit, heads.
struct QxAttentionShape {
  uint64_t budget = 0, ratio = 0, limit = 0;
  uint32_t heads = 0, kv_heads = 0, indexer_heads = 0;
};
enum class QxSelectedRoad : uint8_t {
  none,     // causal attention over every position
  rows,     // 24 query heads over 2, 9 rows or more
  split,    // 24 over 2, up to 8 rows: pieces of the selection, then their merge
  grouped,  // any other head shape, `rows_per_group` query rows a group
};
struct QxAttentionPlan {
  bool scores = false;  // block scores before the selection
  bool tiled = false;   // by tiles (4 indexer heads), else by rows
  uint64_t blocks = 0;  // scores a row
  QxSelectedRoad road = QxSelectedRoad::none;
  uint32_t rows_per_group = 0;
};
// Causal attention when every row's context fits the budget and its tail (9 rows or more, or a
// positions limit that never leaves it); block scores, selection and attention over the selected
// blocks otherwise.
QxAttentionPlan qx_attention_plan(const QxAttentionShape& shape, uint64_t rows, uint64_t start);

}  // namespace pelk
