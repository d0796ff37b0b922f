// The library's C interface, version 16: the version query, the table of functions found by
// FNV-1a hashed names, and the functions themselves (FORMATS.md).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/packer/lossy_block.h"
#include "gpulib/device.h"
#include "gpulib/host.h"
#include "gpulib/kv_codec.h"
#include "gpulib/kv_leaf.h"
#include "gpulib/record.h"

#ifndef PELK_GPU_CUDA_MAJOR
#define PELK_GPU_CUDA_MAJOR 13
#endif

namespace pelk::gpulib {
namespace {

namespace lossy = pelk::lossy;

using namespace pelk::kv;

#define PELK_RECORD(name, ...) \
  if (auto configured = record_call(name, {__VA_ARGS__})) return *configured

constexpr int32_t kApiVersion = 16;

bool valid_store(int64_t H, int64_t D, int64_t A, int64_t leaf_stride, int64_t chunks, int64_t lumps, uint32_t* hp) {
  *hp = leaf_heads(H, D);
  return *hp && A >= 0 && A <= 3071 && chunks >= 0 && lumps >= 0 && leaf_stride % 4 == 0 &&
         (uint64_t)leaf_stride >= leaf_bytes(*hp, (uint64_t)A);
}

unsigned groups_of(int64_t n, unsigned per) { return (unsigned)((n + per - 1) / per); }

// ---- queries --------------------------------------------------------------------------------

// The interface version and the CUDA version the library is built for (major x 1000), as
// plain results.
int32_t api_version() {
  PELK_RECORD("api_version");
  return kApiVersion;
}

int32_t cuda_version() {
  PELK_RECORD("cuda_version");
  return PELK_GPU_CUDA_MAJOR * 1000;
}

const char* error_string(int32_t status) {
  switch (status) {
    case kOk: return "no error";
    case kBadArgument: return "an argument is out of range";
    case kBadHeadSize: return "a head size that is not a multiple of 128";
    case kSmallWorkspace: return "a workspace that is too small";
    case kNoRing: return "the status words have no ring";
    case kDriverFailed: return "the CUDA driver failed";
    case kNoImage: return "no kernel image for this GPU";
    case kNotImplemented: return "not implemented in this build";
    default: return "unknown status";
  }
}

int32_t gpu(int32_t* out) {
  PELK_RECORD("gpu", arg(out));
  return current_device(out);
}

int32_t kv_leaf_bytes(int64_t H, int64_t D, int64_t A, int64_t* out) {
  PELK_RECORD("kv_leaf_bytes", H, D, A, arg(out));
  uint32_t hp = leaf_heads(H, D);
  if (D % 128 != 0 || D <= 0) return kBadHeadSize;
  if (!hp || A < 0 || A > 3071) return kBadArgument;
  *out = (int64_t)leaf_bytes(hp, (uint64_t)A);
  return kOk;
}

int32_t kv_extra_bytes(int64_t chunks, int64_t* out) {
  PELK_RECORD("kv_extra_bytes", chunks, arg(out));
  if (chunks < 0) return kBadArgument;
  *out = (int64_t)extra_bytes((uint64_t)chunks);
  return kOk;
}

int32_t kv_second_bytes(int64_t lumps, int64_t H, int64_t* out) {
  PELK_RECORD("kv_second_bytes", lumps, H, arg(out));
  if (lumps < 0 || H < 0 || (lumps > 0 && H < 1)) return kBadArgument;
  *out = (int64_t)second_bytes((uint64_t)lumps, (uint64_t)H);
  return kOk;
}

// The decode kernel gives each (sequence, KV head) this many shares of its leaves.
int32_t kv_decode_shares(int64_t B, int64_t H, int64_t max_leaves, int64_t* out) {
  PELK_RECORD("kv_decode_shares", B, H, max_leaves, arg(out));
  if (B < 0 || H < 0 || max_leaves < 0) return kBadArgument;
  *out = 1;
  return kOk;
}

// One word per (sequence, KV head), zero before and after each call. The decode kernel works in
// one share and keeps nothing else there.
int32_t kv_decode_workspace(int64_t B, int64_t H, int64_t G, int64_t D, int64_t shares, uint64_t* out) {
  PELK_RECORD("kv_decode_workspace", B, H, G, D, shares, arg(out));
  if (B < 0 || H < 0 || G < 0 || D <= 0 || shares < 1) return kBadArgument;
  *out = (uint64_t)(4 * B * H);
  return kOk;
}

int32_t kv_decode(const uint16_t* q, int64_t q_stride, uint8_t* store, int64_t leaf_stride, const uint8_t* kbase,
                  const uint8_t* vbase, const int32_t* block_table, int64_t bt_stride, const int32_t* seq_lens,
                  int64_t B, int64_t shares, int64_t H, int64_t G, int64_t D, int64_t A, uint8_t* extra,
                  int64_t chunks, uint8_t* second, int64_t lumps, double scale, uint16_t* out, int64_t out_stride,
                  uint8_t* workspace, uint64_t workspace_bytes, void* stream) {
  PELK_RECORD("kv_decode", arg(q), q_stride, arg(store), leaf_stride, arg(kbase), arg(vbase), arg(block_table),
              bt_stride, arg(seq_lens), B, shares, H, G, D, A, arg(extra), chunks, arg(second), lumps, scale,
              arg(out), out_stride, arg(workspace), (int64_t)workspace_bytes, arg(stream));
  if (D != 128 && D != 256) return kBadHeadSize;
  uint32_t hp = 0;
  if (B < 0 || shares < 1 || G < 1 || G > 16 || !valid_store(H, D, A, leaf_stride, chunks, lumps, &hp)) {
    return kBadArgument;
  }
  if (workspace_bytes < (uint64_t)(4 * B * H)) return kSmallWorkspace;
  uint32_t H32 = (uint32_t)H, G32 = (uint32_t)G, D32 = (uint32_t)D, bay = (uint32_t)A;
  float scale32 = (float)scale;
  void* args[] = {&q, &q_stride, &store, &leaf_stride, &kbase, &vbase, &block_table, &bt_stride, &seq_lens,
                  &H32, &G32, &D32, &bay, &extra, &chunks, &second, &lumps, &scale32, &out, &out_stride};
  return launch("pelk_gpu_kv_decode", (unsigned)B, (unsigned)H, 128, stream, args);
}

int32_t kv_floor_set(int floor) {
  PELK_RECORD("kv_floor_set", floor);
  return floor < 0 ? kBadArgument : kOk;
}

// ---- the KV cache ---------------------------------------------------------------------------

int32_t kv_write(const uint16_t* key, int64_t key_stride, const uint16_t* value, int64_t value_stride,
                 const int64_t* cells, int64_t n, uint8_t* store, int64_t leaf_stride, const uint8_t* kbase,
                 const uint8_t* vbase, int64_t H, int64_t D, int64_t A, uint8_t* extra, int64_t chunks,
                 uint8_t* second, int64_t lumps, int64_t layer, int32_t* status, uint32_t* lost, int64_t lost_bits,
                 int64_t aux, void* stream) {
  PELK_RECORD("kv_write", arg(key), key_stride, arg(value), value_stride, arg(cells), n, arg(store), leaf_stride,
              arg(kbase), arg(vbase), H, D, A, arg(extra), chunks, arg(second), lumps, layer, arg(status), arg(lost),
              lost_bits, aux, arg(stream));
  if (D <= 0 || D % 128 != 0) return kBadHeadSize;
  uint32_t hp = 0;
  if (n < 0 || !valid_store(H, D, A, leaf_stride, chunks, lumps, &hp)) return kBadArgument;
  if (!status || aux < 1) return kNoRing;
  uint32_t hp32 = hp, bay = (uint32_t)A, layer32 = (uint32_t)layer;
  void* args[] = {&key, &key_stride, &value, &value_stride, &cells, &n, &store, &leaf_stride, &kbase, &vbase,
                  &hp32, &bay, &extra, &chunks, &second, &lumps, &layer32, &status, &lost, &lost_bits, &aux};
  return launch("pelk_gpu_kv_write", groups_of(n, 128), 1, 128, stream, args);
}

int32_t kv_release(uint8_t* store, int64_t leaf_stride, int64_t nblocks, const int32_t* blocks, int64_t n, int64_t H,
                   int64_t D, int64_t A, uint8_t* extra, int64_t chunks, uint8_t* second, int64_t lumps, int64_t layer,
                   int32_t* status, uint32_t* lost, int64_t lost_bits, void* stream) {
  PELK_RECORD("kv_release", arg(store), leaf_stride, nblocks, arg(blocks), n, H, D, A, arg(extra), chunks,
              arg(second), lumps, layer, arg(status), arg(lost), lost_bits, arg(stream));
  if (D <= 0 || D % 128 != 0) return kBadHeadSize;
  uint32_t hp = 0;
  if (n < 0 || !valid_store(H, D, A, leaf_stride, chunks, lumps, &hp)) return kBadArgument;
  if (!status) return kNoRing;
  uint32_t bay = (uint32_t)A, layer32 = (uint32_t)layer;
  void* args[] = {&store, &leaf_stride, &nblocks, &blocks, &n, &hp, &bay, &extra, &chunks, &second, &lumps,
                  &layer32, &status, &lost, &lost_bits};
  return launch("pelk_gpu_kv_release", groups_of(n, 128), 1, 128, stream, args);
}

int32_t kv_gather(uint8_t* store, int64_t leaf_stride, const int32_t* leaves, const int32_t* dst, int64_t n,
                  const uint8_t* kbase, const uint8_t* vbase, int64_t H, int64_t D, int64_t A, uint8_t* extra,
                  int64_t chunks, uint8_t* second, int64_t lumps, uint16_t* out, void* stream) {
  PELK_RECORD("kv_gather", arg(store), leaf_stride, arg(leaves), arg(dst), n, arg(kbase), arg(vbase), H, D, A,
              arg(extra), chunks, arg(second), lumps, arg(out), arg(stream));
  if (D <= 0 || D % 128 != 0) return kBadHeadSize;
  uint32_t hp = 0;
  if (n < 0 || !valid_store(H, D, A, leaf_stride, chunks, lumps, &hp)) return kBadArgument;
  uint32_t heads = (uint32_t)H, D32 = (uint32_t)D, bay = (uint32_t)A;
  void* args[] = {&store, &leaf_stride, &leaves, &dst, &kbase, &vbase, &hp, &heads, &D32, &bay, &extra, &chunks,
                  &second, &lumps, &out};
  return launch("pelk_gpu_kv_gather", (unsigned)n, 1, 256, stream, args);
}

int32_t kv_unpack(uint8_t* store, int64_t leaf_stride, const int32_t* leaves, int64_t n, const uint8_t* kbase,
                  const uint8_t* vbase, int64_t H, int64_t D, int64_t A, uint8_t* extra, int64_t chunks,
                  uint8_t* second, int64_t lumps, uint16_t* out_k, uint16_t* out_v, void* stream) {
  PELK_RECORD("kv_unpack", arg(store), leaf_stride, arg(leaves), n, arg(kbase), arg(vbase), H, D, A, arg(extra),
              chunks, arg(second), lumps, arg(out_k), arg(out_v), arg(stream));
  if (D <= 0 || D % 128 != 0) return kBadHeadSize;
  uint32_t hp = 0;
  if (n < 0 || !valid_store(H, D, A, leaf_stride, chunks, lumps, &hp)) return kBadArgument;
  uint32_t bay = (uint32_t)A;
  void* args[] = {&store, &leaf_stride, &leaves, &kbase, &vbase, &hp, &bay, &extra, &chunks, &second, &lumps,
                  &out_k, &out_v};
  return launch("pelk_gpu_kv_unpack", (unsigned)n, 1, 256, stream, args);
}

int32_t kv_work_put(const uint16_t* key, int64_t key_stride, const uint16_t* value, int64_t value_stride,
                    const int64_t* cells, int64_t n, int64_t H, int64_t D, uint16_t* out, int64_t out_blocks,
                    void* stream) {
  PELK_RECORD("kv_work_put", arg(key), key_stride, arg(value), value_stride, arg(cells), n, H, D, arg(out),
              out_blocks, arg(stream));
  if (n < 0 || H <= 0 || D <= 0 || out_blocks < 0) return kBadArgument;
  uint32_t heads = (uint32_t)H, D32 = (uint32_t)D;
  void* args[] = {&key, &key_stride, &value, &value_stride, &cells, &n, &heads, &D32, &out, &out_blocks};
  return launch("pelk_gpu_kv_work_put", (unsigned)n, 1, 128, stream, args);
}

// ---- packed weights (mma, compact mma, mma12, the block layouts) ------------------------------

// The form and words a kernel gets. mma packs and the block layouts name theirs in the top byte of
// the first of three words: 2 the full form, 3 the compact form, 4 i6, 5 i5, 6 i4, 13 i4x (word 1
// its scales' exponent base), 7 i3; 0xFF (in all three words) the form of old saves, which only
// the decode takes. mma12 packs hold hb (0..120) in each byte of the first word; the words after
// it are not read.
struct PackWords {
  uint32_t form = 0, h0 = 0, h1 = 0, h2 = 0;

