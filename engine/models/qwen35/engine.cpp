/*
 * Builds the Qwen 3.5 engine, resets its state and captures its one-token step. make_qwen35_engine
 * opens the device, loads kernels and weights, checks the model's shape, sizes the buffers from
 * the config and the chunk, and moves the loaded parts into the engine once nothing but the
 * capture can fail. The capture comes last because it runs the assembled engine, and it ends in
 * reset_qwen35_state so that a sequence starts from zero linear states.
 */
#include "models/qwen35/engine.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "models/dense/workspace.h"
#include "weights/threads.h"
#include "models/qwen35/forward.h"

namespace pelk {

namespace {

constexpr uint64_t kHead = 256, kLinearHead = 128;
constexpr uint64_t kReadbackBytes = 4096;



Status alloc_buffers(Qwen35Buffers& b, const Qwen35Config& c, uint64_t C) {
  const uint64_t H = c.hidden_size, A = c.num_attention_heads, G = c.num_key_value_heads, I = c.intermediate_size;
  const uint64_t kh = c.linear_num_key_heads, vh = c.linear_num_value_heads;
  // Both layer kinds write their first product here, so the wider row decides. With kh = 16, vh =
  // 32, A = 8 and G = 2 that is max(12288, 5120) = 12288 values, or 24576 bytes a row.
  const uint64_t mixed = std::max(2 * kh * kLinearHead + 2 * vh * kLinearHead, 2 * kHead * A + 2 * kHead * G);
  // The convolution covers this front part of a linear layer's mixed row; the remaining vh * 128
  // values are the gate and bypass it.
  const uint64_t channels = vh * kLinearHead + 2 * kh * kLinearHead;
  // Sizes are in bytes, two per bf16 value. final_normed and logits hold one row whatever C is,
  // because only a step's last row reaches the head.
  return alloc_device_list({
      {&b.residual, C * H * 2, false},
      {&b.normed, C * H * 2, false},
      {&b.mixed, C * mixed * 2, false},
      {&b.ba, C * 2 * vh * 2, false},
      {&b.conv, C * channels * 2, false},
      {&b.delta, C * vh * kLinearHead * 2, false},
      {&b.queries, C * A * kHead * 2, false},
      {&b.attention, C * A * kHead * 2, false},
      {&b.projection, C * H * 2, false},
      {&b.gate_up, C * 2 * I * 2, false},
      {&b.activation, C * I * 2, false},
      {&b.mlp, C * H * 2, false},
      {&b.final_normed, H * 2, false},
      {&b.logits, c.vocab_size * 2, false},
      {&b.embed_block, H * 128, false},
      {&b.embed_blocks, H * 4096, false},
      {&b.placements, C * 8, false},
      {&b.positions, C * 4, true},
      {&b.decode_position, 16, true},
      {&b.argmax_id, 4, true},
      {&b.argmax_value, 4, true},
      {&b.small, 4, true},
  });
}

// Every packed layer matrix's (form, rows, cols), sorted and without repeats.
std::set<std::tuple<bool, uint64_t, uint64_t>> packed_shapes(const Qwen35Weights& w) {
  std::set<std::tuple<bool, uint64_t, uint64_t>> shapes;
  // Plain matrices are left out because they run through their own kernel, not run_product, and
  // use no product workspace. Layers of the same shape collapse into one entry.
  for (const Qwen35Layer& l : w.layers)
    for (const DeviceTensor& m : l.matrices)
      if (m.variant != TensorVariant::plain) shapes.insert({m.variant == TensorVariant::mma12, m.rows, m.cols});
  return shapes;
}

// Every distinct packed layer matrix for t = 1 .. chunk, and the LM head (the embedding when tied)
// for one row.
Result<uint64_t, std::string> workspace_bytes(const GpuLibrary& lib, const Qwen35Weights& w, uint64_t chunk) {
  std::vector<WorkspaceShape> shapes;
  for (auto [mma12, rows, cols] : packed_shapes(w)) shapes.push_back({rows, cols, chunk, mma12});
  const DeviceTensor& head = w.head();
  // The head is not among the layer matrices, so it is added by hand.
  shapes.push_back({head.rows, head.cols, 1, head.variant == TensorVariant::mma12});
  return product_workspace_bytes(lib, shapes);
}

}  // namespace

// Returns nothing when the model fits. Buffer sizes, strides and state offsets are built on 256
// and 128, and the convolution state keeps three earlier rows, which matches a kernel of 4;
// another shape would be read and written at wrong offsets.
Status check_qwen35_shape(const Qwen35Config& c) {
  if (c.head_dim == kHead && c.linear_key_head_dim == kLinearHead && c.linear_value_head_dim == kLinearHead &&
      c.linear_conv_kernel_dim == 4)
    return std::nullopt;
  return "head " + std::to_string(c.head_dim) + ", linear heads " + std::to_string(c.linear_key_head_dim) + "/" +
         std::to_string(c.linear_value_head_dim) + ", convolution " + std::to_string(c.linear_conv_kernel_dim) +
         ": this engine runs head 256, linear heads of 128 and a convolution of 4";
}

Result<Qwen35Engine, std::string> make_qwen35_engine(const std::string& dir, const Qwen35Options& options) {
  auto device = open_device(options.device);
  if (!device) return err(std::move(device.error()));
  Stream device_stream(device->stream);  // released with the engine, or here on a failure
  auto lib = load_gpu_library();
  if (!lib) return err(std::move(lib.error()));
  auto kernels = load_generic_kernels(*device);
  if (!kernels) return err(std::move(kernels.error()));
  auto qwen = load_qwen_kernels(*device);
  if (!qwen) return err(std::move(qwen.error()));
  // The capacity computed below exceeds the asked context by at most 15, so 16 extra covers it.
  auto weights = load_qwen35_weights(dir, options.context + 16, loader_threads(), options.layout,
                                     DeviceFigures{device->major, device->minor, device->total_memory});
  if (!weights) return err(std::move(weights.error()));
  const Qwen35Config& c = weights->config;
  // Has to precede the allocations, which assume these head sizes.
  if (Status st = check_qwen35_shape(c)) return err(std::move(*st));

  const uint64_t C = std::max<uint64_t>(options.chunk, 1);
  Qwen35Engine e;
  if (Status st = alloc_buffers(e.buffers, c, C)) return err(std::move(*st));
  auto sampler = alloc_step_buffers(c.vocab_size);
  if (!sampler) return err(std::move(sampler.error()));
  if (Status st = alloc_device_list({{&e.buffers.partials, split_partials_bytes(uint32_t(c.num_attention_heads)), true}}))
    return err(std::move(*st));

  if (should_try_cublas(C, device->major, device->minor)) e.cublas = load_cublas();
  // Depends on whether cuBLAS really loaded, not on whether it was tried.
  e.policy = choose_product_policy(C, device->major, device->minor, e.cublas.has_value());
  e.policy.wide_rows_multiple = 128;
  auto gpu = query_gpu(*lib);
  if (!gpu) return err(std::move(gpu.error()));

  std::vector<MatrixShape> shapes;
  for (auto [mma12, rows, cols] : packed_shapes(*weights)) shapes.push_back({rows, cols});
  const uint64_t scratch = e.policy.may_unpack ? largest_matrix_bytes(shapes, 16).second : 16;
  auto product_bytes = workspace_bytes(*lib, *weights, C);
  if (!product_bytes) return err(std::move(product_bytes.error()));

  // Rounds up to a multiple of 16: 1000 becomes 1008, while 1024 stays.
  const uint64_t capacity = (options.context + 15) / 16 * 16;
  uint64_t full = 0;
  for (bool a : c.attention_layers) full += a ? 1 : 0;
  const uint64_t linear = c.attention_layers.size() - full;
  // Each full-attention layer owns one region per cache; 2 key-value heads and 1024 positions take
  // 1 MiB. full_attention finds its region by index_in_kind, so its offset formula must agree with
  // this one.
  const uint64_t kv_bytes = full * c.num_key_value_heads * capacity * kHead * 2;
  // Must equal the width in alloc_buffers and linear_attention. Per linear layer, the states below
  // hold one 128 x 128 matrix of 4-byte values for each value head, and three rows of channels.
  const uint64_t channels = c.linear_num_value_heads * kLinearHead + 2 * c.linear_num_key_heads * kLinearHead;
  if (Status st = alloc_device_list({
          {&e.unpack_scratch, scratch, false},
          {&e.product_workspace, *product_bytes, true},
          {&e.second_workspace, kSecondProductWorkspace, true},
          {&e.key_cache, kv_bytes, true},
          {&e.value_cache, kv_bytes, true},
          {&e.delta_states, linear * c.linear_num_value_heads * kLinearHead * kLinearHead * 4, true},
          {&e.conv_states, linear * channels * 3 * 2, true},
      }))
    return err(std::move(*st));
  auto staging = alloc_pinned(kReadbackBytes);
  if (!staging) return err(std::move(staging.error()));

  e.device_stream = std::move(device_stream);
  e.device = std::move(*device);
  e.lib = std::move(*lib);
  e.kernels = std::move(*kernels);
  e.qwen = *qwen;
  // c refers into weights, so it must not be used after this move.
  e.weights = std::move(*weights);
  e.sampler = std::move(*sampler);
  e.gpu = *gpu;
  e.staging = std::move(*staging);
  e.policy.rows = C;
  e.capacity = capacity;
  e.lm_head = options.lm_head;
  e.chunked_delta = options.chunked_delta;
  // The capture runs forward passes, so the parts they use must already be in e.
  if (options.capture_graph)
    if (Status st = capture_qwen35_decode_graph(e)) return err(std::move(*st));
  return e;
}

Status reset_qwen35_state(Qwen35Engine& e) {
  e.position = 0;
  e.sampler.next = {0, kGpuSamplingOff};
  if (Status st = memset_async(e.delta_states.ptr, e.delta_states.bytes, e.device.stream)) return st;
  if (Status st = memset_async(e.conv_states.ptr, e.conv_states.bytes, e.device.stream)) return st;
  // The memsets are only queued; waiting here means the states are zero on return.
  return sync_stream(e.device);
}

Status capture_qwen35_decode_graph(Qwen35Engine& e) {
  const uint32_t zero = 0;
  if (Status st = write_device_32(e.buffers.decode_position, std::span(&zero, 1))) return st;
  if (Status st = qwen35_embed(e, std::span(&zero, 1))) return st;
  if (Status st = qwen35_forward(e, 1, e.buffers.decode_position.ptr, true)) return st;
  if (Status st = sync_stream(e.device)) return st;
  // Only the forward pass is captured: before a replay, residual has to hold the token's embedding
  // and decode_position its position. The graph keeps the device addresses seen now, so these
  // buffers must stay allocated.
  auto graph = capture_graph(e.device.stream,
                             [&] { return qwen35_forward(e, 1, e.buffers.decode_position.ptr, true); });
  if (!graph) return std::move(graph.error());
  e.decode_graph = std::move(*graph);
  // The real step above advanced the linear states, which must not leak into the first sequence.
  return reset_qwen35_state(e);
}

}  // namespace pelk
