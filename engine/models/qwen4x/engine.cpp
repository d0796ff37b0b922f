/*
 * Builds the qwen4x engine: opens the device, loads kernels and weights, then sizes and allocates
 * the buffers a pass works in. Sizes follow from the model's config, the rows of a chunk (C) and
 * the position limit (P), so the weights come first and the engine's limits are set before the
 * allocation helpers read them. The product workspace is sized by asking the GPU library about the
 * distinct shapes of packed matrices at each token count a pass may have. Errors return at once,
 * and the engine's destructor then waits for the stream before its buffers go.
 */
#include "models/qwen4x/engine.h"

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "models/dense/model.h"
#include "models/dense/policy.h"
#include "models/qwen4x/device_values.h"
#include "models/qwen4x/pass_buffers.h"
#include "weights/dense.h"
#include "weights/keys.h"
#include "weights/threads.h"

namespace pelk {

namespace {

// Edge of the square state each value head keeps in a linear layer; it also scales the convolution
// states.
constexpr uint64_t kLinearHead = 128;
constexpr uint64_t kRotaryDim = 64;  // 32 pairs a position
constexpr uint64_t kAttentionWorkspace = 1048576;
// Rows the draft buffers hold at once for hidden states, final rows, logits and argmax results.
constexpr uint64_t kVerifyRows = 8;
// The bit pattern of 1.0 in bf16, the upper half of the f32 pattern 0x3F800000.
constexpr uint16_t kBf16One = 0x3F80;
constexpr uint64_t kStagingRows = 4096, kStagingExtra = 4096;

// Rounds up to a multiple of m, which must not be zero: 33 with m = 16 gives 48, while 32 stays
// 32.
uint64_t round_up(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }
// Stops at zero, where an unsigned subtraction would wrap to a huge count.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The largest answer of the workspace queries over the shapes for every token count of [from, to].
Status raise_workspace(const GpuLibrary& lib, const std::vector<QxMatrixShape>& shapes, uint64_t from, uint64_t to,
                       uint64_t& largest) {
  // `largest` is only raised, so calls over different shapes and ranges add up to one maximum.
  // Each count is asked rather than just the last, so nothing rests on the answer growing with t.
  // An empty list or from > to leaves it as it was.
  for (const auto& [rows, cols, flag] : shapes)
    for (uint64_t t = from; t <= to; ++t) {
      auto bytes = query_linear_workspace(lib, flag == 1, rows, cols, t);
      if (!bytes) return std::move(bytes.error());
      largest = std::max(largest, *bytes);
    }
  return std::nullopt;
}

// Every packed matrix of the loaded layers, the final mixer and the MTP layer, in that order.
std::vector<QxMatrixShape> collect_shapes(const Qwen4xWeights& w) {
  std::vector<QxMatrixShape> out;
  for (const std::optional<Qwen4xLayer>& l : w.layers) {
    // A layer slot may be empty, in which case it adds no shapes.
    if (!l) continue;
    push_matrix_list_shapes(out, l->attention);
    push_mixer_shapes(out, l->attention_hc);
    push_mixer_shapes(out, l->mlp_hc);
    if (l->ple) push_matrix_shape(out, l->ple->projection);
  }
  if (w.mixer) push_mixer_shapes(out, *w.mixer);
  if (w.mtp) {
    push_matrix_list_shapes(out, w.mtp->layer.attention);
    push_mixer_shapes(out, w.mtp->layer.attention_hc);
    push_mixer_shapes(out, w.mtp->layer.mlp_hc);
    push_mixer_shapes(out, w.mtp->mixer);
    push_matrix_shape(out, w.mtp->fc_embedding);
    push_matrix_shape(out, w.mtp->fc_hidden);
  }
  return out;
}

// Drops the flag, since the dequantizing scratch is sized from rows and columns alone.
std::vector<MatrixShape> sizes_of(const std::vector<QxMatrixShape>& shapes) {
  std::vector<MatrixShape> out;
  for (const auto& [rows, cols, flag] : shapes) out.push_back({rows, cols});
  return out;
}

// The device buffers that follow the model's shape and the engine's rows, in the order of making.
Status alloc_activations(Qwen4xEngine& e, uint64_t C) {
  const Qwen4xConfig& c = e.config();
  // The window is the budget plus ratio - 1 extra positions: a budget of 2048 with a ratio of 4
  // gives 2051.
  const uint64_t S = c.hc_count, H = c.hidden_size, window = c.indexer_budget + c.indexer_compress_ratio - 1;
  // Without an n-gram part a width of 8 stands in, so ngram_rows still gets 16 bytes a row and not
  // a size of zero.
  const uint64_t E = c.ngram ? c.ngram->ple_embed_dim : 8;
  // attention_partials counts the window in blocks of 128, rounded up, with 16 as the least: 2051
  // positions need 17 blocks, while 1000 need 8 and get 16.
  if (Status st = alloc_device_list({
          {&e.stream_scalars, S * 32, true},
          {&e.second_mixer_scratch, C * S * 4, true},
          {&e.attention_partials,
           std::max<uint64_t>(16, (window + 127) / 128) * c.num_attention_heads * 8256, true},
      }))
    return st;
  auto ones = upload_values(std::vector<uint16_t>(std::max<uint64_t>(8, c.indexer_n_heads), kBf16One));
  if (!ones) return std::move(ones.error());
  e.ones_bf16 = std::move(*ones);
  if (Status st = alloc_device_list({{&e.ngram_rows, 2 * C * E, false}})) return st;
  // The tables reach positions_limit, so that field must be set before this function runs.
  auto [cosines, sines] = rope_tables(c.rotary_dim, e.positions_limit, c.rope_theta);
  auto cos_table = upload_values(cosines);
  if (!cos_table) return std::move(cos_table.error());
  e.rotary_cos = std::move(*cos_table);
  auto sin_table = upload_values(sines);
  if (!sin_table) return std::move(sin_table.error());
  e.rotary_sin = std::move(*sin_table);
  return alloc_device_list({
      {&e.final_row, H * 2, false},
      {&e.logits, c.vocab_size * 2, false},
      {&e.argmax_id, 4, true},
      {&e.argmax_logit, 4, true},
      {&e.positions, C * 4, true},
  });
}

// The recurrent and convolution states, the caches, the n-gram window and the staging buffer.
Status alloc_states(Qwen4xEngine& e, uint64_t chunk_asked) {
  const Qwen4xConfig& c = e.config();
  // The two kinds keep different state: linear layers have delta and convolution states, full ones
  // have caches. The MTP layer, when loaded, takes one more cache slot in addition to the full
  // layers.
  uint64_t full = 0;
  for (bool a : c.attention_layers) full += a ? 1 : 0;
  const uint64_t linear = c.attention_layers.size() - full;
  const uint64_t cached = full + (e.weights.mtp ? 1 : 0);
  const uint64_t P = e.positions_limit, Kh = c.linear_num_key_heads, Vh = c.linear_num_value_heads;
  const uint64_t S = c.hc_count, H = c.hidden_size, Di = c.indexer_head_dim;
  // Bytes of one cache, two for each element, with all cached layers in a single buffer. Keys and
  // values each get one of this size.
  const uint64_t kv = cached * P * c.num_key_value_heads * c.head_dim * 2;
  // Each delta state is 128 x 128 four-byte values, 65536 bytes a value head. The compressed
  // indexer keys have one entry more than P / ratio: 4096 positions with a ratio of 4 give 1025
  // entries a cached layer.
  if (Status st = alloc_device_list({
          {&e.attention_workspace, kAttentionWorkspace, true},
          {&e.delta_states, linear * Vh * kLinearHead * kLinearHead * 4, true},
          {&e.conv_states, linear * (2 * kLinearHead * Kh + kLinearHead * Vh) * 6, true},
          {&e.key_cache, kv, true},
          {&e.value_cache, kv, true},
          {&e.indexer_keys, cached * P * Di * 2, true},
          // The configuration reader takes a ratio of 4 only; 0 would be a fault here.
          {&e.indexer_compressed, cached * (P / c.indexer_compress_ratio + 1) * Di * 2, true},
          {&e.ngram_window, S * H * 18, true},
      }))
    return st;
  const uint64_t E = c.ngram ? c.ngram->ple_embed_dim : 0;
  // Room for at least 4096 rows of E + H two-byte values, or the asked chunk if it is larger, plus
  // 4096 bytes. With H = 2048, no n-gram part and a chunk of 512 that is 16781312 bytes.
  auto staging = alloc_pinned(std::max(kStagingRows, chunk_asked) * (E + H) * 2 + kStagingExtra);
  if (!staging) return std::move(staging.error());
  e.staging = std::move(*staging);
  return std::nullopt;
}

// Buffers for drafting. Must run after alloc_states: the snapshots copy their sizes from the live
// delta, convolution and n-gram buffers, and have to match them byte for byte to hold a full copy.
Status alloc_draft(Qwen4xEngine& e) {
  const Qwen4xConfig& c = e.config();
  uint64_t linear = 0;
  for (bool a : c.attention_layers) linear += a ? 0 : 1;
  const uint64_t S = c.hc_count, H = c.hidden_size;
  DraftBuffers& d = e.draft.emplace();
  // Bytes of one linear layer's slot, in a buffer with one slot for each of them: 16 key heads and
  // 32 value heads give 131072 + 197632 = 328704.
  d.slot_stride = 8192 * c.linear_num_key_heads + 6176 * c.linear_num_value_heads;
  d.saved_history = {c.eos_token_id, c.eos_token_id};
  return alloc_device_list({
      {&d.delta_snapshot, e.delta_states.bytes, true},
      {&d.conv_snapshot, e.conv_states.bytes, true},
      {&d.ngram_snapshot, e.ngram_window.bytes, true},
      {&d.slots, linear * d.slot_stride, true},
      {&d.hidden, S * H * 2 * kVerifyRows, true},
      {&d.final_rows, H * 2 * kVerifyRows, true},
      {&d.logits, c.vocab_size * 2 * kVerifyRows, true},
      {&d.argmax_ids, 4 * kVerifyRows, true},
      {&d.argmax_logits, 4 * kVerifyRows, true},
  });
}

// Without an MTP layer mtp_hidden shrinks to 16 bytes but still exists, while mtp_carry and the
// ones are made at full size either way. The ones cover at least 1024 rows of S values even for a
// small chunk.
Status alloc_mtp_rows(Qwen4xEngine& e, uint64_t C, uint64_t chunk_asked) {
  const Qwen4xConfig& c = e.config();
  const uint64_t S = c.hc_count, H = c.hidden_size;
  if (Status st = alloc_device_list({
          {&e.mtp_hidden, e.weights.mtp ? C * S * H * 2 : 16, true},
          {&e.mtp_carry, S * H * 2, true},
      }))
    return st;
  auto ones = upload_values(std::vector<float>(std::max<uint64_t>(1024, chunk_asked) * S, 1.0f));
  if (!ones) return std::move(ones.error());
  e.ones_f32 = std::move(*ones);
  return std::nullopt;
}

Status alloc_sampler(QxSamplerBuffers& s) {
  if (Status st = alloc_device_list({{&s.first, 2048, true}, {&s.second, 2048, true}, {&s.third, 64, true}})) return st;
  // As large as the three device buffers together: 2048 + 2048 + 64 = 4160 bytes.
  auto host = alloc_pinned(4160);
  if (!host) return std::move(host.error());
  s.host = std::move(*host);
  return std::nullopt;
}

}  // namespace

// Queued work may still use the buffers, and members are destroyed right after this body, so the
// stream has to finish first. The handle is null when opening the device failed, and then there is
// nothing to wait for. The wait's error is dropped, as a destructor cannot return it.
Qwen4xEngine::~Qwen4xEngine() {
  if (device_stream.handle != nullptr) (void)sync_stream(device);
}

// Plain matrices are skipped, so the list holds packed ones only. The flag is 1 for mma12 and 0
// for any other packed variant; raise_workspace passes it on to the library query. Duplicates are
// kept and removed later by the caller.
void push_matrix_shape(std::vector<QxMatrixShape>& out, const DeviceTensor& m) {
  if (m.variant == TensorVariant::plain) return;
  out.emplace_back(m.rows, m.cols, m.variant == TensorVariant::mma12 ? 1 : 0);
}

void push_matrix_list_shapes(std::vector<QxMatrixShape>& out, const std::vector<DeviceTensor>& list) {
  for (const DeviceTensor& m : list) push_matrix_shape(out, m);
}

// A mixer adds its down and up matrices only when it holds them as HcMatrices; any other form adds
// nothing.
void push_mixer_shapes(std::vector<QxMatrixShape>& out, const HyperConnection& mixer) {
  if (const auto* m = std::get_if<HcMatrices>(&mixer.mix)) {
    push_matrix_shape(out, m->down);
    push_matrix_shape(out, m->up);
  }
}

// Turns a rotary size the kernels cannot take into an error that names the config file, before the
// weights are loaded.
Status check_qx_rotary(const Qwen4xConfig& c, const std::string& dir) {
  if (c.rotary_dim == kRotaryDim) return std::nullopt;
  return refusal(join_path(dir, "config.json"), "a rotary of " + std::to_string(c.rotary_dim) +
                                                    " dimensions where the kernels take 64 (32 pairs)");
}

Result<std::unique_ptr<Qwen4xEngine>, std::string> make_qwen4x_engine(const std::string& dir, const OffloadPack& pack,
                                                                      const OptsQx& options,
                                                                      const QxRunnerContext& runner) {
  // On the heap from the start: the experts layers keep the device's address.
  auto engine = std::make_unique<Qwen4xEngine>();
  Qwen4xEngine& e = *engine;
  auto device = open_device(int32_t(options.device));
  if (!device) return err(std::move(device.error()));
  e.device = std::move(*device);
  // From here on an early return also waits for the stream, through the destructor.
  e.device_stream = Stream(e.device.stream);
  auto lib = load_gpu_library();
  if (!lib) return err(std::move(lib.error()));
  e.lib = std::move(*lib);
  auto generic = load_generic_kernels(e.device);
  if (!generic) return err(std::move(generic.error()));
  e.generic = std::move(*generic);
  auto qwen = load_qwen_kernels(e.device);
  if (!qwen) return err(std::move(qwen.error()));
  e.qwen = *qwen;
  auto sets = load_qwen4x_kernel_sets(e.device);
  if (!sets) return err(std::move(sets.error()));
  e.sets = std::move(*sets);
  auto skinny = load_skinny_kernels(e.device.module);
  if (!skinny) return err(std::move(skinny.error()));
  e.skinny = *skinny;

  // Taken after the kernels are loaded and before the weights, so the difference measured later
  // leaves the kernels out.
  auto free_before = get_mem_info();
  if (!free_before) return err(std::move(free_before.error()));
  const uint64_t threads = loader_threads();
  // The kernels take one rotary shape only, which the configuration reader leaves open.
  auto config = read_config_qwen4x(dir);
  if (!config) return err(std::move(config.error()));
  if (Status st = check_qx_rotary(*config, dir)) return err(std::move(*st));
  // Carries the addresses of the engine's device and of the caller's pack, so both must stay in
  // place for as long as the experts use them.
  QxExpertsContext experts;
  experts.device = &e.device;
  experts.load = runner.load;
  experts.store = runner.store;
  experts.settings = runner.settings;
  experts.pack = &pack;
  experts.places = runner.places;
  Qwen4xLoad load{dir, threads, options.layout, options.level, options.loader_list, pack_experts_maker(experts),
                  options.mtp};
  auto weights = load_qwen4x_weights(load);
  if (!weights) return err(std::move(weights.error()));
  e.weights = std::move(*weights);
  const Qwen4xConfig& c = e.config();

  // A chunk of 0 still gives one row. The context is rounded up to 16, so 1000 becomes 1008
  // positions, and the whole-prompt limit W cannot exceed that.
  const uint64_t C = std::max<uint64_t>(options.chunk, 1);
  const uint64_t P = round_up(options.context, 16);
  const uint64_t W = std::min(P, options.whole);
  const uint64_t S = c.hc_count, H = c.hidden_size;
  e.chunk_rows = C;
  e.step_rows = C;
  e.positions_limit = P;
  e.whole_rows = W;
  if (Status st = alloc_device_list({{&e.hidden, C * S * H * 2, false}})) return err(std::move(*st));
  // Buffer 17 holds 16 bytes until the product workspace takes its place.
  auto pass = make_qx_pass_buffers(e, C, P, 16);
  if (!pass) return err(std::move(pass.error()));
  e.pass = std::move(*pass);
  if (Status st = alloc_activations(e, C)) return err(std::move(*st));

  if (should_try_cublas(C, e.device.major, e.device.minor)) e.cublas = load_cublas();  // none is no error
  // Set only when cuBLAS was not loaded, whether untried or not found, and the device's major
  // version is 8 or 9.
  e.own_products = !e.cublas && (e.device.major == 8 || e.device.major == 9);
  auto gpu = query_gpu(e.lib);
  if (!gpu) return err(std::move(gpu.error()));
  e.gpu = *gpu;

  std::vector<QxMatrixShape> shapes = collect_shapes(e.weights);
  const uint64_t low_rank = round_up(c.hc_lowrank, 128);
  // One scratch serves both uses, so it takes the larger: the biggest packed matrix or the mixers'
  // low-rank product, whose rank is rounded up to 128 (a rank of 100 counts as 128).
  const uint64_t scratch = std::max(largest_matrix_bytes(sizes_of(shapes), 16).second, 2 * H * S * low_rank);
  if (Status st = alloc_device_list({{&e.dequant_scratch, scratch, false}})) return err(std::move(*st));
  // std::unique removes only neighbours that are equal, so the list must be sorted first. Layers
  // repeat the same shapes, and each shape left costs C library queries below.
  std::sort(shapes.begin(), shapes.end());
  shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
  uint64_t ws = 0;
  if (Status st = raise_workspace(e.lib, shapes, 1, C, ws)) return err(std::move(*st));
  std::vector<QxMatrixShape> one;
  if (e.weights.mtp) push_matrix_shape(one, e.weights.mtp->fc_hidden);
  // fc_hidden is also asked at counts of its own, among them 4 * C, which lies past the 1 to C
  // range covered above. Without an MTP layer, or with a plain matrix, the list is empty and
  // nothing is asked.
  for (uint64_t t : {4 * C, uint64_t{4}, uint64_t{8}, uint64_t{32}})
    if (Status st = raise_workspace(e.lib, one, t, t, ws)) return err(std::move(*st));
  one.clear();
  // The head is not among the collected shapes, so its counts start at 1 here; 8 is the number of
  // rows the draft logits hold.
  if (e.weights.lm_head) push_matrix_shape(one, *e.weights.lm_head);
  if (Status st = raise_workspace(e.lib, one, 1, 8, ws)) return err(std::move(*st));
  auto workspace = alloc_device_zeroed(std::max<uint64_t>(16, ws));
  if (!workspace) return err(std::move(workspace.error()));
  // 0 stands for a road that cannot be used, so an open road asks at least the 16 bytes buffer 17
  // always has, even where the library needs no workspace.
  uint64_t long_ws = 0;
  if (options.chunk < kQxWidestPass && W > 0) {
    // Starts from the chunk's own answer, so only counts above C need asking: with C = 512 the
    // queries begin at 513.
    long_ws = std::max<uint64_t>(16, ws);
    if (Status st = raise_workspace(e.lib, shapes, C + 1, kQxWidestPass, long_ws)) return err(std::move(*st));
  }
  e.long_prompt_workspace = long_ws;

  // Comes before the draft buffers, which take their sizes from these.
  if (Status st = alloc_states(e, options.chunk)) return err(std::move(*st));
  if (options.mtp || options.spec)
    if (Status st = alloc_draft(e)) return err(std::move(*st));
  if (Status st = alloc_mtp_rows(e, C, options.chunk)) return err(std::move(*st));
  auto free_after = get_mem_info();
  if (!free_after) return err(std::move(free_after.error()));
  // Device memory taken since the first reading, less the weights. Free memory is a figure of the
  // whole device and can move for other reasons, so both steps stop at zero. The sampler's buffers
  // are made afterwards and are not counted.
  e.working_bytes = minus(minus(free_before->first, free_after->first), e.weights.device_bytes);
  if (Status st = alloc_sampler(e.sampler)) return err(std::move(*st));

  // The history starts as two end-of-sequence ids, the same start the draft's saved history gets.
  e.ngram_history = {c.eos_token_id, c.eos_token_id};
  e.eps = c.rms_norm_eps;
  e.sigmoid_gate = c.sigmoid_output_gate;
  e.chunked_delta = options.chunked_delta;
  // The share repeats the device's handles and the row capacity, so it must be filled after the
  // device is open and C is known.
  e.share.module = e.device.module;
  e.share.sm_count = e.device.sm_count;
  e.share.token_capacity = C;
  e.share.stream = e.device.stream;
  e.share.device_ordinal = e.device.ordinal;
  e.pass[kQxProductWorkspace] = std::move(*workspace);  // the 16-byte stand-in goes
  return engine;
}

}  // namespace pelk
