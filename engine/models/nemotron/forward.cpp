/*
 * Runs token rows through the layer stack and brings the result back to the host. Token ids become
 * rows of x, each layer reads normed and writes layer_out, and the following norm launch folds
 * that output into x, so the residual sum always lags one layer behind. Mamba and attention layers
 * also carry state between passes, in a slice of a shared buffer picked by the layer's ordinal. A
 * prompt pass waits for the stream, fills positions and embeddings, and queues the layers;
 * finish_nh_step or read_nh_logits then waits again before the host reads anything.
 */
#include "models/nemotron/forward.h"

#include <cstring>

#include "models/dense/embed.h"
#include "models/dense/workspace.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

constexpr uint64_t kStateRows = 3;  // the convolution keeps the last 3 of its 4 inputs

// Offsets count bf16 values of 2 bytes, not bytes: 5 values past base is base + 10.
CUdeviceptr at(CUdeviceptr base, uint64_t values) { return base + values * 2; }

// The experts blocks read the engine through this record; the engine may have moved since the last
// pass, so the addresses and the product are bound again before each one.
void bind_experts(NemotronHEngine& e) {
  MoeEngine& m = e.moe;
  m.device = &e.device;
  m.library = &e.gpu;
  m.token_capacity = e.chunk();
  // The experts borrow the mixers' scratch. That works because nothing in proj_out or conv_out has
  // to outlive the layer that wrote it.
  m.latent_in = e.proj_out.ptr;
  m.latent_in_bytes = e.proj_out.bytes;
  m.latent_out = e.conv_out.ptr;
  m.latent_out_bytes = e.conv_out.bytes;
  // The closure holds the engine by reference, so it is good only until the engine moves.
  m.product = [&e](const DeviceTensor& matrix, CUdeviceptr in, uint64_t rows, CUdeviceptr out) -> Status {
    return nh_product(NhProducts{nh_runner(e), e.kernels}, matrix, in, rows, out);
  };
}

// A row of proj_out holds d_inner gate values, then conv_dim channels for the convolution, then
// one dt a head. With 2 heads and 1 group that is 128 + 384 + 2 = 514 values, the stride W.
Status mamba(NemotronHEngine& e, const NhLayer& l, uint64_t n) {
  const NemotronHConfig& c = e.weights.config;
  const NhSizes& z = e.sizes;
  const CUstream s = e.device.stream;
  const NhProducts p{nh_runner(e), e.kernels};
  const uint64_t M = c.mamba_num_heads, W = z.in_proj_width;
  if (Status st = nh_product(p, l.matrices[0], e.normed.ptr, n, e.proj_out.ptr)) return st;
  // Each layer owns conv_dim x 3 values of 2 bytes, 2304 bytes for 384 channels. The buffer is
  // sized by the count of Mamba layers, so ordinal has to count within that kind, not over the
  // whole stack.
  const CUdeviceptr conv_state = e.conv_states.ptr + l.ordinal * z.conv_dim * kStateRows * 2;
  if (Status st = launch_pk_122(e.kernels, s, at(e.proj_out.ptr, z.d_inner), int32_t(W), l.vectors[0].ptr,
                                l.vectors[1].ptr, conv_state, e.conv_out.ptr, int32_t(n), int32_t(z.conv_dim)))
    return st;
  MambaScanLaunch a;
  a.xbc = e.conv_out.ptr;
  a.conv_dim = int32_t(z.conv_dim);
  a.dt = at(e.proj_out.ptr, z.d_inner + z.conv_dim);
  a.dt_stride = int32_t(W);
  a.dt_bias = l.vectors[4].ptr;
  a.a_log = l.vectors[2].ptr;
  a.d = l.vectors[3].ptr;
  a.states = e.ssm_states.ptr + l.ordinal * M * kSsmStateBytes;
  a.y = e.scan_out.ptr;
  a.rows = int32_t(n);
  a.heads = int32_t(M);
  a.groups = int32_t(c.n_groups);
  if (Status st = launch_nh_scan(e.kernels, s, e.scan_workspace, e.chunked_scan, a)) return st;
  // The gate is read from the start of proj_out, so nothing may overwrite that buffer between the
  // input projection and this launch.
  if (Status st = launch_gated_norm(e.kernels, s, e.scan_out.ptr, e.proj_out.ptr, int32_t(W), l.vectors[5].ptr,
                                    uint32_t(z.d_inner), uint32_t(c.n_groups), uint32_t(n), c.layer_norm_epsilon))
    return st;
  return nh_product(p, l.matrices[1], e.scan_out.ptr, n, e.layer_out.ptr);
}

