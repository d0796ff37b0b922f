// Kernels of the lossless KV cache: the leaf steps of gpulib/kv_leaf.h run on the device.
#include "common.cuh"
#include "gpulib/kv_leaf.h"

namespace pelk_gpu_kernels {

using namespace pelk::kv;

__device__ LeafSpace space_of(uint8_t* store, int64_t leaf_stride, uint32_t hp, uint32_t bay, uint32_t layer,
                              const uint8_t* kbase, const uint8_t* vbase, uint8_t* extra, int64_t chunks,
                              uint8_t* second, int64_t lumps, int32_t* status, uint64_t aux, uint32_t* lost,
                              int64_t lost_bits) {
  return make_space(store, (uint64_t)leaf_stride, hp, bay, layer, kbase, vbase, extra, (uint64_t)chunks, second,
                    (uint64_t)lumps, status, aux, lost, lost_bits > 0 ? (uint64_t)lost_bits : 0);
}

// One thread owns each leaf the step writes: the thread of the leaf's first token, which writes
// all of that leaf's tokens in the order given.
__device__ void write_leaves(const uint16_t* key, int64_t key_stride, const uint16_t* value, int64_t value_stride,
                             const int64_t* cells, int64_t n, const LeafSpace& space) {
  int64_t t = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (t >= n || cells[t] < 0) return;
  int64_t leaf = cells[t] / kPositions;
  if (t > 0 && cells[t - 1] >= 0 && cells[t - 1] / kPositions == leaf) return;  // inside a run of its leaf
  for (int64_t u = 0; u < t; ++u) {
    if (cells[u] >= 0 && cells[u] / kPositions == leaf) return;
  }
  Leaf L = space.at((uint64_t)leaf);
  for (int64_t u = t; u < n; ++u) {
    if (cells[u] < 0 || cells[u] / kPositions != leaf) continue;
    write_token(L, (uint32_t)(cells[u] % kPositions), key + u * key_stride, value + u * value_stride);
  }
}

__device__ void release_leaves(const int32_t* blocks, int64_t n, int64_t nblocks, const LeafSpace& space) {
  int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n || blocks[i] < 0 || blocks[i] >= nblocks) return;
  for (int64_t j = 0; j < i; ++j) {
    if (blocks[j] == blocks[i]) return;  // listed twice: the first place releases it
  }
  release_leaf(space.at((uint64_t)blocks[i]));
}

// Decodes one leaf per block. Value (h, i) goes to out_k or out_v at element
// (position x row + h x 128 + channel) x `scale` + `offset`, where row is hp x 128; callers pick
// scale and offset for their layout through `place`.
template <class Place>
__device__ void decode_block(const Leaf& L, Place place) {
  uint32_t w = L.word();
  uint32_t filled = w & kFilledMask;
  bool second = (w & kSecondBit) && L.lump_valid();
  for (uint32_t h = 0; h < L.hp; ++h) {
    for (uint32_t i = threadIdx.x; i < kHeadValues; i += blockDim.x) {
      uint32_t pos = index_position(i);
      place(h, i) = (filled >> pos & 1u) ? stored_value(L, h, i, second) : (uint16_t)0;
    }
  }
  __syncthreads();
  if (second || (w & kSecondBit)) return;
  uint32_t places = entry_places(L);
  for (uint32_t k = threadIdx.x; k < places; k += blockDim.x) {
    const uint32_t* e = entry_at(L, k);
    if (!e || !(*e >> 31)) continue;
    uint32_t h = entry_head(*e), i = entry_index(*e);
    if (h >= L.hp || !(filled >> index_position(i) & 1u)) continue;
    uint16_t& v = place(h, i);
    v = (uint16_t)((v & 0x80FFu) | entry_class(*e) << 8);
  }
}

}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// kv_write: grid ceil(n / 128), block 128.
extern "C" __global__ void pelk_gpu_kv_write(const uint16_t* key, int64_t key_stride, const uint16_t* value,
                                             int64_t value_stride, const int64_t* cells, int64_t n, uint8_t* store,
                                             int64_t leaf_stride, const uint8_t* kbase, const uint8_t* vbase,
                                             uint32_t hp, uint32_t bay, uint8_t* extra, int64_t chunks,
                                             uint8_t* second, int64_t lumps, uint32_t layer, int32_t* status,
                                             uint32_t* lost, int64_t lost_bits, int64_t aux) {
  LeafSpace s = space_of(store, leaf_stride, hp, bay, layer, kbase, vbase, extra, chunks, second, lumps, status,
                         (uint64_t)aux, lost, lost_bits);
  write_leaves(key, key_stride, value, value_stride, cells, n, s);
}
PELK_KERNEL(pelk_gpu_kv_write, 128)

