// Expert copies on the copy stream, issued by the engine thread or by the copy thread
// "pelk-expert-copies", and the waits that order them against the compute stream.
#include <pthread.h>

#include <cstring>

#include "base/threads.h"
#include "offload/moe.h"
#include "offload/store.h"

namespace pelk {

namespace {

// Turns claimed expert places into host-to-device copies and keeps the compute stream from reading
// a place before its bytes land. A fetch claims places, fills the host room if the layer has one,
// then submits a batch that is issued by the caller or queued to a detached thread started on
// first use. Both routes queue the same sequence: wait on the layer's free event, record start,
// copy, record end and done. The thread records done at some later time, so the layer waits first
// take the copy slot, posted once the job is issued, and only then use the done event.
constexpr size_t kCopyThreadStack = 2 << 20;

struct CopyThreadStart {
  Receiver<StoreCopyJob> jobs;
  std::shared_ptr<InFlight> in_flight;
  int32_t ordinal;
};

// Takes ownership of the heap-allocated start block, which is freed when the thread's loop ends.
void* copy_thread_entry(void* arg) {
  std::unique_ptr<CopyThreadStart> start(static_cast<CopyThreadStart*>(arg));
  set_thread_name("pelk-expert-copies");
  copy_thread_main(std::move(start->jobs), std::move(start->in_flight), start->ordinal);
  return nullptr;
}

// Needs cache.device_ordinal to be set. The link is stored only after pthread_create succeeds, so
// a failed start leaves cache.copy_thread empty and the next batch tries again. The thread is
// detached and never joined; the shared InFlight count is what shows that its queue has drained.
Status start_copy_thread(ExpertCache& cache) {
  auto [sender, receiver] = make_channel<StoreCopyJob>();
  auto in_flight = std::make_shared<InFlight>();
  auto* start = new CopyThreadStart{std::move(receiver), in_flight, *cache.device_ordinal};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCopyThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int r = pthread_create(&thread, &attr, copy_thread_entry, start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // The thread never ran, so the start block still belongs to this function.
    delete start;
    return "the copy thread: " + os_error_text(r);
  }
  CopyThreadLink& link = cache.copy_thread.emplace();
  link.sender.emplace(std::move(sender));
  link.in_flight = std::move(in_flight);
  return std::nullopt;
}

// Notifies after the lock is released, so a woken waiter can take the mutex at once.
void job_done(InFlight& in_flight) {
  {
    std::lock_guard<std::mutex> lock(in_flight.mutex);
    --in_flight.count;
  }
  in_flight.changed.notify_all();
}

// The job's waits, records and copies on its stream; the first failure is its result.
Status run_copy_job(const DriverTable& d, const StoreCopyJob& job) {
  // The stream runs in order, so no copy starts before the free event, and done, recorded last,
  // covers every copy of the job. After a failure part way, done is not recorded for this job.
  if (Status e = check_cuda("cuStreamWaitEvent", d.cuStreamWaitEvent(job.stream, job.wait_event, 0))) return e;
  if (Status e = check_cuda("cuEventRecord", d.cuEventRecord(job.start, job.stream))) return e;
  for (const ExpertCopy& c : job.copies)
    if (Status e = check_cuda("cuMemcpyHtoDAsync", d.cuMemcpyHtoDAsync_v2(c.destination, c.source, c.bytes, job.stream)))
      return e;
  if (Status e = check_cuda("cuEventRecord", d.cuEventRecord(job.end, job.stream))) return e;
  return check_cuda("cuEventRecord", d.cuEventRecord(job.done, job.stream));
}

// CUDA's current context belongs to the calling thread, so the copy thread has to bind the
// device's primary context itself before it issues a job.
Status make_context_current(int32_t ordinal) {
  auto d = driver();
  if (!d) return std::move(d).error();
  CUdevice device = 0;
  if (Status e = check_cuda("cuDeviceGet", (*d)->cuDeviceGet(&device, ordinal))) return e;
  CUcontext context = nullptr;
  if (Status e = check_cuda("cuDevicePrimaryCtxRetain", (*d)->cuDevicePrimaryCtxRetain(&context, device))) return e;
  return check_cuda("cuCtxSetCurrent", (*d)->cuCtxSetCurrent(context));
}

// A batch's start and end events from the pool.
Status take_batch_events(ExpertCache& cache, Event& start, Event& end) {
  auto s = take_event(cache);
  if (!s) return std::move(s).error();
  auto t = take_event(cache);
  if (!t) return std::move(t).error();
  // The outputs are assigned only when both events were taken; if the second fails, the caller's
  // events stay as they were.
  start = std::move(*s);
  end = std::move(*t);
  return std::nullopt;
}

}  // namespace

// A failed context setup does not end the loop: each job is still received and gets that error as
// its result, so whoever waits on its slot is woken. The loop ends when the channel yields no more
// jobs.
void copy_thread_main(Receiver<StoreCopyJob> jobs, std::shared_ptr<InFlight> in_flight, int32_t device_ordinal) {
  Status context = make_context_current(device_ordinal);
  while (std::optional<StoreCopyJob> job = jobs.recv()) {
    Status result = context;
    if (!result) result = run_copy_job(**driver(), *job);
    // The result is posted and the job released before the count drops, so a count of 0 means that
    // every queued job has its result in its slot.
    post_copy_slot(*job->slot, std::move(result));
    job.reset();
    job_done(*in_flight);
  }
}

Status send_copy_job(CopyThreadLink& link, StoreCopyJob job) {
  {
    // Counted before sending, as the thread could otherwise finish the job and decrement first. A
    // failed send takes the count back through job_done.
    std::lock_guard<std::mutex> lock(link.in_flight->mutex);
    ++link.in_flight->count;
  }
  if (!link.sender || !link.sender->send(std::move(job))) {
    job_done(*link.in_flight);
    return std::string("the copy thread is gone");
  }
  return std::nullopt;
}

// Returns once the thread has issued every queued job; the GPU may still be running the copies.
// Without a started link there is nothing to wait for.
void wait_copies_idle(const CopyThreadLink& link) {
  if (!link.in_flight) return;
  std::unique_lock<std::mutex> lock(link.in_flight->mutex);
  link.in_flight->changed.wait(lock, [&] { return link.in_flight->count == 0; });
}

// Issues one batch for the layer. The copies hold raw pointers into host memory and the byte
// tables, so both must stay in place until the copies have run.
Status submit_copies(ExpertCache& cache, LayerState& layer, const std::vector<PlaceCopy>& pairs, StoreStats& stats) {
  if (pairs.empty()) return std::nullopt;
  // The host index of each pair: its room slot, or the expert itself without a room.
  std::vector<uint64_t> host(pairs.size());
  // Resolved for the whole batch first, so a failed lookup returns with the layer's copy slot
  // untouched.
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto slot = host_index(layer, pairs[i].expert);
    if (!slot) return std::move(slot).error();
    host[i] = *slot;
  }
  // The previous job must be fully issued before the layer's free and done events are used for
  // another batch. Its error surfaces here, and then nothing new is issued.
  if (std::shared_ptr<CopySlot> previous = std::exchange(layer.copy_slot, nullptr))
    if (Status e = wait_copy_slot(*previous)) return e;
  for (size_t i = 0; i < pairs.size(); ++i)
    for (const MatrixPart& part : layer.parts) {
      advise_expert_pages(part, 0, host[i]);
      advise_expert_pages(part, 1, host[i]);
    }
  std::vector<ExpertCopy> copies;
  struct ByteCopy {
    CUdeviceptr destination;
    const uint8_t* source;
  };
  std::vector<ByteCopy> bytes_copies;
  uint64_t bytes = 0;
  for (size_t i = 0; i < pairs.size(); ++i)
    for (const MatrixPart& part : layer.parts) {
      const PlaceCopy& pair = pairs[i];
      for (int m = 0; m < 2; ++m) {
        HostRange r = expert_host_range(part, m, host[i]);
        copies.push_back({part.device_base[size_t(m)] + pair.place * part.slot_bytes[size_t(m)], r.ptr, r.bytes});
        bytes += r.bytes;
      }
      if (part.tables) {
        if (host[i] >= part.tables->byte_table.size()) internal_fault("an expert of the part's byte table");
        // The last byte of the place's slot in the second matrix: with slots of 256 bytes, place 2
        // spans 512 to 767 and this is base + 767. It is pushed after the matrix's own copy, so
        // the table's byte is the one that remains if that range reaches so far.
        CUdeviceptr last = part.device_base[1] + (uint64_t(pair.place) + 1) * part.slot_bytes[1] - 1;
        copies.push_back({last, &part.tables->byte_table[host[i]], 1});
      }
    }
  std::shared_ptr<CopySlot> slot;
  Event start, end;
  // The job carries raw event handles. The start and end events move into cache.pending below, and
  // the layer's own events must outlive the job.
  if (cache.threads == 1 && cache.device_ordinal) {
    if (!cache.copy_thread)
      if (Status e = start_copy_thread(cache)) return e;
    if (Status e = take_batch_events(cache, start, end)) return e;
    slot = new_copy_slot();
    StoreCopyJob job{std::move(copies), slot, cache.copy_stream.handle, layer.free.handle, start.handle, end.handle,
                layer.done.handle};
    if (Status e = send_copy_job(*cache.copy_thread, std::move(job))) return e;  // the events go with this frame
    // Set while the thread may not yet have recorded done, so this flag may be acted on only after
    // waiting for layer.copy_slot.
    layer.copies_pending = 1;
    layer.copy_slot = slot;
  } else {
    auto d = driver();
    if (!d) return std::move(d).error();
    CUstream stream = cache.copy_stream.handle;
    if (Status e = check_cuda("cuStreamWaitEvent", (*d)->cuStreamWaitEvent(stream, layer.free.handle, 0))) return e;
    if (Status e = take_batch_events(cache, start, end)) return e;
    if (Status e = record_event(start, stream)) return e;
    for (const ExpertCopy& c : copies)
      if (Status e = check_cuda("cuMemcpyHtoDAsync", (*d)->cuMemcpyHtoDAsync_v2(c.destination, c.source, c.bytes, stream)))
        return e;
    if (Status e = record_event(end, stream)) return e;
    if (Status e = record_event(layer.done, stream)) return e;
    layer.copies_pending = 1;
  }
  stats.bytes_copied += bytes;
  // The slot is null for a batch issued by the calling thread.
  cache.pending.push_back({std::move(start), std::move(end), bytes, std::move(slot)});
  ++cache.batches_issued;
  if (layer.host_room)
    for (uint64_t h : host) {
      // Marks each room slot with the number of the batch that reads it, taken after the
      // increment, so from a counter of 0 the first batch is 1.
      if (h >= layer.host_room->last_copy.size()) internal_fault("a slot of the room");
      layer.host_room->last_copy[h] = cache.batches_issued;
    }
  return std::nullopt;
}

