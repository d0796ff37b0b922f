// The offload state of a model's experts: the expert store with one layer state per offloaded
// layer (its GPU places, its host parts, its two events), the shared GPU expert cache (the copy
// stream, the pinned staging buffers, the event pool, the copy batches in flight and the copy
// thread), the learned copy estimate and the statistics. Only the engine thread takes the store;
// the copy thread reaches it through copy slots and the in-flight count alone.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "cpu/cpu_cb.h"
#include "gpu/dev.h"
#include "offload/place_table.h"

namespace pelk {

// The 18 statistics words; every word only grows.
struct StoreStats {
  uint64_t experts_read = 0;       // 0: distinct experts selected
  uint64_t found_in_places = 0;    // 1
  uint64_t places_claimed = 0;     // 2
  uint64_t experts_copied = 0;     // 3
  uint64_t host_plan = 0;          // 4
  uint64_t host_pairs = 0;         // 5
  double host_ms = 0;              // 6
  uint64_t fetched = 0;            // 7: copied by fetch_layer_experts
  uint64_t prefetched = 0;         // 8
  uint64_t bytes_copied = 0;       // 9
  double copy_ms = 0;              // 10
  uint64_t extra_groups = 0;       // 11
  double readback_ms = 0;          // 12
  uint64_t room_found = 0;         // 13
  uint64_t room_read = 0;          // 14
  uint64_t room_bytes = 0;         // 15
  double room_ms = 0;              // 16
  uint64_t host_pairs_dropped = 0; // 17
};

// Host memory of a matrix part: none, page-locked (owned), or a share of a mapping.
struct HostMemory {
  enum Kind : uint8_t { none = 0, pinned = 1, mapped = 2 };
  Kind kind = none;
  const uint8_t* ptr = nullptr;
  uint64_t bytes = 0;
  PinnedBuffer owned;                   // kind pinned
  std::shared_ptr<const void> mapping;  // kind mapped: kept alive while held
};

// Per-expert tables of a part whose experts are not at a fixed stride.
struct ExpertTables {
  std::array<std::vector<uint64_t>, 2> offsets;  // from the matrix's host base, or addresses when absolute
  std::array<std::vector<uint32_t>, 2> sizes;
  bool absolute = false;
  std::vector<uint8_t> byte_table;  // one byte per expert, copied into the last byte of its matrix-1 place
  std::array<std::vector<uint8_t>, 2> code_types;  // per expert: its up's and its transposed down's codebook type
};

struct MatrixPart {
  std::array<HostMemory, 2> memory;
  std::optional<ExpertTables> tables;
  std::array<uint64_t, 2> slot_bytes{};
  std::array<CUdeviceptr, 2> device_base{};
};

// Where a Zurezuzizud expert's parts lie in its data bytes (the up's and the transposed down's
// codes) and its side bytes (scales and value tables); the up's parts start at 0 of each.
struct HbGeometry {
  uint64_t rows = 0, cols = 0;
  uint64_t data_stride = 0, side_stride = 0;
  uint64_t down_codes = 0, up_table = 0, down_scales = 0, down_table = 0;
  uint32_t bits = 0;
};

// The layer's host experts: their last host use and the kind's geometry.
struct HostHalf {
  std::vector<uint64_t> last_host_use;
  uint32_t kind = 0;  // 0 block layout, 1 Zurezuzizud, 2 codebook rows
  uint64_t width = 0;  // the length of one input row
  CUdeviceptr codes = 0, scales = 0;  // kind 0: the first matrices, host addresses
  uint64_t codes_bytes = 0, scales_bytes = 0;
  std::vector<uint8_t> owned_codes, owned_scales;  // kind 0: the bytes `codes` and `scales` name, when owned
  uint64_t rows = 0, columns = 0;
  uint32_t bits = 0;
  float clamp = 0;
  HbGeometry hb;  // kind 1
};

// A one-shot completion cell: pending, then done with nothing or an error text.
struct CopySlot {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  Status result;
};
std::shared_ptr<CopySlot> new_copy_slot();
void post_copy_slot(CopySlot& slot, Status result);
Status wait_copy_slot(CopySlot& slot);
bool copy_slot_pending(CopySlot& slot);

struct ExpertCopy {
  CUdeviceptr destination = 0;
  const void* source = nullptr;
  uint64_t bytes = 0;
};

struct StoreCopyJob {
  std::vector<ExpertCopy> copies;
  std::shared_ptr<CopySlot> slot;
  CUstream stream = nullptr;
  CUevent wait_event = nullptr;
  CUevent start = nullptr;
  CUevent end = nullptr;
  CUevent done = nullptr;
};

// Jobs sent and not yet run.
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
};

