/*
 * Runs one step of the dense model as work queued on the engine's stream. Token ids become
 * residual rows through embed_tokens, run_layers takes those rows through the decoder layers and,
 * when asked, on to logits, and read_step_outputs and read_logits_row wait for the stream before
 * handing results to the host. Layers pass data on through the shared buffers in e.buffers, so a
 * step overwrites what the last one left there. A layer's MLP output stays apart from the residual
 * until the next layer or the logits step takes it. Graph capture records the same run_layers
 * path, with embedding left outside.
 */
#include "models/dense/forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "models/dense/embed.h"
#include "models/dense/sizing.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

// Bytes of one bf16 element: offsets counted in elements are multiplied by this before they are
// added to a device address.
constexpr uint64_t kBf16 = 2;

struct Shape {
  uint32_t hidden, heads, kv_heads, intermediate, vocab;
  uint64_t qkv_stride;  // elements of a QKV product row
  float eps;
};

Shape shape_of(const DenseEngine& e) {
  const ModelConfig& c = e.weights.config;
  Shape s{};
  s.hidden = uint32_t(c.hidden_size);
  s.heads = uint32_t(c.num_attention_heads);
  s.kv_heads = uint32_t(c.num_key_value_heads);
  s.intermediate = uint32_t(c.intermediate_size);
  // Taken from the embedding matrix, not the config, so that it agrees with the row width
  // read_logits_row uses.
  s.vocab = uint32_t(e.weights.embed.rows);
  // A row holds queries, then keys, then values: with 32 heads and 8 KV heads it is 48 head widths
  // long and the values start at head width 40.
  s.qkv_stride = uint64_t(s.heads + 2 * s.kv_heads) * kDenseHeadDim;
  s.eps = float(c.rms_norm_eps);
  return s;
}

Status attend(DenseEngine& e, const Shape& s, uint64_t layer, uint64_t n, const StepInputs& in,
              const std::optional<StepHistory>& history) {
  const DenseStepBuffers& b = e.buffers;
  CUstream stream = e.device.stream;
  // The step's rows enter the cache before either path attends: a decode row's length counts its
  // own position, so its key and value must already be there.
  if (Status st = kv_write_rows(e.lib, e.kv, layer, step_kv_rows(e), in.kv_targets, n, stream)) return st;
  if (!history) {
    const uint64_t row_width = uint64_t(s.heads) * kDenseHeadDim;
    KvDecodeCall call;
    call.queries = b.queries.ptr;
    call.query_stride = row_width;
    call.chunk_table = in.chunk_table;
    call.chunk_width = in.chunk_width;
    call.lengths = in.lengths;
    call.rows = n;
    call.shares = in.shares;
    call.scale = 1.0 / std::sqrt(double(kDenseHeadDim));
    call.output = b.attention.ptr;
    call.output_stride = row_width;
    call.workspace = e.attention_workspace.ptr;
    call.workspace_bytes = e.attention_workspace.bytes;
    return kv_decode_rows(e.lib, e.kv, layer, call, stream);
  }
  // A prompt chunk attends over a contiguous work area, not the cache itself. The earlier
  // positions are gathered there first, and a chunk that starts a sequence has none to gather.
  if (history->earlier >= 1) {
    // Rounded up so that a partly filled last slot is gathered too: with 16 positions a slot, 17
    // earlier positions take 2 slots.
    const uint64_t chunks = (history->earlier + kKvChunk - 1) / kKvChunk;
    if (Status st = kv_gather_slots(e.lib, e.kv, layer, history->chunks, e.chunk_index.ptr, chunks, e.kv_gather.ptr,
                                    stream))
      return st;
  }
  return attend_over_work_area(e, n, history->targets, e.kv_gather.ptr, e.gather_chunks, history->earlier);
}