  bool block() const { return lossy::is_block_form(form); }
  // The block layouts keep one scale per 32 columns; the other forms tile them by 16.
  int64_t column_step() const { return block() ? 32 : 16; }
  // The third buffer (the block table, the exception bases) is not read by the block layouts.
  bool has_third(const void* third) const { return third || block(); }
};
constexpr uint32_t kFormMma12 = 12;

bool mma_words(const uint32_t* tiers, bool old_ok, PackWords* w) {
  if (!tiers) return false;
  uint32_t form = tiers[0] >> 24;
  bool old = (tiers[0] >> 24) == 0xFF && (tiers[1] >> 24) == 0xFF && (tiers[2] >> 24) == 0xFF;
  if (!(form == 2 || form == 3 || lossy::is_block_form(form) || (old_ok && old))) return false;
  *w = {form, tiers[0], tiers[1], tiers[2]};
  return true;
}

bool mma12_words(const uint32_t* sym, PackWords* w) {
  if (!sym) return false;
  uint32_t hb = sym[0] & 0xFF;
  if (hb > 120 || sym[0] != hb * 0x01010101u) return false;
  *w = {kFormMma12, sym[0], 0, 0};
  return true;
}

// Decodes rows row0 .. row0 + rows - 1 (row0 a multiple of 64) of a pack of K columns into
// `out`, rows x K bf16 values. `crews` is a hint of how much of the GPU a decode may take; this
// build spreads every decode over the whole GPU and does not read it.
int32_t unpack(const PackWords& w, const uint8_t* data, const uint8_t* second, const int32_t* third, int64_t K,
               int64_t row0, int64_t rows, uint16_t* out, void* stream) {
  if (K <= 0 || K % w.column_step() != 0 || row0 < 0 || row0 % 64 != 0 || rows < 0) return kBadArgument;
  if (rows > 0 && (!data || !second || !w.has_third(third) || !out)) return kBadArgument;
  uint64_t tiles = (uint64_t)(rows + 63) / 64 * (uint64_t)(K / 16);
  if (tiles > 0x7FFFFFFFull) return kBadArgument;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(third);
  uint32_t form = w.form, h0 = w.h0, h1 = w.h1, h2 = w.h2;
  void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &K, &row0, &rows, &out};
  return launch("pelk_gpu_mma_unpack", (unsigned)tiles, 1, 128, stream, args);
}

// y [M, O] = x [M, K] times the transposed packed [O, K] matrix, plus the bias [O] when given
// (FORMATS.md 3 gives the arithmetic). This build has one way, which needs no workspace: `way`,
// the workspaces and the counter words are not read.
int32_t linear(const PackWords& w, const uint8_t* data, const uint8_t* second, const int32_t* third, int64_t O,
               int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y, void* stream) {
  if (O <= 0 || O % 64 != 0 || O / 64 > 65535 || K <= 0 || K % w.column_step() != 0 || M < 0) return kBadArgument;
  if (M > 0 && (!data || !second || !w.has_third(third) || !x || !y)) return kBadArgument;
  // A block of 64 g threads makes 4 g tokens (g up to 4): few tokens take a smaller block.
  unsigned groups = (unsigned)std::min<int64_t>(4, std::max<int64_t>(1, (M + 3) / 4));
  uint64_t token_groups = (uint64_t)(M + 4 * groups - 1) / (4 * groups);
  if (token_groups > 0x7FFFFFFFull) return kBadArgument;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(third);
  uint32_t form = w.form, h0 = w.h0, h1 = w.h1, h2 = w.h2;
  void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &O, &K, &x, &M, &bias, &y};
  return launch("pelk_gpu_mma_linear", (unsigned)token_groups, (unsigned)(O / 64), 64 * groups, stream, args);
}

int32_t mma_unpack(const uint8_t* data, const uint8_t* blocks, const int32_t* block_base, const uint32_t* tiers,
                   int64_t K, int64_t row0, int64_t rows, uint16_t* out, int64_t crews, void* stream) {
  PELK_RECORD("mma_unpack", arg(data), arg(blocks), arg(block_base), arg(tiers), K, row0, rows, arg(out), crews,
              arg(stream));
  PackWords w;
  if (!mma_words(tiers, true, &w)) return kBadArgument;
  return unpack(w, data, blocks, block_base, K, row0, rows, out, stream);
}

