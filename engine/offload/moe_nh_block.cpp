/*
 * Builds the device-side block of one mixture-of-experts layer from what read_layer_experts leaves
 * in host memory. The two factories bind the shared objects and return a callable, which picks a
 * builder by layout and, for the host experts, by how many places there are. build_row_experts
 * uploads every expert; build_cached_experts makes stacks with a limited number of places and
 * registers the host bytes in the shared store under the layer's ordinal. Both pass the weights
 * through check_moe_layer before the latent matrices are uploaded. make_host_rows converts
 * block-layout experts to rows on several threads when the store's planning mode asks for it.
 */
#include "offload/moe_nh_block.h"

#include <thread>
#include <variant>

#include "base/threads.h"
#include "gpu/dev.h"
#include "weights/upload.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

using BlockResult = Result<std::unique_ptr<MoeBlock>, std::string>;

// Turns a builder's own block type into the base pointer the factories return, passing an error
// through unchanged; T must convert to MoeBlock.
template <class T>
BlockResult boxed(Result<std::unique_ptr<T>, std::string> made) {
  if (!made) return err(std::move(made).error());
  return std::unique_ptr<MoeBlock>(std::move(*made));
}

// Counts the mixture-of-experts layers before this one, because the store is indexed by that count
// and not by the layer number. If layers 1 and 3 are the only such layers, layer 3 has ordinal 1.
uint64_t moe_ordinal_of(const NemotronHConfig& c, uint64_t layer) {
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < layer && i < c.layer_kinds.size(); ++i) ordinal += c.layer_kinds[i] == NhLayerKind::moe;
  return ordinal;
}

// The router weights, then the selection bias.
Status upload_router(const HostLayerExperts& host, MoeWeights& w) {
  auto router = upload_device(host.router.data(), host.router.size());
  if (!router) return std::move(router).error();
  w.router = std::move(*router);
  // upload_device takes bytes, and the bias is held as floats of 4 bytes each.
  auto bias = upload_device(host.selection_bias.data(), host.selection_bias.size() * 4);
  if (!bias) return std::move(bias).error();
  w.selection_bias = std::move(*bias);
  return std::nullopt;
}

// The plain shared expert of the layer, up matrix first.
Result<SharedExpert, std::string> upload_shared(HostLayerExperts& host, const NemotronHConfig& c) {
  // The host matrices are moved from, here and in upload_latents, so each of the two functions can
  // run only once on a host layer.
  auto up = upload_host_tensor(std::move(host.shared_up));
  if (!up) return err(std::move(up).error());
  auto down = upload_host_tensor(std::move(host.shared_down));
  if (!down) return err(std::move(down).error());
  return SharedExpert{SharedKind::plain, DeviceBuffer(), std::move(*up), std::move(*down),
                      c.moe_shared_expert_intermediate_size};
}

Result<std::pair<DeviceTensor, DeviceTensor>, std::string> upload_latents(HostLayerExperts& host) {
  auto fc1 = upload_host_tensor(std::move(host.latent_in));
  if (!fc1) return err(std::move(fc1).error());
  auto fc2 = upload_host_tensor(std::move(host.latent_out));
  if (!fc2) return err(std::move(fc2).error());
  return std::pair{std::move(*fc1), std::move(*fc2)};
}

}  // namespace

// The router scores at the hidden size while the experts work at the latent size, which is why the
// two widths differ.
MoeShape nh_moe_shape(const NemotronHConfig& c) {
  return MoeShape{.activation = kRelu2,
                  .k = c.num_experts_per_tok,
                  .routed_scale = c.routed_scaling_factor,
                  .sigmoid_scores = 1,
                  .normalise = uint8_t(c.norm_topk_prob ? 1 : 0),
                  .third_switch = 0,
                  .experts = c.n_routed_experts,
                  .router_width = c.hidden_size,
                  .width = c.moe_latent_size,
                  .intermediate = c.moe_intermediate_size};
}

// Sizes a device stack for `places` experts from the host stack's shape alone. No expert bytes are
// copied here; the store is given them separately in build_cached_experts.
Result<RowStack, std::string> row_places(const HostRowStack& s, uint64_t places) {
  const uint32_t T = s.tag;
  if (T < 8 || T > 10)
    return err("a layout of tag " + n(T) + ": sparse experts are held in the row layouts (six, five and four bits) alone");
  if (s.neurons == 0 || s.outputs == 0 || s.outputs % 32 != 0)
    return err("an expert of " + n(s.neurons) + " neurons of " + n(s.outputs) +
               " outputs: outputs in runs of 32 are wanted");
  return make_row_place_stack(T, s.experts, places, s.neurons, s.outputs);
}