// A projected row is A queries of 128 values followed by the keys and values of K heads: 8 query
// heads and 2 key-value heads give a stride of 1536.
Status attention(NemotronHEngine& e, const NhLayer& l, uint64_t n, CUdeviceptr positions, uint64_t start) {
  const NemotronHConfig& c = e.weights.config;
  const CUstream s = e.device.stream;
  const NhProducts p{nh_runner(e), e.kernels};
  const uint64_t A = c.num_attention_heads, K = c.num_key_value_heads, Q = (A + 2 * K) * 128;
  if (Status st = nh_product(p, l.matrices[0], e.normed.ptr, n, e.proj_out.ptr)) return st;
  const CUdeviceptr cache = e.kv_cache.ptr + l.ordinal * K * e.sizes.capacity * 512;
  // This comes before the attention launch because the new rows attend to their own keys and
  // values too, through the cache.
  if (Status st = launch_pk_124(e.kernels, s, e.proj_out.ptr, int32_t(Q), positions, cache, uint32_t(n), int32_t(A),
                                int32_t(K)))
    return st;
  Status st;
  // The one-row launch takes its position from device memory and ignores start, so a captured
  // graph stays right as the position grows. The multi-row launch gets start as a host number
  // fixed at launch.
  if (n == 1) {
    st = launch_decode_attention(e.kernels, s, e.proj_out.ptr, int32_t(Q), cache, positions, int32_t(A), int32_t(K),
                                 e.partials.ptr, e.attn.ptr);
  } else {
    AttentionLaunch a;
    a.queries = e.proj_out.ptr;
    a.query_stride = int32_t(Q);
    a.kv = cache;
    a.output = e.attn.ptr;
    a.output_stride = int32_t(128 * A);
    a.rows = int32_t(n);
    a.earlier = int32_t(start);
    a.heads = int32_t(A);
    a.kv_heads = int32_t(K);
    st = launch_pk_132(e.generic, s, a);
  }
  if (st) return st;
  return nh_product(p, l.matrices[1], e.attn.ptr, n, e.layer_out.ptr);
}

}  // namespace

// The cuBLAS pointer aims into the engine, and null is what makes nh_gemm turn cuBLAS off.
ProductRunner nh_runner(const NemotronHEngine& e) {
  return ProductRunner{e.gpu,      e.generic, e.policy, e.cublas ? &*e.cublas : nullptr, e.gpu_kind, e.unpacked,
                       ProductWorkspaces{e.workspace.ptr, e.workspace.bytes, e.aux.ptr}, e.device.stream};
}

Status nh_embed_tokens(NemotronHEngine& e, std::span<const uint32_t> ids) {
  if (!e.weights.embedding) return std::string("the embedding is not loaded");
  return embed_tokens(EmbedSource{e.gpu, e.generic, e.device.stream, *e.weights.embedding},
                      EmbedTargets{e.chunk(), e.embed_block.ptr, e.embed_batch.ptr, e.x.ptr, e.block_index}, ids);
}

// Expects nh_forward's preparation: the layer checked as loaded, normed filled and the experts
// record bound.
Status nh_layer_step(NemotronHEngine& e, uint64_t i, uint64_t n, CUdeviceptr positions, uint64_t start) {
  const NhLayer& l = *e.weights.layers[i];
  switch (l.kind) {
    case NhLayerKind::mamba:
      return mamba(e, l, n);
    case NhLayerKind::attention:
      return attention(e, l, n, positions, start);
    default:
      if (!l.experts) return "layer " + std::to_string(i) + " has no block of experts";
      return l.experts->forward(e.moe, e.normed.ptr, n, e.layer_out.ptr);
  }
}

