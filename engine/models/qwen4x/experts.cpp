/*
 * Runs the mixture-of-experts half of a layer: each row is routed to k experts, the shared
 * expert's rows are written to the output, and the weighted sums of the routed experts are added
 * onto them. The plain forward cuts its rows into blocks and takes each through the expert cache
 * or, for larger whole passes, through the streaming prefill. A graph step splits the same work
 * into prepare, launch, host step and finish. A prompt taken layer by layer routes its parts into
 * shared buffers, runs one prefill pass over them, then collects the parts. All roads share the
 * engine's one scratch, so a later call overwrites what an earlier one left there. The last
 * functions free the prompt buffers, fetch planned experts and give the places up or take them
 * back.
 */
#include "models/qwen4x/experts.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/error.h"
#include "gpu/ffi.h"
#include "offload/prepare.h"
#include "offload/qx_offload.h"
#include "offload/streaming_prefill.h"

namespace pelk {

namespace {

// The places' table names the places buffers: rewritten whenever they change.
Status write_place_table(QxLayerExperts& x) {
  const std::vector<uint8_t> table =
      qx_place_table({x.places_a.ptr, x.places_b.ptr, x.a_bytes, x.b_bytes}, x.widths_by_expert);
  // The write below copies the whole table, so a buffer made for fewer experts would be written
  // past its end.
  if (x.place_table.bytes < table.size()) internal_fault("a place table for every expert");
  return write_device_bytes(x.place_table, table.data(), table.size());
}

// The places are the layer's alone while they change.
struct PlacesHold {
  // The flag is cleared by the destructor, so the early error returns of the give and take
  // functions release the hold too. A second hold while one is open is a fault and does not wait.
  QxLayerExperts& x;
  explicit PlacesHold(QxLayerExperts& layer) : x(layer) {
    if (x.places_held) internal_fault("the places of an experts layer that nobody holds");
    x.places_held = true;
  }
  ~PlacesHold() { x.places_held = false; }
};

constexpr uint64_t kRowBytes = uint64_t(kQxWidth) * 2;
constexpr uint64_t kFloatRowBytes = uint64_t(kQxWidth) * 4;
constexpr uint64_t kPairPass = 1024;  // rows of one pass of the per-pair products

std::string n(uint64_t v) { return std::to_string(v); }

// k' of the routing: k, or the top-k cap when one is set below it.
uint64_t routed_k(const QxLayerExperts& x) {
  // A cap of 0, or no settings at all, means no cap. With a top_k of 8, a cap of 4 gives 4 and a
  // cap of 12 gives 8.
  const uint64_t cap = x.experts.settings ? x.experts.settings->experts_per_token_cap : 0;
  return cap != 0 ? std::min(x.top_k, cap) : x.top_k;
}

bool whole_pass(const QxLayerExperts& x) { return x.moe && x.moe->whole_pass == 1; }

// Softmax scores of the bf16-rounded logits, normalised over the choices as the model says.
MoeShape routing_shape(const QxLayerExperts& x, uint64_t k) {
  MoeShape s;
  s.k = k;
  s.routed_scale = x.factor;
  s.sigmoid_scores = 0;
  s.normalise = x.norm_topk ? 1 : 0;
  s.third_switch = 1;
  s.experts = x.model_experts;
  s.router_width = kQxWidth;
  s.width = kQxWidth;
  s.intermediate = kQxExpertNeurons;
  return s;
}

Status route(const QxLayerExperts& x, const MoeScratch& moe, CUstream stream, CUdeviceptr input, uint64_t rows,
             uint64_t k) {
  // The results land in the scratch, the chosen ids in moe.ids and their weights in moe.weights,
  // where the next routing overwrites them. The caller picks k: the block road passes the capped
  // one, the layer-by-layer road the full top_k.
  const RouteInput in{stream, input, kQxWidth, rows};
  return route_tokens(routing_shape(x, k), x.router.ptr, x.router_bias ? x.router_bias->ptr : 0, 0, moe, in);
}

Result<QxScratches, std::string> scratches(QxLayerExperts& x, Qwen4xEngine& e) {
  return make_moe_scratch(x.experts, e.share);
}

// Copies into given-back places would write past their one byte.
bool places_given_back(const QxLayerExperts& x) { return x.places_a.bytes + x.places_b.bytes <= 2; }
std::string err_given_back(const QxLayerExperts& x) { return "layer " + n(x.layer) + " has given back its places"; }

// The pair numbers 0 .. count - 1 of one item holding every pair of a call.
Status ensure_pair_numbers(QxLayerExperts& x, uint64_t count) {
  // The numbers of a smaller call are a prefix of those of a larger one, so a buffer once made
  // serves each count up to its own. The count is raised after the upload has succeeded, which
  // leaves the old buffer in use if it fails.
  if (x.pair_count >= count) return std::nullopt;
  std::vector<int32_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 0);
  auto made = upload_device(numbers.data(), count * 4);
  if (!made) return std::move(made).error();
  x.pair_numbers = std::move(*made);
  x.pair_count = count;
  return std::nullopt;
}

// The routed ids of a layer whose pack lacks experts, made the store's local numbers.
Status to_local_numbers(const QxLayerExperts& x, const Device& device, CUdeviceptr ids, uint64_t pairs) {
  // An empty list means the ids are already the store's numbers, which spares the round trip
  // through the host. Otherwise the ids are rewritten in place: with local numbers {0, 2, 1}, id 1
  // becomes 2, while id 7 or a negative id becomes -1.
  if (x.local_numbers.empty() || pairs == 0) return std::nullopt;
  std::vector<int64_t> host(pairs);
  if (Status s = copy_to_host_async(host.data(), ids, pairs * 8, device.stream)) return s;
  // The copy above is queued, so the host values may not be read before the stream has reached it.
  if (Status s = sync_stream(device)) return s;
  for (int64_t& id : host)
    id = id >= 0 && uint64_t(id) < x.local_numbers.size() ? int64_t(x.local_numbers[uint64_t(id)]) : -1;
  if (Status s = copy_to_device_async(ids, host.data(), pairs * 8, device.stream)) return s;
  return sync_stream(device);  // the host copy goes with this call
}

// The streaming prefill's view of the layer: its experts in host memory and where its places are.
PrefillLayerStack prefill_stack(const QxLayerExperts& x, uint64_t k) {
  // Place i starts at i times the stride from its base, with the same a_bytes and b_bytes that
  // size the places when they are taken back. A layer without files gives an empty expert table
  // and a max_experts of 0.
  PrefillLayerStack stack;
  stack.store = x.experts.store;
  stack.layer = x.layer;
  if (x.files)
    for (const ExpertView& v : x.files->views) {
      PrefillHostExpert r;
      r.host_codes = v.data;
      r.host_codebook = v.table;
      r.columns = kQxExpertHidden;
      r.rows = kQxExpertNeurons;
      r.up_type = v.up;
      r.down_type = v.down;
      stack.expert_table.push_back(r);
    }
  stack.max_experts = stack.expert_table.size();
  stack.top_k = k;
  stack.codes_stride = x.a_bytes;
  stack.codes_base = x.places_a.ptr;
  stack.codebook_stride = x.b_bytes;
  stack.codebook_base = x.places_b.ptr;
  return stack;
}

// The pairs of one call as one item over the expert cache's places.
QxPairItem cache_item(const QxLayerExperts& x, const MoeScratch& moe, const QxScratch& qx, uint64_t pairs,
                      uint64_t k) {
  // The two products form a chain: gate and up write pair_rows, down reads them and leaves
  // pair_float_rows for the combining kernel. The item holds raw device addresses, so it must be
  // built after ensure_pair_numbers, which may replace the buffer it names.
  QxPairItem item;
  item.gate_up = {qx.bf16_rows.ptr, x.pair_numbers.ptr, moe.gpu_ids.ptr, qx.pair_ids.ptr,
                  x.place_table.ptr, qx.pair_rows.ptr, 0};
  item.down = {qx.pair_rows.ptr, x.pair_numbers.ptr, moe.gpu_ids.ptr, qx.pair_ids.ptr,
               x.place_table.ptr, qx.pair_float_rows.ptr, 0};
  item.count = pairs;
  item.k = int32_t(k);
  item.gather = true;
  return item;
}

// The expert-cache road of a block: the store brings the chosen experts into the places (running
// the shared expert meanwhile) and calls back for each group of them; every group's pairs are
// added onto the routed sums, so that a call whose experts outnumber the places loses none.
Status cache_road(QxLayerExperts& x, Qwen4xEngine& e, MoeScratch& moe, QxScratch& qx, CUdeviceptr input, uint64_t rows,
                  uint64_t k, CUdeviceptr output) {
  const CUstream stream = e.device.stream;
  const uint64_t pairs = rows * k;
  // Sized for the scratch's full row capacity from the start, so that larger calls within it need
  // no new upload. With a capacity of 128 rows and a top_k of 10, even a one-row call makes 1280
  // numbers.
  if (Status s = ensure_pair_numbers(x, std::max(pairs, moe.token_capacity * x.top_k))) return s;
  const ExpertsCall call{qx.pair_ids.ptr, moe.weights.ptr, qx.bf16_rows.ptr, moe.gpu_ids.ptr, moe.host_sums.ptr,
                         rows, pairs};
  const QxPairItem item = cache_item(x, moe, qx, pairs, k);
  // The split follows from the pairs of the whole call, not of one group. The down product and the
  // combining kernel must be given the same value.
  const uint32_t split = expert_split(pairs);
  // Both callbacks capture this frame by reference, so they may run during the prepare call below
  // but not after it has returned.
  const OverlapFn overlap = [&] { return launch_expert_products(x, e, moe, input, rows, output); };
  const ProductsFn products = [&](uint32_t phase, uint64_t, uint64_t, const ProductsInfo& info) -> Status {
    // Phase 0 launches the products of the pairs whose experts are on the GPU, and nothing if the
    // group has none. Any other phase combines the group's results.
    if (phase == 0) return info.gpu_pairs ? qx_moe_item_closure(qx.kernels, stream, item, split, nullptr, false)
                                          : std::nullopt;
    // The routed sums stand here twice, as the sums so far and as the result, which is what lets
    // one group add to the last. qx_experts_pair_products passes 0 for the first of these because
    // it has a single group.
    const QxCombine combine{{qx.pair_float_rows.ptr, moe.weights.ptr, moe.gpu_ids.ptr, qx.float_rows.ptr,
                             info.host_out, qx.float_rows.ptr},
                            int32_t(k),
                            uint32_t(rows)};
    return qx_moe_item_closure(qx.kernels, stream, item, split, &combine, true);
  };
  if (!x.experts.store) internal_fault("the expert store");
  return prepare_layer_experts(*x.experts.store, x.layer, e.device, call, overlap, products);
}

Status run_block(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, CUdeviceptr output) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  const bool whole = whole_pass(x);
  if (Status s = qx_check_block(rows, e.step_rows, whole)) return s;
  // Up to 64 rows take the cache even when whole passes are on. With them on, 64 rows go through
  // the cache and 65 through the streaming prefill; with them off, both go through the cache.
  const bool cache = rows <= 64 || !whole;
  if (cache && places_given_back(x)) return err_given_back(x);
  const uint64_t k = routed_k(x), pairs = rows * k;
  // The pair rows were made for the share's rows when the scratch was: a sub-batch widened since
  // would write past them.
  if (cache && pairs * kRowBytes > qx.pair_rows.bytes)
    return err_scratch_rows(rows, qx.pair_rows.bytes / (std::max<uint64_t>(x.top_k, 1) * kRowBytes));
  const CUstream stream = e.device.stream;
  if (Status s = route(x, moe, stream, input, rows, k)) return s;
  // Must be queued before the cache road: the pair products read bf16_rows, and the combining
  // kernel adds onto float_rows.
  if (Status s = launch_qx_s12(qx.kernels, stream, input, qx.bf16_rows.ptr, qx.float_rows.ptr, 0, uint32_t(rows)))
    return s;
  if (Status s = launch_qx_s13(qx.kernels, stream, moe.ids.ptr, qx.pair_ids.ptr, moe.gpu_ids.ptr, uint32_t(pairs),
                               int32_t(x.model_experts)))
    return s;
  // Comes before the roads part, since both look experts up in the store by these ids.
  if (Status s = to_local_numbers(x, e.device, qx.pair_ids.ptr, pairs)) return s;
  if (cache) {
    if (Status s = cache_road(x, e, moe, qx, input, rows, k, output)) return s;
  } else {
    if (Status s = launch_expert_products(x, e, moe, input, rows, output)) return s;
    // The prefill writes the routed sums themselves: the accumulator's copy onto itself is left out.
    if (Status s = run_streaming_prefill(prefill_stack(x, k), e.device, moe, rows, input, qx.pair_ids.ptr,
                                         moe.weights.ptr, qx.float_rows.ptr))
      return s;
  }
  // Adds the routed sums onto the output, so the shared expert's rows must already be there. Both
  // roads launch them earlier on the same stream, which runs its work in order.
  return launch_moe_s15(qx.kernels, stream, qx.float_rows.ptr, output, uint32_t(rows));
}