// The gate-and-up product straight into SiLU(gate) x up with the engine's fused tiles, when the
// step is large, the matrix unpacks and its shape suits them.
Result<bool, std::string> fused_mlp(DenseEngine& e, const Shape& s, const DeviceTensor& gate_up, uint64_t n) {
  // Returning false leaves the step's buffers untouched, so layer_step can still take the two-step
  // path; an error is kept for calls that failed. An intermediate size of 3072 passes the shape
  // tests (24 x 128) when gate_up has 6144 rows, gate and up together.
  if (e.cublas || !e.policy.own_gemm || n <= 64 || gate_up.cols % 64 != 0 || s.intermediate % 128 != 0 ||
      gate_up.rows != 2 * uint64_t(s.intermediate))
    return false;
  auto way = product_way(e.lib, e.gpu, gate_up, n);
  if (!way) return err(std::move(way.error()));
  if (way->way != 0 && way->way != 5) return false;
  // The whole matrix is unpacked at once, two bytes an element: 6144 x 1024 needs 12582912 bytes
  // of scratch.
  if (e.unpack_scratch.bytes < gate_up.rows * gate_up.cols * kBf16) return false;
  CUstream stream = e.device.stream;
  if (Status st = unpack_rows(e.lib, gate_up, 0, gate_up.rows, e.unpack_scratch.ptr, stream)) return err(*st);
  if (Status st = launch_gemm_wide(e.kernels.fused_tiles, stream, e.buffers.normed.ptr, e.unpack_scratch.ptr,
                                   e.buffers.activation.ptr, uint32_t(n), uint32_t(gate_up.rows),
                                   uint32_t(gate_up.cols)))
    return err(*st);
  return true;
}

Status layer_step(DenseEngine& e, const Shape& s, const ProductRunner& pr, uint64_t l, uint64_t n,
                  const StepInputs& in, const std::optional<StepHistory>& history, AttentionOverride* over) {
  const LayerWeights& w = e.weights.layers[l];
  DenseStepBuffers& b = e.buffers;
  CUstream stream = e.device.stream;
  const uint32_t rows = uint32_t(n);
  // Layer 0 has no MLP output waiting, and b.mlp still holds the previous step's, so its kernel is
  // given the residual alone. Later layers also pass in b.mlp, which the layer before them left.
  Status st = l == 0 ? launch_pk_187(e.kernels, stream, b.residual.ptr, w.input_layernorm.ptr, b.normed.ptr, s.hidden,
                                     rows, s.eps)
                     : launch_pk_190(e.kernels, stream, b.residual.ptr, b.mlp.ptr, w.input_layernorm.ptr,
                                     b.normed.ptr, s.hidden, rows, s.eps);
  if (st) return st;
  if ((st = run_product(pr, w.qkv, b.normed.ptr, n, b.qkv.ptr))) return st;

  // Queries and keys move to buffers of their own here, while the values stay in b.qkv. That
  // buffer must therefore remain intact until attention has read it.
  QkNormLaunch qk;
  qk.qkv = b.qkv.ptr;
  qk.stride = int32_t(s.qkv_stride);
  qk.q_norm = w.q_norm.ptr;
  qk.k_norm = w.k_norm.ptr;
  qk.cosines = e.weights.rope_cos.ptr;
  qk.sines = e.weights.rope_sin.ptr;
  qk.positions = in.positions;
  qk.queries = b.queries.ptr;
  qk.keys = b.keys.ptr;
  qk.heads = int32_t(s.heads);
  qk.kv_heads = int32_t(s.kv_heads);
  qk.eps = s.eps;
  if ((st = launch_pk_136(e.kernels, stream, rows, qk))) return st;

  // An override replaces the cache write as well as the attention, since both happen inside
  // attend; keys and values reach the cache only if the override puts them there.
  st = over ? over->attend(e, l, n) : attend(e, s, l, n, in, history);
  if (st) return st;

  if ((st = run_product(pr, w.o, b.attention.ptr, n, b.projection.ptr))) return st;
  if ((st = launch_pk_190(e.kernels, stream, b.residual.ptr, b.projection.ptr, w.post_attention_layernorm.ptr,
                          b.normed.ptr, s.hidden, rows, s.eps)))
    return st;
  auto fused = fused_mlp(e, s, w.gate_up, n);
  if (!fused) return fused.error();
  // Both paths leave their result in b.activation, so the down product below does not depend on
  // which one ran.
  if (!*fused) {
    if ((st = run_product(pr, w.gate_up, b.normed.ptr, n, b.gate_up.ptr))) return st;
    if ((st = launch_pk_192(e.kernels, stream, b.gate_up.ptr, b.activation.ptr, rows, s.intermediate))) return st;
  }
  // The result waits in b.mlp for the next layer's first kernel, or for logits_step after the last
  // layer.
  return run_product(pr, w.down, b.activation.ptr, n, b.mlp.ptr);
}

