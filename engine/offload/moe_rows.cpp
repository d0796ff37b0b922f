/*
 * Launches the GPU work of an experts layer on one stream, passing results between steps in the
 * shared MoeScratch buffers. run_expert_products builds a plan from the ids, runs the first
 * product and the activation, then the second product. A block-layout second matrix writes the
 * output directly, while a row-layout one leaves partial sums that launch_row_sums must still add
 * up. The shared expert runs apart into its own scratch buffers, and add_shared_output then adds
 * it to the routed sum. Each step reads what earlier ones left in the scratch, so the order of
 * launches matters.
 */
#include "offload/moe_rows.h"

#include <algorithm>
#include <variant>

namespace pelk {

namespace {

// b must not be 0; the callers pass a constant or a value raised to at least 1. For example, 2688
// over 1024 gives 3.
uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

std::string partial_sums_short(uint64_t pairs, uint64_t width, uint64_t need, uint64_t bytes) {
  return std::to_string(pairs) + " pairs of " + std::to_string(width) + " outputs need " + std::to_string(need) +
         " bytes of partial sums, where " + std::to_string(bytes) + " are given";
}

bool is_mma12(const DeviceTensor& m) { return m.variant == TensorVariant::mma12; }
// The mma12 form keeps its parameters in a struct of its own, handed over as raw 32-bit words; the
// other packed form already stores words.
const uint32_t* pack_words(const DeviceTensor& m) {
  return is_mma12(m) ? reinterpret_cast<const uint32_t*>(m.mma12_params.data()) : m.words.data();
}

// y [rows x O] = x [rows x K] times the packed matrix, with the scratch's workspace and counters.
Status shared_product(const GpuLibrary& lib, const MoeScratch& scratch, CUstream stream, const DeviceTensor& m,
                      const char* which, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  // Neither library product below reads an unpacked matrix, so a plain one is refused before any
  // launch.
  if (m.variant == TensorVariant::plain)
    return std::string("the shared expert's ") + which +
           " matrix is not packed: the experts layer takes packed matrices alone";
  using Fn = int32_t (*)(const void*, const void*, const void*, const uint32_t*, int64_t, int64_t, const void*,
                         int64_t, const void*, void*, int64_t, void*, size_t, void*, void*);
  // Both entry points are called through one signature, so only the function and the parameter
  // words differ between the two packed forms.
  int32_t r = lib.as<Fn>(is_mma12(m) ? GpuFn::mma12_linear : GpuFn::mma_linear)(
      reinterpret_cast<const void*>(m.data_ptr()), reinterpret_cast<const void*>(m.second_ptr()),
      reinterpret_cast<const void*>(m.third_ptr()), pack_words(m), int64_t(m.rows), int64_t(m.cols),
      reinterpret_cast<const void*>(x), int64_t(rows), nullptr, reinterpret_cast<void*>(y), -1,
      reinterpret_cast<void*>(scratch.workspace.ptr), size_t(scratch.workspace.bytes),
      reinterpret_cast<void*>(scratch.counters.ptr), stream);
  return check_gpu_lib(lib.error_string(), r);
}

// The activation code of the library's first product (the fused mode), 0 when it runs apart.
int64_t first_act(const MoeShape& shape) { return int64_t(fused_mode(shape)); }

}  // namespace

// launch_row_pair and launch_row_sums each call this for themselves, so they must be given the
// same byte count, pairs, width and sm_count, or the sums would be read with another split count
// than they were written with. Both first refuse a buffer smaller than one split, for which the
// result would be 0.
uint32_t pair_splits(uint64_t bytes, uint64_t pairs, uint64_t width, uint32_t sm_count) {
  uint64_t need = width * pairs * 4;
  // Few pairs get more splits to fill the GPU. With 128 SMs the target is 256 blocks: 64 pairs
  // want 4 splits, 16 pairs want 16 but are capped at 8, and 1000 pairs want 1.
  uint64_t wanted = std::clamp<uint64_t>(ceil_div(std::min<uint64_t>(2ull * sm_count, 512), std::max<uint64_t>(pairs, 1)),
                                         1, 8);
  // The buffer may allow fewer than wanted: 64 pairs of 1024 outputs need 262144 bytes a split, so
  // 524288 bytes hold 2 of the 4 wanted. A zero need skips the division.
  return uint32_t(std::min<uint64_t>(need ? bytes / need : wanted, wanted));
}

Status call_moe_product(const GpuLibrary& lib, const ExpertStack& stack, const MoeCall& c) {
  if (stack.places == 0) return std::string("a stack of no experts");
  using Fn = int32_t (*)(const void*, const void*, const void*, const uint32_t*, int64_t, int64_t, int64_t,
                         const void*, int64_t, int64_t, int64_t, const void*, int64_t, const void*, const void*,
                         int64_t, const void*, void*, void*, size_t, void*, void*);
  const void* extra = stack.extra ? reinterpret_cast<const void*>(*stack.extra) : nullptr;
  // The weights pointer also sets the flag after it: with weights the call asks for weighted sums,
  // without them for a row per pair.
  int32_t r = lib.as<Fn>(stack.library_form ? GpuFn::mma12_moe : GpuFn::mma_moe)(
      reinterpret_cast<const void*>(stack.data), reinterpret_cast<const void*>(stack.scales), extra,
      stack.words.data(), int64_t(stack.places), int64_t(stack.rows), int64_t(stack.columns),
      reinterpret_cast<const void*>(c.x), int64_t(c.tokens), int64_t(c.k), c.gather ? 1 : 0,
      reinterpret_cast<const void*>(c.plan), int64_t(c.act), nullptr, reinterpret_cast<const void*>(c.weights),
      c.weights ? 1 : 0, reinterpret_cast<const void*>(c.ids), reinterpret_cast<void*>(c.y),
      reinterpret_cast<void*>(c.workspace), size_t(c.workspace_bytes), reinterpret_cast<void*>(c.counters), c.stream);
  return check_gpu_lib(lib.error_string(), r);
}

Status run_expert_products(const MoeLayerParts& parts, const GpuLibrary& lib, const MoeScratch& scratch,
                           CUstream stream, CUdeviceptr input, const ProductsPlan& plan) {
  // Checked before anything is launched, since every buffer used below is sized for a limited
  // number of rows.
  if (Status e = check_scratch_rows(scratch, plan.tokens)) return e;
  if (plan.tokens == 0) return std::nullopt;
  const MoeShape& shape = parts.shape;
  const ExpertStack& first = parts.weights.first;
  const RowStack* rows_second = std::get_if<RowStack>(&parts.weights.second);
  const int64_t act = first_act(shape);
  // Only a block-layout second matrix carries sums from call to call in the workspace; the row
  // layout keeps them in partial_sums instead.
  const bool running = plan.calls >= 2 && !rows_second;
  if (running) {
    using Fn = int32_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t*);
    uint64_t bytes = 0;
    // Asks how much workspace the first product would want. It is run without one below, and the
    // buffer that could serve holds the sums of earlier calls, so any need above 0 is refused.
    int32_t r = lib.as<Fn>(first.library_form ? GpuFn::mma12_moe_workspace : GpuFn::mma_moe_workspace)(
        int64_t(first.places), int64_t(first.rows), int64_t(first.columns), int64_t(plan.tokens), int64_t(shape.k), act,
        0, &bytes);
    if (auto e = check_gpu_lib(lib.error_string(), r)) return e;
    if (bytes != 0)
      return std::to_string(plan.tokens) + " tokens of " + std::to_string(shape.k) +
             " choices: the first product needs a workspace, which the sums of a layer's earlier calls are kept in";
  }
  // A caller that sets no ids gets those already in the scratch.
  CUdeviceptr ids = plan.ids ? plan.ids : scratch.ids.ptr;
  using WayFn = int32_t (*)(const int64_t*, int64_t, int64_t, int32_t*, void*);
  // Turns the tokens x k ids into the plan that both products and the row kernels read, so it must
  // come first on the stream. The range is the stack's places, which may be fewer than the layer's
  // experts.
  int32_t r = lib.as<WayFn>(GpuFn::moe_way)(reinterpret_cast<const int64_t*>(ids), int64_t(plan.tokens * shape.k),
                                            int64_t(first.places), reinterpret_cast<int32_t*>(scratch.plan.ptr),
                                            stream);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return e;