// The refusal of route_rows.
std::string err_prompt_rows(uint64_t offset, uint64_t rows, uint64_t capacity, uint64_t part, uint64_t k_routed,
                            uint64_t k) {
  return "rows " + n(offset) + " to " + n(offset + rows) + " of a prompt taken layer by layer (" + n(capacity) +
         " rows, a part at most " + n(part) + ", " + n(k_routed) + " of " + n(k) + " pairs)";
}

Status launch_shared_gate(const QxKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr gate_vector,
                          CUdeviceptr out, uint32_t rows) {
  // Makes one value a row from the row and the gate vector over the full width; launch_gate_rows
  // then applies it to the output. The arguments go by address, so these locals have to live until
  // the launch returns.
  int32_t stride = int32_t(kQxWidth), one = 1, depth = int32_t(kQxWidth);
  LaunchArgs args = {&input, &stride, &gate_vector, &out, &one, &one, &depth};
  return launch_kernel(k.pk_196, rows, 1, 1, 256, 1, 1, 0, stream, args);
}

}  // namespace

uint32_t expert_split(uint64_t pairs) { return qx_split(pairs); }

// Cuts a call into (first row, row count) pairs. With a step of 128, 300 rows become (0, 128),
// (128, 128) and (256, 44), but with whole passes on they stay one block (0, 300). That single
// block ignores step_rows, so the caller must have raised it to at least the row count or
// qx_check_block refuses the block.
std::vector<std::pair<uint64_t, uint64_t>> qx_forward_blocks(uint64_t rows, uint64_t step_rows, bool whole) {
  if (rows == 0) return {};
  if (rows > 64 && whole) return {{0, rows}};
  // The lower bound keeps the loop moving: a step of 0 would add nothing to the position and never
  // end.
  const uint64_t block = std::clamp<uint64_t>(step_rows, 1, kPairPass);
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (uint64_t at = 0; at < rows; at += block) blocks.emplace_back(at, std::min(block, rows - at));
  return blocks;
}