// kv_release: grid ceil(n / 128), block 128.
extern "C" __global__ void pelk_gpu_kv_release(uint8_t* store, int64_t leaf_stride, int64_t nblocks,
                                               const int32_t* blocks, int64_t n, uint32_t hp, uint32_t bay,
                                               uint8_t* extra, int64_t chunks, uint8_t* second, int64_t lumps,
                                               uint32_t layer, int32_t* status, uint32_t* lost, int64_t lost_bits) {
  LeafSpace s = space_of(store, leaf_stride, hp, bay, layer, nullptr, nullptr, extra, chunks, second, lumps, status,
                         0, lost, lost_bits);
  release_leaves(blocks, n, nblocks, s);
}
PELK_KERNEL(pelk_gpu_kv_release, 128)

// kv_unpack: grid n leaves, block 256; out_k and out_v [n, 16, H, D].
extern "C" __global__ void pelk_gpu_kv_unpack(uint8_t* store, int64_t leaf_stride, const int32_t* leaves,
                                              const uint8_t* kbase, const uint8_t* vbase, uint32_t hp, uint32_t bay,
                                              uint8_t* extra, int64_t chunks, uint8_t* second, int64_t lumps,
                                              uint16_t* out_k, uint16_t* out_v) {
  int64_t b = blockIdx.x;
  if (leaves[b] < 0) return;
  LeafSpace s = space_of(store, leaf_stride, hp, bay, kAnyLayer, kbase, vbase, extra, chunks, second, lumps, nullptr,
                         0, nullptr, 0);
  uint64_t row = (uint64_t)hp * kHeadChannels, block = kPositions * row;
  uint16_t* ok = out_k + b * block;
  uint16_t* ov = out_v + b * block;
  decode_block(s.at((uint64_t)leaves[b]), [&](uint32_t h, uint32_t i) -> uint16_t& {
    uint16_t* o = (i >> 11) ? ov : ok;
    return o[index_position(i) * row + h * kHeadChannels + (i & 127u)];
  });
}
PELK_KERNEL(pelk_gpu_kv_unpack, 256)

// kv_gather: grid n leaves, block 256; leaf leaves[i] into work-area block dst[i], [16, H, 2 D].
extern "C" __global__ void pelk_gpu_kv_gather(uint8_t* store, int64_t leaf_stride, const int32_t* leaves,
                                              const int32_t* dst, const uint8_t* kbase, const uint8_t* vbase,
                                              uint32_t hp, uint32_t heads, uint32_t D, uint32_t bay, uint8_t* extra,
                                              int64_t chunks, uint8_t* second, int64_t lumps, uint16_t* out) {
  int64_t b = blockIdx.x;
  if (leaves[b] < 0 || dst[b] < 0) return;
  LeafSpace s = space_of(store, leaf_stride, hp, bay, kAnyLayer, kbase, vbase, extra, chunks, second, lumps, nullptr,
                         0, nullptr, 0);
  uint32_t per = D / kHeadChannels;  // leaf heads of one KV head
  uint16_t* area = out + (uint64_t)dst[b] * kPositions * heads * 2 * D;
  decode_block(s.at((uint64_t)leaves[b]), [&](uint32_t h, uint32_t i) -> uint16_t& {
    uint32_t kv_head = h / per, ch = (h % per) * kHeadChannels + (i & 127u);
    return area[((uint64_t)index_position(i) * heads + kv_head) * 2 * D + (i >> 11) * D + ch];
  });
}
PELK_KERNEL(pelk_gpu_kv_gather, 256)