// Splits the experts into runs of equal length, with a shorter last one where they don't divide.
// The worker count is worked out again from the rounded run: 9 experts on 8 cpus give w = 8 and
// run = 2, so 5 workers and not 8. With no experts both results are 0, and the test on run avoids
// a division by zero.
RowCopyRuns row_copy_runs(uint64_t experts, uint64_t cpus) {
  const uint64_t w = std::max<uint64_t>(std::min(cpus, experts), 1);
  const uint64_t run = (experts + w - 1) / w;
  return {run == 0 ? 0 : (experts + run - 1) / run, run};
}

Result<HostRows, std::string> make_host_rows(const HostBlockStack& first, uint32_t second_tag, uint64_t cpus,
                                             const ConvertRun& convert) {
  const uint32_t t = first.tag;
  const uint64_t E = first.experts, r = first.rows, c = first.columns;
  if (t < 4 || t > 6)
    return err("a layout of tag " + n(t) + ": experts are held end to end in the block layouts (Int6, Int5, Int4) alone");
  if (r == 0 || c == 0 || r % 64 != 0 || c % 32 != 0)
    return err("an expert of " + n(r) + " x " + n(c) + ": rows divisible by 64 and columns divisible by 32 are wanted");
  const uint64_t block = block_expert_bytes(t, r, c), block_scales = (r / 64) * (c / 16) * 64;
  // The workers slice the source by these per-expert sizes, so both buffers must hold exactly E
  // experts before a thread starts. Zero experts are refused as well.
  if (E == 0 || first.data.size() != E * block || first.scales.size() != E * block_scales)
    return err(n(E) + " experts of " + n(r) + " x " + n(c) + " in the layout of tag " + n(t) + " take " + n(E * block) +
               " + " + n(E * block_scales) + " bytes: " + n(first.data.size()) + " + " + n(first.scales.size()) +
               " are given");
  // Block tags 4, 5 and 6 hold 6, 5 and 4 bits a value, and the rows are sized for the same bits.
  const uint32_t bits = 10 - t;
  const uint64_t row_data = block_row_stride(bits, c) * r, row_scales = r * c / 16;
  HostRows rows;
  // Both buffers get their full size before the threads start, because the jobs hold spans into
  // them and a later resize could move the memory.
  rows.data.assign(E * row_data, 0);
  rows.scales.assign(E * row_scales, 0);
  if (cpus == 0) cpus = std::max<uint64_t>(usable_cpus(), 1);
  const RowCopyRuns runs = row_copy_runs(E, cpus);
  ConversionError error;
  {
    std::vector<std::thread> workers;
    workers.reserve(runs.workers);
    for (uint64_t i = 0; i < runs.workers; ++i) {
      // Only the last worker can get fewer experts: with 9 experts in runs of 2, worker 4 starts
      // at 8 and takes 1. `from` stays below E because the worker count is E / run rounded up, so
      // the subtraction can't wrap. The output spans cover this worker's run alone and don't
      // overlap the others', while the source spans cover all experts.
      const uint64_t from = i * runs.run, count = std::min(runs.run, E - from);
      BlockConversion job{.data = std::span<uint8_t>(rows.data).subspan(from * row_data, count * row_data),
                          .scales = std::span<uint8_t>(rows.scales).subspan(from * row_scales, count * row_scales),
                          .source_data = first.data,
                          .source_scales = first.scales,
                          .error = &error,
                          .expert_data = row_data,
                          .expert_scales = row_scales,
                          .worker = i,
                          .run = runs.run,
                          .rows = r,
                          .columns = c,
                          .source_expert_data = block,
                          .source_expert_scales = block_scales,
                          .tag = t};
      // The job is copied into the thread because the local one ends with this turn of the loop.
      // `convert` and `error` are shared by reference, which holds because all threads are joined
      // before this function returns.
      workers.emplace_back([&convert, job] { convert(job); });
    }
    for (std::thread& w : workers) w.join();
  }
  // Read only after the joins, when no worker can still be writing an error.
  if (error.text) return err(std::move(*error.text));
  if (second_tag < 8 || second_tag > 10) return err("a second matrix of tag " + n(second_tag) + ": not a row layout");
  rows.rows = r;
  rows.columns = c;
  rows.bits = 14 - second_tag;
  return rows;
}

