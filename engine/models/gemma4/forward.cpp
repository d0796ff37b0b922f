/*
 * Runs tokens through the model: ids are embedded into x, each layer updates x through attention
 * and then the feed-forward, and the head turns the last rows into logits and an argmax. b.normed
 * carries the normalized input from one stage to the next, so the order of the launches matters.
 * Prompt chunks and decode steps write their positions first, queue a pass and advance e.position,
 * which decides where the next tokens go. Results reach the host only after the stream is
 * synchronized.
 */
#include "models/gemma4/forward.h"

#include <cstring>

#include "models/dense/embed.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

// Width counts bf16 values, hence the factor of 2 to get a byte address.
CUdeviceptr row_at(const DeviceBuffer& b, uint64_t row, uint64_t width) { return b.ptr + row * width * 2; }

// One product makes queries, keys and values together. The prepare launch then fills b.q and this
// layer's slice of both caches, the attention launch reads those and writes b.attn, and the output
// product leaves its result in b.o_out for gemma4_forward to add in. Expects b.normed to hold this
// layer's normalized input.
Status attention(Gemma4Engine& e, const Gemma4Layer& l, size_t index, uint64_t n, CUdeviceptr positions) {
  const Gemma4Config& c = e.weights.config;
  const Gemma4KindFigures f = gemma4_kind_figures(e, l.kind);
  const uint32_t H = uint32_t(c.num_attention_heads);
  Gemma4Buffers& b = e.buffers;
  const CUstream s = e.device.stream;
  if (Status st = gemma4_product(e, l.qkv, b.normed.ptr, n, b.qkv.ptr)) return st;
  // Only a global layer with attention_k_eq_v lacks values of its own; its qkv row then holds
  // queries and a single KV part.
  const bool separate = l.kind == Gemma4LayerKind::sliding || !c.attention_k_eq_v;
  HeadPrepareLaunch p;
  p.qkv = b.qkv.ptr;
  // Row width in values: with 8 heads, 2 KV heads and a head size of 256 it is (8 + 2 * 2) * 256 =
  // 3072 with separate values, or (8 + 2) * 256 = 2560 without.
  p.stride = int32_t((H + (separate ? 2 : 1) * f.kv_heads) * f.head_dim);
  p.q_norm = l.q_norm.ptr;
  p.k_norm = l.k_norm.ptr;
  p.cosines = f.cosines;
  p.sines = f.sines;
  p.pairs = f.pairs;
  p.positions = positions;
  p.slots = f.slots;
  p.queries = b.q.ptr;
  p.keys = e.k_cache.ptr + e.kv_offsets[index];
  p.values = e.v_cache.ptr + e.kv_offsets[index];
  p.heads = H;
  p.kv_heads = f.kv_heads;
  p.separate_values = separate;
  p.eps = c.rms_norm_eps;
  if (Status st = launch_gemma4_prepare(e.kernels, s, f.head_dim, uint32_t(n), p)) return st;
  AttentionArgs a;
  a.queries = b.q.ptr;
  a.keys = p.keys;
  a.values = p.values;
  a.positions = positions;
  a.output = b.attn.ptr;
  a.rows = int32_t(n);
  a.heads = int32_t(H);
  a.kv_heads = int32_t(f.kv_heads);
  a.window = f.window;
  a.slots = f.slots;
  // The choice depends on the row count alone, so a short last prompt chunk of at most verify_rows
  // rows takes the same split path as a decode step. Only that path uses the partials buffer,
  // which was sized for verify_rows rows.
  Status st = n > e.sizes.verify_rows ? launch_gemma4_prompt_attention(e.kernels, s, f.head_dim, a)
                                      : launch_gemma4_split_attention(e.kernels, s, f.head_dim, a, b.partials.ptr);
  if (st) return st;
  return gemma4_product(e, l.o, b.attn.ptr, n, b.o_out.ptr);
}

}  // namespace