int32_t mma12_unpack(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym,
                     int64_t K, int64_t row0, int64_t rows, uint16_t* out, int64_t crews, void* stream) {
  PELK_RECORD("mma12_unpack", arg(data), arg(exc), arg(exc_base), arg(sym), K, row0, rows, arg(out), crews,
              arg(stream));
  PackWords w;
  if (!mma12_words(sym, &w)) return kBadArgument;
  return unpack(w, data, exc, exc_base, K, row0, rows, out, stream);
}

int32_t mma_linear(const uint8_t* data, const uint8_t* blocks, const int32_t* block_base, const uint32_t* tiers,
                   int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y,
                   int64_t way, void* workspace, size_t workspace_bytes, void* counters, void* stream) {
  PELK_RECORD("mma_linear", arg(data), arg(blocks), arg(block_base), arg(tiers), O, K, arg(x), M, arg(bias), arg(y),
              way, arg(workspace), (int64_t)workspace_bytes, arg(counters), arg(stream));
  PackWords w;
  if (!mma_words(tiers, false, &w)) return kBadArgument;
  return linear(w, data, blocks, block_base, O, K, x, M, bias, y, stream);
}

int32_t mma12_linear(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym,
                     int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y,
                     int64_t way, void* workspace, size_t workspace_bytes, void* counters, void* stream) {
  PELK_RECORD("mma12_linear", arg(data), arg(exc), arg(exc_base), arg(sym), O, K, arg(x), M, arg(bias), arg(y),
              way, arg(workspace), (int64_t)workspace_bytes, arg(counters), arg(stream));
  PackWords w;
  if (!mma12_words(sym, &w)) return kBadArgument;
  return linear(w, data, exc, exc_base, O, K, x, M, bias, y, stream);
}

// The package's further calls on packs: a decode confined to part of the GPU (this build does
// not confine it), products of few tokens and their variants (all the product above), rows by id,
// and the decode of the experts a plan uses.
int32_t mma12_unpack_part(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym,
                          int64_t K, int64_t row0, int64_t rows, uint16_t* out, int64_t cus, void* stream) {
  PELK_RECORD("mma12_unpack_part", arg(data), arg(exc), arg(exc_base), arg(sym), K, row0, rows, arg(out), cus,
              arg(stream));
  PackWords w;
  if (!mma12_words(sym, &w)) return kBadArgument;
  return unpack(w, data, exc, exc_base, K, row0, rows, out, stream);
}

#define PELK_PACK_GEMM(name, words_of, max_tokens)                                                                \
  int32_t name(const uint8_t* data, const uint8_t* second, const int32_t* third, const uint32_t* words, int64_t O, \
               int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y, void* workspace,       \
               size_t workspace_bytes, void* counters, void* stream) {                                            \
    PELK_RECORD(#name, arg(data), arg(second), arg(third), arg(words), O, K, arg(x), M, arg(bias), arg(y),       \
                arg(workspace), (int64_t)workspace_bytes, arg(counters), arg(stream));                            \
    PackWords w;                                                                                                  \
    if (!words_of || M > max_tokens) return kBadArgument;                                                         \
    return linear(w, data, second, third, O, K, x, M, bias, y, stream);                                          \
  }
PELK_PACK_GEMM(mma_gemm, mma_words(words, false, &w), 64)
PELK_PACK_GEMM(mma12_gemm, mma12_words(words, &w), 64)
PELK_PACK_GEMM(mma12_gemm_x2, mma12_words(words, &w), INT64_MAX)
PELK_PACK_GEMM(mma12_gemm_x3, mma12_words(words, &w), INT64_MAX)
#undef PELK_PACK_GEMM

#define PELK_PACK_GEMM_X1(name, words_of)                                                                         \
  int32_t name(const uint8_t* data, const uint8_t* second, const int32_t* third, const uint32_t* words, int64_t O, \
               int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y, int64_t variant,       \
               void* workspace, size_t workspace_bytes, void* counters, void* stream) {                           \
    PELK_RECORD(#name, arg(data), arg(second), arg(third), arg(words), O, K, arg(x), M, arg(bias), arg(y),       \
                variant, arg(workspace), (int64_t)workspace_bytes, arg(counters), arg(stream));                   \
    PackWords w;                                                                                                  \
    if (!words_of) return kBadArgument;                                                                           \
    return linear(w, data, second, third, O, K, x, M, bias, y, stream);                                          \
  }
PELK_PACK_GEMM_X1(mma_gemm_x1, mma_words(words, false, &w))
PELK_PACK_GEMM_X1(mma12_gemm_x1, mma12_words(words, &w))
#undef PELK_PACK_GEMM_X1

// The product sizes of few tokens need no workspace: O, K, M (and the variant of the x1 ones).
#define PELK_NO_WORKSPACE3(name)                                          \
  int32_t name(int64_t O, int64_t K, int64_t M, uint64_t* bytes) {          \
    PELK_RECORD(#name, O, K, M, arg(bytes));                                \
    if (!bytes) return kBadArgument;                                        \
    *bytes = 0;                                                             \
    return kOk;                                                             \
  }
#define PELK_NO_WORKSPACE4(name)                                                    \
  int32_t name(int64_t O, int64_t K, int64_t M, int64_t variant, uint64_t* bytes) { \
    PELK_RECORD(#name, O, K, M, variant, arg(bytes));                               \
    if (!bytes) return kBadArgument;                                                \
    *bytes = 0;                                                                     \
    return kOk;                                                                     \
  }
PELK_NO_WORKSPACE3(mma_gemm_workspace)
PELK_NO_WORKSPACE3(mma12_gemm_workspace)
PELK_NO_WORKSPACE3(mma12_gemm_x2_workspace)
PELK_NO_WORKSPACE3(mma12_gemm_x3_workspace)
PELK_NO_WORKSPACE4(mma_gemm_x1_workspace)
PELK_NO_WORKSPACE4(mma12_gemm_x1_workspace)
#undef PELK_NO_WORKSPACE3
#undef PELK_NO_WORKSPACE4

// Rows ids[0 .. n - 1] of a table of `rows` rows (a multiple of 64) and K columns into out [n, K].
int32_t rows_by_id(const PackWords& w, const uint8_t* data, const uint8_t* second, const int32_t* third, int64_t K,
                   int64_t rows, const int64_t* ids, int64_t n, uint16_t* out, void* stream) {
  if (K <= 0 || K % w.column_step() != 0 || K / 16 > 65535 || rows < 0 || rows % 64 != 0 || n < 0 ||
      n > 0x7FFFFFFF) {
    return kBadArgument;
  }
  if (n == 0) return kOk;
  if (!data || !second || !w.has_third(third) || !ids || !out) return kBadArgument;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(third);
  uint32_t form = w.form, h0 = w.h0, h1 = w.h1, h2 = w.h2;
  void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &K, &rows, &ids, &out};
  return launch("pelk_gpu_mma_rows", (unsigned)n, (unsigned)(K / 16), 128, stream, args);
}

int32_t mma_rows(const uint8_t* data, const uint8_t* blocks, const int32_t* block_base, const uint32_t* tiers,
                 int64_t K, int64_t rows, const int64_t* ids, int64_t n, uint16_t* out, void* stream) {
  PELK_RECORD("mma_rows", arg(data), arg(blocks), arg(block_base), arg(tiers), K, rows, arg(ids), n, arg(out),
              arg(stream));
  PackWords w;
  if (!mma_words(tiers, false, &w)) return kBadArgument;
  return rows_by_id(w, data, blocks, block_base, K, rows, ids, n, out, stream);
}

int32_t mma12_rows(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym, int64_t K,
                   int64_t rows, const int64_t* ids, int64_t n, uint16_t* out, void* stream) {
  PELK_RECORD("mma12_rows", arg(data), arg(exc), arg(exc_base), arg(sym), K, rows, arg(ids), n, arg(out),
              arg(stream));
  PackWords w;
  if (!mma12_words(sym, &w)) return kBadArgument;
  return rows_by_id(w, data, exc, exc_base, K, rows, ids, n, out, stream);
}

// The experts of a stack of E experts of O rows that the plan uses, into out [E x O, K]; the
// rows of the others are left as they are. P, the routes the plan was made of, is not needed.
int32_t used_experts(const PackWords& w, const uint8_t* data, const uint8_t* second, const int32_t* third, int64_t E,
                     int64_t O, int64_t K, const int32_t* plan, uint16_t* out, void* stream) {
  if (E < 1 || O <= 0 || O % 64 != 0 || K <= 0 || K % w.column_step() != 0) return kBadArgument;
  uint64_t tiles = (uint64_t)E * (uint64_t)(O / 64) * (uint64_t)(K / 16);
  if (tiles > 0x7FFFFFFFull) return kBadArgument;
  if (!data || !second || !w.has_third(third) || !plan || !out) return kBadArgument;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(third);
  uint32_t form = w.form, h0 = w.h0, h1 = w.h1, h2 = w.h2;
  void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &E, &O, &K, &plan, &out};
  return launch("pelk_gpu_mma_experts", (unsigned)tiles, 1, 128, stream, args);
}

