// What calibration measures while the dense engine computes a model: the probe that stands in for
// the engine's cache attention (it keeps its own bf16 copy of every layer's keys and values and
// attends over it as the prompt path does), the kernel launches that count exponent classes,
// exceptions and leaf needs on the GPU, and the few reads calibration needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "calib/corpus.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "models/dense/engine.h"
#include "models/dense/forward.h"

namespace pelk {

enum class ProbeMode : uint64_t { histogram = 0, exceptions = 1, sweep = 2 };

// The whole 16-position blocks of one span's part in one step, noted once per step (at layer 0).
struct BlockItem {
  uint64_t sequence = 0, kind = 0, first = 0, end = 0;
};

// The part [a, b) of a span that a step of rows [start, start + rows) covers, with its whole
// blocks [first_block, end_block); nothing when they do not overlap.
struct SpanPart {
  uint64_t a = 0, b = 0;
  uint64_t first_block = 0, end_block = 0;
};
std::optional<SpanPart> span_part(uint64_t span_first, uint64_t span_end, uint64_t step_start, uint64_t rows);

struct CalibProbe final : AttentionOverride {
  ProbeMode mode = ProbeMode::histogram;
  uint64_t sweep_start = 0;         // token id of the sweep step's first row
  std::vector<std::string> kinds;   // ascending; a kind's index is its place here
  std::vector<KindSpan> spans;      // of the sequence being run
  std::vector<BlockItem> items;
  std::vector<uint64_t> value_counts;  // kinds x layers: key values measured (as many values)
  DenseEngine* engine = nullptr;
  uint64_t layers = 0, kv_heads = 0;
  uint64_t sequence = 0;    // 0 or 1
  uint64_t step_start = 0;  // first position of the step's rows
  DeviceBuffer work;        // per layer kv_heads x positions x 512 bytes, the work-area layout
  uint64_t positions = 0;   // P, a multiple of 16
  DeviceBuffer histogram;   // kinds x 2 x layers x C x 128 u32 counts
  DeviceBuffer bases;       // held-out (kinds x 2 x layers x C) while counting, final (2 x layers x C) in the sweep
  DeviceBuffer exceptions;  // kinds x 2 x layers u64
  DeviceBuffer block_needs; // 2 x layers x B x kv_heads u32
  uint64_t blocks = 0;      // B = P / 16
  DeviceBuffer sweep_needs;   // vocab x layers u32 (4 bytes before the sweep)
  DeviceBuffer sweep_counts;  // vocab x layers i16 (2 bytes before the sweep)

  Status attend(DenseEngine& e, uint64_t layer, uint64_t rows) override;
};

// The probe over `engine` for sequences of up to `positions` positions (a multiple of 16) of these
// kinds: zeroed histograms, held-out bases, counters and block needs, and sweep placeholders.
Result<CalibProbe, std::string> make_calib_probe(DenseEngine& engine, std::vector<std::string> kinds,
                                                 uint64_t positions);

// Runs `ids` through the engine in steps of up to R rows with the probe in place of its attention.
Status prefill_with_probe(CalibProbe& probe, std::span<const uint32_t> ids);

// The probe's attention and measuring of one layer of a step (the attend of the override).
Status probe_attention(CalibProbe& probe, DenseEngine& e, uint64_t layer, uint64_t rows);

// pk_105: adds each channel's 128 class counts of `rows` source rows into the slice.
Status launch_exponent_histogram(const GenericKernels& k, CUstream stream, CUdeviceptr source, uint32_t stride,
                                 uint32_t rows, uint32_t channels, CUdeviceptr slice);
// pk_107: adds the count of source values outside their channel's window to one u64 counter.
Status launch_exception_count(const GenericKernels& k, CUstream stream, CUdeviceptr source, uint32_t stride,
                              uint32_t rows, uint32_t channels, CUdeviceptr bases, CUdeviceptr counter);

// The library's leaf bytes for kv_heads heads of 128 channels and bay 0.
Result<uint64_t, std::string> query_leaf_bytes(const GpuLibrary& lib, uint64_t kv_heads);

Result<std::vector<uint32_t>, std::string> read_device_u32_vec(const DeviceBuffer& buffer, uint64_t n);
Status read_device_u16(const DeviceBuffer& buffer, std::span<uint16_t> out, uint64_t n);

}  // namespace pelk
