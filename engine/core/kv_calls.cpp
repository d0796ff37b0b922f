/*
 * Passes each operation on one layer's cache to the GPU library. Every function spells out the
 * entry's C signature, looks it up in the library, fills in buffers and sizes from the cache and
 * the caller's arguments, and turns the returned code into a Status. Nothing is allocated or kept
 * here: the library gets bare device addresses, so the buffers behind them must live until the
 * stream has finished the queued work. The compiler checks arguments against the local signature
 * only, and since most are 64-bit integers or untyped pointers, two swapped ones would still
 * compile.
 */
#include "core/kv_calls.h"

namespace pelk {
namespace {

// CUdeviceptr is an integer, while the library takes pointers. The result is a device address and
// must not be dereferenced on the host; 0 becomes a null pointer.
void* ptr(CUdeviceptr p) { return reinterpret_cast<void*>(p); }

// The cache's layer-independent arguments, in the order the library takes them after its tables.
struct Store {
  // store_of fills these by position, so a change of order here has to be made there too. The
  // pointers are borrowed from the cache.
  int64_t heads, head_size, bay;
  void* extra;
  int64_t chunks;
  void* second;
  int64_t lumps;
};

Store store_of(const LosslessKvCache& c) {
  return Store{int64_t(c.heads), int64_t(c.head_size), int64_t(c.bay), ptr(c.store.ptr), int64_t(c.store_chunks),
               ptr(c.second.ptr), int64_t(c.second_lumps)};
}

// The checked lookup throws for a layer the cache does not have, which is every layer of a cache
// from make_empty_kv_cache.
void* leaves_of(const LosslessKvCache& c, uint64_t layer) { return ptr(c.leaves.at(layer).ptr); }

}  // namespace

// A cell number joins slot and place: if position 37 of a sequence falls in its third slot and
// that is slot 7, the cell is 7 x 16 + 5 = 117. This call gets the report buffer, so blocks that
// find no room show up there and not in the returned status; check_kv_after_step reads them.
Status kv_write_rows(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, const KvRows& rows,
                     CUdeviceptr cells, uint64_t n, CUstream stream) {
  using Fn = int32_t (*)(const void*, int64_t, const void*, int64_t, const void*, int64_t, void*, int64_t,
                         const void*, const void*, int64_t, int64_t, int64_t, void*, int64_t, void*, int64_t, int64_t,
                         void*, void*, int64_t, int64_t, void*);
  const Store s = store_of(cache);
  const int32_t r = lib.as<Fn>(GpuFn::kv_write)(
      ptr(rows.keys), int64_t(rows.key_stride), ptr(rows.values), int64_t(rows.value_stride), ptr(cells), int64_t(n),
      leaves_of(cache, layer), int64_t(cache.leaf_bytes), ptr(cache.key_tables.at(layer).ptr),
      ptr(cache.value_tables.at(layer).ptr), s.heads, s.head_size, s.bay, s.extra, s.chunks, s.second, s.lumps,
      int64_t(layer), ptr(cache.report.ptr), ptr(cache.slot_groups.ptr), int64_t(2 * cache.slots),
      int64_t(cache.queue), stream);
  return check_gpu_lib(lib.error_string(), r);
}

// Works on a single layer, so giving a slot back completely takes one call for each layer. It
// passes the same report, slot_groups and doubled slot count as kv_write_rows; keep the two calls
// in agreement.
Status kv_release_layer(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, CUdeviceptr slot_ids,
                        uint64_t n, CUstream stream) {
  using Fn = int32_t (*)(void*, int64_t, int64_t, const void*, int64_t, int64_t, int64_t, int64_t, void*, int64_t,
                         void*, int64_t, int64_t, void*, void*, int64_t, void*);
  const Store s = store_of(cache);
  const int32_t r = lib.as<Fn>(GpuFn::kv_release)(
      leaves_of(cache, layer), int64_t(cache.leaf_bytes), int64_t(cache.slots), ptr(slot_ids), int64_t(n), s.heads,
      s.head_size, s.bay, s.extra, s.chunks, s.second, s.lumps, int64_t(layer), ptr(cache.report.ptr),
      ptr(cache.slot_groups.ptr), int64_t(2 * cache.slots), stream);
  return check_gpu_lib(lib.error_string(), r);
}

// Entry i of slot_ids goes to the block named by entry i of blocks, so both lists need n entries.
// Neither the report nor slot_groups is passed, unlike in writing and releasing.
Status kv_gather_slots(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, CUdeviceptr slot_ids,
                       CUdeviceptr blocks, uint64_t n, CUdeviceptr out, CUstream stream) {
  using Fn = int32_t (*)(void*, int64_t, const void*, const void*, int64_t, const void*, const void*, int64_t,
                         int64_t, int64_t, void*, int64_t, void*, int64_t, void*, void*);
  const Store s = store_of(cache);
  const int32_t r = lib.as<Fn>(GpuFn::kv_gather)(
      leaves_of(cache, layer), int64_t(cache.leaf_bytes), ptr(slot_ids), ptr(blocks), int64_t(n),
      ptr(cache.key_tables.at(layer).ptr), ptr(cache.value_tables.at(layer).ptr), s.heads, s.head_size, s.bay,
      s.extra, s.chunks, s.second, s.lumps, ptr(out), stream);
  return check_gpu_lib(lib.error_string(), r);
}

// Takes no cache, only the head count, because the rows go uncompressed into the work area.
// Together with kv_gather_slots it fills one area: older positions from slots, the step's own rows
// from here.
Status kv_put_work_rows(const GpuLibrary& lib, uint64_t kv_heads, const KvRows& rows, CUdeviceptr cells, uint64_t n,
                        CUdeviceptr out, uint64_t out_blocks, CUstream stream) {
  using Fn = int32_t (*)(const void*, int64_t, const void*, int64_t, const void*, int64_t, int64_t, int64_t, void*,
                         int64_t, void*);
  const int32_t r = lib.as<Fn>(GpuFn::kv_work_put)(ptr(rows.keys), int64_t(rows.key_stride), ptr(rows.values),
                                                   int64_t(rows.value_stride), ptr(cells), int64_t(n),
                                                   int64_t(kv_heads), int64_t(kKvHeadSize), ptr(out),
                                                   int64_t(out_blocks), stream);
  return check_gpu_lib(lib.error_string(), r);
}

// The cache's heads are KV heads, and group tells how many query heads share each: 8 heads with
// group 4 serve 32 query heads. A row that attends to 37 positions needs three entries in its
// chunk table row, since a slot holds 16.
Status kv_decode_rows(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, const KvDecodeCall& c,
                      CUstream stream) {
  using Fn = int32_t (*)(const void*, int64_t, void*, int64_t, const void*, const void*, const void*, int64_t,
                         const void*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, void*, int64_t, void*,
                         int64_t, double, void*, int64_t, void*, uint64_t, void*);
  const Store s = store_of(cache);
  // The scale is passed as a double and the workspace size as an unsigned integer, unlike the
  // signed sizes around them. The signature above must say so, because the argument types decide
  // how the values are handed over.
  const int32_t r = lib.as<Fn>(GpuFn::kv_decode)(
      ptr(c.queries), int64_t(c.query_stride), leaves_of(cache, layer), int64_t(cache.leaf_bytes),
      ptr(cache.key_tables.at(layer).ptr), ptr(cache.value_tables.at(layer).ptr), ptr(c.chunk_table),
      int64_t(c.chunk_width), ptr(c.lengths), int64_t(c.rows), int64_t(c.shares), s.heads, int64_t(cache.group),
      s.head_size, s.bay, s.extra, s.chunks, s.second, s.lumps, c.scale, ptr(c.output), int64_t(c.output_stride),
      ptr(c.workspace), c.workspace_bytes, stream);
  return check_gpu_lib(lib.error_string(), r);
}

}  // namespace pelk
