/*
 * Sizes and allocates the GPU buffers that the experts steps of an engine share, then routes token
 * batches into them. make_layer_scratch() turns the first layer it is given into a ScratchShape;
 * build_moe_scratch() has scratch_sizes() count the bytes, asking the library for its workspace at
 * each row count up to the capacity, and then allocates. Afterwards route_tokens() checks a batch
 * against that capacity, has the router product write the logits and has launch_router_topk()
 * choose ids and weights from them on the same stream. Failures travel upwards as text in a Result
 * or Status.
 */
#include "offload/moe_scratch.h"

#include <algorithm>
#include <array>
#include <vector>

namespace pelk {

namespace {

// One product of the library that the workspace is sized for, compared whole.
struct MoeProductShape {
  uint8_t form;
  uint64_t experts, rows, columns, k;
  uint32_t mode;
  bool second;
  bool operator==(const MoeProductShape&) const = default;
};
struct LinearProductShape {
  uint8_t form;
  uint64_t rows, columns;
  bool operator==(const LinearProductShape&) const = default;
};

// A linear search is enough for lists of at most three shapes, and a shape kept once saves a
// library query at every row count.
template <class T>
void add_distinct(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

Result<uint64_t, std::string> moe_workspace(const GpuLibrary& lib, const MoeProductShape& p, uint64_t n) {
  using Fn = int32_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t*);
  uint64_t bytes = 0;
  int32_t r = lib.as<Fn>(p.form == 0 ? GpuFn::mma_moe_workspace : GpuFn::mma12_moe_workspace)(
      int64_t(p.experts), int64_t(p.rows), int64_t(p.columns), int64_t(n), int64_t(p.k), int64_t(p.mode),
      p.second ? 1 : 0, &bytes);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(std::move(*e));
  return bytes;
}

// The largest workspace any product of the scratch asks for at 1 to `capacity` rows.
Result<uint64_t, std::string> largest_workspace(const GpuLibrary& lib, const ScratchShape& s, uint64_t capacity) {
  const MoeShape& m = s.shape;
  bool g = gated(m);
  std::vector<MoeProductShape> moe;
  add_distinct(moe, {s.library_form, m.experts, first_rows(m), m.width, m.k, fused_mode(m), false});
  // The library makes the second product only when no separate pass sums it; no activation is
  // fused into it, so its mode is 0.
  if (!s.partial_sums) add_distinct(moe, {s.library_form, m.experts, m.width, m.intermediate, m.k, 0u, true});
  std::vector<LinearProductShape> linear;
  add_distinct(linear, {s.library_form, s.first_rows, m.width});
  if (s.shared) {
    // A gated shared expert's up matrix has twice the rows: an intermediate size of 2816 makes
    // 5632.
    add_distinct(linear, {s.library_form, s.shared_intermediate << (g ? 1 : 0), s.shared_input});
    add_distinct(linear, {s.library_form, s.shared_output, s.shared_intermediate});
  }
  uint64_t most = 0;
  // Every row count is asked, not the capacity alone, so the result does not rest on the library's
  // answer growing with n. The cost is up to five queries a count: two experts products and three
  // linear ones.
  for (uint64_t n = 1; n <= capacity; ++n) {
    for (const auto& p : moe) {
      auto bytes = moe_workspace(lib, p, n);
      if (!bytes) return bytes;
      most = std::max(most, *bytes);
    }
    for (const auto& p : linear) {
      auto bytes = query_linear_workspace(lib, p.form != 0, p.rows, p.columns, n);
      if (!bytes) return bytes;
      most = std::max(most, *bytes);
    }
  }
  return most;
}

// Floor for buffers that a shape leaves unused or nearly empty, so that the slot still gets a real
// allocation.
uint64_t at_least_16(uint64_t bytes) { return std::max<uint64_t>(bytes, 16); }

}  // namespace

std::string err_scratch_rows(uint64_t rows, uint64_t capacity) {
  return std::to_string(rows) + " tokens, where the scratch is made for " + std::to_string(capacity);
}

Status check_scratch_rows(const MoeScratch& scratch, uint64_t rows) {
  if (rows > scratch.token_capacity) return err_scratch_rows(rows, scratch.token_capacity);
  return std::nullopt;
}

// With SwiGLU an intermediate size of 2048 gives 1, while 2050 leaves a remainder of 2 and gives
// 0. The workspace query and scratch_sizes() both go by this answer, so the buffers match the
// product that was asked about.
uint32_t fused_mode(const MoeShape& shape) {
  if (shape.intermediate % 64 != 0) return 0;
  return shape.activation == kSwiGlu ? 1 : shape.activation == kGeGlu ? 2 : 0;
}

Result<ScratchSizes, std::string> scratch_sizes(const GpuLibrary& lib, const ScratchShape& s, uint64_t R) {
  const MoeShape& m = s.shape;
  bool g = gated(m);
  uint32_t mode = fused_mode(m);
  bool separate = mode == 0;
  // P counts token-expert pairs: 512 tokens at 8 experts each make 4096.
  uint64_t E = m.experts, H = m.width, N = m.intermediate, N1 = first_rows(m), P = R * m.k;
  auto workspace = largest_workspace(lib, s, R);
  if (!workspace) return err(std::move(workspace).error());
  // A batch can reach no more than min(P, E) experts. In a fused mode, 8192 first rows, 4096 pairs
  // and 128 experts give 64 x 128 = 8192 counters; the floor of 262144 wins and the buffer takes
  // 1048576 bytes.
  uint64_t counters = std::max<uint64_t>(262144, (N1 >> (separate ? 6 : 7)) * std::min(P, E));
  if (!s.partial_sums) counters = std::max(counters, (H >> 6) * std::min(P, E));
  ScratchSizes z{};
  z.logits = R * E * 4;
  z.ids = P * 8;
  z.weights = P * 4;
  // With 128 experts and 4096 pairs this is 1024 + 16384 + 8 = 17416 bytes.
  z.plan = E * 8 + P * 4 + 8;
  z.gpu_ids = P * 8;
  // A fused product leaves N bf16 values a pair; run apart, it leaves all N1 of them for the
  // activation to work on.
  z.first = P * (separate ? N1 : N) * 2;
  z.activations = g && separate ? at_least_16(P * N * 2) : 16;
  z.workspace = at_least_16(*workspace);
  z.counters = 4 * counters;
  // Room for P + 512 float32 rows of width H, since 2048 bytes are 512 floats. This buffer and
  // running_sums are alternatives: the one the shape does not use shrinks to 16 bytes.
  z.partial_sums = s.partial_sums ? at_least_16((4 * P + 2048) * H) : 16;
  z.host_sums = at_least_16(std::min<uint64_t>(R, 64) * 4 * H);
  z.shared_first = s.shared ? at_least_16((s.shared_intermediate << (g ? 1 : 0)) * R * 2) : 16;
  z.shared_activations = s.shared ? at_least_16(s.shared_intermediate * R * 2) : 16;
  z.shared_output = s.shared ? at_least_16(s.shared_output * R * 2) : 16;
  z.shared_gate = R * 4;
  z.running_sums = s.partial_sums ? 16 : at_least_16(R * H * 4);
  return z;
}

Result<MoeScratch, std::string> build_moe_scratch(CUmodule module, int32_t sm_count, const GpuLibrary& lib,
                                                  const ScratchShape& shape, uint64_t capacity) {
  if (capacity == 0) return err(std::string("a scratch for no layer or no tokens"));
  // Sizes come before any allocation, so a shape the library refuses costs no device memory.
  auto sizes = scratch_sizes(lib, shape, capacity);
  if (!sizes) return err(std::move(sizes).error());
  MoeScratch s;  // a failure part-way releases what was made, in reverse order
  auto kernels = load_moe_kernels(module);
  if (!kernels) return err(std::move(kernels).error());
  s.kernels = *kernels;
  const ScratchSizes& z = *sizes;
  // A slot is assigned only once its allocation has succeeded; on an error it keeps its empty
  // default.
  auto make = [](DeviceBuffer& slot, uint64_t bytes, bool zeroed) -> Status {
    auto b = zeroed ? alloc_device_zeroed(bytes) : alloc_device(bytes);
    if (!b) return std::move(b).error();
    slot = std::move(*b);
    return std::nullopt;
  };
  // The flag asks for zero-filled memory, which the workspace and the counters start from; the
  // contents of the others are undefined until a step writes them.
  for (auto [slot, bytes, zeroed] : {std::tuple{&s.logits, z.logits, false}, {&s.ids, z.ids, false},
                                     {&s.weights, z.weights, false}, {&s.plan, z.plan, false},
                                     {&s.gpu_ids, z.gpu_ids, false}, {&s.first, z.first, false},
                                     {&s.activations, z.activations, false}, {&s.workspace, z.workspace, true},
                                     {&s.counters, z.counters, true}})
    if (Status e = make(*slot, bytes, zeroed)) return err(std::move(*e));
  auto experts = load_expert_kernels(module, sm_count);
  if (!experts) return err(std::move(experts).error());
  s.expert_kernels = *experts;
  for (auto [slot, bytes] : {std::pair{&s.partial_sums, z.partial_sums}, {&s.host_sums, z.host_sums},
                             {&s.shared_first, z.shared_first}, {&s.shared_activations, z.shared_activations},
                             {&s.shared_output, z.shared_output}, {&s.shared_gate, z.shared_gate},
                             {&s.running_sums, z.running_sums}})
    if (Status e = make(*slot, bytes, false)) return err(std::move(*e));
  // Set last, so a non-zero capacity means that the kernels and buffers are all in place.
  s.token_capacity = capacity;
  return s;
}

Result<MoeScratch*, std::string> make_layer_scratch(MoeEngine& engine, const MoeLayerParts& parts) {
  // Later calls get the same scratch without a look at `parts`, so the first layer's shape sets
  // the sizes for those that follow. The engine owns it and callers borrow the pointer.
  if (engine.scratch) return engine.scratch.get();
  if (engine.token_capacity == 0) return err(std::string("a scratch for no layer or no tokens"));
  ScratchShape s;
  const SharedExpert& shared = parts.shared;
  s.shared = shared.kind != SharedKind::absent;
  if (s.shared) {
    s.shared_intermediate = shared.intermediate;
    s.shared_input = shared.up.cols;
    s.shared_output = shared.down.rows;
  }
  s.shape = parts.shape;
  s.first_rows = parts.weights.first.rows;
  s.library_form = parts.weights.first.library_form;
  s.partial_sums = std::holds_alternative<RowStack>(parts.weights.second);
  auto made = build_moe_scratch(engine.device->module, engine.device->sm_count, *engine.library, s,
                                engine.token_capacity);
  // On a failure engine.scratch stays empty, and the next call tries again.
  if (!made) return err(std::move(made).error());
  engine.scratch = std::make_unique<MoeScratch>(std::move(*made));
  return engine.scratch.get();
}

Status launch_router_topk(const MoeScratch& scratch, CUstream stream, CUdeviceptr logits, CUdeviceptr bias,
                          CUdeviceptr scale, CUdeviceptr ids, CUdeviceptr weights, uint64_t rows,
                          const MoeShape& shape) {
  const uint64_t E = shape.experts, k = shape.k;
  // The smallest kernel that covers the expert count is taken: 300 experts use pk_117. A count of
  // 0 or above 1024 leaves a null, refused just below.
  CUfunction kernel = E == 0 ? nullptr
                      : E <= 256 ? scratch.kernels.pk_119
                      : E <= 512 ? scratch.kernels.pk_117
                      : E <= 1024 ? scratch.kernels.pk_118
                                  : nullptr;
  if (!kernel) return std::to_string(E) + " experts: the router takes 1 to 1024";
  if (k == 0 || k > 32 || k > E) return std::to_string(k) + " experts a token of " + std::to_string(E);
  // An empty batch launches nothing, but a bad shape has already been refused by now.
  if (rows == 0) return std::nullopt;
  uint32_t rows32 = uint32_t(rows), e32 = uint32_t(E), k32 = uint32_t(k);
  // One bit a switch: sigmoid scores and normalising together make 1 + 2 = 3.
  uint32_t switches = uint32_t(shape.sigmoid_scores != 0) + 2 * uint32_t(shape.normalise != 0) +
                      4 * uint32_t(shape.third_switch != 0);
  float routed = shape.routed_scale;
  LaunchArgs args = {&logits, &bias, &scale, &ids, &weights, &rows32, &e32, &k32, &switches, &routed};
  // A block of 128 threads takes four rows, rounded up: 10 rows need 3 blocks. The arguments go by
  // address, so the locals above must live until this returns.
  return launch_kernel(kernel, uint32_t((rows + 3) / 4), 1, 1, 128, 1, 1, 0, stream, args);
}

Status route_tokens(const MoeShape& shape, CUdeviceptr router, CUdeviceptr bias, CUdeviceptr scale,
                    const MoeScratch& scratch, const RouteInput& in) {
  // The logits, ids and weights were sized for token_capacity rows, so a larger batch has to be
  // stopped before either launch writes to them.
  if (Status e = check_scratch_rows(scratch, in.rows)) return e;
  if (Status e = launch_moe_router(scratch.kernels, in.stream, in.input, uint32_t(in.width), uint32_t(in.width), router,
                                   scratch.logits.ptr, uint32_t(in.rows), uint32_t(shape.experts)))
    return e;
  // Reads the logits of the launch above and relies on the shared stream to run after it.
  return launch_router_topk(scratch, in.stream, scratch.logits.ptr, bias, scale, scratch.ids.ptr, scratch.weights.ptr,
                            in.rows, shape);
}

}  // namespace pelk