  // Input rows are gathered per token, and with no weights given the result is a row per pair: 16
  // tokens of 4 choices fill 64 rows of scratch.first.
  MoeCall up{.x = input, .tokens = plan.tokens, .k = shape.k, .gather = true, .plan = scratch.plan.ptr,
             .act = uint32_t(act), .ids = ids, .y = scratch.first.ptr, .counters = scratch.counters.ptr,
             .stream = stream};
  if (Status e = call_moe_product(lib, first, up)) return e;
  CUdeviceptr activations = scratch.first.ptr;
  // A nonzero code means the library applied the activation inside the first product, so running
  // it again here would apply it twice.
  if (act == 0) {
    // A gated activation writes to a buffer of its own; the others overwrite the first product's
    // output in place.
    if (gated(shape)) activations = scratch.activations.ptr;
    if (Status e = launch_moe_activation(scratch.kernels, stream, scratch.first.ptr, activations,
                                         uint32_t(plan.tokens * shape.k), uint32_t(shape.intermediate),
                                         shape.activation, shape.swiglu_limit))
      return e;
  }
  // This path ends with partial sums only: plan.output is not written, and the caller must follow
  // with launch_row_sums.
  if (rows_second)
    return launch_row_pair(scratch.expert_kernels, stream, shape, *rows_second, activations, scratch.plan.ptr, ids,
                           scratch.partial_sums.ptr, scratch.partial_sums.bytes, plan.tokens);
  // Cleared on the first call alone, because later calls add to what is there. The calls of a step
  // must therefore start at 0 and share one scratch.
  if (running && plan.call == 0)
    if (Status e = memset_async(scratch.running_sums.ptr, scratch.running_sums.bytes, stream)) return e;
  // The input already has a row per pair, hence no gather, and the weights make the product sum a
  // token's k pairs into one output row.
  MoeCall down{.x = activations, .tokens = plan.tokens, .k = shape.k, .gather = false, .plan = scratch.plan.ptr,
               .act = 0, .weights = scratch.weights.ptr, .ids = ids, .y = plan.output,
               .workspace = running ? scratch.running_sums.ptr : 0,
               .workspace_bytes = running ? scratch.running_sums.bytes : 0, .counters = scratch.counters.ptr,
               .stream = stream};
  return call_moe_product(lib, std::get<ExpertStack>(parts.weights.second), down);
}