Status qx_check_block(uint64_t rows, uint64_t step_rows, bool whole) {
  // Without whole passes a block is bounded by both the step and the 1024 rows of a pair pass.
  // With a step of 2048, 1500 rows are refused with whole passes off and accepted with them on.
  // Zero rows are refused here, though qx_forward_blocks never makes such a block.
  const bool fits = rows <= 64 ? rows >= 1 && rows <= step_rows
                               : rows <= step_rows && (rows <= kPairPass || whole);
  if (fits) return std::nullopt;
  return "the block on " + n(rows) + " rows, where a chunk is " + n(step_rows) +
         " and a pass of the per-pair products " + n(kPairPass);
}

// Lists the experts worth fetching, the most used last. Entries {3, 1, 3, 2, -1} with 4 experts
// and 2 places count expert 3 twice and experts 1 and 2 once; the sort gives {3, 1, 2}, the cut
// {3, 1} and the reversal {1, 3}. Ids outside the expert range, such as the -1 of an expert the
// store lacks, are skipped.
std::vector<uint16_t> qx_prefetch_plan(std::span<const int64_t> entries, uint64_t experts, uint64_t places,
                                       uint64_t rows, bool& large_prompt) {
  std::vector<uint64_t> counts(experts, 0);
  for (int64_t id : entries)
    if (id >= 0 && uint64_t(id) < experts) ++counts[uint64_t(id)];
  // Ids are narrowed to 16 bits, so a layer may have at most 65536 experts. The list is built in
  // rising order and sorted stably, so equal counts leave the lower id ahead when the list is cut.
  std::vector<uint16_t> used;
  for (uint64_t id = 0; id < experts; ++id)
    if (counts[id] > 0) used.push_back(uint16_t(id));
  std::stable_sort(used.begin(), used.end(), [&](uint16_t a, uint16_t b) { return counts[a] > counts[b]; });
  // The flag is set here and not cleared, and the caller passes the one in the layers' shared
  // state. After one prompt of 8192 rows or more, later short prompts also plan for all the places
  // and not for at most 32.
  if (rows > 8191) large_prompt = true;
  const uint64_t keep = large_prompt ? places : std::min<uint64_t>(places, 32);
  if (used.size() > keep) used.resize(keep);
  std::reverse(used.begin(), used.end());
  return used;
}