// With a room, pairs go in chunks of at most its number of places: 10 pairs and 4 places give 4, 4
// and 2. Each chunk is filled before it is submitted, because submit_copies looks up the room
// slots of its experts.
Status issue_layer_copies(ExpertCache& cache, LayerState& layer, const std::vector<PlaceCopy>& pairs,
                          StoreStats& stats, double& copy_estimate, uint64_t reference_expert_bytes) {
  if (!layer.host_room) return submit_copies(cache, layer, pairs, stats);
  HostRoom& room = *layer.host_room;
  const uint64_t chunk = table_places(room.table);
  if (chunk == 0 || layer.parts.empty()) internal_fault("a room with slots and parts");
  const MatrixPart& first = layer.parts[0];
  // Lets the fill have batches finished while it is under way and get the updated completed count.
  RoomSync sync = [&]() -> Result<uint64_t, std::string> {
    if (Status e = finish_copy_batch(cache, stats, copy_estimate, reference_expert_bytes, true)) return err(std::move(*e));
    return cache.batches_completed;
  };
  for (size_t at = 0; at < pairs.size(); at += chunk) {
    std::vector<PlaceCopy> part(pairs.begin() + std::ptrdiff_t(at),
                                pairs.begin() + std::ptrdiff_t(std::min<size_t>(at + chunk, pairs.size())));
    std::vector<uint16_t> experts;
    for (const PlaceCopy& c : part) experts.push_back(c.expert);
    if (Status e = finish_copy_batch(cache, stats, copy_estimate, reference_expert_bytes, false)) return e;
    auto fill = start_room_fill(room, experts, first, cache.batches_completed, sync);
    if (!fill) return std::move(fill).error();
    auto done = finish_room_fill(room, *fill);
    if (!done) return std::move(done).error();
    stats.room_found += done->found;
    stats.room_read += done->reads;
    // Counts reads at the first part's slot sizes: 3 reads with slots of 4096 and 256 bytes add
    // 13056.
    stats.room_bytes += done->reads * (first.slot_bytes[0] + first.slot_bytes[1]);
    stats.room_ms += done->ms;
    if (Status e = submit_copies(cache, layer, part, stats)) return e;
  }
  return std::nullopt;
}

