/*
 * Runs expert products on the GPU while the weights of experts not resident there stream through a
 * ring of device slots. run_block_ring starts the host's share on a thread, then run_groups
 * launches the resident experts and walks the groups: wait for a group's copies, expand staged
 * matrices, launch products, record the slot's event, and submit the group that takes the slot
 * next. The copier thread waits for that event before overwriting the slot and reports through a
 * shared CopyCompletion. The ring must stay in place until the copies in flight have ended.
 */
#include "offload/block_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/threads.h"
#include "gpu/ffi.h"
#include "packer/codebook.h"

namespace pelk {

namespace {

constexpr unsigned kStreamNonBlocking = 1;
constexpr unsigned kEventDisableTiming = 2;
constexpr uint64_t kPage = 4096;

// Sizes as stored on the host. They differ from the ring's for type 0, whose codebook has 6 bytes
// a row on the host and 8 in the ring.
uint64_t host_row_bytes(uint8_t type, uint64_t columns) { return codebook_row_bytes(type, columns); }
uint64_t host_entries(uint8_t type) { return codebook_entries(type); }
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

double millis_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  return now > start ? std::chrono::duration<double, std::milli>(now - start).count() : 0.0;
}

// The error is stored before the count drops, so a waiter that sees zero also finds it; the first
// error is kept. The job still shares ownership of the completion, which keeps it alive through
// notify_all even if the waiter has already let go.
void signal_completion(CopyCompletion& c, Status result) {
  if (result) {
    std::lock_guard<std::mutex> lock(c.result_lock);
    if (!c.result) c.result = std::move(result);
  }
  {
    std::lock_guard<std::mutex> lock(c.pending_lock);
    --c.pending;
  }
  c.changed.notify_all();
}

Status run_block_copy_job(const DriverTable& d, CUstream stream, const BlockCopyJob& job) {
  // Waits for the work recorded on the slot's previous contents. An event never recorded counts as
  // complete, so the first use of a slot does not block.
  for (CUevent e : job.waits)
    if (Status s = check_cuda("cuEventSynchronize", d.cuEventSynchronize(e))) return s;
  for (const CopyRange& r : job.ranges)
    if (Status s = check_cuda("cuMemcpyHtoDAsync", d.cuMemcpyHtoDAsync_v2(r.destination, r.source, r.bytes, stream))) {
      // The copies issued before the failing one must end before the group is signalled: the
      // caller may free or rebuild the ring as soon as it sees the error.
      (void)d.cuStreamSynchronize(stream);
      return s;
    }
  // Success is reported once the copies have landed, not when they are queued, so work launched
  // after wait_copy_completion can read the slot.
  return check_cuda("cuStreamSynchronize", d.cuStreamSynchronize(stream));
}

// The copier's own context and non-blocking stream.
Result<CUstream, std::string> open_copier_stream(const DriverTable& d, int32_t ordinal) {
  CUdevice device = 0;
  if (Status e = check_cuda("cuDeviceGet", d.cuDeviceGet(&device, ordinal))) return err(std::move(*e));
  CUcontext context = nullptr;
  if (Status e = check_cuda("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&context, device)))
    return err(std::move(*e));
  if (Status e = check_cuda("cuCtxSetCurrent", d.cuCtxSetCurrent(context))) return err(std::move(*e));
  CUstream stream = nullptr;
  if (Status e = check_cuda("cuStreamCreate", d.cuStreamCreate(&stream, kStreamNonBlocking))) return err(std::move(*e));
  return stream;
}

void copier_thread_main(Receiver<BlockCopyJob> jobs, Sender<Status> ready, int32_t ordinal) {
  set_thread_name("pelk-prefill-cp");
  auto d = driver();
  if (!d) {
    ready.send(std::move(d).error());
    return;
  }
  auto stream = open_copier_stream(**d, ordinal);
  if (!stream) {
    ready.send(std::move(stream).error());
    return;
  }
  ready.send(std::nullopt);
  ready.close();
  // A failed job does not end the thread: its error goes to that job's completion and the next job
  // is taken.
  while (std::optional<BlockCopyJob> job = jobs.recv()) {
    Status result = run_block_copy_job(**d, *stream, *job);
    signal_completion(*job->completion, std::move(result));
  }
  (*d)->cuStreamDestroy_v2(*stream);
}

}  // namespace

// ---- sizes ------------------------------------------------------------------------------------

uint64_t block_row_bytes(uint8_t type, uint64_t columns) {
  // Codes take 2, 3 or 4 bits: 4096 columns need 1024, 1536 or 2048 bytes.
  return type <= 1 ? columns / 4 : type == 2 ? 3 * columns / 8 : columns / 2;
}
uint64_t block_entries(uint8_t type) { return type <= 1 ? 4 : type == 2 ? 8 : 16; }
uint8_t code_width(uint8_t type) { return type <= 1 ? 2 : type == 2 ? 3 : 4; }

// Ring bytes of one expert: a down matrix of `rows` rows and an up matrix of twice as many, with
// codes and codebooks each padded to 256 bytes. Ten rows of 1024 columns in type 1 need 2560 +
// 5120 = 7680 bytes of codes, already a multiple, and 40 + 80 = 120 two-byte entries, padded from
// 240 to 256 bytes.
BlockBytes expert_block_bytes(const PrefillHostExpert& e) {
  const uint64_t codes = e.rows * block_row_bytes(e.down_type, e.columns) + 2 * e.rows * block_row_bytes(e.up_type, e.columns);
  const uint64_t entries = e.rows * block_entries(e.down_type) + 2 * e.rows * block_entries(e.up_type);
  return {round_up(codes, 256), (entries + 127) / 128 * 256};
}

ExpertSlice expert_slice(const PrefillHostExpert& e, uint64_t codes_address, uint64_t codebook_address,
                         uint64_t codes_base, uint64_t codebook_base) {
  // Offsets from the given bases, with the up matrix straight after the down one. A resident
  // expert lies outside the ring, so the unsigned difference may wrap; adding the base back still
  // gives its address.
  ExpertSlice s;
  s.down_codes = codes_address - codes_base;
  s.up_codes = s.down_codes + e.rows * block_row_bytes(e.down_type, e.columns);
  s.down_codebook = codebook_address - codebook_base;
  s.up_codebook = s.down_codebook + e.rows * block_entries(e.down_type) * 2;
  s.up_width = code_width(e.up_type);
  s.down_width = code_width(e.down_type);
  return s;
}

// ---- events and the ring ----------------------------------------------------------------------

EventList::~EventList() { drop_event_list(*this); }

void drop_event_list(EventList& list) {
  if (list.events.empty()) return;
  if (auto d = driver())
    for (CUevent e : list.events) (*d)->cuEventDestroy_v2(e);
  list.events.clear();
}

Result<EventList, std::string> make_event_list(uint64_t n) {
  auto d = driver();
  if (!d) return err(std::move(d).error());
  EventList list;
  for (uint64_t i = 0; i < n; ++i) {
    CUevent e = nullptr;
    // On a failure the list's destructor destroys the events made so far.
    if (Status s = check_cuda("cuEventCreate", (*d)->cuEventCreate(&e, kEventDisableTiming))) return err(std::move(*s));
    list.events.push_back(e);
  }
  return list;
}

Result<BlockRing, std::string> build_block_ring(uint64_t slots, const BlockSizes& block) {
  BlockRing ring;  // what is made is released with it on a failure
  ring.slots = slots;
  ring.block = block;
  auto codes = alloc_device(slots * block.codes);
  if (!codes) return err(std::move(codes).error());
  ring.codes = std::move(*codes);
  auto books = alloc_device(slots * block.codebooks);
  if (!books) return err(std::move(books).error());
  ring.codebooks = std::move(*books);
  if (block.staged_codes) {
    auto b = alloc_device(slots * block.staged_codes);
    if (!b) return err(std::move(b).error());
    ring.staged_codes = std::move(*b);
  }
  if (block.staged_codebooks) {
    auto b = alloc_device(slots * block.staged_codebooks);
    if (!b) return err(std::move(b).error());
    ring.staged_codebooks = std::move(*b);
  }
  auto events = make_event_list(slots);
  if (!events) return err(std::move(events).error());
  // Moving the vector out leaves the temporary list empty, so its destructor does not destroy the
  // events the ring now owns.
  ring.compute_done.events = std::move(events->events);
  return ring;
}

// ---- the copier -------------------------------------------------------------------------------

CopierHandle::~CopierHandle() { drop_copier_handle(*this); }

CopierHandle& CopierHandle::operator=(CopierHandle&& o) noexcept {
  if (this != &o) {
    // The threads held so far must be joined first: assigning over a joinable std::thread
    // terminates the process.
    drop_copier_handle(*this);
    senders = std::move(o.senders);
    threads = std::move(o.threads);
  }
  return *this;
}

Result<CopierHandle, std::string> start_copier_thread(int32_t device_ordinal) {
  auto [job_sender, job_receiver] = make_channel<BlockCopyJob>();
  auto [ready_sender, ready_receiver] = make_channel<Status>();
  std::thread thread;
  try {
    thread = std::thread(copier_thread_main, std::move(job_receiver), std::move(ready_sender), device_ordinal);
  } catch (const std::system_error& e) {
    fatal(std::string("a copier thread could not start: ") + e.what());
  }
  // Waits for the copier's one report: an empty Status means its stream is open, text says why
  // not, and no message means the thread dropped its sender.
  std::optional<Status> ready = ready_receiver.recv();
  if (!ready || *ready) {
    // The thread is ending by itself, and destroying a joinable std::thread would terminate the
    // process.
    thread.detach();
    if (!ready) return err(std::string("a copier thread ended before it started"));
    return err(std::move(**ready));
  }
  CopierHandle handle;
  handle.senders.push_back(std::move(job_sender));
  handle.threads.push_back(std::move(thread));
  return handle;
}

void drop_copier_handle(CopierHandle& handle) {
  handle.senders.clear();  // each copier finishes its queue, sees the channel closed and ends
  for (std::thread& t : handle.threads)
    if (t.joinable()) t.join();
  handle.threads.clear();
}

SubmittedSlot submit_block_copies(const BlockRing& ring, CopierHandle& copier, std::span<const PrefillHostExpert> experts,
                                  std::span<const uint32_t> group, uint64_t position) {
  SubmittedSlot out;
  // With 3 slots, position 7 lands in slot 1. The group must fit the ring's block sizes, since the
  // cursors below just add up.
  out.slot = position % ring.slots;
  const uint64_t s = out.slot;
  const CUdeviceptr Cs = ring.codes.ptr + s * ring.block.codes, Bs = ring.codebooks.ptr + s * ring.block.codebooks;
  const CUdeviceptr SCs = ring.staged_codes ? ring.staged_codes->ptr + s * ring.block.staged_codes : 0;
  const CUdeviceptr SBs = ring.staged_codebooks ? ring.staged_codebooks->ptr + s * ring.block.staged_codebooks : 0;
  uint64_t co = 0, cbo = 0, sco = 0, scbo = 0;
  std::vector<CopyRange> ranges;
  for (uint32_t e : group) {
    if (e >= experts.size()) fatal("an expert number " + std::to_string(e) + " in a group of the ring");
    const PrefillHostExpert& r = experts[e];
    const uint64_t R = r.rows, C = r.columns;
    ExpertSlice slice = expert_slice(r, Cs + co, Bs + cbo, ring.codes.ptr, ring.codebooks.ptr);
    out.slices.push_back(slice);
    const auto* host_codes = reinterpret_cast<const uint8_t*>(r.host_codes);
    const auto* host_book = reinterpret_cast<const uint8_t*>(r.host_codebook);
    // Without a type 0 matrix the host bytes already have the ring's layout, so two copies move
    // the whole expert.
    if (r.up_type != 0 && r.down_type != 0) {
      const HostExpertBytes b = host_expert_bytes(r);
      ranges.push_back({Cs + co, host_codes, b.codes});
      ranges.push_back({Bs + cbo, host_book, b.codebooks});
    } else {
      struct Matrix {
        uint8_t type;
        uint64_t rows;
        const uint8_t *codes, *book;
        CUdeviceptr to_codes, to_book;
      };
      // Sources step by host sizes and destinations by ring sizes. The two part ways when the down
      // matrix is type 0, so each matrix gets its own copies.
      const Matrix matrices[2] = {
          {r.down_type, R, host_codes, host_book, Cs + co, Bs + cbo},
          {r.up_type, 2 * R, host_codes + R * host_row_bytes(r.down_type, C),
           host_book + R * host_entries(r.down_type) * 2, ring.codes.ptr + slice.up_codes,
           ring.codebooks.ptr + slice.up_codebook}};
      for (const Matrix& m : matrices) {
        if (m.type != 0) {
          ranges.push_back({m.to_codes, m.codes, m.rows * host_row_bytes(m.type, C)});
          ranges.push_back({m.to_book, m.book, m.rows * host_entries(m.type) * 2});
          continue;
        }
        // A type 0 matrix goes to staging in its host form; run_groups expands it into its place
        // in the ring once the copies are done.
        const uint64_t code_bytes = m.rows * host_row_bytes(0, C), book_bytes = m.rows * 6;
        ranges.push_back({SCs + sco, m.codes, code_bytes});
        ranges.push_back({SBs + scbo, m.book, book_bytes});
        out.expansions.push_back({SCs + sco, SBs + scbo, m.to_codes, m.to_book, uint32_t(m.rows)});
        sco += code_bytes;
        scbo += book_bytes;
      }
    }
    const BlockBytes bb = expert_block_bytes(r);
    co += bb.codes;
    cbo += bb.codebooks;
  }
  // An empty group still sends one job, so its completion is signalled like any other. Ranges are
  // dealt in turn: 5 ranges over 2 copiers go out as 0, 2, 4 and 1, 3. The count is set before the
  // first send, since a copier may finish at once.
  const uint64_t k = std::min<uint64_t>(std::max<uint64_t>(ranges.size(), 1), copier.senders.size());
  out.completion = std::make_shared<CopyCompletion>();
  out.completion->pending = k;
  for (uint64_t i = 0; i < k; ++i) {
    BlockCopyJob job;
    for (uint64_t j = i; j < ranges.size(); j += k) job.ranges.push_back(ranges[j]);
    job.waits.push_back(ring.compute_done.events[s]);
    job.completion = out.completion;
    if (!copier.senders[i].send(std::move(job))) fatal("a copier thread is gone");
  }
  return out;
}

Status wait_copy_completion(CopyCompletion& c) {
  {
    std::unique_lock<std::mutex> lock(c.pending_lock);
    c.changed.wait(lock, [&] { return c.pending == 0; });
  }
  std::lock_guard<std::mutex> lock(c.result_lock);
  // The error is taken out, so a second wait on the same completion reports success.
  return std::exchange(c.result, std::nullopt);
}

void settle_slot_states(std::vector<SlotState>& states) {
  for (SlotState& s : states)
    if (s) {
      (void)wait_copy_completion(*s->completion);
      s.reset();
    }
}

void advise_groups(std::span<const std::vector<uint32_t>> groups, uint64_t k, std::span<const PrefillHostExpert> experts) {
  auto advise = [](uint64_t start, uint64_t bytes) {
    if (!bytes || !start) return;
    // madvise needs a page-aligned start, so the range grows downward: 5000 bytes at 10000 become
    // 6808 bytes at 8192. The call is a hint, and its result is ignored.
    const uint64_t from = start / kPage * kPage;
    (void)madvise(reinterpret_cast<void*>(from), start + bytes - from, MADV_WILLNEED);
  };
  for (uint64_t g = 0; g < std::min<uint64_t>(k, groups.size()); ++g)
    for (uint32_t e : groups[g]) {
      if (e >= experts.size() || experts[e].resident != 0) continue;
      const HostExpertBytes b = host_expert_bytes(experts[e]);
      advise(experts[e].host_codes, b.codes);
      advise(experts[e].host_codebook, b.codebooks);
    }
}

// ---- products ---------------------------------------------------------------------------------

std::vector<ProductWorkList> product_work_lists(std::span<const uint32_t> group, std::span<const ExpertSlice> slices,
                                                std::span<const uint64_t> offsets) {
  // Cuts each expert's rows, offsets[e] up to offsets[e + 1], into pieces for lists of at most
  // kListRows rows and kListEntries entries. slices[i] belongs to group[i], and offsets needs one
  // entry past the last expert. An expert larger than the room left continues in the next list
  // with the same slice.
  std::vector<ProductWorkList> lists;
  ProductWorkList list;
  uint32_t rows = 0;
  auto close = [&] {
    if (list.count) lists.push_back(list);
    list = ProductWorkList{};
    rows = 0;
  };
  for (size_t i = 0; i < group.size(); ++i) {
    const uint32_t e = group[i];
    const uint64_t first = offsets[e], total = offsets[e + 1] - offsets[e];
    uint64_t handed = 0;
    while (handed < total) {
      const uint64_t piece = std::min<uint64_t>(total - handed, kListRows - rows);
      const uint32_t n = list.count++;
      list.start_row[n] = int32_t(first + handed);
      list.rows[n] = int32_t(piece);
      list.rows_before[n] = int32_t(rows);
      // A running sum of 64-row tiles, rounded up for each piece: 130 rows add 3.
      list.tiles_before[n + 1] = list.tiles_before[n] + int32_t((piece + 63) / 64);
      list.up_codes[n] = slices[i].up_codes;
      list.down_codes[n] = slices[i].down_codes;
      list.up_codebook[n] = slices[i].up_codebook;
      list.down_codebook[n] = slices[i].down_codebook;
      list.up_width[n] = slices[i].up_width;
      list.down_width[n] = slices[i].down_width;
      handed += piece;
      rows += uint32_t(piece);
      // Closing as soon as either limit is met leaves room for the next row, so a piece is never
      // zero and the loop always advances.
      if (list.count == kListEntries || rows == kListRows) close();
    }
  }
  close();
  return lists;
}

Status launch_product_batches(const PrefillKernels& kernels, CUstream stream, const ProductLaunch& launch,
                              std::span<const uint32_t> group, std::span<const ExpertSlice> slices,
                              std::span<const uint64_t> offsets) {
  for (const ProductWorkList& list : product_work_lists(group, slices, offsets)) {
    // Wide means 192 rows or more an entry on average: 3 entries need 576. The up product then
    // gets a copy retiled to 128, while the down product still needs the list with its 64-row
    // tiles.
    const bool wide = work_list_rows(list) >= 192 * list.count;
    if (wide) {
      ProductWorkList wide_list = list;
      retile_work_list(wide_list, 128);
      if (Status e = launch_up_product(kernels, stream, launch, wide_list, true)) return e;
    } else if (Status e = launch_up_product(kernels, stream, launch, list, false)) {
      return e;
    }
    if (Status e = launch_down_product(kernels, stream, launch, list)) return e;
  }
  return std::nullopt;
}

// ---- the loop ---------------------------------------------------------------------------------

namespace {

// The experts of a group that have pairs, with their slices.
void keep_used(std::span<const uint32_t> group, std::span<const ExpertSlice> slices, std::span<const uint64_t> offsets,
               std::vector<uint32_t>& used, std::vector<ExpertSlice>& used_slices) {
  used.clear();
  used_slices.clear();
  for (size_t i = 0; i < group.size(); ++i)
    if (offsets[group[i] + 1] > offsets[group[i]]) {
      used.push_back(group[i]);
      used_slices.push_back(slices[i]);
    }
}

Status run_groups(BlockRing& ring, CopierHandle& copier, const RingInputs& in, const ProductLaunch& launch) {
  std::vector<uint32_t> used;
  std::vector<ExpertSlice> used_slices, slices;
  // Resident experts need no slot and no copy: their products read from their own device
  // addresses, at most kListEntries experts at a time.
  for (size_t from = 0; from < in.resident.size(); from += kListEntries) {
    const auto chunk = in.resident.subspan(from, std::min<size_t>(kListEntries, in.resident.size() - from));
    slices.clear();
    for (uint32_t e : chunk) {
      const PrefillHostExpert& r = in.experts[e];
      if (r.resident == 0) fatal("expert " + std::to_string(e) + " of the resident list is not resident");
      slices.push_back(expert_slice(r, r.device_codes, r.device_codebook, ring.codes.ptr, ring.codebooks.ptr));
    }
    keep_used(chunk, slices, in.offsets, used, used_slices);
    if (!used.empty())
      if (Status e = launch_product_batches(in.kernels, in.stream, launch, used, used_slices, in.offsets)) return e;
  }
  std::vector<SlotState>& states = *in.states;
  const uint64_t G = in.groups.size(), N = ring.slots;
  auto driver_table = driver();
  if (!driver_table) return std::move(driver_table).error();
  for (uint64_t g = 0; g < G; ++g) {
    // Looks one group beyond the one this turn submits: with 3 slots, turn 0 submits group 3 and
    // advises group 4.
    if (g + N + 1 < G) advise_groups(in.groups.subspan(g + N + 1), 1, in.experts);
    SubmittedSlot slot = states[g] ? std::move(*states[g])
                                   : submit_block_copies(ring, copier, in.experts, in.groups[g], in.blocks_before + g);
    // The moved-from slot has lost its completion, and settle_slot_states would follow that null
    // pointer if the entry stayed set.
    states[g].reset();
    if (Status e = wait_copy_completion(*slot.completion)) return e;
    // Expansions and products go to the same stream, so the products find the expanded codes
    // without a wait here.
    for (const ExpansionJob& j : slot.expansions)
      if (Status e = launch_ternary_expansion(in.kernels, in.stream, j.staged_codes, j.staged_codebook, j.codes,
                                              j.codebook, j.rows, kPrefillColumns))
        return e;
    keep_used(in.groups[g], slot.slices, in.offsets, used, used_slices);
    if (!used.empty())
      if (Status e = launch_product_batches(in.kernels, in.stream, launch, used, used_slices, in.offsets)) return e;
    // Marks the end of the slot's use and must come before the submission below: group g + N takes
    // the same slot, and its copier would otherwise wait on an older record and overwrite weights
    // still being read. A group without products records it too, as its expansions may have used
    // the slot.
    if (Status e = check_cuda("cuEventRecord",
                              (*driver_table)->cuEventRecord(ring.compute_done.events[slot.slot], in.stream)))
      return e;
    if (g + N < G && !states[g + N])
      states[g + N] = submit_block_copies(ring, copier, in.experts, in.groups[g + N], in.blocks_before + g + N);
  }
  return std::nullopt;
}

}  // namespace

Result<RingDone, std::string> run_block_ring(BlockRing& ring, CopierHandle& copier, const RingInputs& in) {
  std::optional<Result<PrefillHostDone, std::string>> host_result;
  std::thread host_thread;
  if (in.host) {
    const RingHostShare& h = *in.host;
    PrefillHostInputs hin{h.flags,  in.offsets, h.sorted_tokens, h.sorted_weights, h.input, h.result, in.experts,
                          kPrefillColumns, h.threads, in.clamp};
    try {
      // The thread has its own copy of the inputs and writes host_result, which is read after the
      // join. Exceptions become an error because one that leaves a thread function terminates the
      // process.
      host_thread = std::thread([hin, &host_result] {
        set_thread_name("pelk-prefill-host");
        try {
          host_result = run_prefill_host_products(hin);
        } catch (...) {
          host_result = err(std::string("the host's share of the experts panicked"));
        }
      });
    } catch (const std::system_error& e) {
      fatal(std::string("the host's share of the experts could not start: ") + e.what());
    }
  }
  ProductLaunch launch = in.launch;
  // These are the bases that the slices' offsets are measured from.
  launch.ring_codes = ring.codes.ptr;
  launch.ring_codebook = ring.codebooks.ptr;
  Status loop = run_groups(ring, copier, in, launch);
  RingDone done;
  // Taken before the join, so the wait for the host's share is not counted.
  done.engine_ms = millis_since(in.started);
  // Joined whether the loop succeeded or failed, since the thread writes into this call's frame.
  if (host_thread.joinable()) host_thread.join();
  // No copy may still be writing into the ring when the call returns: a later call may rebuild it.
  settle_slot_states(*in.states);
  if (loop) return err(std::move(*loop));
  if (host_result) {
    if (!*host_result) return err(std::move(host_result->error()));
    done.host = **host_result;
  }
  return done;
}

}  // namespace pelk
