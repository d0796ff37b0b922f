/*
 * Runs the steps of a Qwen 3.5 sequence, mostly by queueing GPU work on the engine's stream.
 * qwen35_forward carries data from residual to normed, through one of the two attention kinds into
 * projection, and through the MLP into mlp, which the next norm launch folds back into residual.
 * The layers share one set of buffers, so the launches rely on stream order. qwen35_prompt_chunk
 * prepares positions and embeddings for a pass, and qwen35_read_step fetches the result of one
 * that ran the head.
 */
#include "models/qwen35/forward.h"

#include <cstring>
#include <vector>

#include "models/dense/embed.h"

namespace pelk {

namespace {

constexpr uint64_t kHead = 256, kLinearHead = 128;

// width counts bf16 values of two bytes: row 3 at width 1024 starts 6144 bytes in.
CUdeviceptr row_at(const DeviceBuffer& b, uint64_t row, uint64_t width) { return b.ptr + row * width * 2; }

Status product(Qwen35Engine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t b, CUdeviceptr y) {
  return qwen35_product(e, m, x, b, y);
}

// gate-and-up then SiLU into the activation buffer: fused for large aligned products without
// cuBLAS, else the product and pk_192.
Status gate_up_silu(Qwen35Engine& e, const DeviceTensor& m, uint64_t b) {
  const uint64_t I = e.weights.config.intermediate_size;
  const CUstream s = e.device.stream;
  if (m.variant != TensorVariant::plain && !e.cublas && e.policy.own_gemm && b > 64 && m.cols % 64 == 0 &&
      m.rows % 128 == 0 && I % 128 == 0 && m.rows == 2 * I) {
    auto way = product_way(e.lib, e.gpu, m, b);
    if (!way) return std::move(way.error());
    // Any other way falls through to the separate product and SiLU.
    if (way->way == 0 || way->way == 5) {
      // Unpacks the whole matrix into the shared scratch; the fused kernel then writes activation
      // directly and gate_up stays untouched.
      if (Status st = unpack_rows(e.lib, m, 0, m.rows, e.unpack_scratch.ptr, s)) return st;
      return launch_gemm_wide(e.kernels.fused_tiles, s, e.buffers.normed.ptr, e.unpack_scratch.ptr,
                              e.buffers.activation.ptr, uint32_t(b), uint32_t(m.rows), uint32_t(m.cols));
    }
  }
  if (Status st = product(e, m, e.buffers.normed.ptr, b, e.buffers.gate_up.ptr)) return st;
  return launch_pk_192(e.kernels, s, e.buffers.gate_up.ptr, e.buffers.activation.ptr, uint32_t(b), uint32_t(I));
}

// Queues the mixed product, then pk_135, which fills queries and writes keys and values to the
// cache, then the attention and the output product into projection. positions is a device address,
// so the same code serves prompt chunks and the captured decode step.
Status full_attention(Qwen35Engine& e, const Qwen35Layer& l, uint64_t b, CUdeviceptr positions) {
  const Qwen35Config& c = e.weights.config;
  const uint32_t A = uint32_t(c.num_attention_heads), G = uint32_t(c.num_key_value_heads);
  // Counted in values, not bytes, and the width of this layer's own product rather than of the
  // buffer: A = 8 and G = 2 give 5120.
  const int32_t mixed_stride = int32_t((A + G) * 2 * kHead);
  Qwen35Buffers& buf = e.buffers;
  if (Status st = product(e, l.matrices[0], buf.normed.ptr, b, buf.mixed.ptr)) return st;
  if (Status st = mark_phase(e, "attention: qkv product")) return st;
  // Byte offset of this layer's part, the same in both caches. index_in_kind must count
  // full-attention layers only, as the caches have no room for linear ones.
  const uint64_t region = uint64_t(G) * e.capacity * kHead * 2 * l.index_in_kind;
  QkRotaryLaunch q;
  q.mixed = buf.mixed.ptr;
  q.mixed_stride = mixed_stride;
  q.q_norm = l.kind_tensors[0].ptr;
  q.k_norm = l.kind_tensors[1].ptr;
  q.cosines = e.weights.rope_cos.ptr;
  q.sines = e.weights.rope_sin.ptr;
  q.rotary_dims = uint32_t(c.rotary_dim);
  q.positions = positions;
  q.queries = buf.queries.ptr;
  q.keys = e.key_cache.ptr + region;
  q.values = e.value_cache.ptr + region;
  q.heads = A;
  q.kv_heads = G;
  q.eps = c.rms_norm_eps;
  if (Status st = launch_pk_135(e.qwen, e.device.stream, uint32_t(b), q)) return st;
  if (Status st = mark_phase(e, "attention: q/k norm, rotary, cache write")) return st;
  GatedAttentionLaunch a;
  a.queries = buf.queries.ptr;
  a.query_stride = int32_t(A * kHead);
  // The attention reads mixed a second time, so nothing may overwrite it after the qkv product.
  a.mixed = buf.mixed.ptr;
  a.mixed_stride = mixed_stride;
  a.keys = q.keys;
  a.values = q.values;
  a.positions = positions;
  a.output = buf.attention.ptr;
  a.output_stride = int32_t(A * kHead);
  a.rows = uint32_t(b);
  a.heads = A;
  a.kv_heads = G;
  // A single row takes a kernel that also needs the partials buffer; longer chunks do without it.
  Status st = b == 1 ? launch_pk_3_2(e.qwen, e.device.stream, a, buf.partials.ptr)
                     : launch_pk_1(e.qwen, e.device.stream, a);
  if (st) return st;
  if (Status m = mark_phase(e, "attention: attention")) return m;
  if (Status p = product(e, l.matrices[1], buf.attention.ptr, b, buf.projection.ptr)) return p;
  return mark_phase(e, "attention: o product");
}

// Queues two products from the same normed input, then convolution, delta rule, gated norm and
// output product. The convolution and delta states carry over to the next call, so chunks must run
// in sequence order and once each.
Status linear_attention(Qwen35Engine& e, const Qwen35Layer& l, uint64_t b) {
  const Qwen35Config& c = e.weights.config;
  const uint64_t nk = c.linear_num_key_heads, nv = c.linear_num_value_heads;
  // Splits a row of mixed: 16 key and 32 value heads give 8192 channels for the convolution,
  // followed by 4096 gate values, a stride of 12288.
  const uint64_t channels = 2 * nk * kLinearHead + nv * kLinearHead, z = nv * kLinearHead;
  Qwen35Buffers& buf = e.buffers;
  const CUstream s = e.device.stream;
  if (Status st = product(e, l.matrices[0], buf.normed.ptr, b, buf.mixed.ptr)) return st;
  if (Status st = mark_phase(e, "linear attention: qkvz product")) return st;
  if (Status st = product(e, l.matrices[1], buf.normed.ptr, b, buf.ba.ptr)) return st;
  if (Status st = mark_phase(e, "linear attention: ba product")) return st;
  // Each layer keeps three rows of channels, the history a kernel of 4 needs; with 8192 channels
  // that is 49152 bytes.
  const CUdeviceptr conv_state = e.conv_states.ptr + l.index_in_kind * 3 * channels * 2;
  if (Status st = launch_pk_37(e.qwen, s, buf.mixed.ptr, int32_t(channels + z), l.kind_tensors[0].ptr, conv_state,
                               buf.conv.ptr, int32_t(b), uint32_t(channels)))
    return st;
  if (Status st = mark_phase(e, "linear attention: convolution")) return st;
  DeltaRuleLaunch d;
  d.conv = buf.conv.ptr;
  d.conv_stride = int32_t(channels);
  d.ba = buf.ba.ptr;
  d.ba_stride = int32_t(2 * nv);
  d.a_log = l.kind_tensors[1].ptr;
  d.dt_bias = l.kind_tensors[2].ptr;
  // One 128 x 128 matrix of 4-byte values per value head, so 32 heads put the layers' states 2 MiB
  // apart.
  d.states = e.delta_states.ptr + l.index_in_kind * nv * kLinearHead * kLinearHead * 4;
  d.output = buf.delta.ptr;
  d.rows = int32_t(b);
  d.key_heads = int32_t(nk);
  d.value_heads = int32_t(nv);
  // A single row takes the unchunked form; with chunked_delta off, longer chunks do too.
  if (Status st = launch_pk_59_60(e.qwen, s, b > 1 && e.chunked_delta, d)) return st;
  if (Status st = mark_phase(e, "linear attention: delta rule")) return st;
  // Works on delta in place, as the product below reads its result from there. The gate begins
  // channels * 2 bytes into each row of mixed.
  if (Status st = launch_pk_58(e.qwen, s, buf.delta.ptr, buf.mixed.ptr + channels * 2, int32_t(channels + z),
                               l.kind_tensors[3].ptr, uint32_t(b), int32_t(nv), c.rms_norm_eps))
    return st;
  if (Status st = mark_phase(e, "linear attention: gated norm")) return st;
  if (Status st = product(e, l.matrices[2], buf.delta.ptr, b, buf.projection.ptr)) return st;
  return mark_phase(e, "linear attention: out product");
}

}  // namespace

// The runner gets a pointer to the engine's own cuBLAS handle, null when none is loaded, so it
// must not outlive the engine.
ProductRunner Qwen35Engine::products() const {
  return ProductRunner{lib,    kernels, policy, cublas ? &*cublas : nullptr, gpu, unpack_scratch,
                       ProductWorkspaces{product_workspace.ptr, product_workspace.bytes, second_workspace.ptr},
                       device.stream};
}

// Maps b rows of m.cols values at x to b rows of m.rows values at y. Plain matrices bypass the
// product policy and its workspaces.
Status qwen35_product(const Qwen35Engine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t b, CUdeviceptr y) {
  if (m.variant == TensorVariant::plain)
    return launch_pk_196(e.qwen, e.device.stream, x, int32_t(m.cols), m.data.ptr, y, int32_t(m.rows), int32_t(m.rows),
                         int32_t(m.cols), uint32_t(b));
  return run_product(e.products(), m, x, b, y);
}

// Fills residual from its first row; ids must not outnumber the chunk, since residual has room for
// that many rows.
Status qwen35_embed(Qwen35Engine& e, std::span<const uint32_t> ids) {
  const Qwen35Buffers& b = e.buffers;
  return embed_tokens(EmbedSource{e.lib, e.kernels, e.device.stream, e.weights.embedding},
                      EmbedTargets{e.chunk(), b.embed_block.ptr, b.embed_blocks.ptr, b.residual.ptr, b.placements},
                      ids);
}

// Does nothing unless phases are kept. The event goes into the stream, so it marks when the GPU
// gets there, and its label names the work queued just before it.
Status mark_phase(Qwen35Engine& e, const char* label) {
  if (!e.phases) return std::nullopt;
  auto event = create_event();
  if (!event) return std::move(event.error());
  if (Status st = record_event(*event, e.device.stream)) return st;
  e.phases->emplace_back(label, std::move(*event));
  return std::nullopt;
}

Status qwen35_forward(Qwen35Engine& e, uint64_t b, CUdeviceptr positions, bool want_head) {
  const Qwen35Config& c = e.weights.config;
  const uint32_t H = uint32_t(c.hidden_size);
  const float eps = c.rms_norm_eps;
  const CUstream s = e.device.stream;
  Qwen35Buffers& buf = e.buffers;
  for (size_t i = 0; i < e.weights.layers.size(); ++i) {
    const Qwen35Layer& l = e.weights.layers[i];
    // The first layer has no earlier MLP output. Later ones fold in the previous layer's mlp
    // together with the norm, so that result stays pending until this launch or the final norm.
    Status st = i == 0 ? launch_pk_188(e.qwen, s, buf.residual.ptr, l.input_norm.ptr, buf.normed.ptr, H, uint32_t(b), eps)
                       : launch_pk_189(e.qwen, s, buf.residual.ptr, buf.mlp.ptr, l.input_norm.ptr, buf.normed.ptr, H,
                                       uint32_t(b), eps);
    if (st) return st;
    if (Status m = mark_phase(e, "norms")) return m;
    st = l.kind == Qwen35LayerKind::full ? full_attention(e, l, b, positions) : linear_attention(e, l, b);
    if (st) return st;
    if (Status n = launch_pk_189(e.qwen, s, buf.residual.ptr, buf.projection.ptr, l.post_attention_norm.ptr,
                                 buf.normed.ptr, H, uint32_t(b), eps))
      return n;
    if (Status m = mark_phase(e, "norms")) return m;
    // Full layers hold two attention matrices and linear ones three, so gate-and-up sits at 2 or 3
    // and down right after it.
    const size_t mlp = l.kind == Qwen35LayerKind::full ? 2 : 3;
    if (Status g = gate_up_silu(e, l.matrices[mlp], b)) return g;
    if (Status m = mark_phase(e, "MLP: gate and up product, SiLU")) return m;
    if (Status d = product(e, l.matrices[mlp + 1], buf.activation.ptr, b, buf.mlp.ptr)) return d;
    if (Status m = mark_phase(e, "MLP: down product")) return m;
  }
  // The caches and states are already updated here, which is all a later chunk needs; the last
  // layer's mlp is left out of residual.
  if (!want_head) return std::nullopt;
  // Only the last row predicts the next token: for b = 8 that is row 7. b must be at least 1, or b
  // - 1 wraps around.
  if (Status st = launch_pk_189(e.qwen, s, row_at(buf.residual, b - 1, H), row_at(buf.mlp, b - 1, H),
                                e.weights.final_norm.ptr, buf.final_normed.ptr, H, 1, eps))
    return st;
  if (Status m = mark_phase(e, "norms")) return m;
  if (Status st = product(e, e.weights.head(), buf.final_normed.ptr, 1, buf.logits.ptr)) return st;
  if (Status m = mark_phase(e, "LM head product")) return m;
  if (Status st = launch_pk_0(e.kernels, s, buf.logits.ptr, int32_t(c.vocab_size), 1, buf.argmax_id.ptr,
                              buf.argmax_value.ptr))
    return st;
  return mark_phase(e, "argmax");
}

Status qwen35_prompt_chunk(Qwen35Engine& e, std::span<const uint32_t> ids, uint64_t start, bool want_head) {
  // Queued work of the previous chunk may still read positions, so it must finish before they are
  // overwritten.
  if (Status st = sync_stream(e.device)) return st;
  std::vector<uint32_t> positions(ids.size());
  // A start of 512 with three ids gives 512, 513, 514. e.position is not advanced here; that is
  // left to the caller.
  for (size_t i = 0; i < ids.size(); ++i) positions[i] = uint32_t(start + i);
  if (Status st = write_device_32(e.buffers.positions, positions)) return st;
  if (Status st = qwen35_embed(e, ids)) return st;
  return qwen35_forward(e, ids.size(), e.buffers.positions.ptr, want_head);
}

Result<std::pair<uint32_t, float>, std::string> qwen35_read_step(Qwen35Engine& e) {
  unsigned char* staged = static_cast<unsigned char*>(e.staging.ptr);
  // The copies are only queued, so staged holds this step's values after the sync below and not
  // before.
  if (Status st = copy_to_host_async(staged, e.buffers.argmax_id.ptr, 4, e.device.stream)) return err(std::move(*st));
  if (Status st = copy_to_host_async(staged + 8, e.buffers.argmax_value.ptr, 4, e.device.stream))
    return err(std::move(*st));
  // Queued ahead of the same sync, so one wait covers the sampling as well as both copies.
  if (Status st = sample_on_gpu(e.sampler, e.kernels, e.device.stream, e.buffers.logits.ptr, e.buffers.argmax_value.ptr))
    return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t token;
  float logit;
  std::memcpy(&token, staged, 4);
  std::memcpy(&logit, staged + 8, 4);
  return std::pair{token, logit};
}

}  // namespace pelk