Status logits_step(DenseEngine& e, const Shape& s, const ProductRunner& pr, uint64_t n, LogitsMode mode) {
  DenseStepBuffers& b = e.buffers;
  CUstream stream = e.device.stream;
  const uint64_t rows = mode == LogitsMode::last_row ? 1 : n;
  // The residual and the MLP output have the same row layout, so one byte offset serves both: with
  // n = 5 and hidden size 1024 the last row starts at 4 x 1024 x 2 = 8192. Its logits still land
  // in row 0.
  const uint64_t offset = mode == LogitsMode::last_row ? (n - 1) * s.hidden * kBf16 : 0;
  const DeviceBuffer& final_norm = e.weights.final_norm;
  if (Status st = launch_pk_190(e.kernels, stream, b.residual.ptr + offset, b.mlp.ptr + offset, final_norm.ptr,
                                b.final_normed.ptr, s.hidden, uint32_t(rows), s.eps))
    return st;
  // Without a separate output head the embedding matrix serves as the head (tied weights).
  const DeviceTensor& head = e.weights.lm_head ? *e.weights.lm_head : e.weights.embed;
  if (Status st = run_product(pr, head, b.final_normed.ptr, rows, b.logits.ptr)) return st;
  if (Status st = launch_pk_0(e.kernels, stream, b.logits.ptr, int32_t(s.vocab), uint32_t(rows), b.argmax_ids.ptr,
                              b.argmax_values.ptr))
    return st;
  return launch_pk_197(e.kernels, stream, b.logits.ptr, int32_t(s.vocab), uint32_t(rows), b.candidate_ids.ptr,
                       b.candidate_values.ptr);
}

// Runs the step once directly (the kernels' first run happens outside the capture), then captures it.
Result<CudaGraph, std::string> warm_and_capture(DenseEngine& e, uint64_t n, const StepInputs& in, LogitsMode mode) {
  const std::vector<uint32_t> tokens(n, 0);
  // Embedding runs outside the capture, so a replayed graph starts from the residual rows and the
  // caller must embed the real tokens first.
  if (Status st = embed_tokens(e, tokens)) return err(*st);
  if (Status st = run_layers(e, n, in, mode, std::nullopt, nullptr)) return err(*st);
  if (Status st = sync_stream(e.device)) return err(*st);
  // The graph fixes the row count and the device addresses in `in`, but not the contents behind
  // them. A replay therefore reads whatever the input buffers hold by then, and those buffers must
  // stay allocated at the same addresses.
  auto graph = capture_graph(e.device.stream, [&] { return run_layers(e, n, in, mode, std::nullopt, nullptr); });
  if (!graph) return graph;
  if (Status st = sync_stream(e.device)) return err(*st);
  return graph;
}

}  // namespace

KvRows step_kv_rows(const DenseEngine& e) {
  const Shape s = shape_of(e);
  // The two strides differ: keys are packed at KV-head width, while values sit inside the full QKV
  // rows, past the queries and keys.
  return KvRows{e.buffers.keys.ptr, uint64_t(s.kv_heads) * kDenseHeadDim,
                e.buffers.qkv.ptr + uint64_t(s.heads + s.kv_heads) * kDenseHeadDim * kBf16, s.qkv_stride};
}