void forget_layer_places(LayerState& layer) {
  forget_places(layer.places);
  // The result is dropped, but the wait stays: afterwards the copy thread issues nothing more for
  // this layer. Copies already on the stream are not waited for.
  if (std::shared_ptr<CopySlot> slot = std::exchange(layer.copy_slot, nullptr)) (void)wait_copy_slot(*slot);
  layer.copies_pending = 0;
}

Status forget_places_on_error(Status result, LayerState& layer) {
  if (result) forget_layer_places(layer);
  return result;
}

// ---- fetching and waiting ------------------------------------------------------------------------

Status fetch_layer_experts(StoreCell& cell, uint64_t layer, const std::vector<uint16_t>& ids) {
  auto store = cell.write();
  auto state = store_layer(*store, layer);
  if (!state) return std::move(state).error();
  std::vector<int64_t> wide(ids.begin(), ids.end());
  auto placed = claim_places((*state)->places, wide);
  if (!placed) return std::move(placed).error();
  store->stats.fetched += placed->copies.size();
  ExpertCache& cache = *store->cache;
  if (Status e = issue_layer_copies(cache, **state, placed->copies, store->stats, store->copy_estimate,
                                    store->reference_expert_bytes)) {
    // Places were claimed before their bytes were sent, so after a failure they could name experts
    // that never arrived; the whole layer is forgotten.
    forget_layer_places(**state);
    return e;
  }
  return finish_copy_batch(cache, store->stats, store->copy_estimate, store->reference_expert_bytes, false);
}

