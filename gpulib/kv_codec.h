// Host form of the lossless KV cache calls: the same leaf codec the library's kernels run
// (kv_leaf.h), over memory the caller holds. The engine's checks and the library's tests use it
// as the reference; the arguments follow the library's C calls (FORMATS.md).
#pragma once

#include <cstdint>

namespace pelk::kv {

// Where a layer's leaves live and how they are read.
struct StoreArgs {
  uint8_t* store = nullptr;
  int64_t leaf_stride = 0;        // bytes from one leaf to the next
  const uint8_t* kbase = nullptr; // the layer's key bases, H x D bytes
  const uint8_t* vbase = nullptr;
  int64_t H = 0;                  // KV heads
  int64_t D = 128;                // head size, a multiple of 128
  int64_t bay = 0;
  uint8_t* extra = nullptr;       // first extra memory
  int64_t chunks = 0;
  uint8_t* second = nullptr;      // second extra memory
  int64_t lumps = 0;
  int64_t layer = 0;
};

struct StatusArgs {
  int32_t* words = nullptr;
  int64_t aux = 0;
  uint32_t* lost = nullptr;  // optional lost bit set
  int64_t lost_bits = 0;
};

// Library statuses (FORMATS.md 2).
enum KvStatus : int32_t {
  kOk = 0, kBadArgument = 1, kBadHeadSize = 2, kSmallWorkspace = 3, kNoRing = 4,
  kDriverFailed = 5, kNoImage = 6, kNotImplemented = 7,
};

// Leaf heads of H KV heads of D channels, or 0 when D is not a positive multiple of 128 or
// there are more than 127 of them.
uint32_t leaf_heads(int64_t H, int64_t D);

// Stores keys and values [tokens, H, D] (dense heads, token strides in elements) at `cells`;
// cells below 0 are skipped. Tokens of one leaf are applied in the order given.
int32_t write_tokens(const StoreArgs& s, const StatusArgs& st, const uint16_t* key, int64_t key_stride,
                     const uint16_t* value, int64_t value_stride, const int64_t* cells, int64_t n);

// Frees the listed leaves (indices outside 0..nblocks-1 skipped).
int32_t release_leaves(const StoreArgs& s, const StatusArgs& st, int64_t nblocks, const int32_t* blocks,
                       int64_t n);

// Decodes leaves into out_k and out_v, each [n, 16, H, D]; negative leaves are skipped.
int32_t unpack_leaves(const StoreArgs& s, const int32_t* leaves, int64_t n, uint16_t* out_k, uint16_t* out_v);

// Decodes leaf leaves[i] into block dst[i] of the work area [blocks, 16, H, 2 D].
int32_t gather_leaves(const StoreArgs& s, const int32_t* leaves, const int32_t* dst, int64_t n, uint16_t* out);

// Puts token i of key and value into work-area slot cells[i] (block cells[i] / 16).
int32_t work_put(const uint16_t* key, int64_t key_stride, const uint16_t* value, int64_t value_stride,
                 const int64_t* cells, int64_t n, int64_t H, int64_t D, uint16_t* out, int64_t out_blocks);

}  // namespace pelk::kv