Status attend_over_work_area(DenseEngine& e, uint64_t n, CUdeviceptr cells, CUdeviceptr work, uint64_t work_blocks,
                             uint64_t earlier) {
  const Shape s = shape_of(e);
  CUstream stream = e.device.stream;
  // The caller must already have placed the earlier positions in the work area; this adds the
  // step's own rows before the attention launch reads both.
  if (Status st = kv_put_work_rows(e.lib, s.kv_heads, step_kv_rows(e), cells, n, work, work_blocks, stream)) return st;
  const int32_t row_width = int32_t(s.heads * kDenseHeadDim);
  AttentionLaunch a;
  a.queries = e.buffers.queries.ptr;
  a.query_stride = row_width;
  a.kv = work;
  a.output = e.buffers.attention.ptr;
  a.output_stride = row_width;
  a.rows = int32_t(n);
  a.earlier = int32_t(earlier);
  a.heads = int32_t(s.heads);
  a.kv_heads = int32_t(s.kv_heads);
  return launch_pk_132(e.kernels, stream, a);
}

StepInputs one_sequence_inputs(const DenseEngine& e) {
  StepInputs in;
  // Sixteen bytes in all: a 32-bit position, a 32-bit length and a 64-bit KV target.
  in.positions = e.buffers.step_params.ptr;
  in.lengths = e.buffers.step_params.ptr + 4;
  in.kv_targets = e.buffers.step_params.ptr + 8;
  // The sequence owns the whole cache here, so the cache's slot index serves as a one-row chunk
  // table as wide as the slot count.
  in.chunk_table = e.kv.slot_index.ptr;
  in.chunk_width = e.kv.slots;
  in.shares = e.attention_shares;
  return in;
}

StepInputs batch_step_inputs(const DenseEngine& e) {
  StepInputs in;
  // Room for 8 rows: positions in bytes 0 to 31, lengths in 32 to 63 and 64-bit targets in 64 to
  // 127. The words written by capture_batch_graphs follow the same layout.
  in.positions = e.batch_inputs.ptr;
  in.lengths = e.batch_inputs.ptr + 32;
  in.kv_targets = e.batch_inputs.ptr + 64;
  in.chunk_table = e.chunk_table.ptr;
  in.chunk_width = e.kv_chunks;
  in.shares = e.attention_shares;
  return in;
}

Status embed_tokens(DenseEngine& e, std::span<const uint32_t> ids) {
  return embed_tokens(EmbedSource{e.lib, e.kernels, e.device.stream, e.weights.embed}, embed_targets(e.buffers), ids);
}

Status run_layers(DenseEngine& e, uint64_t n, const StepInputs& in, LogitsMode logits,
                  const std::optional<StepHistory>& history, AttentionOverride* override_attention) {
  // Refused before anything is queued. Zero rows must not get through, because the last-row offset
  // in logits_step computes n - 1 in unsigned arithmetic.
  if (n < 1 || n > e.rows())
    return std::to_string(n) + " tokens in a step of at most " + std::to_string(e.rows()) + " rows";
  if (logits == LogitsMode::all_rows && n > kLogitRows)
    return "logits of " + std::to_string(n) + " rows, where a step holds " + std::to_string(kLogitRows);
  const Shape s = shape_of(e);
  const ProductRunner pr = e.products();
  for (uint64_t l = 0; l < e.weights.layers.size(); ++l)
    if (Status st = layer_step(e, s, pr, l, n, in, history, override_attention)) return st;
  // Without logits the last layer's MLP output is left unused in b.mlp; a prompt chunk that is not
  // the last needs only its cache rows.
  if (logits == LogitsMode::none) return std::nullopt;
  return logits_step(e, s, pr, n, logits);
}