struct CopyThreadLink {
  std::optional<Sender<StoreCopyJob>> sender;
  std::shared_ptr<InFlight> in_flight;
};

struct PendingBatch {
  Event start;
  Event end;
  uint64_t bytes = 0;
  std::shared_ptr<CopySlot> slot;  // none when the engine thread issued the copies
};

struct ExpertCache {
  std::optional<Sender<HostPairsJob>> host_pairs;  // the "pelk-host-pairs" thread, once started
  std::optional<CopyThreadLink> copy_thread;
  std::vector<float> host_rows;
  std::deque<PendingBatch> pending;
  std::vector<Event> event_pool;
  std::optional<int32_t> device_ordinal;
  Stream copy_stream;
  PinnedBuffer selected_ids;  // 8 bytes a pair, device-mapped
  PinnedBuffer places;        // 24 bytes a pair
  PinnedBuffer weights;       // 4 bytes a pair, device-mapped
  PinnedBuffer activations;   // device-mapped
  PinnedBuffer host_sums;
  uint64_t batches_issued = 0;
  uint64_t batches_completed = 0;
  uint8_t freeze_estimates = 0;
  uint8_t threads = 0;
  uint8_t fixed_buffers = 0;

  ExpertCache() = default;
  ExpertCache(const ExpertCache&) = delete;
  ExpertCache& operator=(const ExpertCache&) = delete;
  ~ExpertCache();
};

// Reads expert e's data bytes and side bytes into two destinations (one stride of each).
using ExpertReader = std::function<Status(uint16_t expert, uint8_t* data, uint8_t* side)>;

// The host slots of a layer that keeps only some of its experts in host memory: which expert each
// slot holds, the batch that last copied out of each slot, and the reader of the others.
struct HostRoom {
  PlaceTable table;
  std::vector<uint64_t> last_copy;
  std::shared_ptr<const ExpertReader> reader;
};

struct LayerState {
  PlaceTable places;
  std::vector<MatrixPart> parts;
  std::vector<uint64_t> slots;  // the place serving each expert in the current call; all-ones between calls
  std::optional<HostHalf> host_half;
  std::optional<HostRoom> host_room;
  Event done;
  Event free;
  std::shared_ptr<CopySlot> copy_slot;
  uint64_t step = 0;
  uint8_t copies_pending = 0;
};

// Names experts of other layers to fetch ahead: (layer, the distinct experts a call used there, the
// call's current layers) -> (store layer, experts) pairs.
struct Prediction {
  uint64_t layer = 0;
  std::vector<uint16_t> experts;
};
using Predictor = std::function<std::vector<Prediction>(uint64_t layer, const std::vector<uint16_t>& experts,
                                                        const std::array<std::optional<uint64_t>, 2>& current)>;

struct HostShareCall;
// The host experts' two roads of a layer step with a host share; empty until the host experts are built.
using HostShareRoad = std::function<Status(HostShareCall&)>;

// The graph step's wait for the fused front: the word the front advances and the value awaited.
struct FrontWait {
  uint8_t set = 0;
  const volatile uint32_t* word = nullptr;
  uint32_t awaited = 0;
};

