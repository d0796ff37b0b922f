/*
 * Runs one experts layer for a batch of token rows, either from blocks held through GroupEntry
 * groups or through the expert store. Both forwards take the same path: project x into
 * engine.latent_in, route the tokens into the scratch, sum the chosen experts into
 * engine.latent_out, project that into y, then add the shared expert's output to y. The latent
 * buffers and the scratch belong to the engine and are overwritten by the next layer's forward, so
 * the steps must be queued on the stream in this order. For the cached layer the products run
 * inside a callback that prepare_layer_experts calls, and a CachedStep carries the forward's state
 * into it.
 */
#include "offload/forwards.h"

#include <variant>

#include "offload/hb_step.h"
#include "offload/moe_rows.h"

namespace pelk {

// Only adds what run_shared_expert left in the scratch, so that call must have been queued earlier
// in the same step. An absent shared expert or zero rows counts as success and leaves y as it is.
Status add_cached_shared_output(const SharedExpert& shared, const MoeScratch& scratch, CUstream stream,
                                uint64_t rows, CUdeviceptr y) {
  if (shared.kind == SharedKind::absent || rows == 0) return std::nullopt;
  return add_shared_output(shared, scratch, stream, rows, y);
}

// The shared expert's input width is read from the columns of its up matrix and its output width
// from the rows of its down matrix, so both tensors must be uploaded before the first forward.
ScratchShape block_scratch_shape(const BlockExperts& b) {
  return ScratchShape{.shared = true,
                      .shared_intermediate = b.shared.intermediate,
                      .shared_input = b.shared.up.cols,
                      .shared_output = b.shared.down.rows,
                      .shape = b.shape,
                      .first_rows = b.shape.intermediate,
                      .library_form = 0,
                      .partial_sums = true};
}

namespace {

// The engine's scratch, made from a Zurezuzizud layer's shape by the first forward.
Result<MoeScratch*, std::string> block_scratch(MoeEngine& engine, const BlockExperts& b) {
  // An existing scratch is returned without comparing b's shape with it, so layers that share an
  // engine must fit the shape and token capacity it was made with.
  if (engine.scratch) return engine.scratch.get();
  auto made = build_moe_scratch(engine.device->module, engine.device->sm_count, *engine.library,
                                block_scratch_shape(b), engine.token_capacity);
  if (!made) return err(std::move(made).error());
  engine.scratch = std::make_unique<MoeScratch>(std::move(*made));
  return engine.scratch.get();
}

}  // namespace

Status block_experts_forward(BlockExperts& b, MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  const MoeShape& shape = b.shape;
  // Refuses a batch the latent buffers cannot take before anything is queued on the stream.
  if (Status e = check_latent_buffers(engine, rows, shape.width)) return e;
  auto made = block_scratch(engine, b);
  if (!made) return std::move(made).error();
  const MoeScratch& scratch = **made;
  // The cell is handed over when the block is built; a null one is a programming fault, not an
  // error for the caller.
  if (!b.cell) internal_fault("the Zurezuzizud cell");
  auto hb = make_hb_scratch(*b.cell, engine.device->module, engine.device->sm_count, engine.token_capacity, shape.k,
                            shape.width);
  if (!hb) return std::move(hb).error();
  const CUstream stream = engine.device->stream;
  if (Status e = engine.product(b.fc1_latent_proj, x, rows, engine.latent_in)) return e;
  RouteInput in{.stream = stream, .input = x, .width = shape.router_width, .rows = rows};
  // The 0 means no per-expert scale; the cached forward passes w.expert_scale in the same
  // position.
  if (Status e = route_tokens(shape, b.router.ptr, b.bias.ptr, 0, scratch, in)) return e;
  auto shared_done = run_block_products(b, *engine.device, *engine.library, scratch, **hb, x, engine.latent_in, rows,
                                        engine.latent_out);
  if (!shared_done) return std::move(shared_done).error();
  // This product writes y, so the shared expert's output can be added only after it.
  if (Status e = engine.product(b.fc2_latent_proj, engine.latent_out, rows, y)) return e;
  // True means the shared expert has already run beside the block products and only its sum is
  // missing; otherwise add_shared_expert both runs it and adds it.
  if (*shared_done) return add_shared_output(b.shared, scratch, stream, rows, y);
  return add_shared_expert(shape, b.shared, *engine.library, scratch, stream, x, rows, y);
}

Status BlockExperts::forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  return block_experts_forward(*this, engine, x, rows, y);
}

