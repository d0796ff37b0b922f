/*
 * Runs token sequences through the dense engine with the cache attention replaced, and measures
 * the keys and values of each layer on the GPU as they pass. The prefill loop feeds the ids step
 * by step and records where a step starts; the engine then calls back into the probe once per
 * layer, which attends over its own work area and launches the counting kernels for the spans that
 * overlap the step. The mode, spans, sequence number and bases are read from the probe during the
 * run, so they must be set before it starts. Sweep mode takes a separate path without work area or
 * spans.
 */
#include "calib/probe.h"

#include <algorithm>

#include "base/threads.h"
#include "core/kv.h"
#include "core/kv_calls.h"

namespace pelk {
namespace {

constexpr uint64_t kBlock = 16;      // positions of a leaf
constexpr uint64_t kSlabBytes = 512;  // per position and KV head: 128 keys and 128 values in bf16

// The step rows' places in the engine's buffers.
struct StepRows {
  uint64_t heads = 0, kv_heads = 0;
  uint64_t key_stride = 0;    // C
  uint64_t qkv_stride = 0;    // F
  CUdeviceptr keys = 0;       // keys after norm and rotation
  CUdeviceptr values = 0;     // the value part of the QKV output
  CUdeviceptr attention = 0;

  CUdeviceptr key_row(uint64_t r) const { return keys + r * key_stride * 2; }
  CUdeviceptr value_row(uint64_t r) const { return values + r * qkv_stride * 2; }
};

// A QKV row holds the query heads, then the key heads, then the value heads, so the values start
// after heads + kv_heads heads. With 8 heads, 2 KV heads and 128 channels a head, the stride is 12
// * 128 = 1536 elements and the values start 10 * 128 * 2 = 2560 bytes in.
StepRows step_rows(const DenseEngine& e) {
  const ModelConfig& c = e.weights.config;
  StepRows s;
  s.heads = c.num_attention_heads;
  s.kv_heads = c.num_key_value_heads;
  s.key_stride = s.kv_heads * kKvHeadSize;
  s.qkv_stride = (s.heads + 2 * s.kv_heads) * kKvHeadSize;
  s.keys = e.buffers.keys.ptr;
  s.values = e.buffers.qkv.ptr + (s.heads + s.kv_heads) * kKvHeadSize * 2;
  s.attention = e.buffers.attention.ptr;
  return s;
}

// The index selects the kind's slice in the per-kind buffers, so an unknown kind stops the program
// instead of addressing memory outside them.
uint64_t kind_index(const CalibProbe& probe, const std::string& kind) {
  auto it = std::find(probe.kinds.begin(), probe.kinds.end(), kind);
  if (it == probe.kinds.end()) fatal("a span of a kind the probe does not know");
  return static_cast<uint64_t>(it - probe.kinds.begin());
}

Status measure_histograms(CalibProbe& p, const StepRows& s, uint64_t layer, uint64_t kind, const SpanPart& part) {
  const GenericKernels& k = p.engine->kernels;
  CUstream stream = p.engine->device.stream;
  const uint64_t C = s.key_stride, rows = part.b - part.a, r0 = part.a - p.step_start;
  // Slices are ordered by kind, side (0 keys, 1 values) and layer: with 4 layers, kind 1, side 1,
  // layer 2 is slice (3 * 4) + 2 = 14, each slice holding C * 128 four-byte counts.
  auto slice = [&](uint64_t side) { return p.histogram.ptr + ((kind * 2 + side) * p.layers + layer) * C * 128 * 4; };
  if (Status e = launch_exponent_histogram(k, stream, s.key_row(r0), uint32_t(C), uint32_t(rows), uint32_t(C), slice(0)))
    return e;
  return launch_exponent_histogram(k, stream, s.value_row(r0), uint32_t(s.qkv_stride), uint32_t(rows), uint32_t(C),
                                   slice(1));
}

// Measures the whole blocks of the part against the kind's own bases. The rows start at the first
// whole block, not at part.a, and the subtraction cannot wrap because that block begins at or
// after the step's start. The needs pointer marks the start of the sequence's layer; the block
// number goes to the kernel as its own argument.
Status launch_block_needs(CalibProbe& p, const StepRows& s, uint64_t layer, uint64_t kind, const SpanPart& part) {
  const uint64_t C = s.key_stride, r0 = kBlock * part.first_block - p.step_start;
  CUdeviceptr keys = s.key_row(r0), values = s.value_row(r0);
  CUdeviceptr key_bases = p.bases.ptr + ((kind * 2 + 0) * p.layers + layer) * C;
  CUdeviceptr value_bases = p.bases.ptr + ((kind * 2 + 1) * p.layers + layer) * C;
  CUdeviceptr needs = p.block_needs.ptr + (p.sequence * p.layers + layer) * p.blocks * p.kv_heads * 4;
  int32_t key_stride = int32_t(C), value_stride = int32_t(s.qkv_stride), heads = int32_t(p.kv_heads),
          first = int32_t(part.first_block);
  LaunchArgs args{&keys, &key_stride, &values, &value_stride, &key_bases, &value_bases, &heads, &first, &needs};
  return launch_kernel(p.engine->kernels.pk_106, uint32_t(part.end_block - part.first_block), uint32_t(p.kv_heads), 1,
                       128, 1, 1, 0, p.engine->device.stream, args);
}

Status measure_exceptions(CalibProbe& p, const StepRows& s, uint64_t layer, uint64_t kind, const SpanPart& part) {
  const GenericKernels& k = p.engine->kernels;
  CUstream stream = p.engine->device.stream;
  const uint64_t C = s.key_stride, rows = part.b - part.a, r0 = part.a - p.step_start;
  auto at = [&](uint64_t side) { return (kind * 2 + side) * p.layers + layer; };
  if (Status e = launch_exception_count(k, stream, s.key_row(r0), uint32_t(C), uint32_t(rows), uint32_t(C),
                                        p.bases.ptr + at(0) * C, p.exceptions.ptr + at(0) * 8))
    return e;
  if (Status e = launch_exception_count(k, stream, s.value_row(r0), uint32_t(s.qkv_stride), uint32_t(rows),
                                        uint32_t(C), p.bases.ptr + at(1) * C, p.exceptions.ptr + at(1) * 8))
    return e;
  // Counted on the host for keys alone; the values measured are as many, so one count serves as
  // the divisor for both sides.
  p.value_counts[kind * p.layers + layer] += rows * C;
  // A short part can hold no whole block, and its end may even lie below its first: [17, 30) gives
  // first 2 and end 1. Without this test the unsigned difference would wrap to a huge launch grid.
  if (part.end_block <= part.first_block) return std::nullopt;
  if (Status e = launch_block_needs(p, s, layer, kind, part)) return e;
  // The later layers of a step cover the same blocks, so noting them again would repeat the item
  // once per layer.
  if (layer == 0) p.items.push_back({p.sequence, kind, part.first_block, part.end_block});
  return std::nullopt;
}

// Every row is one token alone at position 0: its attention output is its own values, and its
// keys and values are measured against the final bases.
Status sweep_layer(CalibProbe& p, const StepRows& s, uint64_t layer, uint64_t rows) {
  CUstream stream = p.engine->device.stream;
  CUdeviceptr values = s.values, attention = s.attention, keys = s.keys;
  int32_t value_stride = int32_t(s.qkv_stride), output_stride = int32_t(s.heads * kKvHeadSize),
          heads = int32_t(s.heads), kv_heads = int32_t(s.kv_heads);
  // Attention over a single position gives it weight 1, so copying the values replaces the whole
  // attention. Both head counts are passed because the output has a row part per query head while
  // the values have one per KV head.
  LaunchArgs copy{&values, &value_stride, &attention, &output_stride, &heads, &kv_heads};
  if (Status e = launch_kernel(p.engine->kernels.pk_4, uint32_t(rows), uint32_t(s.heads), 1, 128, 1, 1, 0, stream, copy))
    return e;
  const uint64_t C = s.key_stride;
  // The final bases have no kind dimension: keys of the layers come first, then values. Bases
  // still in the per-kind layout would be read from the wrong place here.
  CUdeviceptr key_bases = p.bases.ptr + layer * C, value_bases = p.bases.ptr + (p.layers + layer) * C;
  CUdeviceptr needs = p.sweep_needs.ptr, counts = p.sweep_counts.ptr;
  int32_t key_stride = int32_t(C), layer32 = int32_t(layer), layers = int32_t(p.layers),
          first = int32_t(p.sweep_start);
  LaunchArgs measure{&keys,   &key_stride, &values,  &value_stride, &key_bases, &value_bases,
                     &kv_heads, &layer32,  &layers,  &first,        &needs,     &counts};
  return launch_kernel(p.engine->kernels.pk_108, uint32_t(rows), 1, 1, uint32_t(32 * s.kv_heads), 1, 1, 0, stream,
                       measure);
}

}  // namespace

// Rounds the first block up and the last one down, so a block cut by a span border or a step
// border is left out. For [20, 70) the blocks are 2 and 3, positions 32 to 63; the exception
// counts still use the full 50 rows.
std::optional<SpanPart> span_part(uint64_t span_first, uint64_t span_end, uint64_t step_start, uint64_t rows) {
  const uint64_t a = std::max(span_first, step_start), b = std::min(span_end, step_start + rows);
  if (b <= a) return std::nullopt;
  return SpanPart{a, b, (a + kBlock - 1) / kBlock, b / kBlock};
}

// The probe keeps a pointer to the engine, which must outlive it. The counters start zeroed
// because the kernels add to them.
Result<CalibProbe, std::string> make_calib_probe(DenseEngine& engine, std::vector<std::string> kinds,
                                                 uint64_t positions) {
  const ModelConfig& c = engine.weights.config;
  CalibProbe p;
  p.engine = &engine;
  p.layers = c.num_hidden_layers;
  p.kv_heads = c.num_key_value_heads;
  p.kinds = std::move(kinds);
  p.value_counts.assign(p.kinds.size() * p.layers, 0);
  p.positions = positions;
  p.blocks = positions / kBlock;
  // Sizes are taken from p.kinds, since the parameter has been moved from by now.
  const uint64_t K = p.kinds.size(), C = p.kv_heads * kKvHeadSize, L = p.layers;
  struct Need {
    DeviceBuffer& buffer;
    uint64_t bytes;
    bool zeroed;
  } needs[] = {
      {p.work, std::max<uint64_t>(L * p.kv_heads * positions * kSlabBytes, 1), false},
      {p.histogram, K * 2 * L * C * 128 * 4, true},
      {p.bases, K * 2 * L * C, true},
      {p.exceptions, K * 2 * L * 8, true},
      {p.block_needs, 2 * L * p.blocks * p.kv_heads * 4, true},
      {p.sweep_needs, 4, false},
      {p.sweep_counts, 2, false},
  };
  for (Need& n : needs) {
    auto b = n.zeroed ? alloc_device_zeroed(n.bytes) : alloc_device(n.bytes);
    if (!b) return err(std::move(b.error()));
    n.buffer = std::move(*b);
  }
  return p;
}

Status CalibProbe::attend(DenseEngine& e, uint64_t layer, uint64_t rows) { return probe_attention(*this, e, layer, rows); }

// Splits the ids into steps of R rows: 10,000 ids with R 4,096 run as 4,096, 4,096 and 1,808.
// Positions and cache targets are both the absolute index in the sequence, so the ids must fit in
// the probe's positions.
Status prefill_with_probe(CalibProbe& probe, std::span<const uint32_t> ids) {
  DenseEngine& e = *probe.engine;
  const uint64_t R = e.rows();
  std::vector<uint32_t> positions;
  std::vector<uint64_t> targets;
  for (uint64_t first = 0; first < ids.size();) {
    const uint64_t n = std::min<uint64_t>(ids.size() - first, R);
    // The step inputs reuse the same device buffers, so the work queued by the previous step has
    // to finish before they are overwritten.
    if (Status s = sync_stream(e.device)) return s;
    positions.resize(n);
    targets.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      positions[i] = static_cast<uint32_t>(first + i);
      targets[i] = first + i;
    }
    if (Status s = write_device_32(e.buffers.positions, positions)) return s;
    if (Status s = write_device_bytes(e.buffers.kv_targets, targets.data(), n * 8)) return s;
    // Must be set before the layers run: the callback uses it to turn sequence positions into rows
    // of the step.
    probe.step_start = first;
    if (Status s = embed_tokens(e, ids.subspan(first, n))) return s;
    StepInputs in;
    in.positions = e.buffers.positions.ptr;
    in.kv_targets = e.buffers.kv_targets.ptr;
    if (Status s = run_layers(e, n, in, LogitsMode::none, std::nullopt, &probe)) return s;
    first += n;
  }
  // Waits for the last kernels, so the counters are complete when the caller reads them.
  return sync_stream(e.device);
}

