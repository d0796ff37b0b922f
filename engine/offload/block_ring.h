// The streaming prefill's block ring and copier: GPU blocks of up to 16 experts each, filled from
// host memory by a copier thread on its own context and stream while the compute stream works on
// the blocks already filled; each slot's compute-done event keeps the copier from overwriting a
// block the GPU may still read, and the loop waits on the host for each block's copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_prefill.h"
#include "offload/prefill_host.h"

namespace pelk {

// One expert as the product kernels see it: byte offsets from the ring's codes and codebook
// buffers (wrapping, so that a resident expert's slice points into the expert cache) and the code
// widths of its two matrices.
struct ExpertSlice {
  uint64_t up_codes = 0, down_codes = 0, up_codebook = 0, down_codebook = 0;
  uint8_t up_width = 0, down_width = 0;
};

// A ternary matrix staged in its compact form, to expand into its place in the slot.
struct ExpansionJob {
  CUdeviceptr staged_codes = 0, staged_codebook = 0, codes = 0, codebook = 0;
  uint32_t rows = 0;
};

struct CopyRange {
  CUdeviceptr destination = 0;
  const void* source = nullptr;
  uint64_t bytes = 0;
};

// The completion of one group's copy jobs: the first error wins; the counter falls to 0.
struct CopyCompletion {
  std::mutex result_lock;
  Status result;
  std::mutex pending_lock;
  uint64_t pending = 0;
  std::condition_variable changed;
};

// What a copier receives: its ranges, the events to wait for first, the group's completion.
struct BlockCopyJob {
  std::vector<CopyRange> ranges;
  std::vector<CUevent> waits;
  std::shared_ptr<CopyCompletion> completion;
};

struct CopierHandle {
  std::vector<Sender<BlockCopyJob>> senders;
  std::vector<std::thread> threads;

  CopierHandle() = default;
  CopierHandle(CopierHandle&&) = default;
  CopierHandle& operator=(CopierHandle&& o) noexcept;
  ~CopierHandle();
};

// N untimed events, destroyed together.
struct EventList {
  std::vector<CUevent> events;
  EventList() = default;
  EventList(EventList&& o) noexcept : events(std::move(o.events)) {}
  EventList& operator=(EventList&&) = delete;
  ~EventList();
};
Result<EventList, std::string> make_event_list(uint64_t n);
void drop_event_list(EventList& list);

struct BlockSizes {
  uint64_t codes = 0, codebooks = 0, staged_codes = 0, staged_codebooks = 0;
  bool operator==(const BlockSizes&) const = default;
};

struct BlockRing {
  std::optional<DeviceBuffer> staged_codes;
  std::optional<DeviceBuffer> staged_codebooks;
  EventList compute_done;  // one per slot
  uint64_t slots = 0;
  DeviceBuffer codes;
  DeviceBuffer codebooks;
  BlockSizes block;
};
// A ring of `slots` blocks of the given sizes; a failure releases what was made.
Result<BlockRing, std::string> build_block_ring(uint64_t slots, const BlockSizes& block);

struct SubmittedSlot {
  std::vector<ExpertSlice> slices;
  std::vector<ExpansionJob> expansions;
  uint64_t slot = 0;
  std::shared_ptr<CopyCompletion> completion;
};
// One per group of the streamed list; empty until submitted, and again once consumed.
using SlotState = std::optional<SubmittedSlot>;

Result<CopierHandle, std::string> start_copier_thread(int32_t device_ordinal);
void drop_copier_handle(CopierHandle& handle);

// The copies of one group of experts into ring slot position mod N.
SubmittedSlot submit_block_copies(const BlockRing& ring, CopierHandle& copier, std::span<const PrefillHostExpert> experts,
                                  std::span<const uint32_t> group, uint64_t position);
Status wait_copy_completion(CopyCompletion& completion);
// Waits for every submitted group's copies, dropping their results, and empties the states.
void settle_slot_states(std::vector<SlotState>& states);

// Read-ahead advice over the host pages of the first k groups' streamed experts.
void advise_groups(std::span<const std::vector<uint32_t>> groups, uint64_t k, std::span<const PrefillHostExpert> experts);

// The ring's sizing of one expert (ternary matrices as their expanded 2-bit form): its codes bytes
// and codebook bytes, each rounded up to a multiple of 256.
struct BlockBytes {
  uint64_t codes = 0, codebooks = 0;
};
BlockBytes expert_block_bytes(const PrefillHostExpert& e);
// The block forms of a type: code bytes of a row, codebook entries, code width.
uint64_t block_row_bytes(uint8_t type, uint64_t columns);
uint64_t block_entries(uint8_t type);
uint8_t code_width(uint8_t type);

// The slice of an expert at codes address A and codebook address B, offsets from the two bases.
ExpertSlice expert_slice(const PrefillHostExpert& e, uint64_t codes_address, uint64_t codebook_address,
                         uint64_t codes_base, uint64_t codebook_base);

// The product lists of one group: every expert's pairs in pieces, 16 entries or 16384 rows a list.
std::vector<ProductWorkList> product_work_lists(std::span<const uint32_t> group, std::span<const ExpertSlice> slices,
                                                std::span<const uint64_t> offsets);
// Launches each list's up product (128-row tiles when it averages 192 rows an entry or more) and
// down product.
Status launch_product_batches(const PrefillKernels& kernels, CUstream stream, const ProductLaunch& launch,
                              std::span<const uint32_t> group, std::span<const ExpertSlice> slices,
                              std::span<const uint64_t> offsets);

struct RingHostShare {
  std::span<const uint8_t> flags;
  std::span<const int32_t> sorted_tokens;  // pinned
  std::span<const float> sorted_weights;   // pinned
  std::span<const uint16_t> input;         // the pinned copy of the chunk's input
  std::span<float> result;                 // the pinned host result
  uint64_t threads = 0;
};

struct RingInputs {
  std::optional<RingHostShare> host;  // present when the host share is active
  std::span<const uint64_t> offsets;
  std::span<const PrefillHostExpert> experts;
  std::span<const uint32_t> resident;
  std::span<const std::vector<uint32_t>> groups;
  std::vector<SlotState>* states = nullptr;
  uint64_t blocks_before = 0;  // the ring position of group 0
  PrefillKernels kernels;
  ProductLaunch launch;  // the ring's bases are filled in here
  CUstream stream = nullptr;
  float clamp = 0;
  std::chrono::steady_clock::time_point started;
};

struct RingDone {
  std::optional<PrefillHostDone> host;  // when the host share ran
  double engine_ms = 0;
};

Result<RingDone, std::string> run_block_ring(BlockRing& ring, CopierHandle& copier, const RingInputs& in);

}  // namespace pelk