// kv_work_put: grid n tokens, block 128; token i into work-area slot cells[i].
extern "C" __global__ void pelk_gpu_kv_work_put(const uint16_t* key, int64_t key_stride, const uint16_t* value,
                                                int64_t value_stride, const int64_t* cells, int64_t n, uint32_t heads,
                                                uint32_t D, uint16_t* out, int64_t out_blocks) {
  int64_t i = blockIdx.x;
  int64_t c = cells[i];
  if (c < 0 || c / kPositions >= out_blocks) return;
  uint16_t* slot = out + (uint64_t)c * heads * 2 * D;
  for (uint32_t x = threadIdx.x; x < heads * D; x += blockDim.x) {
    uint32_t h = x / D, ch = x % D;
    slot[h * 2 * D + ch] = key[i * key_stride + x];
    slot[h * 2 * D + D + ch] = value[i * value_stride + x];
  }
}
PELK_KERNEL(pelk_gpu_kv_work_put, 128)

// kv_decode: attention of each sequence's one new token over its cached positions, read straight
// from the leaves. Grid (B, H), block 128: one block per sequence and KV head decodes that head's
// part of each leaf into shared memory, scores its 16 positions for the head's G query heads,
// and keeps a running softmax. Everything is float32: a score is the channel-ordered sum of
// q x k times the scale; leaves are taken in order and within a leaf the positions in order.
// The result is rounded to bf16 once.
namespace pelk_gpu_kernels {

constexpr unsigned kDecodeThreads = 128;
constexpr unsigned kMaxG = 16, kMaxD = 256;

__device__ void decode_attention(const uint16_t* q, int64_t q_stride, const LeafSpace& space,
                                 const int32_t* block_table, int64_t bt_stride, const int32_t* seq_lens, uint32_t H,
                                 uint32_t G, uint32_t D, float scale, uint16_t* out, int64_t out_stride) {
  __shared__ uint16_t sk[kPositions * kMaxD];
  __shared__ uint16_t sv[kPositions * kMaxD];
  __shared__ float sq[kMaxG * kMaxD];
  __shared__ float scores[kMaxG * kPositions];
  uint32_t b = blockIdx.x, kvh = blockIdx.y, t = threadIdx.x;
  uint32_t per = D / kHeadChannels;  // leaf heads of this KV head
  int64_t len = seq_lens[b] > 0 ? seq_lens[b] : 0;
  for (uint32_t x = t; x < G * D; x += kDecodeThreads) {
    uint16_t bits = q[b * q_stride + (int64_t)(kvh * G) * D + x];
    sq[x] = __uint_as_float((uint32_t)bits << 16);
  }
  float acc[kMaxG][2], run_max[kMaxG], run_sum[kMaxG];
  for (uint32_t g = 0; g < kMaxG; ++g) acc[g][0] = acc[g][1] = 0.0f, run_max[g] = -INFINITY, run_sum[g] = 0.0f;
  __syncthreads();
  for (int64_t first = 0; first < len; first += kPositions) {
    uint32_t n_pos = (uint32_t)(len - first < kPositions ? len - first : kPositions);
    int32_t leaf_index = block_table[b * bt_stride + first / kPositions];
    if (leaf_index >= 0) {
      Leaf L = space.at((uint64_t)leaf_index);
      uint32_t w = L.word(), filled = w & kFilledMask;
      bool second = (w & kSecondBit) && L.lump_valid();
      for (uint32_t x = t; x < per * kHeadValues; x += kDecodeThreads) {
        uint32_t lh = x / kHeadValues, i = x % kHeadValues, pos = index_position(i);
        uint16_t v = (filled >> pos & 1u) ? stored_value(L, kvh * per + lh, i, second) : (uint16_t)0;
        ((i >> 11) ? sv : sk)[pos * D + lh * kHeadChannels + (i & 127u)] = v;
      }
      __syncthreads();
      if (!(w & kSecondBit)) {
        uint32_t places = entry_places(L);
        for (uint32_t k = t; k < places; k += kDecodeThreads) {
          const uint32_t* e = entry_at(L, k);
          if (!e || !(*e >> 31)) continue;
          uint32_t h = entry_head(*e), i = entry_index(*e), pos = index_position(i);
          if (h / per != kvh || h >= L.hp || !(filled >> pos & 1u)) continue;
          uint16_t& v = ((i >> 11) ? sv : sk)[pos * D + (h % per) * kHeadChannels + (i & 127u)];
          v = (uint16_t)((v & 0x80FFu) | entry_class(*e) << 8);
        }
      }
    } else {
      for (uint32_t x = t; x < kPositions * D; x += kDecodeThreads) sk[x] = sv[x] = 0;
    }
    __syncthreads();
    for (uint32_t x = t; x < G * n_pos; x += kDecodeThreads) {
      uint32_t g = x / n_pos, p = x % n_pos;
      float dot = 0.0f;
      for (uint32_t c = 0; c < D; ++c) dot += sq[g * D + c] * __uint_as_float((uint32_t)sk[p * D + c] << 16);
      scores[g * kPositions + p] = dot * scale;
    }
    __syncthreads();
    for (uint32_t g = 0; g < G; ++g) {
      float m = run_max[g];
      for (uint32_t p = 0; p < n_pos; ++p) m = fmaxf(m, scores[g * kPositions + p]);
      float keep = expf(run_max[g] - m);
      run_sum[g] *= keep;
      for (uint32_t half = 0; half < per; ++half) acc[g][half] *= keep;
      for (uint32_t p = 0; p < n_pos; ++p) {
        float e = expf(scores[g * kPositions + p] - m);
        run_sum[g] += e;
        for (uint32_t half = 0; half < per; ++half) {
          acc[g][half] += e * __uint_as_float((uint32_t)sv[p * D + half * kHeadChannels + t] << 16);
        }
      }
      run_max[g] = m;
    }
    __syncthreads();
  }
  for (uint32_t g = 0; g < G; ++g) {
    for (uint32_t half = 0; half < per; ++half) {
      float r = run_sum[g] > 0.0f ? acc[g][half] / run_sum[g] : 0.0f;
      __nv_bfloat16 o = __float2bfloat16_rn(r);
      out[b * out_stride + (int64_t)(kvh * G + g) * D + half * kHeadChannels + t] = *(uint16_t*)&o;
    }
  }
}

}  // namespace pelk_gpu_kernels

extern "C" __global__ void pelk_gpu_kv_decode(const uint16_t* q, int64_t q_stride, uint8_t* store, int64_t leaf_stride,
                                              const uint8_t* kbase, const uint8_t* vbase, const int32_t* block_table,
                                              int64_t bt_stride, const int32_t* seq_lens, uint32_t H, uint32_t G,
                                              uint32_t D, uint32_t bay, uint8_t* extra, int64_t chunks,
                                              uint8_t* second, int64_t lumps, float scale, uint16_t* out,
                                              int64_t out_stride) {
  LeafSpace s = space_of(store, leaf_stride, H * (D / kHeadChannels), bay, kAnyLayer, kbase, vbase, extra, chunks,
                         second, lumps, nullptr, 0, nullptr, 0);
  decode_attention(q, q_stride, s, block_table, bt_stride, seq_lens, H, G, D, scale, out, out_stride);
}
PELK_KERNEL(pelk_gpu_kv_decode, 128)
