// The launchers of an experts layer's products: the routed experts through the GPU library's MoE
// products (and the row-layout second matrix through the engine's own pair kernels), the pass that
// adds the pairs' partial sums, the shared expert, and its combine with the routed sum.
#pragma once

#include <cstdint>

#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "offload/moe.h"
#include "offload/moe_scratch.h"

namespace pelk {

// What one call of the routed products covers: `tokens` rows, the ids the products read (experts of
// a full stack, places of a stack of places; -1 for a pair computed elsewhere), the output rows,
// and where the call stands among the calls of its layer step (one per group of places). With a
// block-layout second matrix and several calls, the scratch's running sums carry the step's sums
// from call to call.
struct ProductsPlan {
  uint64_t tokens = 0;
  CUdeviceptr output = 0;
  CUdeviceptr ids = 0;
  uint64_t calls = 1;
  uint64_t call = 0;
};

// The split count of the pair kernels: min(bytes / (H P 4), clamp(ceil(min(2 SM, 512) / P), 1, 8)).
uint32_t pair_splits(uint64_t bytes, uint64_t pairs, uint64_t width, uint32_t sm_count);

// One of the library's MoE products over a stack.
struct MoeCall {
  CUdeviceptr x = 0;
  uint64_t tokens = 0;
  uint64_t k = 0;
  bool gather = true;  // x holds a row per token (else a row per pair)
  CUdeviceptr plan = 0;
  uint32_t act = 0;
  CUdeviceptr weights = 0;  // float32 per pair, or 0 for a row per pair
  CUdeviceptr ids = 0;
  CUdeviceptr y = 0;
  CUdeviceptr workspace = 0;
  uint64_t workspace_bytes = 0;
  CUdeviceptr counters = 0;
  CUstream stream = nullptr;
};
Status call_moe_product(const GpuLibrary& lib, const ExpertStack& stack, const MoeCall& call);

Status run_expert_products(const MoeLayerParts& parts, const GpuLibrary& lib, const MoeScratch& scratch,
                           CUstream stream, CUdeviceptr input, const ProductsPlan& plan);

Status launch_row_pair(const ExpertKernels& k, CUstream stream, const MoeShape& shape, const RowStack& stack,
                       CUdeviceptr activations, CUdeviceptr plan, CUdeviceptr ids, CUdeviceptr partial,
                       uint64_t partial_bytes, uint64_t rows);
Status launch_row_sums(const ExpertKernels& k, CUstream stream, const MoeShape& shape, CUdeviceptr ids,
                       CUdeviceptr weights, CUdeviceptr partial, uint64_t partial_bytes, CUdeviceptr output,
                       uint64_t rows, CUdeviceptr host_sums);

Status run_shared_expert(uint32_t activation, const SharedExpert* shared, const GpuLibrary& lib,
                         const MoeScratch& scratch, CUstream stream, float limit, CUdeviceptr x, uint64_t rows);
Status run_row_experts(const RowExperts& block, const GpuLibrary& lib, const MoeScratch& scratch, CUstream stream,
                       CUdeviceptr latent_in, uint64_t rows, CUdeviceptr latent_out);
// The shared expert's output, computed earlier in the step, added to y (the routed sum).
Status add_shared_output(const SharedExpert& shared, const MoeScratch& scratch, CUstream stream, uint64_t rows,
                         CUdeviceptr y);
// The shared expert run on x, then its output added to y.
Status add_shared_expert(const MoeShape& shape, const SharedExpert& shared, const GpuLibrary& lib,
                         const MoeScratch& scratch, CUstream stream, CUdeviceptr x, uint64_t rows, CUdeviceptr y);
// The shared expert on x, then its output added into `output` (the routed sum).
Status run_moe_combine(const MoeLayerParts& parts, const GpuLibrary& lib, const MoeScratch& scratch,
                       CUstream stream, CUdeviceptr x, uint64_t rows, CUdeviceptr output);

}  // namespace pelk