Status release_slots(DenseEngine& e, std::span<const uint32_t> slots) {
  // At least 1, because a cache of zero slots would otherwise give a step of 0 and a loop that
  // does not advance. With 4 slots, 10 ids go in batches of 4, 4 and 2.
  const uint64_t batch = std::max<uint64_t>(e.kv.slots, 1);
  for (size_t first = 0; first < slots.size() && !e.kv.leaves.empty(); first += batch) {
    const auto part = slots.subspan(first, std::min<size_t>(batch, slots.size() - first));
    // The releases queued for the previous batch read their ids from e.slot_ids, so they must
    // finish before the ids are replaced.
    if (Status st = sync_stream(e.device)) return st;
    if (Status st = write_device_32(e.slot_ids, part)) return st;
    for (uint64_t l = 0; l < e.kv.layers; ++l)
      if (Status st = kv_release_layer(e.lib, e.kv, l, e.slot_ids.ptr, part.size(), e.device.stream)) return st;
  }
  if (Status st = sync_stream(e.device)) return st;
  // Reached only when every release was queued and the stream drained without error; after a
  // failure the slots remain marked as lost.
  forget_slots(e, slots);
  return std::nullopt;
}

void forget_slots(DenseEngine& e, std::span<const uint32_t> slots) {
  // Changes the host's record alone; no cache storage is released here.
  for (uint32_t slot : slots) e.kv.lost_slots.erase(slot);
}

namespace {

// The warm-up before a capture wrote its token into slot 0 of every layer. Slot 0 gives back
// what that took before the report is zeroed: zeroing alone would leave its chunks and lumps
// taken while the library's counts of units in use start again from 0 (and later fall below).
Status forget_warm_up(DenseEngine& e) {
  const uint32_t warm_slot = 0;
  if (e.kv.slots > 0)
    if (Status st = release_slots(e, std::span(&warm_slot, 1))) return st;
  // Release_slots has already waited when it ran; this wait also covers a cache with no slots.
  if (Status st = sync_stream(e.device)) return st;
  return zero_device(e.kv.report);
}

}  // namespace

Status capture_decode_graph(DenseEngine& e) {
  // Work still queued may read step_params, so the stream is drained before the buffer is
  // overwritten. The warm-up values stay in it afterwards, and a replay needs its own inputs
  // written first.
  if (Status st = sync_stream(e.device)) return st;
  const uint32_t params[4] = {0, 1, 0, 0};  // position 0, length 1, KV target 0
  if (Status st = write_device_bytes(e.buffers.step_params, params, sizeof params)) return st;
  auto graph = warm_and_capture(e, 1, one_sequence_inputs(e), LogitsMode::last_row);
  if (!graph) return graph.error();
  e.decode_graph = std::move(*graph);
  return forget_warm_up(e);
}

Status capture_batch_graphs(DenseEngine& e, uint64_t sequences) {
  if (sequences < 1 || sequences > kLogitRows)
    return std::to_string(sequences) + " sequences in a step: 1 to " + std::to_string(kLogitRows);
  if (Status st = sync_stream(e.device)) return st;
  uint32_t words[32] = {};  // 8 positions 0, 8 lengths 1, 8 KV targets 0
  for (int i = 8; i < 16; ++i) words[i] = 1;
  if (Status st = write_device_bytes(e.batch_inputs, words, sizeof words)) return st;
  // A captured graph has a fixed row count, so each number of sequences gets its own, stored at
  // that index; entry 0 is not filled. Every warm-up row targets KV cell 0, which is why giving
  // back slot 0 once after the loop is enough.
  for (uint64_t k = 1; k <= sequences; ++k) {
    auto graph = warm_and_capture(e, k, batch_step_inputs(e), LogitsMode::all_rows);
    if (!graph) return graph.error();
    e.batch_graphs[k] = std::move(*graph);
  }
  return forget_warm_up(e);
}

// ---- step operations -------------------------------------------------------------------------

unsigned char* staging_at(const DenseEngine& e, uint64_t offset) {
  return static_cast<unsigned char*>(e.staging.ptr) + offset;
}

std::array<uint32_t, 16> staged_kv_report(const DenseEngine& e) {
  // Meaningful only after the stream has been synchronised behind queue_kv_report_copy, since that
  // copy is asynchronous.
  std::array<uint32_t, 16> header{};
  std::memcpy(header.data(), staging_at(e, kStageKvReport), sizeof header);
  return header;
}

