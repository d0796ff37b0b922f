// The Qwen 3.5 engine: one sequence at a time on one GPU, through layers of gated delta-rule
// linear attention (with its convolution and recurrent state) and of full attention with head
// 256 and an output gate. Every buffer, cache, state and workspace is allocated once by
// make_qwen35_engine, so that no step allocates device memory and the one-token step can be
// captured as a graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/engine.h"
#include "gpu/dev.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "gpu/kern_qwen35.h"
#include "models/dense/model.h"
#include "models/dense/policy.h"
#include "models/dense/products.h"
#include "models/qwen35/weights.h"

namespace pelk {

struct Qwen35Options {
  uint64_t context = 0;  // tokens asked for
  uint64_t chunk = 0;    // rows of one prompt step; 0 counts as 1
  int32_t device = 0;    // GPU ordinal
  uint8_t layout = kNoLayout;
  bool capture_graph = false;
  bool lm_head = true;       // compute the head on a prompt's last chunk
  bool chunked_delta = true; // prompt chunks run the chunked delta rule
};

// The step's device buffers, C rows each unless said otherwise.
struct Qwen35Buffers {
  DeviceBuffer residual, normed;    // [C x H]
  DeviceBuffer mixed;               // the wider of the qkvz and qkv products
  DeviceBuffer ba;                  // [C x 2 Vh]
  DeviceBuffer conv;                // [C x channels]
  DeviceBuffer delta;               // [C x Vh 128]
  DeviceBuffer queries, attention;  // [C x A 256]
  DeviceBuffer projection;          // [C x H]
  DeviceBuffer gate_up, activation; // [C x 2I], [C x I]
  DeviceBuffer mlp;                 // [C x H]
  DeviceBuffer final_normed;        // [1 x H]
  DeviceBuffer logits;              // [1 x V]
  DeviceBuffer embed_block, embed_blocks, placements;
  DeviceBuffer positions;           // C 32-bit prompt positions
  DeviceBuffer decode_position;     // the decode step's 32-bit position
  DeviceBuffer argmax_id, argmax_value, small;
  DeviceBuffer partials;            // A x 16 x 258 f32
};

// One sequence at a time: no KV slots and no prefix reuse, so not a BatchEngine.
struct Qwen35Engine final : Engine {
  Stream device_stream;  // owns device.stream: declared first, so released after everything using it
  std::optional<CudaGraph> decode_graph;
  Device device;
  GpuLibrary lib;
  GenericKernels kernels;
  QwenKernels qwen;
  Qwen35Weights weights;
  std::optional<CublasHandle> cublas;
  CandidateBuffers sampler;
  int32_t gpu = 0;
  Qwen35Buffers buffers;
  DeviceBuffer unpack_scratch, product_workspace, second_workspace;
  DeviceBuffer key_cache, value_cache, delta_states, conv_states;
  PinnedBuffer staging;  // the argmax id at byte 0, its logit at byte 8, the decode position at 64
  ProductPolicy policy;  // policy.rows is the chunk
  uint64_t capacity = 0; // positions the cache holds
  uint64_t position = 0; // positions now in the cache
  bool lm_head = true;
  bool chunked_delta = true;
  std::optional<std::vector<std::pair<std::string, Event>>> phases;  // marks of each phase, when kept

  uint64_t chunk() const { return policy.rows; }
  ProductRunner products() const;

  // The asked context rounded up to 16.
  uint64_t context_limit() const override { return capacity; }
  // Resets the state, runs the prompt in chunks and decodes until an end or stop id (reason 0),
  // max_tokens or a full cache (1), or the sink's refusal (2).
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override;
};

// The shape check after the load: "head {}, linear heads {}/{}, convolution {}: this engine runs
// head 256, linear heads of 128 and a convolution of 4".
Status check_qwen35_shape(const Qwen35Config& c);

Result<Qwen35Engine, std::string> make_qwen35_engine(const std::string& dir, const Qwen35Options& options);

// Position 0 and zero linear states (the caches are left: nothing reaches them past position).
Status reset_qwen35_state(Qwen35Engine& e);

// One real one-token step, then the capture of the step's layers and head; the state is reset.
Status capture_qwen35_decode_graph(Qwen35Engine& e);

}  // namespace pelk
