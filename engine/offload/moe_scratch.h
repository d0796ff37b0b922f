// The GPU workspace of an engine's experts steps, made once for the engine's token capacity, and
// the routing of a batch: the router product and the top-k choice into the scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern_moe.h"
#include "offload/moe.h"

namespace pelk {

struct ScratchShape {
  bool shared = false;
  uint64_t shared_intermediate = 0;
  uint64_t shared_input = 0;   // columns of the shared expert's up matrix
  uint64_t shared_output = 0;  // rows of its down matrix
  MoeShape shape;
  uint64_t first_rows = 0;  // of one expert's first matrix
  uint8_t library_form = 0;  // 0: the mma functions, else the mma12 ones
  bool partial_sums = false;  // the second matrix is summed by a pass of its own
};

struct StreamingPrefill;
// Releases the streaming prefill's record (its copier thread first).
struct StreamingPrefillDrop {
  void operator()(StreamingPrefill* record) const;
};

struct MoeScratch {
  MoeKernels kernels;
  DeviceBuffer logits;         // R x E float32
  DeviceBuffer ids;            // P int64
  DeviceBuffer weights;        // P float32
  DeviceBuffer plan;           // the library's routing plan
  DeviceBuffer gpu_ids;        // P int64: a place, or -1 for a pair computed elsewhere
  DeviceBuffer first;          // the experts' first products, bf16
  DeviceBuffer activations;    // bf16, when the activation runs apart from a gated product
  DeviceBuffer workspace;      // the library's, zero-filled
  DeviceBuffer counters;       // zero-filled
  DeviceBuffer partial_sums;   // float32
  DeviceBuffer host_sums;      // min(R, 64) x H float32
  DeviceBuffer shared_first;
  DeviceBuffer shared_activations;
  DeviceBuffer shared_output;
  DeviceBuffer shared_gate;    // R float32
  uint64_t token_capacity = 0;
  ExpertKernels expert_kernels;
  DeviceBuffer running_sums;   // R x H float32, when partial sums are off: a step over several groups
  // The streaming prefill of long prompt chunks: absent until its first call makes it.
  std::unique_ptr<StreamingPrefill, StreamingPrefillDrop> streaming_prefill;
};

// "{rows} tokens, where the scratch is made for {capacity}".
std::string err_scratch_rows(uint64_t rows, uint64_t capacity);
Status check_scratch_rows(const MoeScratch& scratch, uint64_t rows);

// The fused mode of the library's first product: 1 for SwiGLU, 2 for GeGLU, with N a multiple of
// 64; else 0 (the activation runs apart).
uint32_t fused_mode(const MoeShape& shape);

// The byte counts the scratch's buffers take, in field order, before the 1-byte rounding of the
// allocator; the workspace is asked of the library.
struct ScratchSizes {
  uint64_t logits, ids, weights, plan, gpu_ids, first, activations, workspace, counters, partial_sums, host_sums,
      shared_first, shared_activations, shared_output, shared_gate, running_sums;
};
Result<ScratchSizes, std::string> scratch_sizes(const GpuLibrary& lib, const ScratchShape& s, uint64_t capacity);

Result<MoeScratch, std::string> build_moe_scratch(CUmodule module, int32_t sm_count, const GpuLibrary& lib,
                                                  const ScratchShape& shape, uint64_t capacity);
// The engine's scratch, made from this layer's shape by the first call.
Result<MoeScratch*, std::string> make_layer_scratch(MoeEngine& engine, const MoeLayerParts& parts);

Status launch_router_topk(const MoeScratch& scratch, CUstream stream, CUdeviceptr logits, CUdeviceptr bias,
                          CUdeviceptr scale, CUdeviceptr ids, CUdeviceptr weights, uint64_t rows,
                          const MoeShape& shape);

// Input rows [rows x width] bf16, routed into the scratch's ids and weights.
struct RouteInput {
  CUstream stream = nullptr;
  CUdeviceptr input = 0;
  uint64_t width = 0;
  uint64_t rows = 0;
};
Status route_tokens(const MoeShape& shape, CUdeviceptr router, CUdeviceptr bias, CUdeviceptr scale,
                    const MoeScratch& scratch, const RouteInput& in);

}  // namespace pelk