Status queue_kv_report_copy(DenseEngine& e) {
  return copy_to_host_async(staging_at(e, kStageKvReport), e.kv.report.ptr, kKvReportHeaderBytes, e.device.stream);
}

Result<StepHistory, std::string> check_prompt_attention(const DenseEngine& e, uint64_t a, uint64_t n) {
  // Counts earlier and new positions together, rounded up: a = 20 and n = 13 make 33 positions,
  // hence 3 chunks of 16. The record returned only points at the engine's history buffers, whose
  // contents the caller supplies.
  const uint64_t chunks = (a + n + kKvChunk - 1) / kKvChunk;
  if (chunks > e.gather_chunks)
    return err(std::to_string(a + n) + " tokens, where the work cache of a prompt's attention holds " +
               std::to_string(kKvChunk * e.gather_chunks));
  return StepHistory{a, e.history_chunks.ptr, e.history_targets.ptr};
}

Result<std::pair<uint32_t, uint32_t>, std::string> read_step_outputs(DenseEngine& e) {
  const DenseStepBuffers& b = e.buffers;
  CUstream stream = e.device.stream;
  const std::pair<uint64_t, CUdeviceptr> copies[4] = {{kStageArgmax, b.argmax_ids.ptr},
                                                      {kStageSecond, b.argmax_values.ptr},
                                                      {kStageCandidateIds, b.candidate_ids.ptr},
                                                      {kStageCandidateValues, b.candidate_values.ptr}};
  // The argmax id and its value are 4 bytes each; the candidate lists are 64 entries of 4 bytes,
  // 256 in all, for row 0 alone.
  for (size_t i = 0; i < 4; ++i)
    if (Status st = copy_to_host_async(staging_at(e, copies[i].first), copies[i].second, i < 2 ? 4 : 256, stream))
      return err(*st);
  // The copies are asynchronous, so the staging bytes may not be read before this wait.
  if (Status st = sync_stream(e.device)) return err(*st);
  uint32_t token = 0, second = 0;
  std::memcpy(&token, staging_at(e, kStageArgmax), 4);
  std::memcpy(&second, staging_at(e, kStageSecond), 4);
  return std::make_pair(token, second);
}

std::vector<TokenCandidate> staged_candidates(const DenseEngine& e, size_t row) {
  std::vector<TokenCandidate> out(64);
  // Rows are 256 bytes apart: row 3's ids start at 2048 + 768 = 2816. The id area ends at 4096,
  // where the values begin, so row must be below 8. Rows other than 0 have to be staged by the
  // caller, as read_step_outputs copies only the first.
  const unsigned char* ids = staging_at(e, kStageCandidateIds + 256 * row);
  const unsigned char* values = staging_at(e, kStageCandidateValues + 256 * row);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(&out[i].token, ids + 4 * i, 4);
    std::memcpy(&out[i].logit, values + 4 * i, 4);
  }
  return out;
}

void reset_conversation(DenseEngine& e) {
  // Resets host state only; slots the cache still holds are not released here.
  e.resume_point = 0;
  e.history.clear();
  e.kv.lost_slots.clear();
}

Result<std::vector<float>, std::string> read_logits_row(DenseEngine& e, size_t row) {
  if (row >= kLogitRows) return err("logits row " + std::to_string(row) + " of " + std::to_string(kLogitRows));
  if (Status st = sync_stream(e.device)) return err(*st);
  const uint64_t vocab = e.weights.embed.rows;
  std::vector<uint16_t> bits(vocab);
  // Rows are vocab elements apart, so with a vocabulary of 1000, row 2 starts at byte 4000. Rows
  // the last step did not compute still hold older logits.
  if (Status st = read_device_16(e.buffers.logits, row * vocab * kBf16, bits)) return err(*st);
  std::vector<float> out(vocab);
  for (uint64_t i = 0; i < vocab; ++i) out[i] = bf16_to_f32(bits[i]);
  return out;
}

}  // namespace pelk