Status launch_moe_pk146_pk143(const QxKernels& kernels, CUstream stream, const QxPairItem& item) {
  return qx_moe_item_closure(kernels, stream, item, qx_split(item.count), nullptr, false);
}

Status qx_moe_item_closure(const QxKernels& kernels, CUstream stream, const QxPairItem& item, uint32_t split,
                           const QxCombine* marked, bool last) {
  // With a combine given, this call launches just that, and only for the last item; an earlier one
  // returns without work. Without one it launches the two products.
  if (marked) {
    if (!last) return std::nullopt;
    return launch_qx_s16(kernels, stream, marked->buffers, marked->k, int32_t(split), marked->rows);
  }
  if (item.count == 0) return std::nullopt;
  if (Status s = launch_moe_pk146(kernels, stream, item.gate_up, item.k, uint32_t(item.count), item.gather)) return s;
  // Reads the rows the gate and up product writes, so it must follow on the same stream.
  return launch_moe_pk143(kernels, stream, item.down, split, uint32_t(item.count), true);
}

// ---- the forward and the shared expert ----------------------------------------------------------

Status qx_experts_forward(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, CUdeviceptr output) {
  // Input and output rows have the same size, so one offset serves both. An error ends the loop
  // with the work of earlier blocks already queued and their output rows possibly written.
  for (const auto& [at, count] : qx_forward_blocks(rows, e.step_rows, whole_pass(x)))
    if (Status s = run_block(x, e, input + at * kRowBytes, count, output + at * kRowBytes)) return s;
  return std::nullopt;
}

