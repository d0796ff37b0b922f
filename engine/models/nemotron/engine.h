// The Nemotron-H engine: one sequence at a time on one GPU, through Mamba-2 mixers, attention layers
// and mixture-of-experts layers (each layer after its own RMS norm, added to the residual stream),
// then the final norm and the LM head or the tied embedding. Every buffer, state, cache and
// workspace is made once by make_nemotron_h_engine for `chunk` rows, so no step allocates device
// memory and the one-row pass can be captured as a graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "core/engine.h"
#include "gpu/dev.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "gpu/kern_nh.h"
#include "models/dense/model.h"
#include "models/dense/policy.h"
#include "models/nemotron/products.h"
#include "models/nemotron/sizes.h"
#include "models/nemotron/weights.h"
#include "offload/moe.h"

namespace pelk {

// One sequence at a time: no KV slots and no prefix reuse, so not a BatchEngine.
struct NemotronHEngine final : Engine {
  Stream device_stream;  // owns device.stream: declared first, so released after everything using it
  Device device;
  GpuLibrary gpu;
  GenericKernels generic;
  NhWeights weights;
  NhKernels kernels;
  NhSizes sizes;  // chunk, capacity and the mixer's widths
  DeviceBuffer x, normed, layer_out;  // [chunk x hidden]
  DeviceBuffer proj_out;              // [chunk x proj width]: in_proj or q/k/v rows; the experts' latent in
  DeviceBuffer conv_out;              // [chunk x conv_dim]; the experts' latent out
  DeviceBuffer scan_out;              // [chunk x d_inner]
  DeviceBuffer attn;                  // [chunk x 128 A]
  DeviceBuffer head_in;               // [hidden]: the normed last row
  DeviceBuffer logits;                // [vocabulary]
  DeviceBuffer embed_block, embed_batch, block_index;
  DeviceBuffer positions;        // chunk 32-bit positions
  DeviceBuffer decode_position;  // the one-row pass's 32-bit position, read by the graph
  DeviceBuffer argmax_ids, argmax_values;
  CandidateBuffers sampling;
  DeviceBuffer partials;  // decode attention's 16 splits a query head
  ScanWorkspace scan_workspace;
  DeviceBuffer workspace, aux;
  std::optional<CublasHandle> cublas;
  DeviceBuffer unpacked;  // one matrix unpacked to bf16 for a dense product
  int32_t gpu_kind = 0;
  DeviceBuffer kv_cache, ssm_states, conv_states;
  std::optional<CudaGraph> graph;
  PinnedBuffer readback;  // the argmax id at byte 0, its logit at byte 8, the next decode position at byte 64
  uint64_t position = 0;  // positions of the current request in the caches and states
  MoeEngine moe;          // what the experts blocks read of the engine; their scratch is made on first use
  bool chunked_scan = true;
  bool tiled_fallback = false;
  ProductPolicy policy;

  NemotronHEngine() = default;
  NemotronHEngine(NemotronHEngine&&) = default;
  // Once the stream is idle: the weights first, then the buffers in the order they were made, the
  // graph, the read-back area and the experts' scratch; the stream last.
  ~NemotronHEngine() override;

  uint64_t chunk() const { return sizes.chunk; }
  uint64_t context_limit() const override { return sizes.capacity; }
  // Resets, runs the prompt in passes of `chunk` rows (the head on the last) and decodes one token
  // a pass until an end or stop id (reason 0), max_tokens or a full cache (1), or the sink's
  // refusal (2).
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override;
};

// The engine is returned by value, as the Gemma 4 builder returns its own; the loading road boxes it.
Result<NemotronHEngine, std::string> make_nemotron_h_engine(const std::string& dir, const NhOptions& options,
                                                            MoeBlockFactory load_experts);

// (rows, columns, form) of every packed matrix of every loaded layer, in layer and matrix order.
std::vector<std::tuple<uint64_t, uint64_t, TensorVariant>> collect_packed_shapes(
    const std::vector<std::optional<NhLayer>>& layers);

// Whether some loaded layer's experts block lives outside the GPU.
bool any_block_offloaded(const std::vector<std::optional<NhLayer>>& layers);

// Position 0, GPU sampling off, the Mamba-2 states zeroed, the stream finished. The KV cache is
// kept: positions past `position` are never read.
Status reset_nh(NemotronHEngine& e);

// One real one-row pass at position 0, then the capture of the same pass; the state is reset.
Status capture_nh_decode_graph(NemotronHEngine& e);

}  // namespace pelk
