/*
 * Keeps the state behind offloaded experts: a checked cell around the store, one cache shared by
 * the layers, and a record for each installed layer. make_expert_store comes first, and its first
 * success in making the cache serves later layers too. Copy batches queue in the cache until
 * finish_copy_batch collects them from the front, which feeds the statistics and the copy estimate
 * and refills the event pool that take_event draws on. copy_backlog_us turns the bytes still
 * queued and that estimate into an expected delay. To find an expert's host bytes, host_index
 * gives its row, which expert_host_range then turns into an address and a size.
 */
#include "offload/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <thread>

#include "base/threads.h"
#include "gpu/event_time.h"
#include "offload/host_share.h"
#include "offload/moe.h"

namespace pelk {

// ---- the cell -----------------------------------------------------------------------------------

StoreCell::Write::Write(StoreCell& c) : cell_(c) {
  // The cell checks and does not block. Its flags are plain fields, so takes belong on one thread,
  // and a nested take that breaks the rule ends in internal_fault instead of a deadlock.
  if (c.writer_ || c.readers_) internal_fault("a store that nobody holds");
  c.writer_ = true;
}
StoreCell::Write::~Write() { cell_.writer_ = false; }
StoreCell::Read::Read(StoreCell& c) : cell_(c) {
  if (c.writer_) internal_fault("a store that nobody writes");
  ++c.readers_;
}
StoreCell::Read::~Read() { --cell_.readers_; }

SharedStore new_expert_store() {
  auto cell = std::make_shared<StoreCell>();
  const uint64_t cpus = usable_cpus();
  auto store = cell->write();
  // Two processors are left free once there are more than three: 8 give 6 threads, 4 give 2, and 3
  // or fewer give 1. The test also keeps the unsigned subtraction from wrapping.
  store->host_threads = cpus > 3 ? cpus - 2 : 1;
  store->host_share = {run_host_share, run_host_share_threaded};
  return cell;
}

// ---- copy slots ---------------------------------------------------------------------------------

std::shared_ptr<CopySlot> new_copy_slot() { return std::make_shared<CopySlot>(); }

void post_copy_slot(CopySlot& slot, Status result) {
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.result = std::move(result);
    slot.done = true;
  }
  slot.changed.notify_all();
}

// Blocks until some thread posts. The result is copied out and the slot stays done, so a second
// wait returns the same result at once.
Status wait_copy_slot(CopySlot& slot) {
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.changed.wait(lock, [&] { return slot.done; });
  return slot.result;
}

bool copy_slot_pending(CopySlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  return !slot.done;
}

// ---- the cache ----------------------------------------------------------------------------------

ExpertCache::~ExpertCache() {
  // The order matters: the copy thread must run out of jobs before the stream is synchronized, or
  // it could still add copies to it. Only after both may the stream, buffers and events be
  // released.
  if (copy_thread) wait_copies_idle(*copy_thread);
  if (copy_stream.handle)
    if (auto d = driver()) (void)(*d)->cuStreamSynchronize(copy_stream.handle);
  copy_stream = Stream();
  for (PinnedBuffer* b : {&selected_ids, &places, &weights, &activations, &host_sums}) *b = PinnedBuffer();
  host_rows.clear();
  pending.clear();
  event_pool.clear();
  copy_thread.reset();  // closes the channel: the thread ends
  host_pairs.reset();   // the same for the host-pairs thread
}

namespace {

// The stream and buffers are made in locals and moved in at the end, so a failure leaves the store
// without a cache and the next make_expert_store tries again. The 8 bytes are only a starting
// size, which ensure_staging grows.
Status make_cache(ExpertStore& store) {
  auto stream = create_stream();
  if (!stream) return std::move(stream).error();
  std::array<PinnedBuffer, 5> staging;
  for (PinnedBuffer& b : staging) {
    auto made = alloc_pinned(8);
    if (!made) return std::move(made).error();  // the buffers made so far go with `staging`
    b = std::move(*made);
  }
  ExpertCache& cache = store.cache.emplace();
  cache.copy_stream = std::move(*stream);
  cache.selected_ids = std::move(staging[0]);
  cache.places = std::move(staging[1]);
  cache.weights = std::move(staging[2]);
  cache.activations = std::move(staging[3]);
  cache.host_sums = std::move(staging[4]);
  cache.freeze_estimates = store.freeze_estimates;
  return std::nullopt;
}

}  // namespace

