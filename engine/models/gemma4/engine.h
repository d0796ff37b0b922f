// The Gemma 4 engine: one sequence at a time on one GPU, through sliding-window and global
// attention layers, a GELU-gated feed-forward and the tied head with its logit soft-cap. Every
// buffer, cache and workspace is made once by make_gemma4_engine, so no step allocates device
// memory and the one-row pass can be captured as a graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "gpu/kern_gemma4.h"
#include "models/dense/model.h"
#include "models/dense/policy.h"
#include "models/dense/products.h"
#include "models/gemma4/draft.h"
#include "models/gemma4/sizes.h"
#include "models/gemma4/weights.h"

namespace pelk {

// The step buffers, `chunk` rows each unless said otherwise.
struct Gemma4Buffers {
  DeviceBuffer x, normed;               // [C x hidden]
  DeviceBuffer qkv;                     // [C x qkv_width]
  DeviceBuffer q, attn;                 // [C x attn_width]
  DeviceBuffer o_out;                   // [C x hidden]
  DeviceBuffer gate_up, act, down_out;  // [C x 2I], [C x I], [C x hidden]
  DeviceBuffer logits;                  // [verify_rows x vocab]
  DeviceBuffer embed_block, embed_batch, block_index;
  DeviceBuffer positions;               // C 32-bit positions
  DeviceBuffer decode_position;         // the one-row pass's 32-bit position
  DeviceBuffer argmax_ids, argmax_values;
  DeviceBuffer partials;
};

// The draft model as the engine runs it: its weights and one row of each step buffer. It keeps no
// keys or values of its own; `carried` is the main model's final-normed state at the last kept
// position, the draft's only state between proposals.
struct Gemma4Drafter {
  Gemma4Draft weights;
  uint64_t tokens_per_round = 0;
  DeviceBuffer draft_in;                        // [2 x main hidden]: scaled embedding, then carried
  DeviceBuffer carried;                         // [main hidden]
  DeviceBuffer draft_x, draft_normed;           // [draft hidden]
  DeviceBuffer draft_qkv, draft_q, draft_attn;  // [heads x global head size]
  DeviceBuffer draft_o_out;                     // [draft hidden]
  DeviceBuffer draft_gate_up, draft_act;        // [2 x draft intermediate], [draft intermediate]
  DeviceBuffer draft_down_out;                  // [draft hidden]
  DeviceBuffer draft_logits;                    // [vocab]
  DeviceBuffer draft_id, draft_value;           // the proposal's argmax id and logit
  DeviceBuffer draft_positions;                 // the round's positions d and d - 1, 32-bit
  uint64_t rounds = 0, proposed = 0, accepted = 0;  // over the engine's life, for the speed figures
};

// One sequence at a time: no KV slots and no prefix reuse, so not a BatchEngine.
struct Gemma4Engine final : Engine {
  Stream device_stream;  // owns device.stream: declared first, so released after everything using it
  std::optional<CudaGraph> graph;
  Device device;
  GpuLibrary gpu;
  GenericKernels generic;
  Gemma4Kernels kernels;
  Gemma4Weights weights;
  std::optional<Gemma4Drafter> draft;  // the model's assistant, when the run drafts with one
  std::vector<uint64_t> kv_offsets;  // each layer's byte offset in both caches
  CandidateBuffers sampling;
  int32_t gpu_index = 0;
  Gemma4Sizes sizes;
  Gemma4Buffers buffers;
  DeviceBuffer unpack_scratch, workspace, aux;
  DeviceBuffer k_cache, v_cache;
  PinnedBuffer readback;  // the argmax id at byte 0, its logit at byte 8
  ProductPolicy policy;
  float embed_scale = 0;  // sqrt(hidden) rounded to bf16
  uint64_t position = 0;  // positions of the current request in the caches

  uint64_t chunk() const { return sizes.chunk; }
  ProductRunner products() const;

  uint64_t context_limit() const override { return sizes.capacity; }
  // Resets, runs the prompt in chunks (the head on the last) and decodes, one token a step or in
  // speculative rounds with a draft, until an end or stop id (reason 0), max_tokens or a full
  // cache (1), or the sink's refusal (2).
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override;
};

// The embedding scale: sqrt(hidden) in f32, rounded to bf16 (ties to even), as an f32.
float gemma4_embed_scale(uint64_t hidden);

Result<Gemma4Engine, std::string> make_gemma4_engine(const std::string& dir, const Gemma4Options& options);

// Position 0, GPU sampling off, the stream finished.
Status reset_gemma4(Gemma4Engine& e);

// One real one-row pass at position 0, then the capture of the same pass; the state is reset.
Status capture_decode_graph(Gemma4Engine& e);

}  // namespace pelk