Status launch_expert_products(QxLayerExperts& x, Qwen4xEngine& e, MoeScratch&, CUdeviceptr input, uint64_t rows,
                              CUdeviceptr output) {
  // Writes the shared expert's gated rows over the output. It uses the scratch of the engine's
  // share and leaves its scratch parameter unread, so callers may pass either.
  if (rows == 0) return std::nullopt;
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  QxScratch& qx = *made->experts;
  MoeScratch& moe = *made->moe;
  const QxSharedExpert& s = x.shared;
  const CUstream stream = e.device.stream;
  const uint32_t c = uint32_t(s.neurons), n32 = uint32_t(rows);
  // Up to 8 rows are multiplied straight from the int8 codes by two fused kernels, the first of
  // which also makes the gate the second applies. More rows take the longer way below, which first
  // unpacks each matrix to bf16 for a general matrix product.
  if (rows <= 8) {
    if (Status st = launch_shared_gate_up(qx.kernels, stream, input, s.gate_up_codes.ptr, s.gate_up_scales.ptr,
                                          s.gate.ptr, qx.t_half_rows.ptr, moe.shared_gate.ptr, n32, c))
      return st;
    return launch_shared_down(qx.kernels, stream, qx.t_half_rows.ptr, s.down_codes.ptr, s.down_scales.ptr,
                              moe.shared_gate.ptr, output, n32, c);
  }
  // Gate and up [2c x 2560] made bf16 and multiplied, SiLU times up, then the down [2560 x c].
  if (Status st = launch_int8_rows(qx.kernels, stream, s.gate_up_codes.ptr, s.gate_up_scales.ptr, qx.t_rows.ptr,
                                   2 * c, kQxWidth, 2 * c, kQxWidth))
    return st;
  if (Status st = dispatch_gemm(e.generic, stream, input, qx.t_rows.ptr, qx.t_float_rows.ptr, n32, 2 * c, kQxWidth))
    return st;
  // Each row's 2c values, gate and up, become c values here, which is the depth of the down
  // product.
  if (Status st = launch_silu_multiply(qx.kernels, stream, qx.t_float_rows.ptr, qx.t_half_rows.ptr, c, n32)) return st;
  // The down matrix overwrites the unpacked gate and up in t_rows. That is sound because the
  // product that reads them was queued earlier on the same stream.
  if (Status st = launch_int8_rows(qx.kernels, stream, s.down_codes.ptr, s.down_scales.ptr, qx.t_rows.ptr, kQxWidth, c,
                                   kQxWidth, c))
    return st;
  if (Status st = dispatch_gemm(e.generic, stream, qx.t_half_rows.ptr, qx.t_rows.ptr, output, n32, kQxWidth, c))
    return st;
  // The gate is applied to the output in place, so it has to come after the down product.
  if (Status st = launch_shared_gate(qx.kernels, stream, input, s.gate.ptr, qx.row_halves.ptr, n32)) return st;
  return launch_gate_rows(qx.kernels, stream, qx.row_halves.ptr, output, n32);
}

uint64_t qx_experts_gpu_bytes(const QxLayerExperts& x) { return x.device_bytes(); }

// ---- the graph step's parts ---------------------------------------------------------------------

bool qx_experts_graph_ready(const QxLayerExperts& x, const Qwen4xEngine&) {
  // The graph parts work with the full top_k and never look at the cap, so a capped run has to
  // take the plain forward.
  if (x.experts.settings && x.experts.settings->experts_per_token_cap != 0) return false;
  return uses_host_pairs_thread(x.experts);
}

Status qx_experts_graph_prepare(QxLayerExperts& x, Qwen4xEngine& e) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  // The host buffers get their size here, ahead of the launch and the host step that work with
  // them.
  return size_host_buffers(x.experts, e.share);
}

Status qx_experts_graph_launch(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  return launch_fused_front(x.experts, e.share, input, rows);
}

