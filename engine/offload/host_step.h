// The offloaded experts step of a Zurezuzizud layer with a host share: per call, which selected
// experts are copied into GPU places and which are computed on the host, both sides run at once,
// and the host sums added by the layer's closing pass. The planning pieces here (choose_fetches,
// the host pair time) serve the host share of the other layer kinds too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cpu/cpu_hb.h"
#include "offload/hb_host.h"
#include "offload/place_table.h"
#include "offload/store.h"

namespace pelk {

// A layer's two bit groups in the store: each group's store layer, and for every expert of the
// model its group (0, 1, any other value: neither) and its index in that group.
struct HbGroups {
  std::array<std::optional<uint64_t>, 2> layers;
  std::vector<uint8_t> where;
  std::vector<uint16_t> index;
};

// One call's device arrays; pair p belongs to token p / k.
struct HbCall {
  std::array<CUdeviceptr, 2> places{};  // int64 per pair, -1: not on the GPU
  CUdeviceptr ids = 0;                  // int64 per pair
  CUdeviceptr weights = 0;              // f32 per pair
  CUdeviceptr input = 0;                // f32, tokens x width
  CUdeviceptr gpu_ids = 0;              // int64 per pair, -1: computed elsewhere
  CUdeviceptr host_sum = 0;             // f32, tokens x width
  uint64_t tokens = 0;
  uint64_t pairs = 0;
};

// (pass 0 or 1, group, GPU ids or 0, host sums or 0, whether the group has GPU pairs)
using HbLauncher =
    std::function<Status(uint32_t pass, uint32_t group, CUdeviceptr gpu_ids, CUdeviceptr host_sum, bool any_gpu)>;

inline constexpr uint64_t kHostShareTokens = 64;

Status run_offloaded_experts(StoreCell& cell, const HbGroups& groups, const Device& device, const HbCall& call,
                             const HbLauncher& launch);

// ---- planning ------------------------------------------------------------------------------------

struct PlanCosts {
  double copy_us = 0;       // per reference expert
  double host_overhead = 0; // per call
  double host_pair_us = 0;
  double backlog_us = 0;
};

struct PlanSettings {
  uint8_t mode = 3;
  uint64_t recent_window = 16;
  uint64_t prefetch_limit = 4;
};
PlanSettings plan_settings(const ExpertStore& store);
PlanCosts plan_costs(const ExpertStore& store);

struct FetchRecord {
  std::vector<uint16_t> gpu_experts;  // placed before and claimed now, in distinct order
  Placement claim;
  std::vector<uint16_t> host_experts;
  std::vector<uint16_t> prefetch;
};

// One group of choose_fetches: its layer, its distinct experts, the pairs of each expert (by
// expert index), the host half's last host use, the step and the copy scale.
struct FetchGroup {
  PlaceTable* places = nullptr;
  std::vector<uint16_t> distinct;
  std::vector<uint64_t> pairs_per_expert;
  std::vector<uint64_t>* last_host_use = nullptr;
  uint64_t step = 0;
  double copy_scale = 1.0;
};

Result<std::vector<FetchRecord>, std::string> choose_fetches(std::vector<FetchGroup>& groups, const PlanSettings& settings,
                                                             const PlanCosts& costs);

struct ExpertPlan {
  std::array<std::vector<uint16_t>, 2> distinct;
  std::array<std::vector<int32_t>, 2> pair_indices;
  std::array<std::vector<int64_t>, 2> pair_places;
  std::vector<HostPair> host_pairs;
  std::array<std::optional<FetchRecord>, 2> fetch;
};

struct PlanSlot {
  LayerState* state = nullptr;
  uint64_t step = 0;
  double copy_scale = 1.0;
};

Result<ExpertPlan, std::string> plan_host_share(const std::array<std::optional<PlanSlot>, 2>& slots,
                                                const std::vector<uint8_t>& where, const std::vector<uint16_t>& index,
                                                const std::vector<int64_t>& ids, uint64_t pairs,
                                                const PlanSettings& settings, const PlanCosts& costs);

// The host pair time learned from one run of `jobs` pairs in `micros`, unless estimates are frozen.
void learn_host_pair_time(ExpertStore& store, double micros, uint64_t jobs);

// ---- host pairs in batches -----------------------------------------------------------------------

struct HostBatch {
  uint64_t start = 0, end = 0;
  std::array<std::vector<uint16_t>, 2> experts;
  bool operator==(const HostBatch&) const = default;
};

std::array<std::optional<uint64_t>, 2> host_room_limits(const HbGroups& groups, const ExpertStore& store);
std::vector<HostBatch> batch_host_pairs(std::span<const HostPair> host_pairs,
                                        const std::array<std::vector<int32_t>, 2>& pair_indices,
                                        const std::array<std::optional<uint64_t>, 2>& limits);
std::array<LayerState*, 2> pick_group_states(ExpertStore& store, const std::array<std::optional<uint64_t>, 2>& layers);
Status load_batch_experts(ExpertStore& store, const std::array<LayerState*, 2>& states,
                          const std::array<std::vector<uint16_t>, 2>& experts);
Result<std::vector<HbExpert>, std::string> collect_hb_pairs(std::span<const HostPair> run, const ExpertStore& store,
                                                            const HbGroups& groups,
                                                            const std::array<std::vector<int32_t>, 2>& pair_indices);
std::vector<HbPair> make_hb_jobs(std::span<const HostPair> run, const std::vector<HbExpert>& records, uint64_t k,
                                 const std::vector<float>& weights);
// Sums host row i into the row of token (pair of i) / k, and copies the sums to the device.
Status add_host_rows(ExpertCache& cache, std::span<const uint64_t> host_pairs, uint64_t width, uint64_t tokens,
                     uint64_t k, CUdeviceptr host_sum, CUstream stream);

}  // namespace pelk
