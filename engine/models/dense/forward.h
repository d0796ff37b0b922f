// The dense engine's forward operations: embedding a step's tokens, running every decoder layer
// over a step's rows (prompt chunks and decode rows of several sequences alike), the argmax and
// top-64 candidates of the logits, releasing KV slots, and the captured decode graphs; and the
// small step operations the engine's own loop and the scheduler share.
//
// Everything is queued on the engine's one stream; results stay on the device until a caller
// copies them back (read_step_outputs, or the scheduler's own copies).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "core/kv_calls.h"
#include "models/dense/engine.h"

namespace pelk {

// The row inputs of a step, device addresses the caller filled.
struct StepInputs {
  CUdeviceptr positions = 0;    // 32-bit rotary position of each row
  CUdeviceptr kv_targets = 0;   // 64-bit KV cell of each row (slot x 16 + position in the slot)
  CUdeviceptr lengths = 0;      // 32-bit positions each row attends to, its own included
  CUdeviceptr chunk_table = 0;  // 32-bit slot ids of each sequence, `chunk_width` a row
  uint64_t chunk_width = 0;
  uint64_t shares = 1;          // the library's attention shares for the batch
};

// A prompt chunk that continues a sequence: its `earlier` positions are in the cache.
struct StepHistory {
  uint64_t earlier = 0;
  CUdeviceptr chunks = 0;   // 32-bit slot ids of the earlier positions, ceil(earlier / 16)
  CUdeviceptr targets = 0;  // 64-bit work-area cells of the chunk's rows
};

// The inputs of a one-sequence decode step (the step-parameter buffer, the cache's own slots as
// its chunk table) and of a batch decode step (the batch buffer and the per-sequence chunk table).
StepInputs one_sequence_inputs(const DenseEngine& e);
StepInputs batch_step_inputs(const DenseEngine& e);

enum class LogitsMode : uint8_t { none = 0, last_row = 1, all_rows = 2 };

// Replaces the cache attention of every layer; must leave the rows' attention output in the
// engine's attention buffer.
class AttentionOverride {
 public:
  virtual ~AttentionOverride() = default;
  virtual Status attend(DenseEngine& engine, uint64_t layer, uint64_t rows) = 0;
};

// The step's key rows (after norm and rotation) and value rows (the value part of the QKV output).
KvRows step_kv_rows(const DenseEngine& e);

// Places the step's n key and value rows at `cells` (64-bit positions) of a work area of
// `work_blocks` 16-position blocks, then the causal attention of the n rows over the area's first
// earlier + n positions into the attention buffer.
Status attend_over_work_area(DenseEngine& e, uint64_t n, CUdeviceptr cells, CUdeviceptr work, uint64_t work_blocks,
                             uint64_t earlier);

// Residual rows 0 .. n-1 from the embedding of n = 1 .. R token ids.
Status embed_tokens(DenseEngine& e, std::span<const uint32_t> ids);

// Every layer over n rows whose embeddings are in the residual stream; logits of all rows need
// n <= 8 and land in rows 0 .. n-1 of the logits buffer (the last row alone lands in row 0).
Status run_layers(DenseEngine& e, uint64_t n, const StepInputs& in, LogitsMode logits,
                  const std::optional<StepHistory>& history, AttentionOverride* override_attention);

// Returns slots to the cache in batches of the cache's slot count, then forgets them as lost.
Status release_slots(DenseEngine& e, std::span<const uint32_t> slots);
void forget_slots(DenseEngine& e, std::span<const uint32_t> slots);

Status capture_decode_graph(DenseEngine& e);
Status capture_batch_graphs(DenseEngine& e, uint64_t sequences);

// ---- step operations -------------------------------------------------------------------------

// Staging offsets of the pinned buffer.
inline constexpr uint64_t kStageArgmax = 0, kStageSecond = 8, kStageStepParams = 64, kStageBatchInputs = 256,
                          kStageBatchArgmax = 512, kStageBatchSecond = 768, kStageKvReport = 1024,
                          kStageCandidateIds = 2048, kStageCandidateValues = 4096, kStageChunkTable = 8192;

// The pinned staging buffer at a byte offset.
unsigned char* staging_at(const DenseEngine& e, uint64_t offset);

// The KV report header the last queue_kv_report_copy brought to the staging buffer.
std::array<uint32_t, 16> staged_kv_report(const DenseEngine& e);

// Queues the copy of the KV report header into the staging buffer.
Status queue_kv_report_copy(DenseEngine& e);

// The history record of a prompt chunk of n rows at position a, or the refusal when the
// attention's work area cannot hold a + n positions.
Result<StepHistory, std::string> check_prompt_attention(const DenseEngine& e, uint64_t a, uint64_t n);

// Row 0's argmax token and second value (and its candidates into the staging buffer), synchronised.
Result<std::pair<uint32_t, uint32_t>, std::string> read_step_outputs(DenseEngine& e);

// The staging buffer's candidates of a step row, best first.
std::vector<TokenCandidate> staged_candidates(const DenseEngine& e, size_t row);

// Forgets the own loop's history and every lost slot.
void reset_conversation(DenseEngine& e);

// The full logits of a row of the last step, widened to float (synchronises first).
Result<std::vector<float>, std::string> read_logits_row(DenseEngine& e, size_t row);

}  // namespace pelk