Status make_expert_store(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places,
                         std::vector<MatrixPart> parts, std::optional<HostHalf> host_half,
                         std::optional<HostRoom> host_room) {
  auto store = cell.write();
  if (!store->cache)
    if (Status e = make_cache(*store)) return e;
  // Layers skipped by the resize stay empty, and store_layer reports them as missing.
  if (store->layers.size() < layer + 1) store->layers.resize(layer + 1);
  uint64_t reference = 0;
  for (const MatrixPart& p : parts) reference += p.slot_bytes[0] + p.slot_bytes[1];
  // The sum of both slot sizes over the parts. The store has one such value, so the layer
  // installed last sets the expert size that copy estimates refer to.
  store->reference_expert_bytes = reference;
  // The layer is built aside and moved in last, so a failed event leaves the entry in layers as it
  // was.
  LayerState state;
  state.places = new_place_table(experts, places);
  auto done = create_event();
  if (!done) return std::move(done).error();
  auto free = create_event();
  if (!free) return std::move(free).error();
  state.parts = std::move(parts);
  state.slots.assign(experts, ~uint64_t(0));
  state.host_half = std::move(host_half);
  state.host_room = std::move(host_room);
  state.done = std::move(*done);
  state.free = std::move(*free);
  store->layers[layer] = std::move(state);
  return std::nullopt;
}

HostRoom new_host_room(uint64_t experts, uint64_t slots, std::shared_ptr<const ExpertReader> reader) {
  // Batch 0 is never above the completed count, so start_room_fill does not wait for a slot that
  // was never copied from.
  return HostRoom{new_place_table(experts, slots), std::vector<uint64_t>(slots, 0), std::move(reader)};
}

void set_store_range(StoreCell& cell, std::optional<std::pair<uint64_t, uint64_t>> budget) {
  auto store = cell.write();
  // The host is limited only when the budget is below the experts' total. Passing no budget lifts
  // the limit but leaves the old figures in place.
  store->host_limited = budget && budget->first < budget->second;
  if (budget) {
    store->host_budget = budget->first;
    store->total_expert_bytes = budget->second;
  }
  store->host_bytes_handed_out = 0;
}

Result<StoreStats, std::string> expert_cache_stats(StoreCell& cell) {
  // Reading the statistics takes the store for writing, because collecting the outstanding batches
  // changes the counters, the estimate and the event pool.
  auto store = cell.write();
  if (store->cache)
    if (Status e = finish_copy_batch(*store->cache, store->stats, store->copy_estimate, store->reference_expert_bytes,
                                     true))
      return err(std::move(*e));
  return store->stats;
}

std::string err_fixed_staging(uint64_t pairs) {
  return "a call of " + std::to_string(pairs) + " pairs, where the host's buffers that graphs name were made for fewer";
}