Gemma4KindFigures gemma4_kind_figures(const Gemma4Engine& e, Gemma4LayerKind kind) {
  const Gemma4Config& c = e.weights.config;
  const Gemma4Weights& w = e.weights;
  if (kind == Gemma4LayerKind::sliding)
    return {uint32_t(c.head_dim), uint32_t(c.num_key_value_heads), uint32_t(c.head_dim / 2),
            uint32_t(e.sizes.sliding_capacity), int32_t(c.sliding_window), w.rope_cos_sliding.ptr,
            w.rope_sin_sliding.ptr};
  // A window of 0 marks a layer without a sliding window, whose slots cover the full capacity.
  return {uint32_t(c.global_head_dim), uint32_t(c.num_global_key_value_heads), uint32_t(c.global_rotary_pairs),
          uint32_t(e.sizes.capacity), 0, w.rope_cos_global.ptr, w.rope_sin_global.ptr};
}

Status gemma4_product(const Gemma4Engine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y) {
  return run_product(e.products(), m, x, n, y);
}

Status gemma4_embed(Gemma4Engine& e, std::span<const uint32_t> ids) {
  const Gemma4Buffers& b = e.buffers;
  return embed_tokens(EmbedSource{e.gpu, e.generic, e.device.stream, e.weights.embedding},
                      EmbedTargets{e.chunk(), b.embed_block.ptr, b.embed_batch.ptr, b.x.ptr, b.block_index}, ids);
}

// Expects x to hold n freshly embedded, unscaled rows, since the first launch is given the
// embedding scale. Needs h <= n, or n - h would wrap around, and h <= verify_rows, the rows that
// logits can hold. It only queues work, so success does not mean that the results are ready.
Status gemma4_forward(Gemma4Engine& e, uint64_t n, CUdeviceptr positions, uint64_t h) {
  const Gemma4Config& c = e.weights.config;
  const uint32_t hidden = uint32_t(c.hidden_size), rows = uint32_t(n);
  const float eps = c.rms_norm_eps;
  const CUstream s = e.device.stream;
  Gemma4Buffers& b = e.buffers;
  const std::vector<Gemma4Layer>& layers = e.weights.layers;
  if (layers.empty()) return std::string("the model has no layers");
  if (Status st = launch_pk_49(e.kernels, s, b.x.ptr, e.embed_scale, layers[0].input_norm.ptr, b.normed.ptr, hidden,
                               rows, eps))
    return st;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Gemma4Layer& l = layers[i];
    if (Status st = attention(e, l, i, n, positions)) return st;
    // The 0 stands for no layer scalar: the scalar is passed only with the feed-forward output
    // below. This launch also receives the norm that comes before the feed-forward, so b.normed is
    // ready for the gate_up product.
    if (Status st = launch_pk_42(e.kernels, s, b.x.ptr, b.o_out.ptr, l.post_attention_norm.ptr, 0,
                                 l.pre_feedforward_norm.ptr, b.normed.ptr, hidden, rows, eps))
      return st;
    if (Status st = gemma4_product(e, l.gate_up, b.normed.ptr, n, b.gate_up.ptr)) return st;
    if (Status st = launch_pk_53(e.kernels, s, b.gate_up.ptr, b.act.ptr, uint32_t(c.intermediate_size), rows))
      return st;
    if (Status st = gemma4_product(e, l.down, b.act.ptr, n, b.down_out.ptr)) return st;
    // Each layer prepares the input of its successor, and the last one applies the final norm, so
    // after the loop b.normed is what the head reads.
    const CUdeviceptr next = i + 1 < layers.size() ? layers[i + 1].input_norm.ptr : e.weights.final_norm.ptr;
    if (Status st = launch_pk_42(e.kernels, s, b.x.ptr, b.down_out.ptr, l.post_feedforward_norm.ptr,
                                 l.layer_scalar.ptr, next, b.normed.ptr, hidden, rows, eps))
      return st;
  }
  // A prompt chunk that needs no prediction stops here; the caches are filled but logits and
  // argmax keep their earlier contents.
  if (h == 0) return std::nullopt;
  const uint64_t V = c.vocab_size;
  // The embedding matrix doubles as the head. For n = 128 and h = 1 it reads row 127 only, and the
  // result lands in row 0 of logits.
  if (Status st = gemma4_product(e, e.weights.embedding, row_at(b.normed, n - h, hidden), h, b.logits.ptr)) return st;
  // A cap of zero or less skips this step and leaves the logits as they are.
  if (c.final_logit_softcapping > 0)
    if (Status st = launch_pk_57(e.kernels, s, b.logits.ptr, uint32_t(h * V), c.final_logit_softcapping)) return st;
  return launch_pk_0(e.generic, s, b.logits.ptr, int32_t(V), uint32_t(h), b.argmax_ids.ptr, b.argmax_values.ptr);
}