Status launch_row_pair(const ExpertKernels& k, CUstream stream, const MoeShape& shape, const RowStack& stack,
                       CUdeviceptr activations, CUdeviceptr plan, CUdeviceptr ids, CUdeviceptr partial,
                       uint64_t partial_bytes, uint64_t rows) {
  // The sizes are checked even for an empty step, so a stack that does not fit the layer is
  // reported whatever the row count.
  const uint64_t N = shape.intermediate, H = shape.width;
  if (N > 4096 || N % 8 != 0 || H % 32 != 0 || stack.neurons != N || stack.outputs != H ||
      stack.experts != shape.experts)
    return "sparse experts of " + std::to_string(N) + " neurons and " + std::to_string(H) + " outputs over a stack of " +
           std::to_string(stack.neurons) + " x " + std::to_string(stack.outputs) + " (" +
           std::to_string(stack.experts) + " experts)";
  if (rows == 0) return std::nullopt;
  if (Status e = check_aligned("the activations", activations)) return e;
  // One split is a float per output and pair: 16 rows of 4 choices are 64 pairs, and at 1024
  // outputs they need 262144 bytes.
  const uint64_t P = rows * shape.k, need = H * P * 4;
  if (partial_bytes < need) return partial_sums_short(P, H, need, partial_bytes);
  uint32_t splits = pair_splits(partial_bytes, P, H, k.sm_count);
  // Each bit width has its own kernel; any other width is a fault of the program, not an error
  // returned to the caller.
  CUfunction kernel = stack.bits == 4 ? k.pk_112 : stack.bits == 5 ? k.pk_113 : stack.bits == 6 ? k.pk_114 : nullptr;
  if (!kernel) internal_fault("a row stack of 4, 5 or 6 bits");
  uint64_t bytes = stack.expert_bytes, scale_bytes = stack.expert_scale_bytes;
  CUdeviceptr data = stack.data.ptr, scales = stack.scales.ptr;
  uint32_t experts = uint32_t(stack.experts), n32 = uint32_t(N), h32 = uint32_t(H);
  // The list holds addresses, so the narrowed sizes need locals of the exact width, in this order.
  LaunchArgs args = {&activations, &plan,     &ids,    &data, &scales, &bytes, &scale_bytes,
                     &partial,     &experts,  &n32,    &h32,  &splits};
  // The grid is pairs x splits x slices of 1024 outputs, so 64 pairs, 4 splits and 2688 outputs
  // launch 64 x 4 x 3 blocks of 256 threads.
  return launch_kernel(kernel, uint32_t(P), splits, ceil_div(H, 1024), 256, 1, 1, 0, stream, args);
}

// Reads the partial sums left by launch_row_pair, so it goes after it on the same stream, with the
// same rows and buffer size.
Status launch_row_sums(const ExpertKernels& k, CUstream stream, const MoeShape& shape, CUdeviceptr ids,
                       CUdeviceptr weights, CUdeviceptr partial, uint64_t partial_bytes, CUdeviceptr output,
                       uint64_t rows, CUdeviceptr host_sums) {
  if (rows == 0) return std::nullopt;
  const uint64_t H = shape.width, P = rows * shape.k, need = P * H * 4;
  if (partial_bytes < need) return partial_sums_short(P, H, need, partial_bytes);
  uint32_t splits = pair_splits(partial_bytes, P, H, k.sm_count);
  uint32_t experts = uint32_t(shape.experts), k32 = uint32_t(shape.k), h32 = uint32_t(H);
  LaunchArgs args = {&partial, &weights, &ids, &output, &experts, &k32, &h32, &splits, &host_sums};
  // One block covers 64 outputs of one row: 1024 outputs take 16 blocks a row.
  return launch_kernel(k.pk_116, uint32_t(rows), ceil_div(H, 64), 1, 256, 1, 1, 0, stream, args);
}