Status ensure_staging(ExpertCache& cache, uint64_t pairs, uint64_t activation_bytes, uint64_t host_sum_bytes,
                      CUstream stream, int32_t device_ordinal) {
  cache.device_ordinal = device_ordinal;
  struct Need {
    PinnedBuffer* buffer;
    uint64_t bytes;
    bool mapped;
  };
  // For 10 pairs the first three buffers need 80, 240 and 40 bytes; the caller gives the sizes of
  // the other two.
  const Need needs[] = {{&cache.selected_ids, 8 * pairs, true}, {&cache.places, 24 * pairs, false},
                        {&cache.weights, 4 * pairs, true},      {&cache.activations, activation_bytes, true},
                        {&cache.host_sums, host_sum_bytes, false}};
  bool enough = std::all_of(std::begin(needs), std::end(needs), [](const Need& n) { return n.buffer->bytes >= n.bytes; });
  if (enough) return std::nullopt;
  // Graphs hold the addresses of these buffers, so they cannot be replaced by larger ones.
  if (cache.fixed_buffers)
    return err_fixed_staging(pairs);
  auto d = driver();
  if (!d) return std::move(d).error();
  // Work already on the stream may still use the old buffers, which are freed as they are
  // replaced.
  if (Status e = check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(stream))) return e;
  for (const Need& n : needs) {
    if (n.buffer->bytes >= n.bytes) continue;
    uint64_t bytes = std::max<uint64_t>(n.bytes, 8);
    auto grown = n.mapped ? alloc_pinned_mapped(bytes) : alloc_pinned(bytes);
    // Buffers grown before a failure stay in the cache, and the next call skips them.
    if (!grown) return std::move(grown).error();
    *n.buffer = std::move(*grown);  // the old buffer is freed
  }
  return std::nullopt;
}

Result<Event, std::string> take_event(ExpertCache& cache) {
  if (!cache.event_pool.empty()) {
    Event e = std::move(cache.event_pool.back());
    cache.event_pool.pop_back();
    return e;
  }
  return create_event();
}

double copy_backlog_us(const ExpertCache& cache, uint64_t reference_expert_bytes, double copy_estimate) {
  if (cache.freeze_estimates) return 0;
  uint64_t bytes = 0;
  for (const PendingBatch& b : cache.pending) bytes += b.bytes;
  // The estimate is microseconds for one expert of the reference size. At 250, with a reference of
  // 1000 bytes and 4000 bytes queued, the backlog is 1000 microseconds.
  return copy_estimate * double(bytes) / double(std::max<uint64_t>(reference_expert_bytes, 1));
}

Status finish_copy_batch(ExpertCache& cache, StoreStats& stats, double& copy_estimate,
                         uint64_t reference_expert_bytes, bool wait) {
  auto d = driver();
  if (!d) return std::move(d).error();
  if (wait) {
    // Jobs still with the copy thread have to reach the stream first, or the synchronize below
    // would miss their copies.
    if (cache.copy_thread) wait_copies_idle(*cache.copy_thread);
    if (Status e = check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(cache.copy_stream.handle))) return e;
  }
  constexpr CUresult kNotReady = 600;
  // Batches leave strictly from the front, and the first unfinished one stops the loop.
  // batches_completed therefore works as a batch number, which start_room_fill compares with
  // last_copy.
  while (!cache.pending.empty()) {
    PendingBatch& b = cache.pending.front();
    // The events mean nothing before the slot is posted: CUDA reports an event that was never
    // recorded as complete, and a pooled one may still show its earlier use.
    if (b.slot && copy_slot_pending(*b.slot)) break;
    // A threaded batch that failed told its layer so; its events may never have been recorded, so
    // it is collected untimed rather than left to block the queue.
    if (b.slot && wait_copy_slot(*b.slot)) {
      cache.event_pool.push_back(std::move(b.start));
      cache.event_pool.push_back(std::move(b.end));
      cache.pending.pop_front();
      ++cache.batches_completed;
      continue;
    }
    CUresult q = (*d)->cuEventQuery(b.end.handle);
    if (q == kNotReady) break;
    if (Status e = check_cuda("cuEventQuery", q)) return e;
    auto ms = event_elapsed_ms(b.end, b.start);
    if (!ms) return std::move(ms).error();
    stats.copy_ms += *ms;
    if (!cache.freeze_estimates && *ms > 0 && b.bytes != 0) {
      // Scales the batch to one reference expert, in microseconds. 2 ms for 4000 bytes with a
      // reference of 1000 gives 500; an estimate of 250 then moves a quarter of the way, to 312.5.
      // The clamp limits what one odd timing can do.
      double sample = double(*ms) * 1000.0 * double(reference_expert_bytes) / double(b.bytes);
      sample = std::clamp(sample, 1.0, 100000.0);
      copy_estimate += 0.25 * (sample - copy_estimate);
    }
    cache.event_pool.push_back(std::move(b.start));
    cache.event_pool.push_back(std::move(b.end));
    cache.pending.pop_front();
    ++cache.batches_completed;
  }
  return std::nullopt;
}

