/*
 * Makes the device buffers and looks up the kernels of an experts step the first time they are
 * needed. make_moe_scratch is the entry: it builds one scratch shared through the engine, sized
 * from the layer that asks first, and one for each layer. Each is stored only when complete, so a
 * failure leaves its slot empty and the next call tries again. Later calls just return the two
 * pointers.
 */
#include "offload/qx_scratch.h"

#include <algorithm>
#include <utility>

namespace pelk {

namespace {

// The slot is assigned only after the allocation succeeded, so a failure leaves it as it was.
Status make_buffer(DeviceBuffer& slot, uint64_t bytes, bool zeroed) {
  auto b = zeroed ? alloc_device_zeroed(bytes) : alloc_device(bytes);
  if (!b) return std::move(b).error();
  slot = std::move(*b);
  return std::nullopt;
}

// Fills the slots from `from` up to but not including `to`. The ranges 0 to 7 and 7 to the kernel
// count thus cover the table without gap or overlap.
Status look_up(QxKernels& k, size_t from, size_t to, CUmodule module) {
  auto slots = qx_kernel_slots(k);
  for (size_t i = from; i < to; ++i) {
    auto f = get_kernel(module, slots[i].second);
    if (!f) return std::move(f).error();
    *slots[i].first = *f;
  }
  return std::nullopt;
}

// The engine's scratch for R = max(S, 1024) rows of k choices among E experts.
Result<MoeScratch, std::string> build_engine_scratch(const Qwen4xExperts& layer, const QxEngineShare& engine) {
  // At least 1024 rows even for a small engine: a capacity of 300 with k = 8 gives R = 1024 and P
  // = 8192.
  const uint64_t R = std::max<uint64_t>(engine.token_capacity, 1024), P = R * layer.k, E = layer.experts;
  MoeScratch s;  // a failure part-way releases what was made, in reverse order
  auto kernels = load_moe_kernels(engine.module);
  if (!kernels) return err(std::move(kernels).error());
  s.kernels = *kernels;
  // Slot, bytes and whether the memory starts as zeros; only the workspace and the counters do.
  // The plan takes 4 bytes a pair, 8 an expert and 8 more: with P = 8192 and E = 64 that is 32768
  // + 512 + 8 = 33288.
  for (auto [slot, bytes, zeroed] : {std::tuple{&s.logits, E * R * 4, false}, {&s.ids, P * 8, false},
                                     {&s.weights, P * 4, false}, {&s.plan, P * 4 + E * 8 + 8, false},
                                     {&s.gpu_ids, P * 8, false}, {&s.first, uint64_t(16), false},
                                     {&s.activations, uint64_t(16), false}, {&s.workspace, uint64_t(16), true},
                                     {&s.counters, uint64_t(16), true}})
    if (Status e = make_buffer(*slot, bytes, zeroed)) return err(std::move(*e));
  auto experts = load_expert_kernels(engine.module, engine.sm_count);
  if (!experts) return err(std::move(experts).error());
  s.expert_kernels = *experts;
  // The host sums hold 64 rows of floats, matching the 64 tokens a host share may have at most.
  for (auto [slot, bytes] : {std::pair{&s.partial_sums, uint64_t(16)}, {&s.host_sums, uint64_t(64) * kQxWidth * 4},
                             {&s.shared_first, uint64_t(16)}, {&s.shared_activations, uint64_t(16)},
                             {&s.shared_output, uint64_t(16)}, {&s.shared_gate, R * 4}})
    if (Status e = make_buffer(*slot, bytes, false)) return err(std::move(*e));
  s.token_capacity = R;
  return s;
}

Result<std::unique_ptr<QxScratch>, std::string> build_experts_scratch(const Qwen4xExperts& layer,
                                                                      const QxEngineShare& engine) {
  // R has 1024 as its floor and m has it as its ceiling. A capacity of 300 gives R = 1024 and m =
  // 300; a capacity of 4000 gives R = 4000 and m = 1024.
  const uint64_t S = engine.token_capacity, R = std::max<uint64_t>(S, 1024), m = std::min<uint64_t>(S, 1024);
  const uint64_t k = layer.k, T = layer.t_count, W = kQxWidth;
  auto s = std::make_unique<QxScratch>();
  if (Status e = look_up(s->kernels, 0, 7, engine.module)) return err(std::move(*e));
  if (Status e = make_buffer(s->device_word, 4, true)) return err(std::move(*e));
  auto front = alloc_mapped_word();
  if (!front) return err(std::move(front).error());
  s->front = std::move(*front);
  if (Status e = look_up(s->kernels, 7, kQxKernelCount, engine.module)) return err(std::move(*e));
  // Buffers with a row per pair use m, not R, which bounds their size for large capacities. The
  // float rows of pairs never fall below 4096: m = 300 and k = 8 would need 2400.
  for (auto [slot, bytes] : {std::pair{&s->float_rows, R * W * 4}, {&s->bf16_rows, R * W * 2},
                             {&s->pair_ids, k * R * 8}, {&s->pair_rows, m * k * W * 2},
                             {&s->pair_float_rows, std::max<uint64_t>(m * k, 4096) * W * 4},
                             {&s->t_half_rows, 2 * R * T}, {&s->small_block, uint64_t(32)},
                             {&s->second_bf16_rows, R * W * 2}, {&s->t_float_rows, 4 * R * T},
                             {&s->row_halves, 2 * R}, {&s->t_rows, T * W * 4}})
    if (Status e = make_buffer(*slot, bytes, false)) return err(std::move(*e));
  return s;
}

}  // namespace

// The word the front reports through, in pinned host memory that is mapped for the device, so the
// host can watch it without a copy. Only the first 4 of the 64 bytes are set here.
Result<PinnedBuffer, std::string> alloc_mapped_word() {
  auto b = alloc_pinned_mapped(64);
  if (!b) return b;
  *static_cast<volatile uint32_t*>(b->ptr) = 0;  // before any kernel can write it
  return b;
}

// The returned pointers are borrowed: the engine owns the first scratch and the layer the second,
// so they hold only as long as those owners keep them.
Result<QxScratches, std::string> make_moe_scratch(Qwen4xExperts& layer, QxEngineShare& engine) {
  if (!engine.scratch) {
    auto made = build_engine_scratch(layer, engine);
    if (!made) return err(std::move(made).error());
    if (!engine.scratch) engine.scratch = std::make_unique<MoeScratch>(std::move(*made));
  }
  if (!engine.scratch) return err(std::string("the mixture-of-experts scratch is not made"));
  if (!layer.scratch.scratch) {
    auto made = build_experts_scratch(layer, engine);
    if (!made) return err(std::move(made).error());
    if (!layer.scratch.scratch) layer.scratch.scratch = std::move(*made);
  }
  if (!layer.scratch.scratch) return err(std::string("the scratch is not made"));
  return QxScratches{engine.scratch.get(), layer.scratch.scratch.get()};
}

}  // namespace pelk
