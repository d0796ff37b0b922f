// The qwen4x experts layers' GPU workspace, at two levels made by the first step: the engine's
// MoE scratch sized for the qwen4x routing, and the experts scratch of a layer record (the step's
// twenty kernels, a device word, the front word the fused front advances in mapped host memory,
// and eleven device buffers). Rows are of the fixed width 2560.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_qx.h"
#include "offload/moe_scratch.h"
#include "offload/prepare.h"
#include "offload/store.h"

namespace pelk {

// What the experts operations use of the qwen4x engine (the engine holds one of these).
struct QxEngineShare {
  std::unique_ptr<MoeScratch> scratch;  // empty until the first experts step
  CUmodule module = nullptr;
  int32_t sm_count = 1;
  uint64_t token_capacity = 0;
  CUstream stream = nullptr;
  int32_t device_ordinal = 0;
};

// Declared in the order of making, so that a drop releases in reverse.
struct QxScratch {
  QxKernels kernels;
  DeviceBuffer device_word;  // 4 bytes, zeroed
  PinnedBuffer front;        // 64 bytes, mapped; its first word is the front word
  DeviceBuffer float_rows;        // R' x W float32
  DeviceBuffer bf16_rows;         // R' x W bf16: the tokens' activations
  DeviceBuffer pair_ids;          // k x R' int64: the selected ids
  DeviceBuffer pair_rows;         // m' x k x W bf16
  DeviceBuffer pair_float_rows;   // max(m' x k, 4096) x W float32
  DeviceBuffer t_half_rows;       // 2 x R' x T bytes
  DeviceBuffer small_block;       // 32 bytes
  DeviceBuffer second_bf16_rows;  // R' x W bf16
  DeviceBuffer t_float_rows;      // 4 x R' x T bytes
  DeviceBuffer row_halves;        // 2 x R' bytes
  DeviceBuffer t_rows;            // T x W float32
  uint32_t two = 2;
  uint64_t zero_a = 0, zero_b = 0;
  uint32_t front_runs = 0;  // advances with the front word, once per graph step

  volatile uint32_t* front_word() const { return static_cast<volatile uint32_t*>(front.ptr); }
};

struct QxScratchCell {
  std::unique_ptr<QxScratch> scratch;
};

// The front kernel's values of a layer, passed through as they are: the routed scale, the top-k's
// switches (bit 0 sigmoid scores, bit 1 normalised weights, bit 2 logits rounded to bf16), the
// router bias's address (f32 an expert) when there is one, and the router weights [experts x 2560]
// bf16, a per-expert scale of the weights (f32, or 0) and a third address the front does not read.
struct QxFrontValues {
  float scale = 0;
  int32_t value = 0;
  std::array<uint8_t, 3> flags{};  // one mask: bit 0, 1, 2
  std::optional<uint64_t> extra;
  std::array<CUdeviceptr, 3> pointers{};
};

// The engine configuration's parts the layers share.
struct Qwen4xSettings {
  uint64_t experts_per_token_cap = 0;  // 0: none
  uint8_t drain_request = 0;
};

struct Qwen4xExperts;
// The engine's launch of a layer's products on its stream, before the host share.
using QxExpertProducts =
    std::function<Status(Qwen4xExperts& layer, QxEngineShare& engine, MoeScratch& moe, QxScratch& experts,
                         uint64_t tokens)>;
// The graph step's products context: launches the routed GPU products (when the info says so).
struct QxProductsContext {
  std::function<Status(const ProductsInfo&)> launch_routed;
};
struct QxProductsCell {
  QxProductsContext context;
  bool held = false;
};

// What the store side uses of a qwen4x experts layer.
struct Qwen4xExperts {
  uint64_t k = 0;
  uint64_t experts = 0;
  uint64_t t_count = 0;
  uint64_t width = kQxWidth;
  QxFrontValues front;
  SharedStore store;
  std::shared_ptr<Qwen4xSettings> settings;
  QxProductsCell products;
  QxExpertProducts expert_products;
  uint64_t store_layer = 0;
  QxScratchCell scratch;
};

// 64 bytes of page-locked host memory mapped for the GPU, its first 32-bit word 0.
Result<PinnedBuffer, std::string> alloc_mapped_word();

struct QxScratches {
  MoeScratch* moe = nullptr;
  QxScratch* experts = nullptr;
};
// Both levels, each made by the first call that finds it missing; a failure leaves nothing of the
// failing level and keeps a level made before.
Result<QxScratches, std::string> make_moe_scratch(Qwen4xExperts& layer, QxEngineShare& engine);

}  // namespace pelk