HostRange expert_host_range(const MatrixPart& part, int matrix, uint64_t host_index) {
  const HostMemory& m = part.memory[size_t(matrix)];
  // Without tables the experts lie at a fixed stride: index 3 with slots of 4096 bytes starts
  // 12288 bytes in. In a layer with a room the index is the room slot, not the expert's number.
  if (!part.tables) return {m.ptr + host_index * part.slot_bytes[size_t(matrix)], part.slot_bytes[size_t(matrix)]};
  const ExpertTables& t = *part.tables;
  if (host_index >= t.offsets[size_t(matrix)].size() || host_index >= t.sizes[size_t(matrix)].size())
    internal_fault("an expert of the part's tables");
  uint64_t offset = t.offsets[size_t(matrix)][host_index];
  const uint8_t* at = t.absolute ? reinterpret_cast<const uint8_t*>(offset) : m.ptr + offset;
  return {at, t.sizes[size_t(matrix)][host_index]};
}

ExpertCodeTypes expert_code_types(const MatrixPart& part, uint64_t host_index) {
  if (!part.tables) return {};
  const auto& [up, down] = part.tables->code_types;
  if (host_index >= up.size() || host_index >= down.size()) internal_fault("an expert of the part's code types");
  return {up[host_index], down[host_index]};
}

void advise_expert_pages(const MatrixPart& part, int matrix, uint64_t host_index) {
  const HostMemory& m = part.memory[size_t(matrix)];
  if (m.kind != HostMemory::mapped) return;
  HostRange r = expert_host_range(part, matrix, host_index);
  // madvise needs a page-aligned start, so it is rounded down, while the end is cut at the end of
  // the mapping. An expert of 5000 bytes at address 10000 gives the range 8192 to 15000.
  uintptr_t start = reinterpret_cast<uintptr_t>(r.ptr) & ~uintptr_t(4095);
  uintptr_t end = std::min(reinterpret_cast<uintptr_t>(r.ptr) + r.bytes, reinterpret_cast<uintptr_t>(m.ptr) + m.bytes);
  if (end <= start) return;
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_WILLNEED);
}

Result<LayerState*, std::string> store_layer(ExpertStore& store, uint64_t layer) {
  if (!store.cache) return err(std::string("the expert cache has no layers"));
  if (layer >= store.layers.size() || !store.layers[layer])
    return err("no layer " + std::to_string(layer) + " in the expert cache");
  // The pointer goes into the layers vector, so a make_expert_store call that grows the vector
  // invalidates it.
  return &*store.layers[layer];
}

LayerState& layer_of(ExpertStore& store, uint64_t layer) {
  if (layer >= store.layers.size() || !store.layers[layer]) internal_fault("a layer");
  return *store.layers[layer];
}

ExpertCache& cache_of(ExpertStore& store) {
  if (!store.cache) internal_fault("the copy stream");
  return *store.cache;
}

Result<uint64_t, std::string> host_index(const LayerState& layer, uint64_t e) {
  // Without a room the number is returned unchecked. With one, a negative place marks an expert
  // that holds no slot.
  if (!layer.host_room) return e;
  const PlaceTable& t = layer.host_room->table;
  if (e >= t.expert_place.size() || t.expert_place[e] < 0)
    return err("expert " + std::to_string(e) +
               " is not in the computer's memory: it was not read from the packed directory before it was used");
  return uint64_t(t.expert_place[e]);
}

}  // namespace pelk