int32_t mma_moe_unpack(const uint8_t* data, const uint8_t* blocks, const int32_t* block_base, const uint32_t* tiers,
                       int64_t E, int64_t O, int64_t K, int64_t P, const int32_t* plan, uint16_t* out, void* stream) {
  PELK_RECORD("mma_moe_unpack", arg(data), arg(blocks), arg(block_base), arg(tiers), E, O, K, P, arg(plan), arg(out),
              arg(stream));
  PackWords w;
  if (!mma_words(tiers, false, &w) || P < 0) return kBadArgument;
  return used_experts(w, data, blocks, block_base, E, O, K, plan, out, stream);
}

int32_t mma12_moe_unpack(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym,
                         int64_t E, int64_t O, int64_t K, int64_t P, const int32_t* plan, uint16_t* out, void* stream) {
  PELK_RECORD("mma12_moe_unpack", arg(data), arg(exc), arg(exc_base), arg(sym), E, O, K, P, arg(plan), arg(out),
              arg(stream));
  PackWords w;
  if (!mma12_words(sym, &w) || P < 0) return kBadArgument;
  return used_experts(w, data, exc, exc_base, E, O, K, plan, out, stream);
}

// ---- expert products over a packed stack of E experts ([E x O, K]) ---------------------------

// The routing plan of n routes (FORMATS.md 3.1): 2 + 2E + n int32 words at `plan`.
int32_t moe_way(const int64_t* ids, int64_t n, int64_t E, int32_t* plan, void* stream) {
  PELK_RECORD("moe_way", arg(ids), n, E, arg(plan), arg(stream));
  if (n < 0 || E < 1 || n + 2 * E + 2 > 0x7FFFFFFF || !plan || (n > 0 && !ids)) return kBadArgument;
  void* args[] = {&ids, &n, &E, &plan};
  return launch("pelk_gpu_moe_way", 1, 1, 32, stream, args);
}

// The expert product needs no workspace in this build; the sizes are checked as the product
// checks them.
int32_t moe_workspace(const char* name, int64_t E, int64_t O, int64_t K, int64_t T, int64_t k, int64_t act,
                      int64_t weighted, uint64_t* bytes) {
  if (auto configured = record_call(name, {E, O, K, T, k, act, weighted, arg(bytes)})) return *configured;
  if (E < 1 || O < 1 || K < 1 || T < 0 || k < 1 || act < 0 || act > 2 || !bytes) return kBadArgument;
  *bytes = 0;
  return kOk;
}

int32_t mma_moe_workspace(int64_t E, int64_t O, int64_t K, int64_t T, int64_t k, int64_t act, int64_t weighted,
                          uint64_t* bytes) {
  return moe_workspace("mma_moe_workspace", E, O, K, T, k, act, weighted, bytes);
}
int32_t mma12_moe_workspace(int64_t E, int64_t O, int64_t K, int64_t T, int64_t k, int64_t act, int64_t weighted,
                            uint64_t* bytes) {
  return moe_workspace("mma12_moe_workspace", E, O, K, T, k, act, weighted, bytes);
}

// y = the routed rows of x times their experts (FORMATS.md 3.1). Without routing weights (w
// null) one row per pair, [T k, columns]; with them one row per token, [T, columns]; columns is
// O, or O / 2 with an activation (act 1 SiLU, 2 GELU in tanh form, of the first half times the
// second). gather: x holds a row per token (else a row per pair). With routing weights and a
// workspace of T x columns float32 values, the workspace carries the tokens' running sums across
// the calls of one step; else it is not read. The counter words are not read.
int32_t moe(const PackWords& pw, const uint8_t* data, const uint8_t* second, const int32_t* third, int64_t E,
            int64_t O, int64_t K, const uint16_t* x, int64_t T, int64_t k, int64_t gather, const int32_t* plan,
            int64_t act, const uint16_t* bias, const void* w, int64_t w_f32, const int64_t* ids, uint16_t* y,
            void* workspace, size_t workspace_bytes, void* stream) {
  if (E < 1 || K <= 0 || K % pw.column_step() != 0 || T < 0 || k < 1 || act < 0 || act > 2) return kBadArgument;
  if (O <= 0 || O % (act ? 128 : 64) != 0) return kBadArgument;
  int64_t columns = act ? O / 2 : O;
  if (columns / 64 > 65535 || E > 0x3FFFFFFF || T * k > 0x7FFFFFFF) return kBadArgument;
  if (T == 0) return kOk;
  if (!data || !second || !pw.has_third(third) || !x || !plan || !y || (w && !ids)) return kBadArgument;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(third);
  uint32_t form = pw.form, h0 = pw.h0, h1 = pw.h1, h2 = pw.h2;
  int32_t act32 = (int32_t)act, gather32 = gather ? 1 : 0, f32 = w_f32 ? 1 : 0;
  if (!w) {
    void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &E, &O, &K, &act32, &bias, &x, &T, &k,
                    &gather32, &plan, &y};
    return launch("pelk_gpu_moe_pairs", (unsigned)E, (unsigned)(columns / 64), 256, stream, args);
  }
  bool room = workspace && workspace_bytes / 4 >= (uint64_t)T * (uint64_t)columns;
  float* sums = room ? static_cast<float*>(workspace) : nullptr;
  void* args[] = {&data, &second, &table, &form, &h0, &h1, &h2, &E, &O, &K, &act32, &bias, &x, &k, &gather32,
                  &w, &f32, &ids, &sums, &y};
  return launch("pelk_gpu_moe_tokens", (unsigned)T, (unsigned)(columns / 64), 64, stream, args);
}

int32_t mma_moe(const uint8_t* data, const uint8_t* blocks, const int32_t* block_base, const uint32_t* tiers,
                int64_t E, int64_t O, int64_t K, const uint16_t* x, int64_t T, int64_t k, int64_t gather,
                const int32_t* plan, int64_t act, const uint16_t* bias, const void* w, int64_t w_f32,
                const int64_t* ids, uint16_t* y, void* workspace, size_t workspace_bytes, void* counters,
                void* stream) {
  PELK_RECORD("mma_moe", arg(data), arg(blocks), arg(block_base), arg(tiers), E, O, K, arg(x), T, k, gather,
              arg(plan), act, arg(bias), arg(w), w_f32, arg(ids), arg(y), arg(workspace), (int64_t)workspace_bytes,
              arg(counters), arg(stream));
  PackWords pw;
  if (!mma_words(tiers, false, &pw)) return kBadArgument;
  return moe(pw, data, blocks, block_base, E, O, K, x, T, k, gather, plan, act, bias, w, w_f32, ids, y, workspace,
             workspace_bytes, stream);
}

int32_t mma12_moe(const uint8_t* data, const uint8_t* exc, const int32_t* exc_base, const uint32_t* sym, int64_t E,
                  int64_t O, int64_t K, const uint16_t* x, int64_t T, int64_t k, int64_t gather, const int32_t* plan,
                  int64_t act, const uint16_t* bias, const void* w, int64_t w_f32, const int64_t* ids, uint16_t* y,
                  void* workspace, size_t workspace_bytes, void* counters, void* stream) {
  PELK_RECORD("mma12_moe", arg(data), arg(exc), arg(exc_base), arg(sym), E, O, K, arg(x), T, k, gather, arg(plan),
              act, arg(bias), arg(w), w_f32, arg(ids), arg(y), arg(workspace), (int64_t)workspace_bytes,
              arg(counters), arg(stream));
  PackWords pw;
  if (!mma12_words(sym, &pw)) return kBadArgument;
  return moe(pw, data, exc, exc_base, E, O, K, x, T, k, gather, plan, act, bias, w, w_f32, ids, y, workspace,
             workspace_bytes, stream);
}

// ---- decode attention over packed keys and values ------------------------------------------

