/*
 * Runs the leaf codec of kv_leaf.h over host memory on the calling thread. The calls that touch
 * leaves check the store arguments first, which also yields the leaf head count, then build a Leaf
 * view per index and hand it to the write, release or decode step. work_put touches no leaf: it
 * copies plain values into the same work area layout that gather_leaves fills.
 */
#include "gpulib/kv_codec.h"

#include <algorithm>
#include <vector>

#include "gpulib/kv_leaf.h"

namespace pelk::kv {

// For example, 8 heads of 256 channels give 16 leaf heads, while 64 such heads give 128, one too
// many, and so 0.
uint32_t leaf_heads(int64_t H, int64_t D) {
  if (H <= 0 || D <= 0 || D % kHeadChannels != 0) return 0;
  int64_t hp = H * (D / kHeadChannels);
  return hp > kMaxHeads ? 0 : (uint32_t)hp;
}

namespace {

// Checks the store arguments; gives the leaf heads in `hp`.
int32_t check_store(const StoreArgs& s, uint32_t& hp) {
  if (s.D <= 0 || s.D % kHeadChannels != 0) return kBadHeadSize;
  hp = leaf_heads(s.H, s.D);
  // The bay limit keeps the overflow count within its 12 bits of the leaf word: 3071 + 16 x 64
  // chunk entries = 4095.
  if (!hp || s.bay < 0 || s.bay > 3071 || s.chunks < 0 || s.lumps < 0) return kBadArgument;
  // Leaf headers are accessed as 32-bit words, hence the multiple of 4. With 8 leaf heads and no
  // bay a leaf takes 256 + 8 x 6144 = 49408 bytes.
  if (s.leaf_stride % 4 != 0 || (uint64_t)s.leaf_stride < leaf_bytes(hp, s.bay)) return kBadArgument;
  if ((s.chunks && !s.extra) || (s.lumps && !s.second)) return kBadArgument;
  return kOk;
}

// Decoders pass a null `st`, as decoding touches no status word. A layer of -1 becomes kAnyLayer
// in the cast.
Leaf leaf_at(const StoreArgs& s, const StatusArgs* st, uint32_t hp, uint64_t index) {
  LeafSpace space = make_space(s.store, (uint64_t)s.leaf_stride, hp, (uint32_t)s.bay, (uint32_t)s.layer, s.kbase,
                               s.vbase, s.extra, (uint64_t)s.chunks, s.second, (uint64_t)s.lumps,
                               st ? st->words : nullptr, st ? (uint64_t)st->aux : 0, st ? st->lost : nullptr,
                               st ? (uint64_t)std::max<int64_t>(st->lost_bits, 0) : 0);
  return space.at(index);
}

}  // namespace

int32_t write_tokens(const StoreArgs& s, const StatusArgs& st, const uint16_t* key, int64_t key_stride,
                     const uint16_t* value, int64_t value_stride, const int64_t* cells, int64_t n) {
  uint32_t hp = 0;
  if (int32_t r = check_store(s, hp)) return r;
  // A ring needs at least one slot because its index is taken modulo aux; releasing pushes to no
  // ring and asks only for the words.
  if (!st.words || st.aux < 1) return kNoRing;
  if (n < 0) return kBadArgument;
  std::vector<int64_t> order;
  order.reserve(n);
  for (int64_t t = 0; t < n; ++t) {
    if (cells[t] >= 0) order.push_back(t);
  }
  // Stability matters, as position 0 resets a leaf and an earlier position drops later ones. Cells
  // 17, 3, 16 are written as 3, 17, 16, and 16 then clears what 17 stored.
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return cells[a] / kPositions < cells[b] / kPositions; });
  for (int64_t t : order) {
    uint64_t cell = (uint64_t)cells[t];
    Leaf L = leaf_at(s, &st, hp, cell / kPositions);
    write_token(L, (uint32_t)(cell % kPositions), key + t * key_stride, value + t * value_stride);
  }
  return kOk;
}

int32_t release_leaves(const StoreArgs& s, const StatusArgs& st, int64_t nblocks, const int32_t* blocks,
                       int64_t n) {
  uint32_t hp = 0;
  if (int32_t r = check_store(s, hp)) return r;
  if (!st.words) return kNoRing;
  for (int64_t i = 0; i < n; ++i) {
    if (blocks[i] < 0 || blocks[i] >= nblocks) continue;
    release_leaf(leaf_at(s, &st, hp, (uint64_t)blocks[i]));
  }
  return kOk;
}

int32_t unpack_leaves(const StoreArgs& s, const int32_t* leaves, int64_t n, uint16_t* out_k, uint16_t* out_v) {
  uint32_t hp = 0;
  if (int32_t r = check_store(s, hp)) return r;
  uint64_t block = kPositions * (uint64_t)hp * kHeadChannels;
  for (int64_t i = 0; i < n; ++i) {
    if (leaves[i] < 0) continue;
    decode_leaf(leaf_at(s, nullptr, hp, (uint64_t)leaves[i]), out_k + i * block, out_v + i * block);
  }
  return kOk;
}

int32_t gather_leaves(const StoreArgs& s, const int32_t* leaves, const int32_t* dst, int64_t n, uint16_t* out) {
  uint32_t hp = 0;
  if (int32_t r = check_store(s, hp)) return r;
  uint64_t row = (uint64_t)hp * kHeadChannels;
  // Reused for each leaf without clearing: decode_leaf writes every value, with 0 for unfilled
  // positions.
  std::vector<uint16_t> k(kPositions * row), v(kPositions * row);
  uint64_t D = (uint64_t)s.D, H = (uint64_t)s.H;
  for (int64_t i = 0; i < n; ++i) {
    if (leaves[i] < 0 || dst[i] < 0) continue;
    decode_leaf(leaf_at(s, nullptr, hp, (uint64_t)leaves[i]), k.data(), v.data());
    uint16_t* block = out + (uint64_t)dst[i] * kPositions * H * 2 * D;
    for (uint64_t p = 0; p < kPositions; ++p) {
      for (uint64_t h = 0; h < H; ++h) {
        uint16_t* o = block + (p * H + h) * 2 * D;
        // The leaf heads of one KV head are adjacent, so its D values form one run: with D = 256,
        // head 1 starts at 256, where leaf head 2 begins.
        std::copy_n(k.data() + p * row + h * D, D, o);
        std::copy_n(v.data() + p * row + h * D, D, o + D);
      }
    }
  }
  return kOk;
}

int32_t work_put(const uint16_t* key, int64_t key_stride, const uint16_t* value, int64_t value_stride,
                 const int64_t* cells, int64_t n, int64_t H, int64_t D, uint16_t* out, int64_t out_blocks) {
  if (H <= 0 || D <= 0) return kBadArgument;
  for (int64_t i = 0; i < n; ++i) {
    int64_t c = cells[i];
    if (c < 0 || c / kPositions >= out_blocks) continue;
    // Cell c is position c % 16 of block c / 16, so with out_blocks = 2 cells 0 to 31 are
    // accepted.
    uint16_t* slot = out + (uint64_t)c * H * 2 * D;
    for (int64_t h = 0; h < H; ++h) {
      std::copy_n(key + i * key_stride + h * D, D, slot + h * 2 * D);
      std::copy_n(value + i * value_stride + h * D, D, slot + h * 2 * D + D);
    }
  }
  return kOk;
}

}  // namespace pelk::kv
