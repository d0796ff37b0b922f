// A qwen4x experts layer served from an expert-offloaded pack: its router (with a bias that keeps
// the router off the experts the pack lacks), its shared expert in int8 rows, its signs and expert
// map on the GPU, its expert file pinned or mapped with a read-ahead inside the run's budget, and
// its store layer with P GPU places of each half.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "offload/qx_scratch.h"
#include "offload/store.h"
#include "packer/checkpoint.h"
#include "weights/expert_files.h"
#include "weights/map.h"
#include "weights/offload_pack.h"
#include "weights/qwen4x_config.h"

namespace pelk {

// The only expert shape the experts kernels take.
inline constexpr uint64_t kQxExpertNeurons = 640;
inline constexpr uint64_t kQxExpertHidden = 2560;
// The smallest format's places: 2560 x 640 x 3/4 bytes of rows and 640 x 24 bytes of tables.
inline constexpr uint64_t kQxSmallestRowBytes = 1228800;
inline constexpr uint64_t kQxSmallestTableBytes = 15360;
// The router bias of an expert the pack lacks (bits F149F2CA).
inline constexpr float kAbsentExpertBias = -1.0e30f;

// A range of a file to read ahead: the mapping it lies in, its start and its length.
struct ReadAhead {
  std::shared_ptr<PackMapping> file;
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

// One per run, shared by every layer: pin the expert files or keep them mapped, and the
// read-ahead budget with the list of what was advised.
struct QxLoadState {
  bool pin = false;
  uint64_t budget = 0;  // bytes, decreased by every read-ahead
  std::mutex mutex;     // guards the list
  std::vector<ReadAhead> read_ahead;
};

// The buffers of a prompt taken layer by layer, for `rows` rows of k pairs: the rows the shared
// expert writes and the output is collected into, the routing results, the pairs' expert numbers,
// the routed experts' f32 sums and a second set of rows.
struct ExpertBuffers {
  DeviceBuffer hidden;       // rows x 2560 bf16
  DeviceBuffer routing;      // rows x k x 4 bytes: the pairs' weights
  DeviceBuffer entries;      // rows x k int64
  DeviceBuffer accumulator;  // rows x 2560 f32
  DeviceBuffer second;       // rows x 2560 bf16
  uint64_t rows = 0;
};

// What every experts layer of an engine shares besides the MoE scratch: the kept long-prompt
// buffers, the whole-pass switch (1: a batch over 64 rows is taken in one pass), whether copies
// were issued that nobody waited for, and whether a prompt was long enough that the prefetch plan
// keeps a whole cache's worth from now on. The top-k cap is the settings' experts_per_token_cap,
// which the store side reads as well.
struct SharedMoeState {
  std::optional<ExpertBuffers> buffers;
  uint8_t whole_pass = 0;
  bool copies_outstanding = false;
  bool large_prompt = false;
};

// What every layer's load shares: the device, the run's load state and store, the engine's
// settings, the pack, the places asked for (0: not given) and the layers' shared MoE state.
struct QxExpertsContext {
  const Device* device = nullptr;
  QxLoadState* load = nullptr;
  SharedStore store;
  std::shared_ptr<Qwen4xSettings> settings;
  const OffloadPack* pack = nullptr;
  uint64_t places = 0;
  std::shared_ptr<SharedMoeState> moe = std::make_shared<SharedMoeState>();
};

struct QxSharedExpert {
  DeviceBuffer gate_up_codes;   // 2S x 2560 int8: the gate's S rows, then the up's
  DeviceBuffer gate_up_scales;  // 2S f32
  DeviceBuffer down_codes;      // 2560 x S int8
  DeviceBuffer down_scales;     // 2560 f32
  DeviceBuffer gate;            // the shared-expert gate, as stored
  uint64_t neurons = 0;         // S
};
void drop_shared_expert(QxSharedExpert& shared);

// A store layer installed for a loaded layer, taken out of the store when the layer goes (its
// places go with the layer).
struct StoreLayerHold {
  SharedStore store;
  uint64_t layer = 0;
  StoreLayerHold() = default;
  StoreLayerHold(SharedStore s, uint64_t l) : store(std::move(s)), layer(l) {}
  StoreLayerHold(StoreLayerHold&&) = default;
  StoreLayerHold& operator=(StoreLayerHold&& o) noexcept {
    release();
    store = std::move(o.store);
    layer = o.layer;
    return *this;
  }
  ~StoreLayerHold() { release(); }
  void release();
};

// A loaded experts layer: the store side's record and everything the layer holds besides.
struct QxLayerExperts {
  Qwen4xExperts experts;
  DeviceBuffer router;
  std::optional<DeviceBuffer> router_bias;  // only when the pack lacks some experts
  QxSharedExpert shared;
  DeviceBuffer signs;
  DeviceBuffer expert_map;  // i32 a routed expert: its local number, or -1
  DeviceBuffer places_a;    // P x A; 1 byte while given back
  DeviceBuffer places_b;    // P x B; 1 byte while given back
  bool places_held = false;
  // The pair kernels' tables: the places' table (its head names the places buffers) and the pair
  // numbers 0, 1, ... of one item holding every pair of a call.
  DeviceBuffer place_table;
  DeviceBuffer pair_numbers;  // int32
  uint64_t pair_count = 0;
  std::vector<uint32_t> widths_by_expert;  // the place table's words, by local expert number
  // Each routed expert's local number when the pack lacks some (empty: the same numbers).
  std::vector<int32_t> local_numbers;
  std::vector<uint16_t> pending;  // local expert numbers the last layer-by-layer pass planned to fetch
  bool pending_held = false;
  std::shared_ptr<SharedMoeState> moe;
  std::shared_ptr<LayerExperts> files;
  StoreLayerHold store_layer;  // declared after the places: goes first
  uint64_t top_k = 0;
  float factor = 1.0f;
  bool norm_topk = true;
  uint64_t model_experts = 0;  // E
  std::array<uint64_t, 3> widths{kQxExpertHidden, kQxExpertHidden, kQxExpertNeurons};
  const Device* device = nullptr;
  QxLoadState* load = nullptr;
  uint64_t places = 0;
  uint64_t a_bytes = 0, b_bytes = 0;
  uint64_t layer = 0;