// q [pairs, G, D] against, per pair, P blocks of 64 tokens held in the key and value packs (each
// [pairs x 64 P, D], mma form) and then a tail of tlen tokens (tk, tv [pairs, tlen, D]); out
// [pairs, G, D] (FORMATS.md 3.2). No workspace; the counter words are not read.
int32_t attn_decode(const uint16_t* q, int64_t D, const uint8_t* kd, const uint8_t* kb, const int32_t* kbb,
                    const uint32_t* kt, const uint8_t* vd, const uint8_t* vb, const int32_t* vbb, const uint32_t* vt,
                    const uint16_t* tk, const uint16_t* tv, int64_t tlen, int64_t pairs, int64_t G, int64_t P,
                    double scale, uint16_t* out, void* workspace, size_t workspace_bytes, void* counters,
                    void* stream) {
  PELK_RECORD("attn_decode", arg(q), D, arg(kd), arg(kb), arg(kbb), arg(kt), arg(vd), arg(vb), arg(vbb), arg(vt),
              arg(tk), arg(tv), tlen, pairs, G, P, scale, arg(out), arg(workspace),
              (int64_t)workspace_bytes, arg(counters), arg(stream));
  PackWords kw, vw;
  if (!mma_words(kt, false, &kw) || !mma_words(vt, false, &vw) || kw.block() || vw.block()) return kBadArgument;
  if ((D != 64 && D != 128) || G < 1 || G > 16 || tlen < 0 || tlen > 63 || P < 0 || P + (tlen > 0) < 1 ||
      pairs < 0 || pairs > 0x7FFFFFFF) {
    return kBadArgument;
  }
  if (pairs == 0) return kOk;
  if (!q || !out || (P > 0 && (!kd || !kb || !kbb || !vd || !vb || !vbb)) || (tlen > 0 && (!tk || !tv))) {
    return kBadArgument;
  }
  uint32_t D32 = (uint32_t)D, G32 = (uint32_t)G;
  const uint32_t* ktable = reinterpret_cast<const uint32_t*>(kbb);
  const uint32_t* vtable = reinterpret_cast<const uint32_t*>(vbb);
  float scale32 = (float)scale;
  void* args[] = {&q, &D32, &kd, &kb, &ktable, &kw.form, &kw.h0, &kw.h1, &kw.h2, &vd, &vb, &vtable, &vw.form,
                  &vw.h0, &vw.h1, &vw.h2, &tk, &tv, &tlen, &G32, &P, &scale32, &out};
  return launch("pelk_gpu_attn_decode", (unsigned)pairs, 1, 128, stream, args);
}

int32_t attn_decode_workspace(int64_t D, int64_t tlen, int64_t pairs, int64_t P, uint64_t* bytes) {
  PELK_RECORD("attn_decode_workspace", D, tlen, pairs, P, arg(bytes));
  if (D < 1 || tlen < 0 || pairs < 0 || P < 0 || !bytes) return kBadArgument;
  *bytes = 0;
  return kOk;
}

// ---- ways and workspaces ----------------------------------------------------------------------

// `last` is the last row count of the band that holds n and gets the same way for this GPU code
// and shape; callers walk the bands by asking again at last + 1. This build has one way for every
// row count, so one band that never ends.
constexpr int64_t kLastOfAll = INT64_MAX;

int32_t mma_way(int32_t gpu_index, int64_t rows, int64_t cols, int64_t n, int32_t* way, int64_t* last) {
  PELK_RECORD("mma_way", gpu_index, rows, cols, n, arg(way), arg(last));
  *way = configured_way().value_or(0);  // 0: dequantise, then a dense product
  *last = kLastOfAll;
  return kOk;
}
int32_t mma12_way(int32_t gpu_index, int64_t rows, int64_t cols, int64_t n, int32_t* way, int64_t* last) {
  PELK_RECORD("mma12_way", gpu_index, rows, cols, n, arg(way), arg(last));
  *way = configured_way().value_or(0);
  *last = kLastOfAll;
  return kOk;
}
int32_t mma_linear_workspace(int64_t a, int64_t b, int64_t tokens, int64_t gpu_index, uint64_t* bytes) {
  PELK_RECORD("mma_linear_workspace", a, b, tokens, gpu_index, arg(bytes));
  *bytes = 0;
  return kOk;
}
int32_t mma12_linear_workspace(int64_t a, int64_t b, int64_t tokens, int64_t gpu_index, uint64_t* bytes) {
  PELK_RECORD("mma12_linear_workspace", a, b, tokens, gpu_index, arg(bytes));
  *bytes = 0;
  return kOk;
}

// ---- lossless one-byte packs (FORMATS.md 4) ---------------------------------------------------

constexpr int64_t kF8Rows = 64, kF8Cols = 128, kF8Guard = 8;

int64_t f8_patches(int64_t R, int64_t C) { return (R + kF8Rows - 1) / kF8Rows * ((C + kF8Cols - 1) / kF8Cols); }

bool f8_matrix(const void* w, int64_t ld, int64_t R, int64_t C) {
  return w && R > 0 && C > 0 && ld >= C && f8_patches(R, C) <= 0x7FFFFFFF;
}

int32_t f8_size_workspace(int64_t R, int64_t C, size_t* bytes) {
  PELK_RECORD("f8_size_workspace", R, C, arg(bytes));
  if (R < 0 || C < 0 || !bytes) return kBadArgument;
  *bytes = 16;  // the total of the patches' words, read back by the host
  return kOk;
}

// The head words of every patch into `heads` (patches x 8 int32) and, in *words, the var words
// the pack needs (guard included). Waits for the stream: the count is read on the host.
int32_t f8_size(const uint8_t* w, int64_t ld, int64_t R, int64_t C, int32_t* heads, void* workspace,
                size_t workspace_bytes, int64_t* words, void* stream) {
  PELK_RECORD("f8_size", arg(w), ld, R, C, arg(heads), arg(workspace), (int64_t)workspace_bytes, arg(words),
              arg(stream));
  if (!f8_matrix(w, ld, R, C) || !heads || !words) return kBadArgument;
  if (!workspace || workspace_bytes < 8) return kSmallWorkspace;
  int64_t patches = f8_patches(R, C);
  void* args[] = {&w, &ld, &R, &C, &heads};
  if (int32_t r = launch("pelk_gpu_f8_heads", (unsigned)patches, 1, 256, stream, args)) return r;
  int64_t* total = static_cast<int64_t*>(workspace);
  void* scan[] = {&heads, &patches, &total};
  if (int32_t r = launch("pelk_gpu_f8_offsets", 1, 1, 256, stream, scan)) return r;
  int64_t sum = 0;
  if (int32_t r = copy_to_host(&sum, total, sizeof sum, stream)) return r;
  if (sum + kF8Guard >= (int64_t)1 << 32) return kBadArgument;  // word offsets must fit 32 bits
  *words = sum + kF8Guard;
  return kOk;
}

// The core bytes and var words of every patch, from the matrix and the heads f8_size wrote.
int32_t f8_pack(const uint8_t* w, int64_t ld, int64_t R, int64_t C, const int32_t* heads, uint8_t* core,
                uint32_t* var, int64_t var_words, void* stream) {
  PELK_RECORD("f8_pack", arg(w), ld, R, C, arg(heads), arg(core), arg(var), var_words, arg(stream));
  if (!f8_matrix(w, ld, R, C) || !heads || !core || !var || var_words < kF8Guard) return kBadArgument;
  void* args[] = {&w, &ld, &R, &C, &heads, &core, &var, &var_words};
  return launch("pelk_gpu_f8_pack", (unsigned)f8_patches(R, C), 1, 256, stream, args);
}

int32_t f8_unpack(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t R, int64_t C, uint8_t* out,
                  int64_t ld, void* stream) {
  PELK_RECORD("f8_unpack", arg(core), arg(heads), arg(var), R, C, arg(out), ld, arg(stream));
  if (!f8_matrix(out, ld, R, C) || !core || !heads || !var) return kBadArgument;
  void* args[] = {&core, &heads, &var, &R, &C, &out, &ld};
  return launch("pelk_gpu_f8_unpack", (unsigned)f8_patches(R, C), 1, 256, stream, args);
}

