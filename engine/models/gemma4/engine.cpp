/*
 * Builds a ready-to-run engine from a model directory: it reads the config, derives the sizes,
 * opens the device, loads kernels and weights, and then makes each buffer the steps will need.
 * Workspace needs are gathered from the main model and the optional draft before the one shared
 * workspace is allocated. The parts are held in locals and moved into the engine near the end.
 * Capturing the decode graph comes last, because it runs a real pass through the finished engine.
 */
#include "models/gemma4/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <thread>
#include <tuple>

#include "models/dense/workspace.h"
#include "weights/threads.h"
#include "models/gemma4/forward.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

constexpr uint64_t kReadbackBytes = 4096;



// Sizes are in bytes, with 2 bytes for each bf16 value: for 512 rows and a hidden size of 2560, x
// takes 512 * 2560 * 2 = 2,621,440 bytes. Only logits and the argmax buffers are sized by
// verify_rows, so the head can never be run over a whole chunk unless the two are equal.
Status alloc_buffers(Gemma4Buffers& b, const Gemma4Config& c, const Gemma4Sizes& s) {
  const uint64_t C = s.chunk, H = c.hidden_size, I = c.intermediate_size, R = s.verify_rows;
  return alloc_device_list({
      {&b.x, C * H * 2, false},
      {&b.normed, C * H * 2, false},
      {&b.qkv, C * s.qkv_width * 2, false},
      {&b.q, C * s.attn_width * 2, false},
      {&b.attn, C * s.attn_width * 2, false},
      {&b.o_out, C * H * 2, false},
      {&b.gate_up, C * 2 * I * 2, false},
      {&b.act, C * I * 2, false},
      {&b.down_out, C * H * 2, false},
      {&b.logits, R * c.vocab_size * 2, false},
      {&b.embed_block, 128 * H, false},
      {&b.embed_batch, 4096 * H, false},
      {&b.block_index, 8 * C, false},
      {&b.positions, 4 * C, true},
      {&b.decode_position, 16, true},
      {&b.argmax_ids, 4 * R, true},
      {&b.argmax_values, 4 * R, true},
  });
}

// The layer products' shapes without repeats, asked for 1 .. chunk rows, and the tied head for
// 1 .. verify_rows rows.
Result<uint64_t, std::string> workspace_bytes(const GpuLibrary& lib, const Gemma4Weights& w, const Gemma4Sizes& s) {
  // The set drops repeated shapes because each one costs a query per token count: with a chunk of
  // 512, thirty layers of equal shape cost 512 queries for a matrix instead of 15,360. The layout
  // is part of the key, since the answer is asked per layout.
  std::set<std::tuple<bool, uint64_t, uint64_t>> shapes;
  for (const Gemma4Layer& l : w.layers)
    for (const DeviceTensor* m : {&l.qkv, &l.o, &l.gate_up, &l.down})
      shapes.insert({m->variant == TensorVariant::mma12, m->rows, m->cols});
  std::vector<WorkspaceShape> asked;
  for (auto [mma12, rows, cols] : shapes) asked.push_back({rows, cols, s.chunk, mma12});
  asked.push_back({w.embedding.rows, w.embedding.cols, s.verify_rows, w.embedding.variant == TensorVariant::mma12});
  return product_workspace_bytes(lib, asked);
}

// The draft's products, asked for one row.
Result<uint64_t, std::string> draft_workspace_bytes(const GpuLibrary& lib, const Gemma4Draft& d) {
  // Repeats are left in, as one row means one query per matrix: 19 queries for a draft of 4
  // layers.
  std::vector<WorkspaceShape> asked;
  for (const Gemma4DraftLayer& l : d.layers)
    for (const DeviceTensor* m : {&l.q, &l.o, &l.gate_up, &l.down})
      asked.push_back({m->rows, m->cols, 1, m->variant == TensorVariant::mma12});
  for (const DeviceTensor* m : {&d.pre_projection, &d.post_projection, &d.head})
    asked.push_back({m->rows, m->cols, 1, m->variant == TensorVariant::mma12});
  return product_workspace_bytes(lib, asked);
}