struct ExpertStore {
  bool host_limited = false;
  uint64_t host_budget = 0, total_expert_bytes = 0;
  std::optional<ExpertCache> cache;
  std::vector<std::optional<LayerState>> layers;
  uint64_t host_threads = 1;
  uint64_t recent_window = 16;
  uint64_t prefetch_limit = 4;
  std::array<uint64_t, 2> rank_drops{};
  float host_weight_floor = 0;
  uint8_t planning_mode = 3;
  uint8_t host_products = 0;
  uint8_t threads_switch = 0;
  StoreStats stats;
  std::optional<Predictor> predictor;
  double copy_estimate = 250.0;
  double host_overhead = 100.0;
  double host_pair_time = 50.0;
  uint64_t reference_expert_bytes = 0;
  uint64_t host_bytes_handed_out = 0;
  uint8_t freeze_estimates = 0;
  uint8_t cpu_level = 255;
  std::array<HostShareRoad, 2> host_share{};  // run_host_share, run_host_share_threaded
  FrontWait front_wait;

  ExpertStore() = default;
  ExpertStore(const ExpertStore&) = delete;
  ExpertStore& operator=(const ExpertStore&) = delete;
  // The cache goes first: it waits for the copy thread and the copy stream, which may still use
  // the layers' events and places.
  ~ExpertStore() {
    cache.reset();
    layers.clear();
  }
};

// The store's cell: many readers or one writer; a take against that rule stops the program.
class StoreCell {
 public:
  class Write {
   public:
    explicit Write(StoreCell& c);
    ~Write();
    ExpertStore* operator->() const { return &cell_.store_; }
    ExpertStore& operator*() const { return cell_.store_; }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

   private:
    StoreCell& cell_;
  };
  class Read {
   public:
    explicit Read(StoreCell& c);
    ~Read();
    const ExpertStore* operator->() const { return &cell_.store_; }
    const ExpertStore& operator*() const { return cell_.store_; }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    StoreCell& cell_;
  };
  Write write() { return Write(*this); }
  Read read() { return Read(*this); }
  bool held() const { return writer_ || readers_ > 0; }

 private:
  ExpertStore store_;
  bool writer_ = false;
  uint32_t readers_ = 0;
};
using SharedStore = std::shared_ptr<StoreCell>;

// A store as the runner makes it: no cache, no layers, the runner's initial settings.
SharedStore new_expert_store();

// Installs store layer `layer` with E experts, P places, its host parts and host half.
Status make_expert_store(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places,
                         std::vector<MatrixPart> parts, std::optional<HostHalf> host_half,
                         std::optional<HostRoom> host_room = std::nullopt);
// A room of `slots` host slots for E experts, all empty.
HostRoom new_host_room(uint64_t experts, uint64_t slots, std::shared_ptr<const ExpertReader> reader);
void set_store_range(StoreCell& cell, std::optional<std::pair<uint64_t, uint64_t>> budget);
Result<StoreStats, std::string> expert_cache_stats(StoreCell& cell);

// "a call of {} pairs, where the host's buffers that graphs name were made for fewer".
std::string err_fixed_staging(uint64_t pairs);
Status ensure_staging(ExpertCache& cache, uint64_t pairs, uint64_t activation_bytes, uint64_t host_sum_bytes,
                      CUstream stream, int32_t device_ordinal);
Result<Event, std::string> take_event(ExpertCache& cache);
double copy_backlog_us(const ExpertCache& cache, uint64_t reference_expert_bytes, double copy_estimate);
Status finish_copy_batch(ExpertCache& cache, StoreStats& stats, double& copy_estimate,
                         uint64_t reference_expert_bytes, bool wait);
void advise_expert_pages(const MatrixPart& part, int matrix, uint64_t host_index);

// One expert's host bytes of a matrix of a part.
struct HostRange {
  const uint8_t* ptr = nullptr;
  uint64_t bytes = 0;
};
HostRange expert_host_range(const MatrixPart& part, int matrix, uint64_t host_index);

// The codebook types of one expert's up and transposed down: the part's tables give them, and the
// experts of a part at a fixed stride are 2-bit.
struct ExpertCodeTypes {
  uint8_t up = 1;
  uint8_t down = 1;
};
ExpertCodeTypes expert_code_types(const MatrixPart& part, uint64_t host_index);

