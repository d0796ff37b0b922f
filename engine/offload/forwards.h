// The forwards of the experts layers whose routed experts are not all held as GPU stacks: the
// cached layer through the expert store, the Zurezuzizud layer through its own step, and the
// closing step that adds the shared expert's output.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "offload/hb_layer.h"
#include "offload/moe.h"
#include "offload/moe_scratch.h"
#include "offload/prepare.h"

namespace pelk {

// The engine scratch's shape for a Zurezuzizud layer: the shared expert, the first matrix of N rows
// and the partial sums of the pair kernels.
ScratchShape block_scratch_shape(const BlockExperts& block);

Status block_experts_forward(BlockExperts& block, MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y);
Status cached_experts_forward(CachedExperts& block, MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y);

// As add_shared_output (offload/moe_rows); a layer without a shared expert adds nothing.
Status add_cached_shared_output(const SharedExpert& shared, const MoeScratch& scratch, CUstream stream,
                                uint64_t rows, CUdeviceptr y);

struct CachedStep {
  const CachedExperts* block = nullptr;
  const MoeEngine* engine = nullptr;
  const MoeScratch* scratch = nullptr;
  CUstream stream = nullptr;
  CUdeviceptr x = 0;
  uint64_t rows = 0;
  bool products_called = false;
};

// The products callback of a cached layer's step: phase 0 runs the shared expert (with the first
// group) and the products on the places; phase 1 adds the row layout's partial sums and the host's.
Status cached_products_callback(CachedStep& step, uint32_t phase, uint64_t group, uint64_t groups,
                                const ProductsInfo& info);

}  // namespace pelk