Status nh_forward(NemotronHEngine& e, uint64_t n, CUdeviceptr positions, uint64_t start, bool head) {
  bind_experts(e);
  const NhWeights& w = e.weights;
  const NemotronHConfig& c = w.config;
  const uint32_t H = uint32_t(c.hidden_size), rows = uint32_t(n);
  const float eps = c.layer_norm_epsilon;
  const CUstream s = e.device.stream;
  for (uint64_t i = 0; i < w.layers.size(); ++i) {
    if (!w.layers[i]) return "layer " + std::to_string(i) + " is not loaded";
    const CUdeviceptr norm = w.layers[i]->norm.ptr;
    // At layer 0, layer_out still holds the previous pass's last output, so the first norm must
    // read x alone.
    Status st = i == 0 ? launch_pk_187(e.generic, s, e.x.ptr, norm, e.normed.ptr, H, rows, eps)
                       : launch_pk_190(e.generic, s, e.x.ptr, e.layer_out.ptr, norm, e.normed.ptr, H, rows, eps);
    if (st) return st;
    if (Status step = nh_layer_step(e, i, n, positions, start)) return step;
  }
  // Stopping here leaves the last layer's output out of x, which is harmless since the next pass
  // embeds over x.
  if (!head) return std::nullopt;
  const DeviceTensor* matrix = nullptr;
  // A missing final norm leaves matrix null, so one check below refuses both cases.
  if (w.final_norm) matrix = w.lm_head ? &*w.lm_head : w.embedding ? &*w.embedding : nullptr;
  if (matrix == nullptr) return std::string("the final norm or the LM head is not loaded");
  // Needs n of at least 1. For 3 rows of 4096 values the last row starts at value 8192, and only
  // that row gets its final residual sum and norm.
  const uint64_t last = (n - 1) * H;
  if (Status st = launch_pk_190(e.generic, s, at(e.x.ptr, last), at(e.layer_out.ptr, last), w.final_norm->ptr,
                                e.head_in.ptr, H, 1, eps))
    return st;
  if (Status st = nh_product(NhProducts{nh_runner(e), e.kernels}, *matrix, e.head_in.ptr, 1, e.logits.ptr)) return st;
  return launch_pk_0(e.generic, s, e.logits.ptr, int32_t(c.vocab_size), 1, e.argmax_ids.ptr, e.argmax_values.ptr);
}

Status nh_prompt_pass(NemotronHEngine& e, std::span<const uint32_t> ids, bool head) {
  std::vector<uint32_t> positions(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) positions[i] = uint32_t(e.position + i);
  if (Status st = sync_stream(e.device)) return st;
  if (Status st = write_device_32(e.positions, positions)) return st;
  if (Status st = nh_embed_tokens(e, ids)) return st;
  if (Status st = nh_forward(e, ids.size(), e.positions.ptr, e.position, head)) return st;
  // Advances only once the whole pass is queued; after an error, position still names the first
  // row of the failed pass.
  e.position += ids.size();
  return std::nullopt;
}

Result<std::pair<uint32_t, float>, std::string> finish_nh_step(NemotronHEngine& e) {
  unsigned char* staged = static_cast<unsigned char*>(e.readback.ptr);
  const CUstream s = e.device.stream;
  if (Status st = copy_to_host_async(staged, e.argmax_ids.ptr, 4, s)) return err(std::move(*st));
  if (Status st = copy_to_host_async(staged + 8, e.argmax_values.ptr, 4, s)) return err(std::move(*st));
  if (Status st = sample_on_gpu(e.sampling, e.generic, s, e.logits.ptr, e.argmax_values.ptr))
    return err(std::move(*st));
  // One wait covers both copies and the sampler; before it the staged bytes may belong to an
  // earlier step.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t token;
  float logit;
  std::memcpy(&token, staged, 4);
  std::memcpy(&logit, staged + 8, 4);
  return std::pair{token, logit};
}

Result<std::vector<float>, std::string> read_nh_logits(NemotronHEngine& e) {
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<uint16_t> raw(e.weights.config.vocab_size);
  if (Status st = read_device_16(e.logits, 0, raw)) return err(std::move(*st));
  std::vector<float> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = bf16_to_f32(raw[i]);
  return out;
}

}  // namespace pelk