Status cached_products_callback(CachedStep& step, uint32_t phase, uint64_t group, uint64_t groups,
                                const ProductsInfo& info) {
  const CachedExperts& b = *step.block;
  const MoeScratch& scratch = *step.scratch;
  const MoeEngine& engine = *step.engine;
  const MoeShape& shape = b.parts.shape;
  // Set on any call, even for a group without GPU pairs, so that the forward does not zero
  // latent_out over sums already made.
  step.products_called = true;
  if (phase == 0) {
    // With three groups, phase 0 comes for groups 0, 1 and 2; the shared expert runs with group 0
    // alone, and before the gpu_pairs test, so a step served wholly by the host still gets it.
    if (group == 0) {
      const SharedExpert* shared = b.parts.shared.kind == SharedKind::absent ? nullptr : &b.parts.shared;
      if (Status e = run_shared_expert(shape.activation, shared, *engine.library, scratch, step.stream,
                                       shape.swiglu_limit, step.x, step.rows))
        return e;
    }
    if (!info.gpu_pairs) return std::nullopt;
    ProductsPlan plan{.tokens = step.rows, .output = engine.latent_out, .ids = scratch.gpu_ids.ptr, .calls = groups,
                      .call = group};
    return run_expert_products(b.parts, *engine.library, scratch, step.stream, engine.latent_in, plan);
  }
  if (Status e = check_scratch_rows(scratch, step.rows)) return e;
  // The closing pass runs once, after the last group's products.
  if (group + 1 != groups) return std::nullopt;
  // A row layout leaves its products as partial sums, which are folded into latent_out here.
  // Without places from the store, the routed expert ids are used as they are.
  if (std::holds_alternative<RowStack>(b.parts.weights.second))
    return launch_row_sums(scratch.expert_kernels, step.stream, shape, info.places ? info.places : scratch.ids.ptr,
                           scratch.weights.ptr, scratch.partial_sums.ptr, scratch.partial_sums.bytes,
                           engine.latent_out, step.rows, info.host_out);
  if (info.host_out) return std::string("sums made on the host are added to a row layout's parts alone");
  return std::nullopt;
}

Status cached_experts_forward(CachedExperts& b, MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  const MoeShape& shape = b.parts.shape;
  if (Status e = check_latent_buffers(engine, rows, shape.width)) return e;
  auto made = make_layer_scratch(engine, b.parts);
  if (!made) return std::move(made).error();
  const MoeScratch& scratch = **made;
  const CUstream stream = engine.device->stream;
  if (Status e = engine.product(b.fc1_latent_proj, x, rows, engine.latent_in)) return e;
  const MoeWeights& w = b.parts.weights;
  RouteInput in{.stream = stream, .input = x, .width = shape.router_width, .rows = rows};
  // A missing selection bias or expert scale is passed as the null device address 0.
  if (Status e = route_tokens(shape, w.router.ptr, w.selection_bias ? w.selection_bias->ptr : 0,
                              w.expert_scale ? w.expert_scale->ptr : 0, scratch, in))
    return e;
  if (!b.store) internal_fault("the expert store");
  // The callback below holds this object by reference, so it must not be called after this forward
  // returns.
  CachedStep step{&b, &engine, &scratch, stream, x, rows, false};
  // The last value is the number of token and expert pairs: 4 rows with k = 8 make 32.
  ExpertsCall call{scratch.ids.ptr, scratch.weights.ptr, engine.latent_in, scratch.gpu_ids.ptr, scratch.host_sums.ptr,
                   rows, rows * shape.k};
  ProductsFn products = [&step](uint32_t phase, uint64_t group, uint64_t groups, const ProductsInfo& info) {
    return cached_products_callback(step, phase, group, groups, info);
  };
  if (Status e = prepare_layer_experts(*b.store, b.moe_ordinal, *engine.device, call, [] { return Status(); },
                                       products))
    return e;
  if (!step.products_called && rows > 0) {
    // A step whose pairs name no expert calls no products: its routed sum is zero, and the shared
    // expert is run here rather than left from an earlier step.
    if (Status e = memset_async(engine.latent_out, rows * shape.width * 2, stream)) return e;
    const SharedExpert* shared = b.parts.shared.kind == SharedKind::absent ? nullptr : &b.parts.shared;
    if (Status e = run_shared_expert(shape.activation, shared, *engine.library, scratch, stream, shape.swiglu_limit,
                                     x, rows))
      return e;
  }
  if (Status e = engine.product(b.fc2_latent_proj, engine.latent_out, rows, y)) return e;
  return add_cached_shared_output(b.parts.shared, scratch, stream, rows, y);
}

Status CachedExperts::forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  return cached_experts_forward(*this, engine, x, rows, y);
}

}  // namespace pelk
