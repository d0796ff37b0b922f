// Attention over the indexer's selected positions in the qwen4x full-attention layers (24 query
// heads over 2 KV heads of 256), as transformers' qwen4_exp Attention computes it with the mask its
// indexer's selection builds: softmax(q k^T / 16) over the selected positions of the row (a
// selection of -1 is none), times v, times sigmoid of the head's output gate (the gate half of the
// q_proj row, [query 256, gate 256] a head). Order of sums: each score adds eight products a lane,
// then a warp tree; the softmax runs online over the selection in its order, in base 2; f32
// throughout, the output rounded to bf16 once.
#include "head_softmax.cuh"

namespace pelk_kernels {

constexpr unsigned kSelectedHeads = 24, kSelectedKv = 2, kSelectedRows = 2, kQxHead = 256;

// pk_141's body: block b serves rows 2b and 2b + 1, warp w their (row, head) pairs w, w + 4, ...
__device__ void selected_attention_rows(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride,
                                        const bf16* keys, const bf16* values, const int* selection, bf16* out,
                                        int out_stride, const int* positions, int width, unsigned rows, float scale) {
  const unsigned warp = threadIdx.x / 32, warps = blockDim.x / 32;
  const unsigned group = kSelectedHeads / kSelectedKv;
  for (unsigned item = warp; item < kSelectedRows * kSelectedHeads; item += warps) {
    const unsigned t = blockIdx.x * kSelectedRows + item / kSelectedHeads, head = item % kSelectedHeads;
    if (t >= rows) continue;
    float q[8];
    load_query_head(q, queries + size_t(t) * unsigned(query_stride) + head * kQxHead);
    RowSoftmax r;
    attend_selection(r, q, keys, values, kSelectedKv, head / group, selection + size_t(t) * unsigned(width), 0,
                     unsigned(width), positions[t], scale);
    store_gated_head(r, mixed + size_t(t) * unsigned(mixed_stride) + head * 2 * kQxHead + kQxHead,
                     out + size_t(t) * unsigned(out_stride) + head * kQxHead);
  }
}

// pk_139's body: block (split, KV head, row) over the row's selection entries split x 128 to
// split x 128 + 127; warp w takes the group's heads w and w + 8. Each writes its partial: the
// running maximum, the sum, then the 256 weighted values (f32), at row x 24 + head, split.
__device__ void selected_attention_splits(const bf16* queries, int query_stride, const bf16* keys, const bf16* values,
                                          const int* selection, const int* positions, unsigned width, float scale,
                                          float* partials) {
  constexpr unsigned kPiece = 128, kPartial = kQxHead + 2;
  const unsigned split = blockIdx.x, kv_head = blockIdx.y, t = blockIdx.z;
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32, warps = blockDim.x / 32;
  const unsigned group = kSelectedHeads / kSelectedKv, splits = gridDim.x;
  const int* chosen = selection + size_t(t) * width;
  const unsigned from = split * kPiece, to = min(width, from + kPiece);
  for (unsigned g = warp; g < group; g += warps) {
    const unsigned head = kv_head * group + g;
    float q[8];
    load_query_head(q, queries + size_t(t) * unsigned(query_stride) + head * kQxHead);
    RowSoftmax r;
    attend_selection(r, q, keys, values, kSelectedKv, kv_head, chosen, from, to, positions[t], scale);
    float* p = partials + ((size_t(t) * kSelectedHeads + head) * splits + split) * kPartial;
    if (lane == 0) {
      p[0] = r.max;
      p[1] = r.sum;
    }
    for (unsigned j = 0; j < 8; ++j) p[2 + lane * 8 + j] = r.acc[j];
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Attention of 9 rows or more over their selected positions, ceil(rows / 2) blocks of 128: query
// rows (24 x 256, normed and rotated) and their width, the attention projection rows (for the
// gates) and their width, the layer's K and V caches, the selection (width positions a row), output
// rows and their width, the rows' positions (a selected position past the row's is skipped), width,
// rows, the base-2 scale.
extern "C" __global__ void __launch_bounds__(128)
    pk_141(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride, const bf16* keys,
           const bf16* values, const int* selection, bf16* out, int out_stride, const int* positions, int width,
           unsigned rows, float scale) {
  selected_attention_rows(queries, query_stride, mixed, mixed_stride, keys, values, selection, out, out_stride,
                          positions, width, rows, scale);
}
PELK_KERNEL(pk_141, 128)

// Attention of up to 8 rows over their selected positions in pieces of 128 entries, (pieces, 2,
// rows) blocks of 256 (pk_2 merges the pieces and applies the gates): query rows and their width,
// the K and V caches, the selection (width positions a row), the rows' positions, width, the base-2
// scale, the partials (rows x 24 x pieces x 258 f32).
extern "C" __global__ void __launch_bounds__(256)
    pk_139(const bf16* queries, int query_stride, const bf16* keys, const bf16* values, const int* selection,
           const int* positions, unsigned width, float scale, float* partials) {
  selected_attention_splits(queries, query_stride, keys, values, selection, positions, width, scale, partials);
}
PELK_KERNEL(pk_139, 256)
