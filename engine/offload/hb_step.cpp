/*
 * Runs a layer's selected experts as launches on one GPU stream: the input is rotated, partial
 * sums are computed pair by pair for each bit group, and a reduce turns them into output rows.
 * run_block_products drives this, launching resident groups itself and handing served ones to the
 * store, which calls back into launch_group_products through the callbacks built here. Both groups
 * write to one partial-sums buffer and reuse one group-ids buffer, so the reduce must come after
 * both and the launches rely on the stream's order.
 */
#include "offload/hb_step.h"

#include <cmath>

#include "offload/moe_rows.h"

namespace pelk {

namespace {

uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }
// A power of two has a single bit set, so H & (H - 1) is 0: 512 & 511 = 0 passes, while 768 & 767
// = 512 fails.
bool transform_width(uint64_t H) { return H >= 128 && H <= 1024 && (H & (H - 1)) == 0; }
float inverse_root(uint64_t H) { return float(1.0 / std::sqrt(double(H))); }

bool store_served(const BlockExperts& b, uint32_t g) { return b.store && b.groups[g].mode == GroupMode::stored; }
bool present(const BlockExperts& b, uint32_t g) { return b.groups[g].mode != GroupMode::absent; }

// Whether every served group's store layer holds a Zurezuzizud host half, as the offloaded road
// needs.
bool host_halves_ready(const BlockExperts& b) {
  // The read lock lasts for the whole check. b.store must not be null, which holds for the caller
  // because it gets here only with a served group.
  auto store = b.store->read();
  if (plan_settings(*store).mode == 0) return false;
  for (uint32_t g = 0; g < 2; ++g) {
    if (!store_served(b, g)) continue;
    const uint64_t key = b.groups[g].store_key;
    if (key >= store->layers.size() || !store->layers[key]) return false;
    const auto& half = store->layers[key]->host_half;
    if (!half || half->kind != 1) return false;
  }
  return true;
}

}  // namespace