// Matrix i of out (O rows of row stride ld, the matrices one after the other) gets expert ids[i]
// of a stack of E experts of O x K; an id outside 0 .. E - 1 leaves its matrix as it is.
int32_t f8_unpack_experts(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t E, int64_t O,
                          int64_t K, const int32_t* ids, int64_t n, uint8_t* out, int64_t ld, void* stream) {
  PELK_RECORD("f8_unpack_experts", arg(core), arg(heads), arg(var), E, O, K, arg(ids), n, arg(out), ld, arg(stream));
  if (E < 1 || O <= 0 || O % kF8Rows != 0 || n < 0 || n > 65535 || !f8_matrix(out, ld, E * O, K)) return kBadArgument;
  if (n == 0) return kOk;
  if (!core || !heads || !var || !ids) return kBadArgument;
  int64_t per_expert = f8_patches(O, K);
  void* args[] = {&core, &heads, &var, &E, &O, &K, &ids, &out, &ld};
  return launch("pelk_gpu_f8_experts", (unsigned)per_expert, (unsigned)n, 256, stream, args);
}

int32_t f8_linear_workspace(int64_t N, int64_t K, int64_t M, size_t* bytes) {
  PELK_RECORD("f8_linear_workspace", N, K, M, arg(bytes));
  if (N < 0 || K < 0 || M < 0 || !bytes) return kBadArgument;
  *bytes = 0;
  return kOk;
}

// y [M, N] (row stride ldy) = x [M, K] (row stride ldx) times the transposed packed N x K
// matrix under its scales (FORMATS.md 4.3). The workspace and the counter words are not read.
int32_t f8_linear(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t N, int64_t K, int64_t kind,
                  const void* scale, int64_t lds, const uint16_t* x, int64_t ldx, int64_t M, uint16_t* y, int64_t ldy,
                  void* workspace, size_t workspace_bytes, void* counters, void* stream) {
  PELK_RECORD("f8_linear", arg(core), arg(heads), arg(var), N, K, kind, arg(scale), lds, arg(x), ldx, M, arg(y), ldy,
              arg(workspace), (int64_t)workspace_bytes, arg(counters), arg(stream));
  if (N <= 0 || K <= 0 || kind < 0 || kind > 4 || M < 1 || M > 64 || (M > 1 && (ldx < K || ldy < N)) || lds < 1) {
    return kBadArgument;
  }
  if (!core || !heads || !var || !scale || !x || !y || f8_patches(N, K) > 0x7FFFFFFF) return kBadArgument;
  int32_t kind32 = (int32_t)kind;
  void* args[] = {&core, &heads, &var, &N, &K, &kind32, &scale, &lds, &x, &ldx, &M, &y, &ldy};
  return launch("pelk_gpu_f8_linear", (unsigned)((N + 63) / 64), 1, 256, stream, args);
}

// ---- the entropy-packed layout (FORMATS.md 5) ---------------------------------------------------

bool entropy_spans(int64_t n, int64_t tw, int64_t V) {
  return n >= 0 && (V == 4 || V == 16) && tw > 0 && tw % (32 * V) == 0 && (n + tw - 1) / tw <= 0x3FFFFFF;
}

// The code bits of every sub-stream of a flat bf16 tensor of n weights into out [32 S].
int32_t pass_a(const uint16_t* w, int64_t n, const uint8_t* lengths, int64_t tw, int64_t V, int32_t* out,
               void* stream) {
  PELK_RECORD("pass_a", arg(w), n, arg(lengths), tw, V, arg(out), arg(stream));
  if (!entropy_spans(n, tw, V)) return kBadArgument;
  if (n == 0) return kOk;
  if (!w || !lengths || !out) return kBadArgument;
  int64_t subs = (n + tw - 1) / tw * 32;
  void* args[] = {&w, &n, &lengths, &tw, &V, &out};
  return launch("pelk_gpu_entropy_count", groups_of(subs, 256), 1, 256, stream, args);
}

// The codes of every sub-stream into the zero-filled stream, each at its offset.
int32_t pass_b(const uint16_t* w, int64_t n, const uint8_t* lengths, const int32_t* codes, const int32_t* offs,
               uint32_t* out, int64_t tw, int64_t V, void* stream) {
  PELK_RECORD("pass_b", arg(w), n, arg(lengths), arg(codes), arg(offs), arg(out), tw, V, arg(stream));
  if (!entropy_spans(n, tw, V)) return kBadArgument;
  if (n == 0) return kOk;
  if (!w || !lengths || !codes || !offs || !out) return kBadArgument;
  int64_t subs = (n + tw - 1) / tw * 32;
  void* args[] = {&w, &n, &lengths, &codes, &offs, &out, &tw, &V};
  return launch("pelk_gpu_entropy_write", groups_of(subs, 256), 1, 256, stream, args);
}

// Every span into out at its own place (no list), or the listed spans one after the other, tw
// values each. span_words is a hint for kernels that stage spans; this build does not read it.
int32_t decode(const uint8_t* core, const uint32_t* words, int64_t nwords, const int32_t* offs, const int32_t* tables,
               int64_t n, int64_t tw, int64_t V, int64_t span_words, const int64_t* span_ids, int64_t listed,
               uint16_t* out, void* stream) {
  PELK_RECORD("decode", arg(core), arg(words), nwords, arg(offs), arg(tables), n, tw, V, span_words, arg(span_ids),
              listed, arg(out), arg(stream));
  if (!entropy_spans(n, tw, V) || nwords < 0 || listed < 0 || listed > 0x7FFFFFFF) return kBadArgument;
  int64_t blocks = listed ? listed : (n + tw - 1) / tw;
  if (blocks == 0) return kOk;
  if (!core || !words || !offs || !tables || !out || (listed && !span_ids)) return kBadArgument;
  void* args[] = {&core, &words, &nwords, &offs, &tables, &n, &tw, &V, &span_ids, &listed, &out};
  return launch("pelk_gpu_entropy_decode", (unsigned)blocks, 1, 32, stream, args);
}

// y [O] = W x + bias for the packed [O, K] matrix (FORMATS.md 5.3). sum and count, the pack's
// scratch for rows that cross spans, are not needed: a row is summed by one block.
int32_t gemv(const uint8_t* core, const uint32_t* words, int64_t nwords, const int32_t* offs, const int32_t* tables,
             int64_t O, int64_t K, int64_t tw, int64_t V, int64_t span_words, const uint16_t* x, const uint16_t* bias,
             uint16_t* y, float* sum, int32_t* count, void* stream) {
  PELK_RECORD("gemv", arg(core), arg(words), nwords, arg(offs), arg(tables), O, K, tw, V, span_words, arg(x),
              arg(bias), arg(y), arg(sum), arg(count), arg(stream));
  if (O <= 0 || K <= 0 || O > ((int64_t)1 << 50) / K || nwords < 0) return kBadArgument;
  if (!entropy_spans(O * K, tw, V) || K % (32 * V) != 0) return kBadArgument;
  if (!core || !words || !offs || !tables || !x || !y) return kBadArgument;
  int64_t per_block = tw % K == 0 ? tw / K : 1;
  void* args[] = {&core, &words, &nwords, &offs, &tables, &O, &K, &tw, &V, &x, &bias, &y};
  return launch("pelk_gpu_entropy_gemv", (unsigned)((O + per_block - 1) / per_block), 1, 32, stream, args);
}

// ---- the fast layout (FORMATS.md 6) ----------------------------------------------------------------

bool fast_pack(const uint8_t* core, const uint32_t* planes, const int32_t* exc_base) {
  return core && planes && exc_base;  // exc may be null: a pack without escapes
}

// Rows row0 .. row0 + rows - 1 (no ids), or rows ids[0 .. n - 1], into out [., K].
int32_t fast_decode(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                    uint64_t top, int64_t row0, int64_t rows, const int64_t* ids, int64_t n, int64_t K, uint16_t* out,
                    void* stream) {
  PELK_RECORD("fast_decode", arg(core), arg(planes), arg(exc), arg(exc_base), (int64_t)top, row0, rows, arg(ids), n, K,
              arg(out), arg(stream));
  if (K <= 0 || K % 128 != 0 || row0 < 0 || rows < 0 || n < 0 || (n > 0 && !ids)) return kBadArgument;
  int64_t count = n > 0 ? n : rows;
  if (count == 0) return kOk;
  if (!fast_pack(core, planes, exc_base) || !out || count > 0x7FFFFFFF) return kBadArgument;
  const int64_t* list = n > 0 ? ids : nullptr;
  void* args[] = {&core, &planes, &exc, &exc_base, &top, &row0, &list, &K, &out};
  return launch("pelk_gpu_fast_decode", (unsigned)count, (unsigned)((K + 1023) / 1024), 128, stream, args);
}

int32_t fast_product(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                     uint64_t top, int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias,
                     uint16_t* y, void* stream) {
  if (O <= 0 || O > 0x7FFFFFFF || K <= 0 || K % 128 != 0 || M < 0 || (M + 127) / 128 > 65535) return kBadArgument;
  if (M == 0) return kOk;
  if (!fast_pack(core, planes, exc_base) || !x || !y) return kBadArgument;
  void* args[] = {&core, &planes, &exc, &exc_base, &top, &O, &K, &x, &M, &bias, &y};
  return launch("pelk_gpu_fast_product", (unsigned)O, (unsigned)((M + 127) / 128), 128, stream, args);
}

