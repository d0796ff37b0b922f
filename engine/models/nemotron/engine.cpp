/*
 * Builds, resets and tears down a Nemotron-H engine. make_nemotron_h_engine loads kernels and
 * weights, derives the sizes from the loaded configuration, allocates the buffers, and captures
 * the decode graph last, since the capture runs real passes over all of them. What carries over
 * from token to token is the position, the kv cache and the ssm and conv states; reset_nh puts the
 * engine back at the start of a sequence. The destructor drains the stream before it frees
 * anything.
 */
#include "models/nemotron/engine.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "models/dense/workspace.h"
#include "weights/threads.h"
#include "models/nemotron/forward.h"
#include "offload/moe_scratch.h"

namespace pelk {

namespace {

constexpr uint64_t kReadbackBytes = 4096;



// Most buffers hold a row for each token of a chunk, two bytes an element: with a chunk of 512 and
// a hidden size of 1024, x takes 1 MiB. head_in and logits hold a single row, so a pass can
// produce logits for one token only.
Status alloc_pass_buffers(NemotronHEngine& e) {
  const NemotronHConfig& c = e.weights.config;
  const NhSizes& s = e.sizes;
  const uint64_t C = s.chunk, H = c.hidden_size;
  return alloc_device_list({
      {&e.x, C * H * 2, false},
      {&e.normed, C * H * 2, false},
      {&e.layer_out, C * H * 2, false},
      {&e.proj_out, C * s.proj_width * 2, false},
      {&e.conv_out, C * s.conv_dim * 2, false},
      {&e.scan_out, C * s.d_inner * 2, false},
      {&e.attn, C * 128 * c.num_attention_heads * 2, false},
      {&e.head_in, H * 2, false},
      {&e.logits, c.vocab_size * 2, false},
      {&e.embed_block, 128 * H, false},
      {&e.embed_batch, 4096 * H, false},
      {&e.block_index, 8 * C, false},
      {&e.positions, 4 * C, true},
      {&e.decode_position, 16, true},
      {&e.argmax_ids, 4, true},
      {&e.argmax_values, 4, true},
  });
}

bool packed(const DeviceTensor& m) { return m.variant != TensorVariant::plain; }

// The largest product workspace over every distinct packed shape for 1 .. chunk tokens, and the
// head for one token.
Result<uint64_t, std::string> workspace_bytes(const NemotronHEngine& e,
                                              std::vector<std::tuple<uint64_t, uint64_t, TensorVariant>> shapes) {
  // std::unique drops only neighbouring duplicates, so the sort must come first. Layers with the
  // same shapes then ask for workspace once.
  std::sort(shapes.begin(), shapes.end());
  shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
  std::vector<WorkspaceShape> asked;
  for (auto [rows, cols, form] : shapes) asked.push_back({rows, cols, e.chunk(), form == TensorVariant::mma12});
  const NhWeights& w = e.weights;
  // The head is lm_head if there is one, else the embedding, which then serves as both. Neither
  // may be present when only some layers were loaded, and then no head is counted.
  const DeviceTensor* head = w.lm_head ? &*w.lm_head : w.embedding ? &*w.embedding : nullptr;
  if (head != nullptr && packed(*head))
    asked.push_back({head->rows, head->cols, 1, head->variant == TensorVariant::mma12});
  // With nothing packed there is no product to size, so the library is not asked.
  if (asked.empty()) return uint64_t{0};
  return product_workspace_bytes(e.gpu, asked);
}

// A graph replays one fixed series of launches, so it needs every layer, the embedding and the
// final norm on hand and no expert block offloaded.
bool graph_possible(const NemotronHEngine& e) {
  const NhWeights& w = e.weights;
  for (const std::optional<NhLayer>& l : w.layers)
    if (!l) return false;
  return w.embedding && w.final_norm && !any_block_offloaded(w.layers);
}

}  // namespace

NemotronHEngine::~NemotronHEngine() {
  // A pass or reset that failed part-way may leave work queued on the buffers about to be freed.
  if (device_stream.handle != nullptr) (void)sync_stream(device);
  // Assigning an empty value frees what the member held, so the order written here is the order of
  // release, whatever the order of the members in the class. The weights go first.
  weights = NhWeights();
  for (DeviceBuffer* b : {&x, &normed, &layer_out, &proj_out, &conv_out, &scan_out, &attn, &head_in, &logits,
                          &embed_block, &embed_batch, &block_index, &positions, &decode_position, &argmax_ids,
                          &argmax_values})
    *b = DeviceBuffer();
  sampling = CandidateBuffers();
  partials = DeviceBuffer();
  scan_workspace = ScanWorkspace();
  workspace = DeviceBuffer();
  aux = DeviceBuffer();
  cublas.reset();
  unpacked = DeviceBuffer();
  kv_cache = DeviceBuffer();
  ssm_states = DeviceBuffer();
  conv_states = DeviceBuffer();
  graph.reset();
  readback = PinnedBuffer();
  moe.scratch.reset();
}

// Repeated shapes are kept, once for each matrix; workspace_bytes removes them from its own copy.
// Layers that were not loaded are passed over.
std::vector<std::tuple<uint64_t, uint64_t, TensorVariant>> collect_packed_shapes(
    const std::vector<std::optional<NhLayer>>& layers) {
  std::vector<std::tuple<uint64_t, uint64_t, TensorVariant>> out;
  for (const std::optional<NhLayer>& l : layers) {
    if (!l) continue;
    for (const DeviceTensor& m : l->matrices)
      if (packed(m)) out.emplace_back(m.rows, m.cols, m.variant);
  }
  return out;
}

// Layers that were not loaded, or that have no experts, do not count as offloaded.
bool any_block_offloaded(const std::vector<std::optional<NhLayer>>& layers) {
  for (const std::optional<NhLayer>& l : layers)
    if (l && l->experts && !l->experts->is_resident()) return true;
  return false;
}

Result<NemotronHEngine, std::string> make_nemotron_h_engine(const std::string& dir, const NhOptions& options,
                                                            MoeBlockFactory load_experts) {
  auto device = open_device(int32_t(options.ordinal));
  if (!device) return err(std::move(device.error()));
  Stream device_stream(device->stream);  // released with the engine, or here on a failure
  auto lib = load_gpu_library();
  if (!lib) return err(std::move(lib.error()));
  auto generic = load_generic_kernels(*device);
  if (!generic) return err(std::move(generic.error()));
  auto kernels = load_nh_kernels(*device);
  if (!kernels) return err(std::move(kernels.error()));
  auto weights = load_nh_weights(dir, loader_threads(), options.layout,
                                 DeviceFigures{device->major, device->minor, device->total_memory}, options.layers,
                                 load_experts);
  if (!weights) return err(std::move(weights.error()));
  // The configuration is checked before any size is derived from it.
  if (auto refused = check_nh_shapes(weights->config)) return err(std::move(*refused));

  NemotronHEngine e;
  // The sizes must be taken before the next line moves the weights, and the configuration with
  // them, into the engine.
  e.sizes = nh_sizes(weights->config, options);
  e.weights = std::move(*weights);
  e.gpu = std::move(*lib);
  if (Status st = alloc_pass_buffers(e)) return err(std::move(*st));
  auto sampling = alloc_step_buffers(e.weights.config.vocab_size);
  if (!sampling) return err(std::move(sampling.error()));
  e.sampling = std::move(*sampling);
  if (Status st = alloc_device_list({{&e.partials, kNhPartialsBytesPerHead * e.weights.config.num_attention_heads, true}}))
    return err(std::move(*st));
  auto scan = alloc_scan_workspace(e.weights.config.mamba_num_heads, e.weights.config.n_groups, e.chunk());
  if (!scan) return err(std::move(scan.error()));
  e.scan_workspace = std::move(*scan);

  // A failed cuBLAS load is no error: the engine goes on without it.
  if (should_try_cublas(e.chunk(), device->major, device->minor)) e.cublas = load_cublas();
  // Comes after the attempt to load cuBLAS, because the policy depends on whether that succeeded.
  e.policy = nh_product_policy(e.chunk(), device->major, device->minor, e.cublas.has_value());
  // Without cuBLAS, devices of major version 8 or 9 use the tiled fallback; with it, none do.
  e.tiled_fallback = !e.cublas && (device->major == 8 || device->major == 9);
  auto gpu_kind = query_gpu(e.gpu);
  if (!gpu_kind) return err(std::move(gpu_kind.error()));
  e.gpu_kind = *gpu_kind;

  const auto shapes = collect_packed_shapes(e.weights.layers);
  std::vector<MatrixShape> sizes;
  for (auto [rows, cols, form] : shapes) sizes.push_back({rows, cols});
  // Room for the largest unpacked matrix is set aside only when cuBLAS or the tiled fallback is in
  // use. A device of major version 12 without cuBLAS gets a token 16 bytes, while one of version 8
  // gets the full size.
  const uint64_t scratch = !e.cublas && !e.tiled_fallback ? 16 : largest_matrix_bytes(sizes, 16).second;
  auto product_bytes = workspace_bytes(e, shapes);
  if (!product_bytes) return err(std::move(product_bytes.error()));
  if (Status st = alloc_device_list({
          {&e.workspace, *product_bytes, true},
          {&e.aux, kSecondProductWorkspace, true},
          {&e.unpacked, scratch, false},
          {&e.kv_cache, e.sizes.kv_cache_bytes, true},
          {&e.ssm_states, e.sizes.ssm_state_bytes, true},
          {&e.conv_states, e.sizes.conv_state_bytes, true},
      }))
    return err(std::move(*st));
  auto readback = alloc_pinned(kReadbackBytes);
  if (!readback) return err(std::move(readback.error()));

  // The stream, device and kernels are handed over once every allocation has succeeded, yet before
  // the capture below, which works through the engine's own members.
  e.readback = std::move(*readback);
  e.device_stream = std::move(device_stream);
  e.device = std::move(*device);
  e.generic = std::move(*generic);
  e.kernels = *kernels;
  e.chunked_scan = options.chunked_scan;
  // Without a graph the engine is still complete, but a capture that was tried and failed fails
  // the whole build.
  if (options.graphs && graph_possible(e))
    if (Status st = capture_nh_decode_graph(e)) return err(std::move(*st));
  return e;
}

// The ssm and conv states run on from token to token with no position to mark them stale, so they
// must be zeroed. The kv cache is not cleared; setting the position to 0 is all that is done for
// it. The sync makes sure the zeroing has finished on return.
Status reset_nh(NemotronHEngine& e) {
  e.position = 0;
  e.sampling.next = {0, kGpuSamplingOff};
  if (Status st = memset_async(e.ssm_states.ptr, e.ssm_states.bytes, e.device.stream)) return st;
  if (Status st = memset_async(e.conv_states.ptr, e.conv_states.bytes, e.device.stream)) return st;
  return sync_stream(e.device);
}

Status capture_nh_decode_graph(NemotronHEngine& e) {
  const uint32_t zero = 0;
  if (Status st = write_device_32(e.decode_position, std::span(&zero, 1))) return st;
  if (Status st = nh_embed_tokens(e, std::span(&zero, 1))) return st;
  if (Status st = nh_forward(e, 1, e.decode_position.ptr, 0, true)) return st;
  if (Status st = sync_stream(e.device)) return st;
  // The graph records the address of decode_position, not its value, so a later step can write a
  // new position there and replay it. Embedding is outside the captured call and has to be done
  // before each replay.
  auto graph = capture_graph(e.device.stream, [&] { return nh_forward(e, 1, e.decode_position.ptr, 0, true); });
  if (!graph) return std::move(graph.error());
  e.graph = std::move(*graph);
  // The trial pass has advanced the ssm and conv states, so they are cleared before the first
  // request.
  return reset_nh(e);
}

}  // namespace pelk