// ---- copies (the copy thread "pelk-expert-copies") ----------------------------------------------

Status issue_layer_copies(ExpertCache& cache, LayerState& layer, const std::vector<PlaceCopy>& pairs,
                          StoreStats& stats, double& copy_estimate, uint64_t reference_expert_bytes);
Status submit_copies(ExpertCache& cache, LayerState& layer, const std::vector<PlaceCopy>& pairs, StoreStats& stats);
Status send_copy_job(CopyThreadLink& link, StoreCopyJob job);
void wait_copies_idle(const CopyThreadLink& link);
void copy_thread_main(Receiver<StoreCopyJob> jobs, std::shared_ptr<InFlight> in_flight, int32_t device_ordinal);
void forget_layer_places(LayerState& layer);
Status forget_places_on_error(Status result, LayerState& layer);

// ---- host room fills ------------------------------------------------------------------------------

// The completion of one call's read jobs.
struct PendingFill {
  std::mutex mutex;
  std::condition_variable finished;
  uint64_t unfinished = 0;
  Status first_error;
};
struct RoomRead {
  uint16_t expert = 0;
  uint32_t slot = 0;
};
struct RoomDestinations {
  uint8_t* data = nullptr;
  uint8_t* side = nullptr;
  uint64_t data_stride = 0, side_stride = 0;
};
struct RoomFill {
  uint64_t found = 0;
  uint64_t reads = 0;
  std::shared_ptr<PendingFill> pending;  // none when nothing is read
  std::chrono::steady_clock::time_point started;
};
struct RoomFillDone {
  uint64_t found = 0, reads = 0;
  double ms = 0;
};
// Runs finish_copy_batch with waiting: the completed-batch count, or its error.
using RoomSync = std::function<Result<uint64_t, std::string>()>;

Result<RoomFill, std::string> start_room_fill(HostRoom& room, const std::vector<uint16_t>& ids,
                                              const MatrixPart& part, uint64_t completed, const RoomSync& sync);
Result<RoomFillDone, std::string> finish_room_fill(HostRoom& room, RoomFill& fill);
Status wait_room_reads(PendingFill& fill);
Result<std::shared_ptr<PendingFill>, std::string> queue_room_reads(std::shared_ptr<const ExpertReader> reader,
                                                                   const std::vector<RoomRead>& reads,
                                                                   const RoomDestinations& to);
Status read_room_experts(std::shared_ptr<const ExpertReader> reader, const std::vector<RoomRead>& reads,
                         const RoomDestinations& to);

// ---- fetching and waiting ------------------------------------------------------------------------

Status fetch_layer_experts(StoreCell& cell, uint64_t layer, const std::vector<uint16_t>& ids);
Status prefetch_predicted(StoreCell& cell, uint64_t layer, const std::vector<uint16_t>& ids,
                          const std::array<std::optional<uint64_t>, 2>& current);
Status wait_copy_done(LayerState& layer, CUstream compute);
// Waits for the layer's copy slot (taken, leaving none) and, while copies are pending, its done event.
Status wait_layer_copies(LayerState& layer);
Status wait_layer_experts(StoreCell& cell, uint64_t layer, std::array<CUdeviceptr, 2> bases);

// "no layer {} in the expert cache" / "the expert cache has no layers", or the layer.
Result<LayerState*, std::string> store_layer(ExpertStore& store, uint64_t layer);
// The layer or the cache an earlier step found (internal faults "a layer", "the copy stream").
LayerState& layer_of(ExpertStore& store, uint64_t layer);
ExpertCache& cache_of(ExpertStore& store);
// Where expert e's bytes are in the layer's host memory: its room slot when the layer has a room
// ("expert {} is not in the computer's memory: ..." when it is not there), else e.
Result<uint64_t, std::string> host_index(const LayerState& layer, uint64_t expert);

}  // namespace pelk
