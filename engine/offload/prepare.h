// The experts step of one offloaded layer: the selection read back while the caller's overlap work
// runs, the distinct experts cut into groups when they outnumber the layer's places, and for each
// group the places claimed, the missing experts copied, the place of every pair uploaded, and the
// caller's products called; or, with a host share, the whole call handed to the host experts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gpu/dev.h"
#include "offload/store.h"

namespace pelk {

// One call, filled by the engine; the device arrays are the engine's. Pair p belongs to token
// p / k, with k = pairs / tokens.
struct ExpertsCall {
  CUdeviceptr ids = 0;          // int64 per pair
  CUdeviceptr weights = 0;      // float32 per pair
  CUdeviceptr activations = 0;  // tokens x width bf16, read back only for a host share
  CUdeviceptr places = 0;       // int64 per pair: written here, -1 for a pair no place serves
  CUdeviceptr host_out = 0;     // tokens x width float32 host sums (the host share writes them)
  uint64_t tokens = 0;
  uint64_t pairs = 0;
};

// What the products callback is told: the places the closing pass consults and the host sums it
// adds (each 0 for none), and whether any pair is served by a place.
struct ProductsInfo {
  CUdeviceptr places = 0;
  CUdeviceptr host_out = 0;
  uint8_t gpu_pairs = 1;
};

using OverlapFn = std::function<Status()>;
// (phase 0 or 1, group, groups, info)
using ProductsFn = std::function<Status(uint32_t phase, uint64_t group, uint64_t groups, const ProductsInfo& info)>;

// A call with a host share, as the host experts' roads receive it.
struct HostShareCall {
  StoreCell* cell = nullptr;
  uint64_t layer = 0;
  CUstream stream = nullptr;
  const ExpertsCall* call = nullptr;
  std::vector<uint16_t> distinct;
  std::vector<int64_t> ids;
  std::vector<float> weights;
  const ProductsFn* products = nullptr;
  bool graph_step = false;
};

Status prepare_layer_experts(StoreCell& cell, uint64_t layer, const Device& device, const ExpertsCall& call,
                             const OverlapFn& overlap, const ProductsFn& products);

}  // namespace pelk