Status qx_experts_host_step(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr, uint64_t rows) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  // The front left the rows in the device activations; the shared expert's rows go beside them,
  // and the routed pairs of the places run when the host share hands them over.
  x.experts.expert_products = [&x, &e](Qwen4xExperts&, QxEngineShare&, MoeScratch& moe, QxScratch& qx,
                                       uint64_t tokens) -> Status {
    return launch_expert_products(x, e, moe, qx.bf16_rows.ptr, tokens, qx.second_bf16_rows.ptr);
  };
  const uint64_t k = x.top_k, pairs = rows * k;
  // Must come before the item is built: growing the pair numbers replaces their buffer, and an
  // item made earlier would keep the old address.
  if (Status s = ensure_pair_numbers(x, std::max(pairs, made->moe->token_capacity * k))) return s;
  const QxPairItem item = cache_item(x, *made->moe, *made->experts, pairs, k);
  const CUstream stream = e.device.stream;
  QxScratch& qx = *made->experts;
  // The hook is stored in the layer and outlives this call, so the item and stream are captured by
  // value. The captured reference names the engine's scratch, not the local result that pointed to
  // it. It is set anew each step because the item's pair count follows the rows.
  x.experts.products.context.launch_routed = [item, stream, &qx](const ProductsInfo& info) -> Status {
    if (!info.gpu_pairs) return std::nullopt;
    return launch_moe_pk146_pk143(qx.kernels, stream, item);
  };
  return run_graph_experts(x.experts, e.share, rows);
}

Status qx_experts_pair_products(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  const uint64_t k = x.top_k;
  const CUstream stream = e.device.stream;
  const std::array<CUdeviceptr, 6> buffers{qx.pair_float_rows.ptr, moe.weights.ptr, moe.gpu_ids.ptr, 0,
                                           moe.host_sums.ptr,      qx.float_rows.ptr};
  // The combining kernel starts from no earlier sums (the 0) and takes the host's share from
  // host_sums. The split is worked out from the same rows x top_k as in the host step, so it
  // matches the products that left pair_float_rows. The launch after it adds onto the output,
  // which must already hold the shared expert's rows.
  if (Status s = launch_qx_s16(qx.kernels, stream, buffers, int32_t(k), int32_t(expert_split(rows * k)),
                               uint32_t(rows)))
    return s;
  return launch_moe_s15(qx.kernels, stream, qx.float_rows.ptr, output, uint32_t(rows));
}

Status qx_experts_op_pk142(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  // One kernel takes the pair results, the host's sums and the shared expert's rows together,
  // where qx_experts_pair_products needs two launches. It reads the shared rows from
  // second_bf16_rows, where the host step's hook puts them, so the output need not be filled
  // beforehand.
  CUdeviceptr partial = qx.pair_float_rows.ptr, weights = moe.weights.ptr, places = moe.gpu_ids.ptr,
              host = moe.host_sums.ptr, shared = qx.second_bf16_rows.ptr, sums = qx.float_rows.ptr, out = output,
              word = qx.device_word.ptr;
  int32_t k = int32_t(x.top_k), v = int32_t(expert_split(rows * x.top_k));
  LaunchArgs args = {&partial, &weights, &places, &host, &shared, &sums, &out, &word, &k, &v};
  return launch_kernel(qx.kernels.pk_142, uint32_t(rows), 5, 1, 512, 1, 1, 0, e.device.stream, args);
}

Status qx_experts_graph_finish(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows) {
  return qx_experts_op_pk142(x, e, output, rows);
}

// ---- the layer-by-layer road --------------------------------------------------------------------

bool qx_experts_layer_by_layer_mode(const QxLayerExperts& x) {
  // A capped run is kept off this road because its buffers are laid out for the full top_k pairs a
  // row, and qx_experts_route_rows refuses fewer.
  const bool capped = x.experts.settings && x.experts.settings->experts_per_token_cap != 0;
  return whole_pass(x) && !capped;
}

Result<ExpertBuffers*, std::string> make_expert_buffers(QxLayerExperts& x, Qwen4xEngine& e, MoeScratch&) {
  const uint64_t c = e.long_prompt ? e.long_prompt->rows : 0;
  if (c == 0) return err(std::string("no prompt is being taken layer by layer"));
  if (!x.moe) internal_fault("the shared state of the experts layers");
  std::optional<ExpertBuffers>& kept = x.moe->buffers;
  // The set belongs to the layers' shared state, so one layer must have collected its rows before
  // the next one routes. Reuse looks at the rows alone, so the layers sharing it need the same
  // top_k.
  if (kept && kept->rows >= c) return &*kept;
  // The smaller set is freed before the larger is made, so the two never take GPU memory together.
  kept.reset();
  // Filled as a local and kept once all five buffers exist; a failed allocation releases the
  // others and leaves no set behind.
  ExpertBuffers b;
  const uint64_t k = x.top_k;
  if (Status s = alloc_device_list({{&b.hidden, c * kRowBytes, false},
                                    {&b.routing, c * k * 4, false},
                                    {&b.entries, c * k * 8, false},
                                    {&b.accumulator, c * kFloatRowBytes, false},
                                    {&b.second, c * kRowBytes, false}}))
    return err(std::move(*s));
  b.rows = c;
  kept = std::move(b);
  return &*kept;
}