Result<std::unique_ptr<RowExperts>, std::string> build_row_experts(uint64_t layer, const NemotronHConfig& c,
                                                                   const Checkpoint& checkpoint, Layout layout) {
  auto host = read_layer_experts(layer, c, checkpoint, layout);
  if (!host) return err(std::move(host).error());
  MoeWeights w;
  if (Status e = upload_router(*host, w)) return err(std::move(*e));
  auto first = upload_block_stack(host->first);
  if (!first) return err(std::move(first).error());
  w.first = std::move(*first);
  // The second matrix may be a row stack or a block stack, as load_nh_experts chose by its tag,
  // and each kind has its own upload.
  if (const auto* rows = std::get_if<HostRowStack>(&host->second)) {
    auto second = upload_row_stack(*rows);
    if (!second) return err(std::move(second).error());
    w.second = std::move(*second);
  } else {
    auto second = upload_block_stack(std::get<HostBlockStack>(host->second));
    if (!second) return err(std::move(second).error());
    w.second = std::move(*second);
  }
  auto shared = upload_shared(*host, c);
  if (!shared) return err(std::move(shared).error());
  // The check consumes the weights and the shared expert, so both must be complete by now; a
  // refused layer stops before its latent matrices are uploaded.
  auto parts = check_moe_layer(nh_moe_shape(c), std::move(w), std::move(*shared));
  if (!parts) return err(std::move(parts).error());
  auto latents = upload_latents(*host);
  if (!latents) return err(std::move(latents).error());
  return std::make_unique<RowExperts>(std::move(*parts), std::move(latents->first), std::move(latents->second));
}

Result<std::unique_ptr<CachedExperts>, std::string> build_cached_experts(const StackBlockMaker& maker,
                                                                         uint64_t layer, const NemotronHConfig& c,
                                                                         const Checkpoint& checkpoint) {
  // This path can't work without a store, so a null one is treated as a fault of the program and
  // not as an error returned to the caller.
  if (!maker.store) internal_fault("the expert store");
  auto host = read_layer_experts(layer, c, checkpoint, maker.layout);
  if (!host) return err(std::move(host).error());
  const MoeShape shape = nh_moe_shape(c);
  const uint64_t ordinal = moe_ordinal_of(c, layer), E = shape.experts, places = maker.places;
  const HostBlockStack& hf = host->first;
  MoeWeights w;
  auto first = make_place_stack(hf.tag, hf.words, hf.experts, places, hf.rows, hf.columns);
  if (!first) return err(std::move(first).error());
  w.first = std::move(*first);
  const HostRowStack* host_rows = std::get_if<HostRowStack>(&host->second);
  MatrixBytes second_bytes;
  if (host_rows) {
    auto second = row_places(*host_rows, places);
    if (!second) return err(std::move(second).error());
    // The sizes and device addresses are taken while `second` still owns its stack, before the
    // move into w.second. The store needs them to match an expert's host bytes with its place on
    // the device.
    second_bytes = {host_rows->data, host_rows->scales, second->expert_bytes, second->expert_scale_bytes,
                    {second->data.ptr, second->scales.ptr}};
    w.second = std::move(*second);
  } else {
    const HostBlockStack& hs = std::get<HostBlockStack>(host->second);
    auto second = make_place_stack(hs.tag, hs.words, hs.experts, places, hs.rows, hs.columns);
    if (!second) return err(std::move(second).error());
    second_bytes = {hs.data, hs.scales, second->expert_bytes, second->expert_scale_bytes,
                    {second->data, second->scales}};
    w.second = std::move(*second);
  }
  const std::vector<MatrixBytes> matrices{
      {hf.data, hf.scales, w.first.expert_bytes, w.first.expert_scale_bytes, {w.first.data, w.first.scales}},
      second_bytes};

  uint8_t planning_mode = 0;
  {
    // The scope ends the read access before the slow row conversion and before the same store is
    // handed to make_store_layer.
    auto store = maker.store->read();
    planning_mode = store->planning_mode;
  }
  HostHalfDescription half;
  // The conversion makes a second host copy of all first matrices, so it is done only when the
  // planning mode is not 0 and the second matrix is in rows. Otherwise `half` stays at its
  // default.
  if (host_rows && planning_mode != 0) {
    auto rows = make_host_rows(hf, host_rows->tag);
    if (!rows) return err(std::move(rows).error());
    half = std::move(*rows);
  }
  if (Status e = make_store_layer(*maker.store, ordinal, E, places, matrices, std::move(half))) return err(std::move(*e));
  // From here on a failure takes the layer out of the store again.
  auto unregister = [&](std::string e) -> Result<std::unique_ptr<CachedExperts>, std::string> {
    // The registered layer was given the device addresses of this block's place stacks, so it must
    // not stay in the store when the block is not built. The bounds test covers an ordinal the
    // store has no entry for.
    auto store = maker.store->write();
    if (ordinal < store->layers.size()) store->layers[ordinal].reset();
    return err(std::move(e));
  };
  if (Status e = upload_router(*host, w)) return unregister(std::move(*e));
  auto shared = upload_shared(*host, c);
  if (!shared) return unregister(std::move(shared).error());
  auto parts = check_moe_layer(shape, std::move(w), std::move(*shared));
  if (!parts) return unregister(std::move(parts).error());
  auto latents = upload_latents(*host);
  if (!latents) return unregister(std::move(latents).error());
  // The block gets the same store and ordinal the layer was registered under, so the two have to
  // stay in step.
  return std::make_unique<CachedExperts>(std::move(*parts), std::move(latents->first), std::move(latents->second),
                                         maker.store, ordinal);
}