Status run_shared_expert(uint32_t activation, const SharedExpert* shared, const GpuLibrary& lib,
                         const MoeScratch& scratch, CUstream stream, float limit, CUdeviceptr x, uint64_t rows) {
  if (Status e = check_scratch_rows(scratch, rows)) return e;
  // A layer with no shared expert succeeds with nothing launched, and its shared buffers keep
  // whatever they held.
  if (!shared || shared->kind == SharedKind::absent || rows == 0) return std::nullopt;
  if (Status e = shared_product(lib, scratch, stream, shared->up, "up", x, rows, scratch.shared_first.ptr)) return e;
  // Relu squared works in place; other activations write to a separate buffer, which the down
  // product then reads.
  CUdeviceptr act = activation == kRelu2 ? scratch.shared_first.ptr : scratch.shared_activations.ptr;
  if (Status e = launch_moe_activation(scratch.kernels, stream, scratch.shared_first.ptr, act, uint32_t(rows),
                                       uint32_t(shared->intermediate), activation, limit))
    return e;
  if (Status e = shared_product(lib, scratch, stream, shared->down, "down", act, rows, scratch.shared_output.ptr))
    return e;
  if (shared->kind != SharedKind::gated) return std::nullopt;
  // The gate is computed from x itself, not from the expert's output, and waits in shared_gate for
  // add_shared_output.
  uint32_t width = uint32_t(shared->up.cols);
  return launch_moe_router(scratch.kernels, stream, x, width, width, shared->gate.ptr, scratch.shared_gate.ptr,
                           uint32_t(rows), 1);
}

Status run_row_experts(const RowExperts& block, const GpuLibrary& lib, const MoeScratch& scratch, CUstream stream,
                       CUdeviceptr latent_in, uint64_t rows, CUdeviceptr latent_out) {
  const MoeLayerParts& parts = block.parts;
  // With a single call no running sums are involved, so a block-layout second matrix has its
  // finished output in latent_out after this one pass.
  ProductsPlan plan{.tokens = rows, .output = latent_out, .ids = scratch.ids.ptr, .calls = 1, .call = 0};
  if (Status e = run_expert_products(parts, lib, scratch, stream, latent_in, plan)) return e;
  if (Status e = check_scratch_rows(scratch, rows)) return e;
  // Only the row layout still has partial sums to add; here no host sums are passed, hence the
  // final 0.
  if (!std::holds_alternative<RowStack>(parts.weights.second)) return std::nullopt;
  return launch_row_sums(scratch.expert_kernels, stream, parts.shape, scratch.ids.ptr, scratch.weights.ptr,
                         scratch.partial_sums.ptr, scratch.partial_sums.bytes, latent_out, rows, 0);
}

Status add_shared_output(const SharedExpert& shared, const MoeScratch& scratch, CUstream stream, uint64_t rows,
                         CUdeviceptr y) {
  if (Status e = check_scratch_rows(scratch, rows)) return e;
  if (shared.kind == SharedKind::absent || rows == 0) return std::nullopt;
  // A gate of 0 marks an ungated expert, so stale values in shared_gate are not handed to the
  // combine.
  CUdeviceptr gate = shared.kind == SharedKind::gated ? scratch.shared_gate.ptr : 0;
  return launch_moe_combine(scratch.kernels, stream, y, scratch.shared_output.ptr, gate, uint32_t(rows),
                            uint32_t(shared.down.rows));
}

// y must already hold the routed sum, since the shared output is added to it rather than stored
// over it.
Status add_shared_expert(const MoeShape& shape, const SharedExpert& shared, const GpuLibrary& lib,
                         const MoeScratch& scratch, CUstream stream, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  if (Status e = run_shared_expert(shape.activation, &shared, lib, scratch, stream, shape.swiglu_limit, x, rows))
    return e;
  return add_shared_output(shared, scratch, stream, rows, y);
}

// For a layer with no shared expert both inner steps return early, and output keeps the routed sum
// unchanged.
Status run_moe_combine(const MoeLayerParts& parts, const GpuLibrary& lib, const MoeScratch& scratch,
                       CUstream stream, CUdeviceptr x, uint64_t rows, CUdeviceptr output) {
  return add_shared_expert(parts.shape, parts.shared, lib, scratch, stream, x, rows, output);
}

}  // namespace pelk