// y [O] = W x + bias (FORMATS.md 6.2).
int32_t fast_gemv(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                  uint64_t top, int64_t O, int64_t K, const uint16_t* x, const uint16_t* bias, uint16_t* y,
                  void* stream) {
  PELK_RECORD("fast_gemv", arg(core), arg(planes), arg(exc), arg(exc_base), (int64_t)top, O, K, arg(x), arg(bias),
              arg(y), arg(stream));
  return fast_product(core, planes, exc, exc_base, top, O, K, x, 1, bias, y, stream);
}

// y [M, O] = x [M, K] W^T + bias, the sums of fast_gemv. No workspace in this build.
int32_t fast_gemm(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                  uint64_t top, int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y,
                  void* workspace, size_t workspace_bytes, void* stream) {
  PELK_RECORD("fast_gemm", arg(core), arg(planes), arg(exc), arg(exc_base), (int64_t)top, O, K, arg(x), M, arg(bias),
              arg(y), arg(workspace), (int64_t)workspace_bytes, arg(stream));
  return fast_product(core, planes, exc, exc_base, top, O, K, x, M, bias, y, stream);
}

int32_t fast_bgemv(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                   uint64_t top, int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias, uint16_t* y,
                   void* workspace, size_t workspace_bytes, void* stream) {
  PELK_RECORD("fast_bgemv", arg(core), arg(planes), arg(exc), arg(exc_base), (int64_t)top, O, K, arg(x), M,
              arg(bias), arg(y), arg(workspace), (int64_t)workspace_bytes, arg(stream));
  if (K % 512 != 0 || (M != 2 && M != 4 && M != 8 && M != 16)) return kBadArgument;
  return fast_product(core, planes, exc, exc_base, top, O, K, x, M, bias, y, stream);
}

int32_t fast_gemm_workspace(int64_t O, int64_t K, int64_t M, size_t* bytes) {
  PELK_RECORD("fast_gemm_workspace", O, K, M, arg(bytes));
  if (O < 0 || K < 0 || M < 0 || !bytes) return kBadArgument;
  *bytes = 0;
  return kOk;
}

int32_t fast_bgemv_workspace(int64_t O, int64_t K, int64_t M, size_t* bytes) {
  PELK_RECORD("fast_bgemv_workspace", O, K, M, arg(bytes));
  if (O < 0 || K < 0 || M < 0 || !bytes) return kBadArgument;
  *bytes = 0;
  return kOk;
}

// ---- stream hold and part-GPU decodes ----------------------------------------------------------

// Keeps the stream busy for ns nanoseconds (one thread of one block), up to a minute.
int32_t hold(int64_t ns, void* stream) {
  PELK_RECORD("hold", ns, arg(stream));
  if (ns < 0 || ns > 60'000'000'000) return kBadArgument;
  if (ns == 0) return kOk;
  void* args[] = {&ns};
  return launch("pelk_gpu_hold", 1, 1, 1, stream, args);
}

// The compute units a part-GPU decode of an mma12 pack takes beside this product. This build
// confines no decode (mma12_unpack_part spreads over the whole GPU), so none are set apart: 0.
int32_t mma12_part_cus(int64_t gpu_code, int64_t O, int64_t K, int64_t M, int64_t* out) {
  PELK_RECORD("mma12_part_cus", gpu_code, O, K, M, arg(out));
  if (O < 0 || K < 0 || M < 0 || !out) return kBadArgument;
  *out = 0;
  return kOk;
}

// ---- the auxiliary cuBLAS context of the long-prompt run ----------------------------------------

// The caller's buffer, cut into cells that each hold one decoded mma12 matrix (bf16, O x K). A
// queued decode reserves a cell for its pack; the decode itself runs on the product's stream just
// before the product (the queue call has no stream), so the decode, the product and any later
// reuse of the cell keep the order of that one stream. Every product decodes afresh: a pack freed
// and another made at its address must not meet the old weights.
struct AuxCell {
  const uint8_t* data = nullptr;
  const uint8_t* exc = nullptr;
  const int32_t* exc_base = nullptr;
  int64_t O = 0, K = 0;
  bool waiting = false;  // queued, its product not yet run

  bool holds(const uint8_t* d, const uint8_t* e, const int32_t* b, int64_t o, int64_t k) const {
    return data && data == d && exc == e && exc_base == b && O == o && K == k;
  }
};

struct AuxContext {
  uint8_t* buffer = nullptr;
  uint64_t cell_bytes = 0;
  std::vector<AuxCell> cells;
  size_t next = 0;  // the cell taken next, round the ring

  uint16_t* cell_at(size_t i) const { return reinterpret_cast<uint16_t*>(buffer + i * cell_bytes); }

  // The cell that holds the pack, else a new one for it: the next in the ring, preferring one
  // whose queued product has run.
  size_t cell_for(const uint8_t* d, const uint8_t* e, const int32_t* b, int64_t o, int64_t k) {
    for (size_t i = 0; i < cells.size(); ++i)
      if (cells[i].holds(d, e, b, o, k)) return i;
    size_t pick = next;
    for (size_t step = 0; step < cells.size(); ++step) {
      size_t i = (next + step) % cells.size();
      if (!cells[i].waiting) {
        pick = i;
        break;
      }
    }
    next = (pick + 1) % cells.size();
    cells[pick] = AuxCell{d, e, b, o, k, false};
    return pick;
  }
};

// The cuBLAS entry points and handle the caller hands over (its Blas record, 72 bytes).
struct AuxBlas {
  void* handle;
  int (*gemm_ex)(void*, int, int, int, int, int, const void*, const void*, int, int, const void*, int, int,
                 const void*, void*, int, int, int, int);
  int (*set_stream)(void*, void*);
  int (*get_stream)(void*, void**);
  int (*set_workspace)(void*, void*, size_t);
  void* set_cap;
  void* get_cap;
  void* workspace;
  size_t workspace_bytes;
};
static_assert(sizeof(AuxBlas) == 72, "the Blas record is nine 8-byte fields");

constexpr int kBlasOpN = 0, kBlasOpT = 1, kBlasBf16 = 14, kBlasCompute32F = 68, kBlasGemmDefault = -1;

AuxContext* aux_of(void* aux) { return static_cast<AuxContext*>(aux); }

// A pack the context can hold: its words, shape, and a decoded size within one cell.
bool aux_pack_fits(const AuxContext* ctx, const uint32_t* sym, int64_t O, int64_t K, PackWords* w) {
  if (!mma12_words(sym, w) || O <= 0 || K <= 0 || K % 16 != 0) return false;
  if (O > INT32_MAX || K > INT32_MAX) return false;
  return (uint64_t)O * (uint64_t)K * 2 <= ctx->cell_bytes;
}

int32_t aux_create(uint8_t* buffer, size_t buffer_bytes, size_t cell_bytes, void** out) {
  PELK_RECORD("aux_create", arg(buffer), (int64_t)buffer_bytes, (int64_t)cell_bytes, arg(out));
  if (!out || !buffer || cell_bytes == 0 || cell_bytes % 16 != 0 || buffer_bytes / cell_bytes < 1)
    return kBadArgument;
  auto* ctx = new (std::nothrow) AuxContext;
  if (!ctx) return kDriverFailed;
  ctx->buffer = buffer;
  ctx->cell_bytes = cell_bytes;
  ctx->cells.resize(buffer_bytes / cell_bytes);
  *out = ctx;
  return kOk;
}

int32_t aux_destroy(void* aux) {
  PELK_RECORD("aux_destroy", arg(aux));
  if (!aux) return kBadArgument;
  delete aux_of(aux);
  return kOk;
}

// A new run: nothing is held or queued any more. The stream is not needed: the context queues
// no work of its own.
int32_t aux_reset(void* aux, void* stream) {
  PELK_RECORD("aux_reset", arg(aux), arg(stream));
  if (!aux) return kBadArgument;
  AuxContext* ctx = aux_of(aux);
  for (AuxCell& cell : ctx->cells) cell = AuxCell{};
  ctx->next = 0;
  return kOk;
}

// The context's part: its number of cells and the decodes queued whose products have not run.
// This build confines no decode, so `cus` changes neither.
int32_t aux_part(void* aux, int64_t cus, int64_t* cells, int64_t* waiting) {
  PELK_RECORD("aux_part", arg(aux), cus, arg(cells), arg(waiting));
  if (!aux || cus < 0 || !cells || !waiting) return kBadArgument;
  const AuxContext* ctx = aux_of(aux);
  int64_t n = 0;
  for (const AuxCell& cell : ctx->cells) n += cell.waiting ? 1 : 0;
  *cells = (int64_t)ctx->cells.size();
  *waiting = n;
  return kOk;
}

int32_t mma12_aux_queue(void* aux, int64_t cus, const uint8_t* data, const uint8_t* exc, const int32_t* exc_base,
                        const uint32_t* sym, int64_t O, int64_t K) {
  PELK_RECORD("mma12_aux_queue", arg(aux), cus, arg(data), arg(exc), arg(exc_base), arg(sym), O, K);
  if (!aux || cus < 0 || !data || !exc || !exc_base) return kBadArgument;
  AuxContext* ctx = aux_of(aux);
  PackWords w;
  if (!aux_pack_fits(ctx, sym, O, K, &w)) return kBadArgument;
  ctx->cells[ctx->cell_for(data, exc, exc_base, O, K)].waiting = true;
  return kOk;
}

// y [M, O] = x [M, K] times the transposed pack (+ bias), the pack decoded into its cell and
// multiplied by the caller's cuBLAS, all on `stream`.
int32_t mma12_aux_linear(void* aux, int64_t cus, const uint8_t* data, const uint8_t* exc, const int32_t* exc_base,
                         const uint32_t* sym, int64_t O, int64_t K, const uint16_t* x, int64_t M,
                         const uint16_t* bias, uint16_t* y, void* blas_record, void* stream) {
  PELK_RECORD("mma12_aux_linear", arg(aux), cus, arg(data), arg(exc), arg(exc_base), arg(sym), O, K, arg(x), M,
              arg(bias), arg(y), arg(blas_record), arg(stream));
  if (!aux || cus < 0 || !data || !exc || !exc_base || M < 0 || M > INT32_MAX) return kBadArgument;
  AuxContext* ctx = aux_of(aux);
  PackWords w;
  if (!aux_pack_fits(ctx, sym, O, K, &w)) return kBadArgument;
  const auto* blas = static_cast<const AuxBlas*>(blas_record);
  if (!blas || !blas->handle || !blas->gemm_ex || (M > 0 && (!x || !y))) return kBadArgument;

  size_t i = ctx->cell_for(data, exc, exc_base, O, K);
  AuxCell& cell = ctx->cells[i];
  cell.waiting = false;
  if (int32_t r = unpack(w, data, exc, exc_base, K, 0, O, ctx->cell_at(i), stream)) return r;
  if (M == 0) return kOk;

  float one = 1.0f, zero = 0.0f;
  if (bias) {
    void* args[] = {&bias, &O, &y};
    if (int32_t r = launch("pelk_gpu_aux_bias_rows", (unsigned)M, 1, 256, stream, args)) return r;
  }
  void* before = nullptr;
  bool restore = blas->set_stream && blas->get_stream && blas->get_stream(blas->handle, &before) == 0;
  if (blas->set_stream && blas->set_stream(blas->handle, stream) != 0) return kDriverFailed;
  if (blas->set_workspace && blas->workspace && blas->set_workspace(blas->handle, blas->workspace,
                                                                    blas->workspace_bytes) != 0) {
    return kDriverFailed;
  }
  // Column-major, as cuBLAS sees it: y^T (O x M) = W (K x O, transposed) times x^T (K x M).
  int r = blas->gemm_ex(blas->handle, kBlasOpT, kBlasOpN, (int)O, (int)M, (int)K, &one, ctx->cell_at(i), kBlasBf16,
                        (int)K, x, kBlasBf16, (int)K, bias ? &one : &zero, y, kBlasBf16, (int)O, kBlasCompute32F,
                        kBlasGemmDefault);
  if (restore) blas->set_stream(blas->handle, before);
  return r == 0 ? kOk : kDriverFailed;
}

// ---- the table ------------------------------------------------------------------------------

struct Entry {
  uint32_t id;
  uint32_t reserved;
  void* fn;
};

constexpr uint32_t fnv1a(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ (unsigned char)*s) * 16777619u;
  return h ? h : 1;
}