  QxLayerExperts() = default;
  QxLayerExperts(QxLayerExperts&&) = default;
  QxLayerExperts& operator=(QxLayerExperts&&) = default;
  ~QxLayerExperts() { drop_shared_expert(shared); }
  uint64_t device_bytes() const;
};

Result<QxLayerExperts, std::string> load_layer_experts(uint64_t layer, const Qwen4xConfig& config,
                                                       const Checkpoint& checkpoint, const QxExpertsContext& context);

// `count` bf16 values of a tensor (BF16 as stored, F8_E4M3 widened), or "{name}: {error}".
Result<std::vector<uint16_t>, std::string> read_bf16_tensor(const Checkpoint& checkpoint, const std::string& name,
                                                            uint64_t count);

// (address, length) of an expert's part.
using Extent = std::pair<uint64_t, uint32_t>;
// The extents inside the window, sorted and merged across gaps of at most 1 MiB, as (offset in
// the window, length).
std::vector<std::pair<uint64_t, uint64_t>> merge_read_ranges(uint64_t window_start, uint64_t window_length,
                                                             std::span<const Extent> first,
                                                             std::span<const Extent> second);

// Checks the places against the layer's files and installs the store layer.
Status make_layer_expert_store(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places,
                               std::array<HostMemory, 2> halves, const LayerExperts& files,
                               std::pair<uint64_t, uint64_t> place_bytes, std::array<CUdeviceptr, 2> bases);

}  // namespace pelk
