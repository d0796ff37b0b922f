/*
 * Checks the parts of an experts layer, totals and frees their GPU memory, and runs the forward of
 * a layer whose routed experts are all on the GPU. check_moe_layer compares the loaded weights
 * with the shape and moves them into a MoeLayerParts, which a layer object then holds until
 * release_layer_parts drops them. RowExperts::forward routes the tokens, projects them into
 * latent_in, runs the experts into latent_out, projects back into y and lets the combine pass
 * finish y. The two latent buffers and the scratch belong to the engine, not the layer, so one
 * forward overwrites what the last one left there.
 */
#include "offload/moe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "offload/moe_rows.h"
#include "offload/moe_scratch.h"
#include "base/text.h"

namespace pelk {

namespace {

// A plain tensor is counted by its single data buffer; for the other variants the size is taken
// from total_bytes.
uint64_t tensor_bytes(const DeviceTensor& t) {
  return t.variant == TensorVariant::plain ? t.data.bytes : t.total_bytes;
}

// One generic lambda serves both layouts, so a layout added to SecondStack needs a total_bytes
// member too.
uint64_t stack_bytes(const SecondStack& s) {
  return std::visit([](const auto& stack) { return stack.total_bytes; }, s);
}

std::string stack_mismatch(const char* which, uint64_t experts, uint64_t rows, uint64_t columns, uint64_t E,
                           uint64_t want_rows, uint64_t want_columns) {
  return std::string("the experts' ") + which + ": " + std::to_string(experts) + " experts of " +
         std::to_string(rows) + " x " + std::to_string(columns) + ", where the layer has " + std::to_string(E) +
         " of " + std::to_string(want_rows) + " x " + std::to_string(want_columns);
}

}  // namespace

// The text ends up in refusal messages. A code outside the enum falls to the default and reads as
// "Relu2".
std::string activation_name(const MoeShape& s) {
  switch (s.activation) {
    case kSwiGlu: return "SwiGlu { limit: None }";
    case kSwiGluLimit: return "SwiGlu { limit: Some(" + float_text(s.swiglu_limit, true) + ") }";
    case kGeGlu: return "GeGlu";
    default: return "Relu2";
  }
}

// These three are defined here because moe.h only declares MoeScratch, while destroying or moving
// the unique_ptr to it needs the full type from moe_scratch.h.
MoeEngine::MoeEngine() = default;
MoeEngine::MoeEngine(MoeEngine&&) noexcept = default;
MoeEngine::~MoeEngine() = default;

uint64_t layer_gpu_bytes(const MoeLayerParts& parts, const DeviceTensor& fc1, const DeviceTensor& fc2) {
  const MoeWeights& w = parts.weights;
  uint64_t bytes = w.router.bytes + w.first.total_bytes + stack_bytes(w.second);
  if (w.selection_bias) bytes += w.selection_bias->bytes;
  if (w.expert_scale) bytes += w.expert_scale->bytes;
  const SharedExpert& s = parts.shared;
  if (s.kind != SharedKind::absent) bytes += s.up.total_bytes + s.down.total_bytes;
  if (s.kind == SharedKind::gated) bytes += s.gate.bytes;
  return bytes + tensor_bytes(fc1) + tensor_bytes(fc2);
}

// The result has zero to two entries and does not say which projection an entry came from: a
// single entry may be fc2 when fc1 is plain.
std::vector<LinearShape> latent_linear_shapes(const DeviceTensor& fc1, const DeviceTensor& fc2) {
  std::vector<LinearShape> out;
  out.reserve(4);
  for (const DeviceTensor* t : {&fc1, &fc2})
    if (t->variant != TensorVariant::plain) out.push_back({t->rows, t->cols, uint8_t(t->variant)});
  return out;
}

// Assigning an empty value drops the old buffer at that statement, so the order of the lines is
// the order of release; leaving it to the member destructors would give another order. The stacks
// keep their counts and total_bytes, so layer_gpu_bytes must not be relied on after this.
void release_layer_parts(MoeLayerParts& parts, DeviceTensor& fc1, DeviceTensor& fc2) {
  MoeWeights& w = parts.weights;
  w.router = DeviceBuffer();
  w.selection_bias.reset();
  w.expert_scale.reset();
  w.first.data_buffer = DeviceBuffer();
  w.first.scale_buffer = DeviceBuffer();
  w.first.extra_buffer = DeviceBuffer();
  if (ExpertStack* blocks = std::get_if<ExpertStack>(&w.second)) {
    blocks->data_buffer = DeviceBuffer();
    blocks->scale_buffer = DeviceBuffer();
    blocks->extra_buffer = DeviceBuffer();
  } else {
    RowStack& rows = std::get<RowStack>(w.second);
    rows.data = DeviceBuffer();
    rows.scales = DeviceBuffer();
  }
  SharedExpert& s = parts.shared;
  s.up = DeviceTensor();
  s.down = DeviceTensor();
  s.gate = DeviceBuffer();
  fc1 = DeviceTensor();
  fc2 = DeviceTensor();
}

uint64_t RowExperts::gpu_bytes() const { return layer_gpu_bytes(parts, fc1_latent_proj, fc2_latent_proj); }
std::vector<LinearShape> RowExperts::linear_shapes() const {
  return latent_linear_shapes(fc1_latent_proj, fc2_latent_proj);
}

uint64_t CachedExperts::gpu_bytes() const { return layer_gpu_bytes(parts, fc1_latent_proj, fc2_latent_proj); }
std::vector<LinearShape> CachedExperts::linear_shapes() const {
  return latent_linear_shapes(fc1_latent_proj, fc2_latent_proj);
}

Status RowExperts::forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) {
  const MoeShape& shape = parts.shape;
  // Checked before any GPU work is queued, so a batch that is too large is refused with y
  // untouched.
  if (Status e = check_latent_buffers(engine, rows, shape.width)) return e;
  auto made = make_layer_scratch(engine, parts);
  if (!made) return std::move(made).error();
  const MoeScratch& scratch = **made;
  const MoeWeights& w = parts.weights;
  CUstream stream = engine.device->stream;
  RouteInput in{.stream = stream, .input = x, .width = shape.router_width, .rows = rows};
  // An absent bias or scale is passed as device address 0.
  if (Status e = route_tokens(shape, w.router.ptr, w.selection_bias ? w.selection_bias->ptr : 0,
                              w.expert_scale ? w.expert_scale->ptr : 0, scratch, in))
    return e;
  if (Status e = engine.product(fc1_latent_proj, x, rows, engine.latent_in)) return e;
  if (Status e = run_row_experts(*this, *engine.library, scratch, stream, engine.latent_in, rows, engine.latent_out))
    return e;
  // y is written here and x is handed to the combine pass afterwards, so a caller that lets the
  // two overlap gives that pass changed input.
  if (Status e = engine.product(fc2_latent_proj, engine.latent_out, rows, y)) return e;
  return run_moe_combine(parts, *engine.library, scratch, stream, x, rows, y);
}

