/*
 * Builds a ready dense engine from a model folder: device, library, kernels and weights first,
 * then buffers and workspaces, the KV cache and, if asked, the captured decode graphs. Sizes flow
 * from the options and weights through the product policy's row count and the attention sizing
 * into the allocations, so the order of the steps matters. The large parts are made as locals and
 * moved into the engine near the end; a failure on the way returns its text and no engine.
 */
#include "models/dense/engine.h"

#include <algorithm>
#include <filesystem>

#include "models/dense/forward.h"
#include "models/dense/model.h"
#include "models/dense/sizing.h"
#include "models/dense/workspace.h"
#include "weights/dense.h"
#include "weights/layout_plan.h"
#include "weights/threads.h"

namespace pelk {

// The runner holds a pointer to this engine's own cublas member, so ask for a new one after the
// engine is moved and don't keep it longer than the engine.
ProductRunner DenseEngine::products() const {
  return ProductRunner{lib,    kernels, policy, cublas ? &*cublas : nullptr, gpu, unpack_scratch,
                       ProductWorkspaces{product_workspace.ptr, product_workspace.bytes, second_workspace.ptr},
                       device.stream};
}

uint64_t dense_engine_context_limit(const DenseEngine& e) {
  return dense_context_limit(e.kv.table_positions, e.kv.slots, e.kv_positions, kKvChunk * e.kv_chunks);
}

namespace {

// A folder with pelk.json is loaded as already packed; otherwise the layout is planned from the
// device and the model's bf16 size. The limit is never below 17, the value for a ctx of 0 or 1.
Result<DenseWeights, std::string> load_weights(const std::string& dir, const Device& device, uint64_t ctx) {
  const uint64_t limit = std::max<uint64_t>(ctx, 1) + 16;
  std::error_code ec;
  // With the error code overload, a lookup that fails counts as no pelk.json instead of throwing.
  if (std::filesystem::exists(std::filesystem::path(dir) / "pelk.json", ec))
    return load_packed_model(dir, true, limit, device.stream);
  auto config = read_config(dir);
  if (!config) return err(std::move(config.error()));
  LayoutPlan plan = plan_layout(device.major, device.minor, device.total_memory, dense_bf16_bytes(*config), 0);
  return load_dense_model(dir, true, limit, loader_threads(), plan.layout);
}

// The largest matrix of the model in bfloat16: every layer's four, the embedding and the LM head.
uint64_t largest_matrix_bf16(const DenseWeights& w) {
  // Two bytes per bf16 value. The result sizes the one unpack scratch, which therefore has to fit
  // the largest matrix and not their sum.
  uint64_t largest = w.embed.rows * w.embed.cols * 2;
  if (w.lm_head) largest = std::max(largest, w.lm_head->rows * w.lm_head->cols * 2);
  for (const LayerWeights& l : w.layers)
    for (const DeviceTensor* m : {&l.qkv, &l.o, &l.gate_up, &l.down})
      largest = std::max(largest, m->rows * m->cols * 2);
  return largest;
}

// Holds the identity list 0, 1, .. chunks-1 as 32-bit ids, hence 4 bytes a chunk.
Result<DeviceBuffer, std::string> chunk_index_buffer(uint64_t chunks) {
  auto b = alloc_device(chunks * 4);
  if (!b) return b;
  std::vector<uint32_t> ids(chunks);
  for (uint64_t i = 0; i < chunks; ++i) ids[i] = static_cast<uint32_t>(i);
  if (auto e = write_device_32(*b, ids)) return err(std::move(*e));
  return b;
}

}  // namespace

Result<DenseEngine, std::string> make_dense_engine(const std::string& dir, const DenseOptions& options,
                                                   std::optional<LoadedKvTables> tables) {
  auto device = open_device(options.device);
  if (!device) return err(std::move(device.error()));
  auto lib = load_gpu_library();
  if (!lib) return err(std::move(lib.error()));
  auto kernels = load_generic_kernels(*device);
  if (!kernels) return err(std::move(kernels.error()));
  // Only a failure matters here; the figures are dropped, and memory is asked for again when the
  // KV cache is sized.
  if (auto mem = get_mem_info(); !mem) return err(std::move(mem.error()));

  auto weights = load_weights(dir, *device, options.ctx);
  if (!weights) return err(std::move(weights.error()));
  // A reference into the loaded weights: use it only before they are moved into the engine below.
  const ModelConfig& c = weights->config;
  // 0 stands for no tables, both in the request check and in the attention sizing.
  const uint64_t table_positions = tables ? tables->positions : 0;
  if (auto refusal = check_dense_request(c, options.ctx, table_positions)) return err(std::move(*refusal));

  std::optional<CublasHandle> cublas;
  // The policy is told whether cuBLAS was actually obtained, so it must be chosen after the
  // attempt to load it.
  if (should_try_cublas(options.rows, device->major, device->minor)) cublas = load_cublas();
  ProductPolicy policy = choose_product_policy(options.rows, device->major, device->minor, cublas.has_value());
  // From here on the policy's row count is the capacity, not options.rows; buffers and workspaces
  // must share it.
  const uint64_t R = policy.rows;

  auto buffers = alloc_dense_step_buffers(c, R);
  if (!buffers) return err(std::move(buffers.error()));
  auto gpu = query_gpu(*lib);
  if (!gpu) return err(std::move(gpu.error()));
  // Without unpacking, a 16-byte buffer stands in, so the engine's field is still a real
  // allocation.
  auto unpack = alloc_device(policy.may_unpack ? largest_matrix_bf16(*weights) : 16);
  if (!unpack) return err(std::move(unpack.error()));

  auto product_bytes = product_workspace_bytes(*lib, c, R);
  if (!product_bytes) return err(std::move(product_bytes.error()));
  auto product_ws = alloc_device_zeroed(*product_bytes);
  if (!product_ws) return err(std::move(product_ws.error()));
  auto second_ws = alloc_device_zeroed(kSecondProductWorkspace);
  if (!second_ws) return err(std::move(second_ws.error()));

  // Query heads per KV head: 32 heads over 8 KV heads make groups of 4.
  const uint64_t kv_heads = c.num_key_value_heads, group = c.num_attention_heads / kv_heads;
  auto free_mem = get_mem_info();
  if (!free_mem) return err(std::move(free_mem.error()));

  double per_position = 1.0;
  if (tables) {
    auto r = kv_bytes_per_position(*lib, *tables);
    if (!r) return err(std::move(r.error()));
    per_position = *r;
  }
  auto sizing = size_attention(options.ctx, R, tables.has_value(), table_positions, kv_heads);
  if (!sizing) return err(std::move(sizing.error()));
  auto attention = attention_workspace(*lib, kv_heads, group, sizing->chunks);
  if (!attention) return err(std::move(attention.error()));
  auto attention_ws = alloc_device_zeroed(attention->bytes);
  if (!attention_ws) return err(std::move(attention_ws.error()));
  auto gather = alloc_device(sizing->gather_bytes);
  if (!gather) return err(std::move(gather.error()));
  auto chunk_index = chunk_index_buffer(sizing->gather_chunks);
  if (!chunk_index) return err(std::move(chunk_index.error()));

  // A placeholder error that both branches below replace.
  Result<LosslessKvCache, std::string> kv = err(std::string());
  uint64_t kv_positions = kKvChunk * sizing->chunks;
  if (tables) {
    // Asked again after the weights, step buffers and workspaces are in place, so that the cache
    // is sized by what they leave.
    auto mem = get_mem_info();
    if (!mem) return err(std::move(mem.error()));
    kv_positions = kv_cache_positions(options.positions, *sizing, mem->first, per_position);
    // At least 256 entries: the 160 floor plus 96. Only a row count of more than 160 chunks raises
    // it.
    const uint64_t queue = std::max<uint64_t>(160, R / kKvChunk) + 96;
    kv = make_lossless_kv_cache(*lib, *tables, kv_heads, group, c.num_hidden_layers, kv_positions, queue);
  } else {
    kv = make_empty_kv_cache(kv_heads, group, c.num_hidden_layers);
  }
  // Noted before the reset empties the optional, because graph capture still depends on it.
  const bool has_tables = tables.has_value();
  tables.reset();
  if (!kv) return err(std::move(kv.error()));

  const uint64_t K = sizing->chunks;
  auto staging = alloc_pinned(32 * K + 8192);
  if (!staging) return err(std::move(staging.error()));
  // Targets and sizes are parallel arrays, so an entry added or moved in one must change in the
  // other, and in the loop's count.
  DeviceBuffer* zeroed_targets[5];
  DenseEngine e;
  zeroed_targets[0] = &e.batch_inputs;
  zeroed_targets[1] = &e.chunk_table;
  zeroed_targets[2] = &e.history_targets;
  zeroed_targets[3] = &e.history_chunks;
  zeroed_targets[4] = &e.slot_ids;
  // A cache with 0 slots still gets 4 bytes of slot ids, as CUDA refuses an allocation of zero
  // bytes.
  const uint64_t zeroed_bytes[5] = {128, 32 * K, R * 8, sizing->gather_chunks * 4,
                                    std::max<uint64_t>(kv->slots, 1) * 4};
  for (int i = 0; i < 5; ++i) {
    auto b = alloc_device_zeroed(zeroed_bytes[i]);
    if (!b) return err(std::move(b.error()));
    *zeroed_targets[i] = std::move(*b);
  }

  // The locals are emptied from here on; later code must read the engine's fields instead.
  e.device = std::move(*device);
  e.lib = std::move(*lib);
  e.kernels = std::move(*kernels);
  e.weights = std::move(*weights);
  e.kv = std::move(*kv);
  e.cublas = std::move(cublas);
  e.policy = policy;
  e.buffers = std::move(*buffers);
  e.unpack_scratch = std::move(*unpack);
  e.gpu = *gpu;
  e.product_workspace = std::move(*product_ws);
  e.second_workspace = std::move(*second_ws);
  e.attention_workspace = std::move(*attention_ws);
  e.kv_gather = std::move(*gather);
  e.chunk_index = std::move(*chunk_index);
  e.gather_chunks = sizing->gather_chunks;
  e.attention_shares = attention->shares;
  e.kv_chunks = K;
  e.kv_positions = kv_positions;
  e.staging = std::move(*staging);
  // Comes last because capture works on the engine itself, which must already hold its weights,
  // cache and buffers. Without tables the KV cache is the empty one, and no graph is captured.
  if (options.graphs && has_tables) {
    if (Status st = capture_decode_graph(e)) return err(std::move(*st));
    // Capped at the 8 rows that the logits buffer holds: 20 requested sequences capture graphs for
    // 8, and 0 captures no batch graphs.
    if (options.sequences > 0)
      if (Status st = capture_batch_graphs(e, std::min<uint64_t>(options.sequences, kLogitRows)))
        return err(std::move(*st));
  }
  return e;
}

}  // namespace pelk