// Each buffer holds a single row, since the draft runs one token at a time. The attention widths
// use the draft's global head size, and draft_qkv is no wider than the queries because the draft
// makes no keys or values. draft_in joins two vectors of the main model's hidden size.
Status alloc_drafter(Gemma4Drafter& r, uint64_t main_hidden) {
  const Gemma4Config& c = r.weights.config;
  const uint64_t S = c.hidden_size, I = c.intermediate_size, A = c.num_attention_heads * c.global_head_dim;
  return alloc_device_list({
      {&r.draft_in, 2 * main_hidden * 2, false},
      {&r.carried, main_hidden * 2, false},
      {&r.draft_x, S * 2, false},
      {&r.draft_normed, S * 2, false},
      {&r.draft_qkv, A * 2, false},
      {&r.draft_q, A * 2, false},
      {&r.draft_attn, A * 2, false},
      {&r.draft_o_out, S * 2, false},
      {&r.draft_gate_up, 2 * I * 2, false},
      {&r.draft_act, I * 2, false},
      {&r.draft_down_out, S * 2, false},
      {&r.draft_logits, c.vocab_size * 2, false},
      {&r.draft_id, 4, true},
      {&r.draft_value, 4, true},
      {&r.draft_positions, 8, true},
  });
}

// Each layer's slice: its kind's positions x KV heads x head size, bf16.
std::vector<uint64_t> cache_offsets(const Gemma4Config& c, const Gemma4Sizes& s, uint64_t& total) {
  // One list of offsets serves both caches, and total is the size of each, not of the pair. With
  // 1024 sliding positions, 2 KV heads and a head size of 256, a sliding layer takes 1024 * 2 *
  // 256 * 2 = 1,048,576 bytes, so the layer after it starts that much further on.
  std::vector<uint64_t> offsets;
  total = 0;
  for (Gemma4LayerKind kind : c.layer_kinds) {
    offsets.push_back(total);
    total += kind == Gemma4LayerKind::sliding ? s.sliding_capacity * c.num_key_value_heads * c.head_dim * 2
                                              : s.capacity * c.num_global_key_value_heads * c.global_head_dim * 2;
  }
  return offsets;
}

}  // namespace

// bf16 keeps 8 significant bits, so the rounding is visible: for a hidden size of 2560 the root is
// about 50.596, values between 32 and 64 are 0.25 apart, and the result is 50.5. Using the
// unrounded root would change the scaled embeddings.
float gemma4_embed_scale(uint64_t hidden) {
  return bf16_to_f32(f32_to_bf16_rne(std::sqrt(float(hidden))));
}

// Each product gets the same workspace, aux and scratch memory. That works because the products
// are queued on one stream and so run one after another; a second stream would need its own
// workspace.
ProductRunner Gemma4Engine::products() const {
  return ProductRunner{gpu,       generic,   policy,    nullptr, gpu_index, unpack_scratch,
                       ProductWorkspaces{workspace.ptr, workspace.bytes, aux.ptr}, device.stream};
}