// The layer itself is not counted: for kinds {2, 0, 2, 2} and layer 3 the result is 2. A layer
// past the end counts the whole list.
uint64_t moe_ordinal(const std::vector<uint32_t>& layer_kinds, uint64_t layer) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < layer && i < layer_kinds.size(); ++i) n += layer_kinds[i] == 2;
  return n;
}

Status check_latent_buffers(const MoeEngine& engine, uint64_t rows, uint64_t width) {
  // Two bytes a value, as the rows are bf16: 128 rows of 1024 values need 262144 bytes in each
  // buffer.
  uint64_t need = rows * width * 2;
  if (engine.latent_in_bytes < need || engine.latent_out_bytes < need)
    return std::to_string(rows) + " rows of " + std::to_string(width) + " values do not fit the engine's buffers";
  return std::nullopt;
}

Status check_moe_shape(const MoeShape& s) {
  if (s.experts < 1 || s.experts > 1024)
    return std::to_string(s.experts) + " experts: the router takes 1 to 1024";
  // With 8 experts k may be at most 8, with 128 experts at most 32.
  uint64_t most = std::min<uint64_t>(s.experts, 32);
  if (s.k < 1 || s.k > most)
    return std::to_string(s.k) + " experts a token of " + std::to_string(s.experts) + ": 1 to " +
           std::to_string(most) + " are taken";
  if (s.router_width == 0 || s.router_width % 8 != 0)
    return "a router over " + std::to_string(s.router_width) + " values: not divisible by 8";
  // For gated activations an N divisible by 32 already makes the 2N rows divisible by 64, so the
  // row test bites only for relu squared: N = 96 passes as 192 rows when gated and is refused as
  // 96 rows otherwise.
  uint64_t rows = first_rows(s);
  if (s.width == 0 || s.intermediate == 0 || s.width % 64 != 0 || s.intermediate % 32 != 0 || rows % 64 != 0)
    return "experts of hidden size " + std::to_string(s.width) + " and intermediate size " +
           std::to_string(s.intermediate) + ": the products take rows divisible by 64 (" + std::to_string(s.width) +
           " and " + std::to_string(rows) + ") and columns divisible by 32";
  // Written as a negated comparison so that a NaN limit is refused along with zero and negative
  // ones.
  if (s.activation == kSwiGluLimit && !(s.swiglu_limit > 0))
    return "a SwiGLU clamp of " + float_text(s.swiglu_limit, false);
  return std::nullopt;
}