Status launch_group_ids(const HbScratch& hb, CUstream stream, CUdeviceptr ids, CUdeviceptr group_of,
                        CUdeviceptr slot_of, uint32_t g, CUdeviceptr out, uint64_t pairs, uint64_t experts) {
  if (pairs == 0) return std::nullopt;
  uint32_t p32 = uint32_t(pairs), e32 = uint32_t(experts);
  LaunchArgs args = {&ids, &group_of, &slot_of, &g, &out, &p32, &e32};
  // Each block of 256 threads takes up to 256 pairs: 600 pairs make (600 + 255) / 256 = 3 blocks.
  return launch_kernel(hb.kernels.group_ids, ceil_div(pairs, 256), 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_group_products(const BlockExperts& block, const GpuLibrary& lib, const MoeScratch& scratch,
                             const HbScratch& hb, uint32_t g, CUdeviceptr ids, uint64_t pairs, uint32_t splits,
                             CUstream stream) {
  if (g > 1) internal_fault("a bit group");
  const GroupEntry& group = block.groups[g];
  if (group.mode == GroupMode::absent) return "no group " + std::to_string(g);
  if (pairs == 0) return std::nullopt;
  const DeviceBlocks& blocks = group.blocks;
  const HbLayout& L = blocks.layout;
  using WayFn = int32_t (*)(const int64_t*, int64_t, int64_t, int32_t*, void*);
  // The plan made here from the pair ids is an argument of both kernels below, so this call comes
  // first. It is made anew for each group, in the same buffer.
  int32_t r = lib.as<WayFn>(GpuFn::moe_way)(reinterpret_cast<const int64_t*>(ids), int64_t(pairs),
                                            int64_t(blocks.experts), reinterpret_cast<int32_t*>(scratch.plan.ptr),
                                            stream);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return e;
  const uint64_t N = block.shape.intermediate, H = block.shape.width;
  uint32_t experts = uint32_t(blocks.experts), n32 = uint32_t(N), h32 = uint32_t(H), k32 = uint32_t(block.shape.k);
  CUdeviceptr x = hb.transformed.ptr, plan = scratch.plan.ptr, code = blocks.code.ptr, side = blocks.side.ptr;
  // These are the addresses of place 0; the kernels get code_bytes and side_bytes as the strides
  // to the other places.
  CUdeviceptr up_table = side + L.scales, first = scratch.first.ptr;
  unsigned long long code_bytes = L.code_block, side_bytes = L.side_block;
  LaunchArgs up = {&x, &plan, &ids, &code, &side, &up_table, &code_bytes, &side_bytes, &side_bytes,
                   &first, &experts, &n32, &h32, &k32};
  CUfunction first_kernel = g == 0 ? hb.kernels.first2 : hb.kernels.first3;
  if (Status e = launch_kernel(first_kernel, uint32_t(pairs), ceil_div(N, 64), 1, 256, 1, 1, 0, stream, up)) return e;
  // The second matrix lies in the same place blocks as the first, so only the start addresses move
  // and the strides stay as they were.
  CUdeviceptr down_codes = code + L.codes, down_scales = side + L.down_scales, down_table = side + L.down_table;
  CUdeviceptr partial = scratch.partial_sums.ptr;
  LaunchArgs down = {&first, &plan, &ids, &down_codes, &down_scales, &down_table, &code_bytes, &side_bytes,
                     &side_bytes, &partial, &experts, &n32, &h32, &splits};
  CUfunction second_kernel = g == 0 ? hb.kernels.second2 : hb.kernels.second3;
  // The last grid dimension is 1 for the widths run_block_products lets through, since they end at
  // 1024.
  return launch_kernel(second_kernel, uint32_t(pairs), splits, ceil_div(H, 1024), 256, 1, 1, 0, stream, down);
}

Status launch_block_reduce(const HbScratch& hb, CUstream stream, CUdeviceptr partial, CUdeviceptr weights,
                           CUdeviceptr ids, CUdeviceptr signs, CUdeviceptr output, CUdeviceptr host_sums,
                           uint64_t rows, uint64_t experts, uint64_t k, uint64_t width, uint32_t splits) {
  if (!transform_width(width))
    return "a transform over " + std::to_string(width) + " values: a power of two from 128 to 1024";
  if (rows == 0) return std::nullopt;
  uint32_t e32 = uint32_t(experts), k32 = uint32_t(k), h32 = uint32_t(width);
  float scale = inverse_root(width);
  LaunchArgs args = {&partial, &weights, &ids, &signs, &output, &host_sums, &e32, &k32, &h32, &splits, &scale};
  // A row gets a quarter as many threads as it has values: 1024 values take 256 threads, 128 take
  // 32.
  return launch_kernel(hb.kernels.reduce, uint32_t(rows), 1, 1, uint32_t(width / 4), 1, 1, 0, stream, args);
}

ProductsFn group_products_callback(HbStepContext& c, uint32_t g) {
  // The lambda holds the context by reference, so the context must outlive the returned callback;
  // pairs and splits are read when it runs.
  return [&c, g](uint32_t phase, uint64_t, uint64_t, const ProductsInfo&) -> Status {
    if (phase != 0) return std::nullopt;
    return launch_group_products(*c.block, *c.lib, *c.scratch, *c.hb, g, c.scratch->gpu_ids.ptr, c.pairs, c.splits,
                                 c.stream);
  };
}

HbLauncher offload_step_launcher(HbStepContext& c) {
  return [&c](uint32_t pass, uint32_t group, CUdeviceptr gpu_ids, CUdeviceptr host_sum, bool any_gpu) -> Status {
    const BlockExperts& b = *c.block;
    if (pass == 0) {
      // Pass 0 may come again for the second group, and the flag keeps the shared expert from
      // running twice. It is set only after the run succeeded, so it also tells run_block_products
      // what to return.
      if (!c.shared_done) {
        if (Status e = run_shared_expert(b.shape.activation, &b.shared, *c.lib, *c.scratch, c.stream,
                                         b.shape.swiglu_limit, c.x, c.rows))
          return e;
        c.shared_done = true;
      }
      if (!any_gpu) return std::nullopt;
      if (group > 1) internal_fault("a bit group");
      const CUdeviceptr places = group == 0 ? c.hb->places2.ptr : c.hb->places3.ptr;
      return launch_group_products(b, *c.lib, *c.scratch, *c.hb, group, places, c.pairs, c.splits, c.stream);
    }
    // Without translated places (gpu_ids 0) the reduce takes the expert ids of the step.
    return launch_block_reduce(*c.hb, c.stream, c.scratch->partial_sums.ptr, c.scratch->weights.ptr,
                               gpu_ids ? gpu_ids : c.scratch->ids.ptr, b.signs.ptr, c.output, host_sum, c.rows,
                               b.shape.experts, b.shape.k, b.shape.width, c.splits);
  };
}

Result<bool, std::string> run_block_products(const BlockExperts& block, const Device& device, const GpuLibrary& lib,
                                             const MoeScratch& scratch, const HbScratch& hb, CUdeviceptr x,
                                             CUdeviceptr input, uint64_t rows, CUdeviceptr output) {
  const MoeShape& s = block.shape;
  const uint64_t H = s.width, P = s.k * rows, P1 = std::max<uint64_t>(P, 1);
  const CUstream stream = device.stream;
  const uint32_t splits = pair_splits(scratch.partial_sums.bytes, P1, H, hb.sm_count);
  // Zero splits means the partial sums are too small: 64 pairs of 1024 outputs need 64 x 1024 x 4
  // = 262144 bytes.
  if (splits == 0)
    return err(std::to_string(P) + " pairs of " + std::to_string(H) + " outputs need " + std::to_string(P * H * 4) +
               " bytes of partial sums, where " + std::to_string(scratch.partial_sums.bytes) + " are given");
  if (!transform_width(H))
    return err("a transform over " + std::to_string(H) + " values in rows " + std::to_string(H) +
               " apart: a power of two from 128 to 1024, the rows at least that apart");
  if (Status e = check_scratch_rows(scratch, rows)) return err(std::move(*e));
  if (rows > 0) {
    int32_t h32 = int32_t(H);
    float scale = inverse_root(H);
    CUdeviceptr signs = block.signs.ptr, out = hb.transformed.ptr;
    LaunchArgs args = {&input, &h32, &signs, &out, &h32, &scale};
    if (Status e = launch_kernel(hb.kernels.transform, uint32_t(rows), 1, 1, uint32_t(H / 4), 1, 1, 0, stream, args))
      return err(std::move(*e));
  }
  // A resident group has a place for each expert, so slots serve directly as places. Pairs of the
  // other group get -1 and are passed over. The second group may overwrite group_ids because its
  // launches come later on the same stream.
  auto run_resident = [&](uint32_t g) -> Status {
    if (!present(block, g) || store_served(block, g)) return std::nullopt;
    if (Status e = launch_group_ids(hb, stream, scratch.ids.ptr, block.group_of.ptr, block.slot_of.ptr, g,
                                    hb.group_ids.ptr, P, s.experts))
      return e;
    return launch_group_products(block, lib, scratch, hb, g, hb.group_ids.ptr, P, splits, stream);
  };
  for (uint32_t g = 0; g < 2; ++g)
    if (Status e = run_resident(g)) return err(std::move(*e));

  if (!store_served(block, 0) && !store_served(block, 1)) {
    if (Status e = launch_block_reduce(hb, stream, scratch.partial_sums.ptr, scratch.weights.ptr, scratch.ids.ptr,
                                       block.signs.ptr, output, 0, rows, s.experts, s.k, H, splits))
      return err(std::move(*e));
    // False leaves the shared expert for the caller to run.
    return false;
  }

  HbStepContext context{&block, &lib, &scratch, &hb, stream, x, output, rows, P, splits, false};
  // rows >= 1 is tested first because it guards the modulo; the host halves come last because that
  // check takes the store's lock.
  const bool offloaded = rows >= 1 && rows <= kHostShareTokens && P % rows == 0 && host_halves_ready(block);
  if (offloaded) {
    HbGroups groups;
    // 0xFF marks an expert outside the served groups, such as one of a resident group whose
    // products are already launched above.
    groups.where.assign(s.experts, 0xFF);
    groups.index = block.host_slot_of;
    for (uint32_t g = 0; g < 2; ++g) {
      if (!store_served(block, g)) continue;
      groups.layers[g] = block.groups[g].store_key;
      for (uint64_t e = 0; e < s.experts; ++e)
        if (block.host_group_of[e] == g) groups.where[e] = uint8_t(g);
    }
    // This road passes the rotated rows as the activations, where the plain road below passes the
    // unrotated input.
    HbCall call{{hb.places2.ptr, hb.places3.ptr}, scratch.ids.ptr, scratch.weights.ptr, hb.transformed.ptr,
                hb.gpu_ids.ptr, scratch.host_sums.ptr, rows, P};
    if (Status e = run_offloaded_experts(*block.store, groups, device, call, offload_step_launcher(context)))
      return err(std::move(*e));
    return context.shared_done;
  }

  // group_products_callback leaves the shared expert out, so the plain road runs it once here,
  // ahead of the groups.
  if (Status e = run_shared_expert(s.activation, &block.shared, lib, scratch, stream, s.swiglu_limit, x, rows))
    return err(std::move(*e));
  for (uint32_t g = 0; g < 2; ++g) {
    if (!store_served(block, g)) continue;
    if (Status e = launch_group_ids(hb, stream, scratch.ids.ptr, block.group_of.ptr, block.slot_of.ptr, g,
                                    hb.group_ids.ptr, P, s.experts))
      return err(std::move(*e));
    // The callback reads its places from scratch.gpu_ids, the buffer named in this call, and not
    // from hb.gpu_ids, which belongs to the offloaded road.
    ExpertsCall call{hb.group_ids.ptr, scratch.weights.ptr, input, scratch.gpu_ids.ptr, scratch.host_sums.ptr, rows, P};
    if (Status e = prepare_layer_experts(*block.store, block.groups[g].store_key, device, call,
                                         [] { return Status(); }, group_products_callback(context, g)))
      return err(std::move(*e));
  }
  // The reduce takes the step's expert ids, since group_ids now holds only the slots of the last
  // group launched. The host sums are 0 because this road computes nothing on the host.
  if (Status e = launch_block_reduce(hb, stream, scratch.partial_sums.ptr, scratch.weights.ptr, scratch.ids.ptr,
                                     block.signs.ptr, output, 0, rows, s.experts, s.k, H, splits))
    return err(std::move(*e));
  return true;
}

}  // namespace pelk
