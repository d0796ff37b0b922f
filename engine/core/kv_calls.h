// The GPU library's calls on the lossless KV cache of one layer: writing a step's keys and values
// into their cells, releasing slots, decompressing slots into the attention work area, placing a
// step's rows there, and the decode attention over a batch's slots. Each queues its work on the
// stream and returns the library's status as an error text.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "core/kv.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"

namespace pelk {

// A step's key and value rows: bf16, kv_heads x 128 values a row, strides in elements.
struct KvRows {
  CUdeviceptr keys = 0;
  uint64_t key_stride = 0;
  CUdeviceptr values = 0;
  uint64_t value_stride = 0;
};

// Writes n rows into the cells at `cells` (64-bit, slot x 16 + position; negative: skipped).
Status kv_write_rows(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, const KvRows& rows,
                     CUdeviceptr cells, uint64_t n, CUstream stream);

// Frees the n slots listed at `slot_ids` (32-bit) in one layer.
Status kv_release_layer(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, CUdeviceptr slot_ids,
                        uint64_t n, CUstream stream);

// Decompresses the n slots at `slot_ids` into work-area blocks `blocks` (32-bit each) of `out`:
// block b holds 16 positions, each kv_heads x (128 keys, 128 values).
Status kv_gather_slots(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, CUdeviceptr slot_ids,
                       CUdeviceptr blocks, uint64_t n, CUdeviceptr out, CUstream stream);

// Places n rows at work-area cells `cells` (64-bit positions) of a work area of `out_blocks` blocks.
Status kv_put_work_rows(const GpuLibrary& lib, uint64_t kv_heads, const KvRows& rows, CUdeviceptr cells, uint64_t n,
                        CUdeviceptr out, uint64_t out_blocks, CUstream stream);

// Attention of n rows, one new token per sequence, over the slots of each row's chunk table row.
struct KvDecodeCall {
  CUdeviceptr queries = 0;
  uint64_t query_stride = 0;
  CUdeviceptr chunk_table = 0;
  uint64_t chunk_width = 0;
  CUdeviceptr lengths = 0;  // 32-bit: positions each row attends to
  uint64_t rows = 0;
  uint64_t shares = 1;
  double scale = 0;
  CUdeviceptr output = 0;
  uint64_t output_stride = 0;
  CUdeviceptr workspace = 0;
  uint64_t workspace_bytes = 0;
};
Status kv_decode_rows(const GpuLibrary& lib, const LosslessKvCache& cache, uint64_t layer, const KvDecodeCall& call,
                      CUstream stream);

}  // namespace pelk