Result<MoeLayerParts, std::string> check_moe_layer(MoeShape shape, MoeWeights weights, SharedExpert shared) {
  // On a refusal the parts go with this frame.
  if (Status e = check_moe_shape(shape)) return err(std::move(*e));
  // g is used as a shift: N << g is 2N for gated activations and N for relu squared.
  const uint64_t E = shape.experts, H = shape.width, N = shape.intermediate, g = gated(shape) ? 1 : 0;
  const ExpertStack& first = weights.first;
  if (first.experts != E || first.rows != N << g || first.columns != H)
    return err(stack_mismatch("first matrix", first.experts, first.rows, first.columns, E, N << g, H));
  if (const RowStack* rows = std::get_if<RowStack>(&weights.second)) {
    if (shape.activation != kRelu2)
      return err("a row layout for the second matrix of " + activation_name(shape) +
                 " experts: it is for relu squared, whose activations are mostly zero");
    if (rows->experts != E || rows->neurons != N || rows->outputs != H || N > 4096 || H % 32 != 0)
      return err("a row layout of " + std::to_string(rows->experts) + " experts of " + std::to_string(rows->neurons) +
                 " neurons of " + std::to_string(rows->outputs) + " outputs, where the layer has " +
                 std::to_string(E) + " of " + std::to_string(N) + " neurons of " + std::to_string(H) +
                 " outputs and the kernels take at most 4096 neurons, outputs in runs of 32");
  } else {
    // The second matrix has N columns even for gated activations, where the first has 2N rows.
    const ExpertStack& second = std::get<ExpertStack>(weights.second);
    if (second.experts != E || second.rows != H || second.columns != N)
      return err(stack_mismatch("second matrix", second.experts, second.rows, second.columns, E, H, N));
  }
  // Router values take two bytes, bias and scale values four: 128 experts over a router width of
  // 2048 need 524288 and 512 bytes. Larger buffers pass.
  bool short_router = weights.router.bytes < E * shape.router_width * 2 ||
                      (weights.selection_bias && weights.selection_bias->bytes < E * 4) ||
                      (weights.expert_scale && weights.expert_scale->bytes < E * 4);
  if (short_router) return err(std::string("the router's weights, bias or per-expert scale are smaller than the layer's experts take"));
  if (weights.selection_bias && !shape.sigmoid_scores)
    return err(std::string("a selection bias with softmax scores: only the sigmoid scores take one"));
  // The shared expert has its own intermediate size I, and its first matrix doubles with the same
  // g as the routed experts.
  if (shared.kind != SharedKind::absent) {
    const uint64_t I = shared.intermediate;
    const DeviceTensor &up = shared.up, &down = shared.down;
    if (up.rows != I << g || down.cols != I || I % 8 != 0 || up.cols % 8 != 0 || down.rows % 8 != 0)
      return err("the shared expert's matrices " + std::to_string(up.rows) + " x " + std::to_string(up.cols) +
                 " and " + std::to_string(down.rows) + " x " + std::to_string(down.cols) +
                 ", where its intermediate size " + std::to_string(I) + " wants " + std::to_string(I << g) +
                 " x (a width divisible by 8) and (a width divisible by 8) x " + std::to_string(I));
    if (shared.kind == SharedKind::gated && shared.gate.bytes < up.cols * 2)
      return err(std::string("the shared expert's gate is smaller than its input"));
  }
  return MoeLayerParts{std::move(weights), std::move(shared), shape};
}

}  // namespace pelk