// Takes one part of the prompt and stores what the pass will need in that part's slice of the
// shared buffers. The parts must together cover all rows before qx_experts_pass runs.
Status qx_experts_route_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, uint64_t offset) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  auto buffers = make_expert_buffers(x, e, moe);
  if (!buffers) return std::move(buffers).error();
  ExpertBuffers& b = **buffers;
  // A part may have up to 1024 rows even when the step is smaller, since no per-pair products run
  // here.
  const uint64_t k = x.top_k, k_routed = routed_k(x), part = std::max<uint64_t>(e.step_rows, kPairPass);
  if (rows == 0 || rows > part || offset + rows > b.rows || k_routed < k)
    return err_prompt_rows(offset, rows, b.rows, part, k_routed, k);
  const CUstream stream = e.device.stream;
  if (Status s = route(x, moe, stream, input, rows, k)) return s;
  const uint64_t pairs = rows * k;
  // The weights are copied out of the scratch because the next part's routing overwrites them.
  // They take 4 bytes a pair and the entries 8: with a top_k of 10, a part at row 1024 starts at
  // byte 40960 of the weights and 81920 of the entries.
  if (Status s = copy_device_async(b.routing.ptr + offset * k * 4, moe.weights.ptr, pairs * 4, stream)) return s;
  if (Status s = launch_qx_s12(qx.kernels, stream, input, b.second.ptr + offset * kRowBytes,
                               b.accumulator.ptr + offset * kFloatRowBytes, 0, uint32_t(rows)))
    return s;
  const CUdeviceptr entries = b.entries.ptr + offset * k * 8;
  if (Status s = launch_qx_s13(qx.kernels, stream, moe.ids.ptr, entries, 0, uint32_t(pairs), int32_t(x.model_experts)))
    return s;
  if (Status s = to_local_numbers(x, e.device, entries, pairs)) return s;
  // The shared expert's rows wait in the set until qx_experts_collect_rows copies them out.
  return launch_expert_products(x, e, moe, input, rows, b.hidden.ptr + offset * kRowBytes);
}

Status qx_experts_pass(QxLayerExperts& x, Qwen4xEngine& e, uint64_t rows) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  auto buffers = make_expert_buffers(x, e, moe);
  if (!buffers) return std::move(buffers).error();
  ExpertBuffers& b = **buffers;
  if (rows == 0 || rows > b.rows)
    return n(rows) + " rows of a prompt taken layer by layer, where the set holds " + n(b.rows);
  const uint64_t k = x.top_k;
  // One prefill covers all the routed parts and leaves the routed sums in the accumulator for the
  // collecting calls.
  if (Status s = run_streaming_prefill(prefill_stack(x, k), e.device, moe, rows, b.second.ptr, b.entries.ptr,
                                       b.routing.ptr, b.accumulator.ptr))
    return s;
  // The plan counts the choices of the prompt's last rows, at most 1024. For 5000 rows it reads
  // the entries from row 3976 on.
  const uint64_t last = std::min<uint64_t>(rows, kPairPass);
  std::vector<int64_t> entries(last * k);
  auto d = driver();
  if (!d) return std::move(d).error();
  if (Status s = check_cuda("cuMemcpyDtoH", (*d)->cuMemcpyDtoH_v2(entries.data(), b.entries.ptr + (rows - last) * k * 8,
                                                                  entries.size() * 8)))
    return s;
  const uint64_t experts = x.files ? x.files->views.size() : 0;
  if (x.pending_held) internal_fault("a pending list that nobody holds");
  // Replaces the layer's earlier plan. Nothing is fetched yet; qx_experts_fetch_planned does that.
  x.pending = qx_prefetch_plan(entries, experts, x.places, rows, x.moe->large_prompt);
  return std::nullopt;
}

Status qx_experts_collect_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows,
                               uint64_t offset) {
  auto made = scratches(x, e);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  auto buffers = make_expert_buffers(x, e, moe);
  if (!buffers) return std::move(buffers).error();
  ExpertBuffers& b = **buffers;
  if (rows == 0) return std::nullopt;
  if (offset + rows > b.rows)
    return n(offset + rows) + " rows of a prompt taken layer by layer, where the set holds " + n(b.rows);
  // The shared expert's rows, then the routed sums added: the buffers stay as they were.
  const CUstream stream = e.device.stream;
  // Must be queued before the launch below, which adds onto the output and does not overwrite it.
  if (Status s = copy_device_async(output, b.hidden.ptr + offset * kRowBytes, rows * kRowBytes, stream)) return s;
  return launch_moe_s15(qx.kernels, stream, b.accumulator.ptr + offset * kFloatRowBytes, output, uint32_t(rows));
}

