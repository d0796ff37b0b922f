// An experts layer of a mixture-of-experts model: its shape, its GPU parts, the shared expert, the
// four-operation interface the engine calls per layer and step, and the checks that put the parts
// of a layer together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "offload/moe_stack.h"
#include "weights/upload.h"

namespace pelk {

// Activation codes: 0 SwiGLU, 1 SwiGLU with a limit, 2 GeGLU, 3 relu squared. The gated ones (0 to
// 2) hold the gate and up projections in one first matrix of 2N rows, relu squared the up alone.
enum : uint32_t { kSwiGlu = 0, kSwiGluLimit = 1, kGeGlu = 2, kRelu2 = 3 };

struct MoeShape {
  uint32_t activation = kSwiGlu;
  float swiglu_limit = 0;
  uint64_t k = 0;  // experts per token
  float routed_scale = 1.0f;
  uint8_t sigmoid_scores = 0;
  uint8_t normalise = 0;
  uint8_t third_switch = 0;  // the logits rounded to bf16 before scoring
  uint64_t experts = 0;
  uint64_t router_width = 0;
  uint64_t width = 0;         // H, the experts' input and output width
  uint64_t intermediate = 0;  // N
};

inline bool gated(const MoeShape& s) { return s.activation != kRelu2; }
// Rows of one expert's first matrix: N, doubled for the gated activations.
inline uint64_t first_rows(const MoeShape& s) { return s.intermediate << (gated(s) ? 1 : 0); }
// The readable form of an activation: "SwiGlu { limit: None }", "GeGlu", "Relu2".
std::string activation_name(const MoeShape& s);

struct MoeWeights {
  std::optional<DeviceBuffer> selection_bias;  // E float32
  std::optional<DeviceBuffer> expert_scale;    // E float32
  ExpertStack first;
  SecondStack second;
  DeviceBuffer router;  // E x router width bf16
};

enum class SharedKind : uint32_t { plain = 0, gated = 1, absent = 2 };

struct SharedExpert {
  SharedKind kind = SharedKind::absent;
  DeviceBuffer gate;  // gated only: at least width x 2 bytes
  DeviceTensor up;
  DeviceTensor down;
  uint64_t intermediate = 0;
};

struct MoeLayerParts {
  MoeWeights weights;
  SharedExpert shared;
  MoeShape shape;
};

struct LinearShape {
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint8_t form = 0;
  bool operator==(const LinearShape&) const = default;
};

struct MoeScratch;

// Releases a layer's GPU parts in order: the router weights, the selection bias, the per-expert
// scale, the first stack's data and scales, the second stack's two buffers, the shared expert's up,
// down and gate, then the two latent projections.
void release_layer_parts(MoeLayerParts& parts, DeviceTensor& fc1, DeviceTensor& fc2);

// The engine fields an experts layer works with, and the engine's product of its latent
// projections (a packed or plain matrix times `rows` rows into `out`).
struct MoeEngine {
  const Device* device = nullptr;
  const GpuLibrary* library = nullptr;
  uint64_t token_capacity = 0;
  CUdeviceptr latent_in = 0;
  uint64_t latent_in_bytes = 0;
  CUdeviceptr latent_out = 0;
  uint64_t latent_out_bytes = 0;
  std::unique_ptr<MoeScratch> scratch;  // made by the first forward
  std::function<Status(const DeviceTensor& matrix, CUdeviceptr in, uint64_t rows, CUdeviceptr out)> product;

  MoeEngine();
  MoeEngine(MoeEngine&&) noexcept;
  ~MoeEngine();
};

// The interface of an experts layer.
class MoeBlock {
 public:
  virtual ~MoeBlock() = default;
  // y [rows x hidden] bf16 = the layer's output for x [rows x hidden] bf16.
  virtual Status forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) = 0;
  virtual bool is_resident() const = 0;
  virtual uint64_t gpu_bytes() const = 0;
  virtual std::vector<LinearShape> linear_shapes() const = 0;
};

// Every routed expert on the GPU.
struct RowExperts final : MoeBlock {
  MoeLayerParts parts;
  DeviceTensor fc1_latent_proj;
  DeviceTensor fc2_latent_proj;

  RowExperts(MoeLayerParts p, DeviceTensor fc1, DeviceTensor fc2)
      : parts(std::move(p)), fc1_latent_proj(std::move(fc1)), fc2_latent_proj(std::move(fc2)) {}
  ~RowExperts() override { release_layer_parts(parts, fc1_latent_proj, fc2_latent_proj); }
  RowExperts(const RowExperts&) = delete;
  RowExperts& operator=(const RowExperts&) = delete;
  Status forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) override;
  bool is_resident() const override { return true; }
  uint64_t gpu_bytes() const override;
  std::vector<LinearShape> linear_shapes() const override;
};

class StoreCell;

// Routed experts in host memory behind the shared expert store, registered under the layer's MoE
// ordinal; its forward steps through prepare_layer_experts (offload/forwards).
struct CachedExperts final : MoeBlock {
  MoeLayerParts parts;
  DeviceTensor fc1_latent_proj;
  DeviceTensor fc2_latent_proj;
  std::shared_ptr<StoreCell> store;
  uint64_t moe_ordinal = 0;

  CachedExperts(MoeLayerParts p, DeviceTensor fc1, DeviceTensor fc2, std::shared_ptr<StoreCell> s, uint64_t ordinal)
      : parts(std::move(p)),
        fc1_latent_proj(std::move(fc1)),
        fc2_latent_proj(std::move(fc2)),
        store(std::move(s)),
        moe_ordinal(ordinal) {}
  // The store handle goes first: when it is the last one, the store waits for its copy thread,
  // which may still be filling this layer's places, before they are freed.
  ~CachedExperts() override {
    store.reset();
    release_layer_parts(parts, fc1_latent_proj, fc2_latent_proj);
  }
  CachedExperts(const CachedExperts&) = delete;
  CachedExperts& operator=(const CachedExperts&) = delete;
  Status forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) override;
  bool is_resident() const override { return false; }
  uint64_t gpu_bytes() const override;
  std::vector<LinearShape> linear_shapes() const override;
};

// The GPU bytes of a layer's parts and its two latent projections.
uint64_t layer_gpu_bytes(const MoeLayerParts& parts, const DeviceTensor& fc1, const DeviceTensor& fc2);
// One entry for each latent projection held packed, fc1 first.
std::vector<LinearShape> latent_linear_shapes(const DeviceTensor& fc1, const DeviceTensor& fc2);

// The layers before `layer` whose kind is the mixture-of-experts kind (2).
uint64_t moe_ordinal(const std::vector<uint32_t>& layer_kinds, uint64_t layer);

// "{rows} rows of {H} values do not fit the engine's buffers" when either latent buffer is short.
Status check_latent_buffers(const MoeEngine& engine, uint64_t rows, uint64_t width);

Status check_moe_shape(const MoeShape& shape);
// The parts, checked against the shape; on a refusal every part is released.
Result<MoeLayerParts, std::string> check_moe_layer(MoeShape shape, MoeWeights weights, SharedExpert shared);

}  // namespace pelk