Status probe_attention(CalibProbe& p, DenseEngine& e, uint64_t layer, uint64_t rows) {
  const StepRows s = step_rows(e);
  if (p.mode == ProbeMode::sweep) return sweep_layer(p, s, layer, rows);

  // Each layer has its own slab, kept across steps so that later rows can attend to the keys and
  // values of earlier steps.
  const CUdeviceptr slab = p.work.ptr + layer * p.kv_heads * p.positions * kSlabBytes;
  if (Status st = attend_over_work_area(e, rows, e.buffers.kv_targets.ptr, slab, p.positions / kBlock, p.step_start))
    return st;

  for (const KindSpan& span : p.spans) {
    auto part = span_part(span.first, span.end, p.step_start, rows);
    if (!part) continue;
    const uint64_t kind = kind_index(p, span.kind);
    Status st = p.mode == ProbeMode::histogram ? measure_histograms(p, s, layer, kind, *part)
                                               : measure_exceptions(p, s, layer, kind, *part);
    // A Status that holds a value is an error; an empty one means success.
    if (st) return st;
  }
  return std::nullopt;
}

Status launch_exponent_histogram(const GenericKernels& k, CUstream stream, CUdeviceptr source, uint32_t stride,
                                 uint32_t rows, uint32_t channels, CUdeviceptr slice) {
  // The grid has one block per 16 channels, so a remainder would go uncounted; such a count is
  // refused instead.
  if (channels % 16 != 0) return std::to_string(channels) + " channels: not supported";
  int32_t stride32 = int32_t(stride), rows32 = int32_t(rows), channels32 = int32_t(channels);
  LaunchArgs args{&source, &stride32, &rows32, &channels32, &slice};
  return launch_kernel(k.pk_105, channels / 16, 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_exception_count(const GenericKernels& k, CUstream stream, CUdeviceptr source, uint32_t stride,
                              uint32_t rows, uint32_t channels, CUdeviceptr bases, CUdeviceptr counter) {
  const uint64_t values = uint64_t(rows) * channels;
  // One thread per value, rounded up to blocks of 256 and capped at 4,096 blocks: 512 rows of
  // 1,024 channels give 2,048 blocks, while 4,096 such rows would need 16,384 and get the cap.
  // Zero values still launch one block, and the 64-bit product keeps large inputs from
  // overflowing.
  const uint32_t grid = values == 0 ? 1 : uint32_t(std::min<uint64_t>((values + 255) / 256, 4096));
  int32_t stride32 = int32_t(stride), rows32 = int32_t(rows), channels32 = int32_t(channels);
  LaunchArgs args{&source, &stride32, &rows32, &channels32, &bases, &counter};
  return launch_kernel(k.pk_107, grid, 1, 1, 256, 1, 1, 0, stream, args);
}

Result<uint64_t, std::string> query_leaf_bytes(const GpuLibrary& lib, uint64_t kv_heads) {
  using Fn = int32_t (*)(int64_t, int64_t, int64_t, int64_t*);
  int64_t bytes = 0;
  if (Status e = check_gpu_lib(lib.error_string(),
                               lib.as<Fn>(GpuFn::kv_leaf_bytes)(int64_t(kv_heads), int64_t(kKvHeadSize), 0, &bytes)))
    return err(std::move(*e));
  // A negative size becomes 0 before the cast, which would otherwise make it an enormous unsigned
  // number.
  return static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
}

Result<std::vector<uint32_t>, std::string> read_device_u32_vec(const DeviceBuffer& buffer, uint64_t n) {
  std::vector<uint32_t> out(n);
  if (Status e = read_device_32(buffer, out)) return err(std::move(*e));
  return out;
}

Status read_device_u16(const DeviceBuffer& buffer, std::span<uint16_t> out, uint64_t n) {
  // Checked first because taking the first n elements of a shorter span is undefined. Elements
  // beyond n are left as they were.
  if (out.size() < n) fatal("a read into a host array too small");
  return read_device_16(buffer, 0, out.first(n));
}

}  // namespace pelk