// ---- memory -------------------------------------------------------------------------------------

Status qx_experts_release_long_prompt(QxLayerExperts& x, Qwen4xEngine& e) {
  // Without a scratch no road has run on this engine, so there is nothing to wait for or free.
  if (!e.share.scratch) return std::nullopt;
  // Kernels of the last piece may still read the buffers and the prefill's staging.
  if (Status s = sync_stream(e.device)) return s;
  if (x.moe) x.moe->buffers.reset();
  e.share.scratch->streaming_prefill.reset();
  return std::nullopt;
}

Status qx_experts_fetch_planned(QxLayerExperts& x, Qwen4xEngine&) {
  if (x.pending_held) internal_fault("a pending list that nobody holds");
  if (x.pending.empty()) return std::nullopt;
  if (places_given_back(x)) return err_given_back(x);  // the list stays for the places' return
  // The list is emptied as it is taken, so a plan is fetched once, even if the fetch fails.
  std::vector<uint16_t> ids = std::exchange(x.pending, {});
  if (!x.experts.store) internal_fault("the expert store");
  if (x.moe) x.moe->copies_outstanding = true;  // set first: a failed fetch may have issued some
  return fetch_layer_experts(*x.experts.store, x.layer, ids);
}

Status qx_experts_settle_copies(QxLayerExperts& x, Qwen4xEngine&) {
  // The flag sits in the layers' shared state: once one layer has settled, calls for the others
  // return at once until a new fetch sets it.
  if (!x.moe || !x.moe->copies_outstanding) return std::nullopt;
  x.moe->copies_outstanding = false;
  // The drain request travels in the settings, so a layer without any gets a default set first.
  if (!x.experts.settings) x.experts.settings = std::make_shared<Qwen4xSettings>();
  x.experts.settings->drain_request = 1;
  return drain_layer_copies(x.experts);
}

Result<uint64_t, std::string> qx_experts_give_back_places(QxLayerExperts& x, Qwen4xEngine&) {
  PlacesHold hold(x);
  // Two buffers of one byte each are the mark of places already given back, so a second call frees
  // nothing and reports 0.
  if (x.places_a.bytes + x.places_b.bytes <= 2) return uint64_t(0);
  auto a = alloc_device(1);
  if (!a) return err(std::move(a).error());
  auto b = alloc_device(1);
  if (!b) return err(std::move(b).error());
  // The store forgets what the places held and names the small buffers from now on.
  if (!x.experts.store) internal_fault("the expert store");
  // Both small buffers exist before the store is told of them, so a failed allocation leaves the
  // layer with its old places untouched.
  if (Status s = wait_layer_experts(*x.experts.store, x.layer, {a->ptr, b->ptr})) return err(std::move(*s));
  const uint64_t freed = x.places_a.bytes + x.places_b.bytes;
  // The old buffers live on in these locals until the function returns, so they are released after
  // the place table has stopped naming them. The hold was declared first and is therefore dropped
  // last.
  DeviceBuffer gone_a = std::exchange(x.places_a, std::move(*a));
  DeviceBuffer gone_b = std::exchange(x.places_b, std::move(*b));
  if (Status s = write_place_table(x)) return err(std::move(*s));
  return freed;
}

Status qx_experts_take_back_places(QxLayerExperts& x, Qwen4xEngine&) {
  PlacesHold hold(x);
  // The two small buffers add up to 2 bytes, so 3 or more means the places are already there.
  if (x.places_a.bytes + x.places_b.bytes >= 3) return std::nullopt;
  auto a = alloc_device(std::max<uint64_t>(x.places * x.a_bytes, 1));
  if (!a) return std::move(a).error();
  auto b = alloc_device(std::max<uint64_t>(x.places * x.b_bytes, 1));
  if (!b) return std::move(b).error();
  if (!x.experts.store) internal_fault("the expert store");
  // The new places hold no experts yet; the store is given their addresses and has to bring the
  // experts in again, through a planned fetch or the next cached block.
  if (Status s = wait_layer_experts(*x.experts.store, x.layer, {a->ptr, b->ptr})) return s;
  DeviceBuffer gone_a = std::exchange(x.places_a, std::move(*a));
  DeviceBuffer gone_b = std::exchange(x.places_b, std::move(*b));
  return write_place_table(x);
}

}  // namespace pelk