// Takes at most chunk ids, the number the positions buffer holds. With e.position at 512, three
// ids get positions 512, 513 and 514, and the next chunk starts at 515. The position stays put
// when a launch fails.
Status gemma4_prompt_chunk(Gemma4Engine& e, std::span<const uint32_t> ids, uint64_t h) {
  // Earlier queued passes may still read the positions buffer, so they must finish before it is
  // overwritten.
  if (Status st = sync_stream(e.device)) return st;
  std::vector<uint32_t> positions(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) positions[i] = uint32_t(e.position + i);
  if (Status st = write_device_32(e.buffers.positions, positions)) return st;
  if (Status st = gemma4_embed(e, ids)) return st;
  if (Status st = gemma4_forward(e, ids.size(), e.buffers.positions.ptr, h)) return st;
  e.position += ids.size();
  return std::nullopt;
}

Result<std::pair<uint32_t, float>, std::string> gemma4_decode_step(Gemma4Engine& e, uint32_t token) {
  // With a capacity of 4096, position 4095 is the last one accepted.
  if (e.sizes.capacity < e.position + 1) return err(std::string("the cache is full"));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  const uint32_t position = uint32_t(e.position);
  if (Status st = write_device_32(e.buffers.decode_position, std::span(&position, 1))) return err(std::move(*st));
  if (Status st = gemma4_embed(e, std::span(&token, 1))) return err(std::move(*st));
  // Both branches do the same one-row pass; the graph replays it without launching each kernel
  // again, and takes its input from the x and decode_position written above.
  Status st = e.graph ? launch_graph(*e.graph, e.device.stream)
                      : gemma4_forward(e, 1, e.buffers.decode_position.ptr, 1);
  if (st) return err(std::move(*st));
  e.position += 1;
  return finish_gemma4_step(e);
}

// The copies are queued behind the pass, so staged holds valid data only after the sync below.
// Sampling is queued before that sync too, which lets one wait cover all of it.
Result<std::pair<uint32_t, float>, std::string> finish_gemma4_step(Gemma4Engine& e) {
  unsigned char* staged = static_cast<unsigned char*>(e.readback.ptr);
  const CUstream s = e.device.stream;
  if (Status st = copy_to_host_async(staged, e.buffers.argmax_ids.ptr, 4, s)) return err(std::move(*st));
  if (Status st = copy_to_host_async(staged + 8, e.buffers.argmax_values.ptr, 4, s)) return err(std::move(*st));
  if (Status st = sample_on_gpu(e.sampling, e.generic, s, e.buffers.logits.ptr, e.buffers.argmax_values.ptr))
    return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t token;
  float logit;
  std::memcpy(&token, staged, 4);
  std::memcpy(&logit, staged + 8, 4);
  return std::pair{token, logit};
}

// Needs rows <= verify_rows, the size of the logits buffer. The sync comes first so that a pass
// still in the queue has written its logits.
Result<std::vector<float>, std::string> read_back_logits(Gemma4Engine& e, uint64_t rows) {
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<uint16_t> raw(rows * e.weights.config.vocab_size);
  if (Status st = read_device_16(e.buffers.logits, 0, raw)) return err(std::move(*st));
  std::vector<float> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = bf16_to_f32(raw[i]);
  return out;
}

}  // namespace pelk