Result<Gemma4Engine, std::string> make_gemma4_engine(const std::string& dir, const Gemma4Options& options) {
  auto config = read_config_gemma4(dir, false);
  if (!config) return err(std::move(config.error()));
  auto sizes = gemma4_sizes(*config, options);
  if (!sizes) return err(std::move(sizes.error()));
  auto device = open_device(int32_t(options.ordinal));
  if (!device) return err(std::move(device.error()));
  Stream device_stream(device->stream);  // released with the engine, or here on a failure
  auto lib = load_gpu_library();
  if (!lib) return err(std::move(lib.error()));
  auto generic = load_generic_kernels(*device);
  if (!generic) return err(std::move(generic.error()));
  auto kernels = load_gemma4_kernels(*device);
  if (!kernels) return err(std::move(kernels.error()));
  const uint64_t threads = loader_threads();
  // The rotary tables are built for sizes->rope_positions, which is why the sizes are worked out
  // before the weights are loaded.
  auto weights = load_gemma4_weights(dir, sizes->rope_positions, threads, options.layout,
                                     DeviceFigures{device->major, device->minor, device->total_memory});
  if (!weights) return err(std::move(weights.error()));
  const Gemma4Config& c = weights->config;
  const Gemma4Sizes& s = *sizes;

  Gemma4Engine e;
  // A Status that holds a value is an error message, so the true branch is the failure path here
  // and below.
  if (Status st = alloc_buffers(e.buffers, c, s)) return err(std::move(*st));
  auto sampling = alloc_step_buffers(c.vocab_size);
  if (!sampling) return err(std::move(sampling.error()));
  if (Status st = alloc_device_list({{&e.buffers.partials, gemma4_partials_bytes(uint32_t(c.num_attention_heads),
                                                                        uint32_t(s.verify_rows)),
                             true}}))
    return err(std::move(*st));

  e.policy = choose_product_policy(s.chunk, device->major, device->minor, false);
  e.policy.rows = s.chunk;
  e.policy.wide_rows_multiple = 128;  // the engine's large products take N a multiple of 128
  auto gpu_index = query_gpu(*lib);
  if (!gpu_index) return err(std::move(gpu_index.error()));
  auto product_bytes = workspace_bytes(*lib, *weights, s);
  if (!product_bytes) return err(std::move(product_bytes.error()));
  // The draft is loaded before the workspace is allocated, because its products share that
  // workspace and may raise the size needed. Its weights are moved into the engine first, as
  // alloc_drafter reads the draft's config from there.
  if (options.draft) {
    auto draft = load_gemma4_draft(*options.draft, c, threads);
    if (!draft) return err(std::move(draft.error()));
    auto draft_bytes = draft_workspace_bytes(*lib, *draft);
    if (!draft_bytes) return err(std::move(draft_bytes.error()));
    *product_bytes = std::max(*product_bytes, *draft_bytes);
    Gemma4Drafter& r = e.draft.emplace();
    r.weights = std::move(*draft);
    if (Status st = alloc_drafter(r, c.hidden_size)) return err(std::move(*st));
    r.tokens_per_round = options.draft_tokens;
  }
  std::vector<MatrixShape> shapes;
  for (const Gemma4Layer& l : weights->layers)
    for (const DeviceTensor* m : {&l.qkv, &l.o, &l.gate_up, &l.down}) shapes.push_back({m->rows, m->cols});
  // Room for the largest layer matrix is needed only when the policy may unpack one; otherwise the
  // buffer is a token 16 bytes.
  const uint64_t scratch = e.policy.may_unpack ? largest_matrix_bytes(shapes, 16).second : 16;

  uint64_t cache_bytes = 0;
  e.kv_offsets = cache_offsets(c, s, cache_bytes);
  if (Status st = alloc_device_list({
          {&e.workspace, *product_bytes, true},
          {&e.aux, kSecondProductWorkspace, true},
          {&e.unpack_scratch, scratch, false},
          {&e.k_cache, cache_bytes, true},
          {&e.v_cache, cache_bytes, true},
      }))
    return err(std::move(*st));
  auto readback = alloc_pinned(kReadbackBytes);
  if (!readback) return err(std::move(readback.error()));

  e.device_stream = std::move(device_stream);
  e.device = std::move(*device);
  e.gpu = std::move(*lib);
  e.generic = std::move(*generic);
  e.kernels = *kernels;
  e.weights = std::move(*weights);
  e.sampling = std::move(*sampling);
  e.gpu_index = *gpu_index;
  e.sizes = s;
  e.readback = std::move(*readback);
  e.embed_scale = gemma4_embed_scale(c.hidden_size);
  // The capture needs the weights, kernels, caches and buffers in place, so it follows all the
  // moves above.
  if (options.graphs)
    if (Status st = capture_decode_graph(e)) return err(std::move(*st));
  return e;
}

// The caches keep their old contents; the next request writes over them from position 0.
Status reset_gemma4(Gemma4Engine& e) {
  e.position = 0;
  e.sampling.next = {0, kGpuSamplingOff};
  return sync_stream(e.device);
}

Status capture_decode_graph(Gemma4Engine& e) {
  // The same zero serves as the position and as the token id of the trial pass.
  const uint32_t zero = 0;
  if (Status st = write_device_32(e.buffers.decode_position, std::span(&zero, 1))) return st;
  if (Status st = gemma4_embed(e, std::span(&zero, 1))) return st;
  if (Status st = gemma4_forward(e, 1, e.buffers.decode_position.ptr, 1)) return st;
  // Waits for the real pass to finish, so that its errors surface here and no work is pending when
  // the capture begins.
  if (Status st = sync_stream(e.device)) return st;
  // Only the forward pass is recorded, not the embedding or the position write. A caller must
  // therefore fill x and decode_position before each launch, and the graph reads them at the same
  // device addresses every time.
  auto graph = capture_graph(e.device.stream, [&] { return gemma4_forward(e, 1, e.buffers.decode_position.ptr, 1); });
  if (!graph) return std::move(graph.error());
  e.graph = std::move(*graph);
  return reset_gemma4(e);
}

}  // namespace pelk