Status prefetch_predicted(StoreCell& cell, uint64_t layer, const std::vector<uint16_t>& ids,
                          const std::array<std::optional<uint64_t>, 2>& current) {
  if (cell.held()) internal_fault("a store that nobody holds");
  std::optional<Predictor> predictor;
  {
    auto store = cell.write();
    // The predictor is moved out so that it runs without the store held, then put back. A call
    // that finds it taken returns without prefetching.
    predictor = std::exchange(store->predictor, std::nullopt);
  }
  if (!predictor) return std::nullopt;
  std::vector<Prediction> predictions = (*predictor)(layer, ids, current);
  uint64_t layers = 0;
  {
    auto store = cell.write();
    store->predictor = std::move(predictor);
    layers = store->layers.size();
  }
  for (const Prediction& p : predictions) {
    // The layers in current are skipped, and a predicted layer the store lacks is passed over
    // without error.
    if (p.layer == current[0] || p.layer == current[1]) continue;
    bool present = false;
    {
      auto store = cell.read();
      present = p.layer < layers && p.layer < store->layers.size() && store->layers[p.layer].has_value();
    }
    if (!present) continue;
    if (Status e = fetch_layer_experts(cell, p.layer, p.experts)) return e;
  }
  return std::nullopt;
}

// Blocks the host only until the job is issued; the compute stream then waits for done on the GPU.
// Clearing copies_pending makes a second call queue nothing.
Status wait_copy_done(LayerState& layer, CUstream compute) {
  if (std::shared_ptr<CopySlot> slot = std::exchange(layer.copy_slot, nullptr))
    if (Status e = wait_copy_slot(*slot)) return e;
  if (!layer.copies_pending) return std::nullopt;
  auto d = driver();
  if (!d) return std::move(d).error();
  if (Status e = check_cuda("cuStreamWaitEvent", (*d)->cuStreamWaitEvent(compute, layer.done.handle, 0))) return e;
  layer.copies_pending = 0;
  return std::nullopt;
}

// Blocks the host until the copies have landed. It leaves copies_pending set, so a later
// wait_copy_done still queues its wait.
Status wait_layer_copies(LayerState& state) {
  if (std::shared_ptr<CopySlot> slot = std::exchange(state.copy_slot, nullptr))
    if (Status e = wait_copy_slot(*slot)) return e;
  if (!state.copies_pending) return std::nullopt;
  auto d = driver();
  if (!d) return std::move(d).error();
  return check_cuda("cuEventSynchronize", (*d)->cuEventSynchronize(state.done.handle));
}

Status wait_layer_experts(StoreCell& cell, uint64_t layer, std::array<CUdeviceptr, 2> bases) {
  auto store = cell.write();
  if (layer >= store->layers.size() || !store->layers[layer])
    return "no layer " + std::to_string(layer) + " in the expert cache";
  LayerState& state = *store->layers[layer];
  // Copies still running write to the old bases, so they must land before the bases change. The
  // places are then forgotten, since they describe what the old buffers held, and later batches
  // compute destinations from the new bases.
  if (Status e = wait_layer_copies(state)) return e;
  forget_layer_places(state);
  std::fill(state.slots.begin(), state.slots.end(), ~uint64_t(0));
  for (MatrixPart& part : state.parts) part.device_base = bases;
  return std::nullopt;
}

}  // namespace pelk