#define PELK_ENTRY(name) Entry{fnv1a(#name), 0, reinterpret_cast<void*>(&name)}
const Entry kTable[] = {
    PELK_ENTRY(api_version), PELK_ENTRY(cuda_version), PELK_ENTRY(error_string), PELK_ENTRY(gpu),
    PELK_ENTRY(mma_way), PELK_ENTRY(mma12_way), PELK_ENTRY(mma12_linear_workspace), PELK_ENTRY(mma12_linear),
    PELK_ENTRY(mma12_unpack), PELK_ENTRY(mma_linear_workspace), PELK_ENTRY(mma_linear), PELK_ENTRY(mma_unpack),
    PELK_ENTRY(moe_way), PELK_ENTRY(mma_moe_workspace), PELK_ENTRY(mma_moe), PELK_ENTRY(mma12_moe_workspace),
    PELK_ENTRY(mma12_moe), PELK_ENTRY(kv_leaf_bytes), PELK_ENTRY(kv_extra_bytes), PELK_ENTRY(kv_second_bytes),
    PELK_ENTRY(kv_write), PELK_ENTRY(kv_release), PELK_ENTRY(kv_gather), PELK_ENTRY(kv_work_put),
    PELK_ENTRY(kv_decode_shares), PELK_ENTRY(kv_decode_workspace), PELK_ENTRY(kv_decode),
    // The package's further calls.
    PELK_ENTRY(kv_unpack), PELK_ENTRY(kv_floor_set), PELK_ENTRY(attn_decode), PELK_ENTRY(attn_decode_workspace),
    PELK_ENTRY(pass_a),
    PELK_ENTRY(pass_b),
    PELK_ENTRY(decode),
    PELK_ENTRY(gemv),
    PELK_ENTRY(fast_gemv),
    PELK_ENTRY(fast_decode),
    PELK_ENTRY(fast_gemm),
    PELK_ENTRY(fast_bgemv),
    PELK_ENTRY(mma_gemm),
    PELK_ENTRY(mma12_gemm),
    PELK_ENTRY(mma_gemm_x1),
    PELK_ENTRY(mma12_gemm_x1),
    PELK_ENTRY(mma12_gemm_x2),
    PELK_ENTRY(mma12_gemm_x3),
    PELK_ENTRY(hold),
    PELK_ENTRY(mma12_unpack_part),
    PELK_ENTRY(mma_rows),
    PELK_ENTRY(mma12_rows),
    PELK_ENTRY(mma_moe_unpack),
    PELK_ENTRY(mma12_moe_unpack),
    PELK_ENTRY(f8_size),
    PELK_ENTRY(f8_pack),
    PELK_ENTRY(f8_unpack),
    PELK_ENTRY(f8_unpack_experts),
    PELK_ENTRY(f8_linear),
    PELK_ENTRY(mma12_part_cus),
    PELK_ENTRY(aux_create),
    PELK_ENTRY(aux_destroy),
    PELK_ENTRY(aux_part),
    PELK_ENTRY(aux_reset),
    PELK_ENTRY(mma12_aux_queue),
    PELK_ENTRY(mma12_aux_linear),
    PELK_ENTRY(fast_gemm_workspace),
    PELK_ENTRY(fast_bgemv_workspace),
    PELK_ENTRY(mma_gemm_workspace),
    PELK_ENTRY(mma12_gemm_workspace),
    PELK_ENTRY(mma_gemm_x1_workspace),
    PELK_ENTRY(mma12_gemm_x1_workspace),
    PELK_ENTRY(mma12_gemm_x2_workspace),
    PELK_ENTRY(mma12_gemm_x3_workspace),
    PELK_ENTRY(f8_size_workspace),
    PELK_ENTRY(f8_linear_workspace),
    // The host codec, for callers with no GPU.
    PELK_ENTRY(host_exponents),
    PELK_ENTRY(host_mma_pack),
    PELK_ENTRY(host_mma12_pack),
    PELK_ENTRY(host_pack_take),
    PELK_ENTRY(host_mma_unpack),
    PELK_ENTRY(host_mma12_unpack),
    Entry{0, 0, nullptr},
};

}  // namespace
}  // namespace pelk::gpulib

extern "C" {

__attribute__((visibility("default"))) int32_t pelk_gpu_api_version() { return pelk::gpulib::kApiVersion; }

__attribute__((visibility("default"))) const void* pelk_gpu_table(int32_t version) {
  return version == pelk::gpulib::kApiVersion ? pelk::gpulib::kTable : nullptr;
}
}