BlockResult build_stack_moe_block(const StackBlockMaker& maker, uint64_t layer, const NemotronHConfig& c,
                                  const Checkpoint& checkpoint) {
  if (maker.layout == Layout::hb) {
    // With a place for every expert the store is left out: for 64 routed experts, 64 places give
    // null and 63 give the store.
    const SharedStore store = maker.places < c.n_routed_experts ? maker.store : nullptr;
    auto b = build_block_experts(layer, c, checkpoint, maker.places, store, maker.cell);
    if (!b) return err(std::move(b).error());
    return std::unique_ptr<MoeBlock>(std::make_unique<BlockExperts>(std::move(*b)));
  }
  // The same limit decides here: enough places for all experts means a full upload, fewer means
  // the cached block. read_layer_experts refuses a layout other than i6, i5 and i4 on both paths.
  if (maker.places >= c.n_routed_experts) return boxed(build_row_experts(layer, c, checkpoint, maker.layout));
  return boxed(build_cached_experts(maker, layer, c, checkpoint));
}

BlockResult build_hb_moe_block(const HbBlockMaker& maker, uint64_t layer, const NemotronHConfig& c,
                               const Checkpoint& checkpoint) {
  if (maker.layout == Layout::hb) {
    // No store takes part here, so null is passed together with a place count of 0.
    auto b = build_block_experts(layer, c, checkpoint, 0, nullptr, maker.cell);
    if (!b) return err(std::move(b).error());
    return std::unique_ptr<MoeBlock>(std::make_unique<BlockExperts>(std::move(*b)));
  }
  return boxed(build_row_experts(layer, c, checkpoint, maker.layout));
}

MoeBlockFactory host_experts_factory(SharedStore store, SharedHbCell cell, uint64_t places) {
  // The captures are copied into a new maker on each call and not moved out, so one factory can
  // build many layers that share the same store and cell. The layout comes with the call and may
  // differ between layers.
  return [store = std::move(store), cell = std::move(cell), places](uint64_t layer, const NemotronHConfig& c,
                                                                   const Checkpoint& checkpoint, Layout layout) {
    return build_stack_moe_block(StackBlockMaker{store, cell, places, layout}, layer, c, checkpoint);
  };
}

MoeBlockFactory zurezuzizud_factory(SharedHbCell cell) {
  return [cell = std::move(cell)](uint64_t layer, const NemotronHConfig& c, const Checkpoint& checkpoint,
                                  Layout layout) {
    return build_hb_moe_block(HbBlockMaker{cell, layout}, layer, c, checkpoint);
  };
}

}  // namespace pelk
