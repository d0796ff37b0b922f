// The dense engine: the opened GPU, the bound GPU library, the dense weights, the lossless KV
// cache and every step buffer and workspace, allocated once by make_dense_engine so that no step
// allocates device memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine.h"
#include "core/kv.h"
#include "gpu/dev.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "models/dense/buffers.h"
#include "models/dense/policy.h"
#include "models/dense/products.h"
#include "weights/dense.h"

namespace pelk {

struct DenseOptions {
  uint64_t ctx = 0;        // the context length asked for, in tokens
  uint64_t rows = 0;       // step row capacity; 0 chooses
  uint64_t positions = 0;  // KV positions wanted over all sequences, 0 when not asked
  uint64_t sequences = 0;  // most sequences decoded together
  int32_t device = 0;      // GPU ordinal
  bool graphs = false;     // capture decode graphs
};

// The engine of the dense family, driven one request at a time (serve_requests) or batch by
// batch by the scheduler loop.
struct DenseEngine final : BatchEngine {
  std::optional<CudaGraph> decode_graph;
  Device device;
  GpuLibrary lib;
  GenericKernels kernels;
  DenseWeights weights;
  LosslessKvCache kv;
  std::array<std::optional<CudaGraph>, 9> batch_graphs;  // index n: n sequences
  // KV reports since the scheduler last took them: lost and changed slots, and a queue overflow.
  std::vector<uint32_t> pending_lost, pending_changed;
  bool pending_overflow = false;
  std::vector<uint32_t> history;  // tokens whose KV the cache holds between own requests
  std::optional<CublasHandle> cublas;
  ProductPolicy policy;  // policy.rows is R
  DenseStepBuffers buffers;
  DeviceBuffer unpack_scratch;
  int32_t gpu = 0;  // the library's GPU index
  DeviceBuffer product_workspace, second_workspace;
  DeviceBuffer attention_workspace, kv_gather, chunk_index;
  uint64_t gather_chunks = 0;  // G
  uint64_t attention_shares = 0;
  DeviceBuffer batch_inputs, chunk_table;
  uint64_t kv_chunks = 0;  // K
  DeviceBuffer history_targets, history_chunks, slot_ids;
  uint64_t kv_positions = 0;
  PinnedBuffer staging;
  uint64_t resume_point = 0;

  uint64_t rows() const { return policy.rows; }
  ProductRunner products() const;

  uint64_t context_limit() const override;
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override;
  uint64_t row_capacity() const override { return rows(); }
  uint64_t slot_count() const override { return kv.slots; }
  std::vector<uint64_t> eos_ids() const override;
  Result<std::optional<StepRow>, std::string> run_prompt_chunk(const PromptChunk& chunk) override;
  Result<std::vector<StepRow>, std::string> run_decode(std::span<const DecodeRow> rows) override;
  Result<std::vector<float>, std::string> read_logits(size_t row) override;
  std::optional<std::string> release_slots(std::span<const int32_t> slots) override;
  KvEvents take_kv_events() override;
};

// The longest context of one request (no GPU work).
uint64_t dense_engine_context_limit(const DenseEngine& e);

// Builds the engine from a model directory (a packed save when it holds "pelk.json", else a plain
// checkpoint packed while loading). Without tables the cache holds no sequence (calibration).
Result<DenseEngine, std::string> make_dense_engine(const std::string& dir, const DenseOptions& options,
                                                   std::optional<LoadedKvTables> tables);

}  // namespace pelk
