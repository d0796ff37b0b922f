// The routed experts of one Zurezuzizud layer's step on the GPU: the latent rows rotated, each
// resident group's two products, the groups served through the store on the offloaded road (with a
// host share) or the plain road (every selected expert in a place), and the reduce that weights
// the pairs' sums, adds the host's and rotates back.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "offload/hb_layer.h"
#include "offload/hb_scratch.h"
#include "offload/host_step.h"
#include "offload/moe_scratch.h"
#include "offload/prepare.h"

namespace pelk {

// The step's experts into `output` (rows x H bf16) from `input` (rows x H bf16); x is the layer's
// input, for the shared expert. True when the shared expert was computed on the way.
Result<bool, std::string> run_block_products(const BlockExperts& block, const Device& device, const GpuLibrary& lib,
                                             const MoeScratch& scratch, const HbScratch& hb, CUdeviceptr x,
                                             CUdeviceptr input, uint64_t rows, CUdeviceptr output);

// Per pair, its expert's slot in group g, or -1 when the expert is of the other group.
Status launch_group_ids(const HbScratch& hb, CUstream stream, CUdeviceptr ids, CUdeviceptr group_of,
                        CUdeviceptr slot_of, uint32_t g, CUdeviceptr out, uint64_t pairs, uint64_t experts);
// Group g's first and second products of the pairs whose ids (slots or places) are 0 or more.
Status launch_group_products(const BlockExperts& block, const GpuLibrary& lib, const MoeScratch& scratch,
                             const HbScratch& hb, uint32_t g, CUdeviceptr ids, uint64_t pairs, uint32_t splits,
                             CUstream stream);
Status launch_block_reduce(const HbScratch& hb, CUstream stream, CUdeviceptr partial, CUdeviceptr weights,
                           CUdeviceptr ids, CUdeviceptr signs, CUdeviceptr output, CUdeviceptr host_sums,
                           uint64_t rows, uint64_t experts, uint64_t k, uint64_t width, uint32_t splits);

struct HbStepContext {
  const BlockExperts* block = nullptr;
  const GpuLibrary* lib = nullptr;
  const MoeScratch* scratch = nullptr;
  const HbScratch* hb = nullptr;
  CUstream stream = nullptr;
  CUdeviceptr x = 0;
  CUdeviceptr output = 0;
  uint64_t rows = 0;
  uint64_t pairs = 0;
  uint32_t splits = 1;
  bool shared_done = false;
};

// The products callback of the plain road, for group g: phase 0 runs the group's products on the
// places just written, phase 1 nothing.
ProductsFn group_products_callback(HbStepContext& context, uint32_t g);
// The launcher of the offloaded road: pass 0 runs the shared expert once and the group's products
// on its places, pass 1 the reduce with the host's sums.
HbLauncher offload_step_launcher(HbStepContext& context);

}  // namespace pelk
