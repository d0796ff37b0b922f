// The streaming prefill of a mixture-of-experts layer for a long prompt chunk: the chunk's pairs
// sorted by expert, the experts in the GPU expert cache computed in place, the others streamed
// through the block ring, and the lightly used ones computed on the host at the same time, their
// sum added on the GPU at the end. Experts of 2560 columns and 640 neurons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_prefill.h"
#include "offload/block_ring.h"
#include "offload/moe_scratch.h"
#include "offload/prefill_host.h"
#include "offload/store.h"

namespace pelk {

// The layer-stack state the prefill reads of its engine: the expert store and the current layer,
// the layer's expert table, the maximum expert count, top-k, and where the expert cache keeps a
// place p's codes (p x codes stride + codes base) and codebooks.
struct PrefillLayerStack {
  SharedStore store;
  uint64_t layer = 0;
  std::vector<PrefillHostExpert> expert_table;
  uint64_t max_experts = 0;
  uint64_t top_k = 0;
  uint64_t codes_stride = 0, codes_base = 0;
  uint64_t codebook_stride = 0, codebook_base = 0;
};

struct HostShareSetting {
  uint64_t host_token_bound = 0;
  uint64_t host_threads = 0;
};

struct HostShareStats {
  uint64_t host_experts = 0, pairs = 0;
  double host_ms = 0, engine_ms = 0;
};

struct RoutingBuffers {
  PinnedBuffer expert_numbers;  // i64 x P
  PinnedBuffer weights;         // f32 x P
  PinnedBuffer sorted_tokens;   // i32 x P
  PinnedBuffer sorted_weights;  // f32 x P
  DeviceBuffer device_sorted_tokens;
  DeviceBuffer device_sorted_weights;
  uint64_t pairs = 0;
};

struct HostShareBuffers {
  PinnedBuffer input;   // bf16, tokens x 2560
  PinnedBuffer result;  // f32, tokens x 2560
  DeviceBuffer device_result;
};

inline constexpr float kPrefillClamp = 3.4028235e38f;

struct StreamingPrefill {
  CUfunction pk_35 = nullptr, pk_32 = nullptr;
  CUfunction pk_34 = nullptr;
  CopierHandle copier;
  std::optional<HostShareSetting> host_share;
  HostShareStats last_host_share;
  CUfunction pk_5 = nullptr;
  CUfunction pk_13 = nullptr;
  uint64_t columns = kPrefillColumns, rows = kPrefillNeurons;
  std::optional<BlockRing> ring;
  bool ring_in_use = false;
  std::optional<HostShareBuffers> host_buffers;
  std::optional<RoutingBuffers> routing;
  std::optional<DeviceBuffer> intermediate;
  uint64_t blocks_issued = 0;
  Event routing_event;
  float clamp = kPrefillClamp;

  PrefillKernels kernels() const { return {pk_35, pk_32, pk_34, pk_5, pk_13}; }
  StreamingPrefill() = default;
  StreamingPrefill(const StreamingPrefill&) = delete;
  StreamingPrefill& operator=(const StreamingPrefill&) = delete;
  // The copier goes first: its queued jobs may still wait on the ring's events.
  ~StreamingPrefill() { drop_copier_handle(copier); }
};

// Set-up: the kernels, the copier thread and the event; a failure leaves nothing made.
Result<std::unique_ptr<StreamingPrefill>, std::string> make_streaming_prefill(const Device& device);

// The routed experts of one layer for T tokens: input bf16 T x 2560, expert numbers i64 and
// weights f32 per pair (T x top-k, token-major), output f32 T x 2560 (written on the compute stream).
Status run_streaming_prefill(const PrefillLayerStack& stack, const Device& device, MoeScratch& scratch, uint64_t tokens,
                             CUdeviceptr input, CUdeviceptr expert_numbers, CUdeviceptr weights, CUdeviceptr output);

// The next bound after a chunk whose host share took host_ms while the GPU side took engine_ms.
uint64_t adapt_host_token_bound(uint64_t bound, double host_ms, double engine_ms);

// Lists of increasing expert numbers.
bool is_resident_expert(const PrefillHostExpert& e);
struct ExpertSplit {
  std::vector<uint32_t> resident, streamed;
};
ExpertSplit split_all_experts(std::span<const PrefillHostExpert> experts);
// Experts with pairs that are not host experts.
ExpertSplit split_used_experts(std::span<const PrefillHostExpert> experts, std::span<const uint64_t> offsets,
                               std::span<const uint8_t> host_flags);
// The streamed list without its host experts after its first `kept` entries.
std::vector<uint32_t> drop_host_experts(std::span<const uint32_t> streamed, uint64_t kept,
                                        std::span<const uint8_t> host_flags);
std::vector<std::vector<uint32_t>> cut_groups(std::span<const uint32_t> experts);

}  // namespace pelk
