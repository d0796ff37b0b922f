/*
 * Runs one mixture-of-experts layer over a prompt chunk, dividing its experts between those
 * already in GPU places, those streamed through a ring of blocks, and lightly used ones computed
 * on the host. run_streaming_prefill reads the routing pairs back, sorts them by expert, picks the
 * host experts, and gives run_block_ring the lists and any copies already submitted. Kernels,
 * copier, ring and buffers live in the StreamingPrefill held by the scratch, and are reused while
 * they are large enough. Host and engine times of one chunk set the host token bound for the next.
 */
#include "offload/streaming_prefill.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/threads.h"
#include "gpu/ffi.h"

namespace pelk {

namespace {

constexpr uint64_t kRingCodesBytes = 335544320;  // 320 MiB of codes a ring
constexpr uint64_t kHostShareTokens = 4096;
constexpr uint64_t kFirstBound = 12;
constexpr uint64_t kBoundCap = 64;
constexpr uint64_t kPreSubmitTokens = 256;
// The store's signed places are cast to uint32_t, so a place of -1 compares equal to this.
constexpr uint32_t kNoPlace = 0xFFFFFFFFu;

std::string n(uint64_t v) { return std::to_string(v); }

std::string err_chunk(uint64_t tokens, uint64_t top_k, uint64_t experts) {
  return "a prompt chunk of " + n(tokens) + " tokens with " + n(top_k) + " pairs each over " + n(experts) +
         " experts: tokens, 1 to 16 pairs, experts, 16-byte aligned rows";
}

// Blocks the calling thread until the GPU has passed the recorded event, after which the copies
// queued before it can be read on the host.
Status wait_event(const Event& event) {
  auto d = driver();
  if (!d) return std::move(d).error();
  return check_cuda("cuEventSynchronize", (*d)->cuEventSynchronize(event.handle));
}

template <class T>
T* as(const PinnedBuffer& b) {
  return static_cast<T*>(b.ptr);
}

// Expert numbers take 8 bytes a pair and the other arrays 4. Only the sorted arrays get device
// twins, because the sort happens on the host and its result goes back up.
Result<RoutingBuffers, std::string> make_routing_buffers(uint64_t pairs) {
  RoutingBuffers r;
  for (auto [slot, bytes] : {std::pair{&r.expert_numbers, pairs * 8}, {&r.weights, pairs * 4},
                             {&r.sorted_tokens, pairs * 4}, {&r.sorted_weights, pairs * 4}}) {
    auto b = alloc_pinned(bytes);
    if (!b) return err(std::move(b).error());
    *slot = std::move(*b);
  }
  for (auto* slot : {&r.device_sorted_tokens, &r.device_sorted_weights}) {
    auto b = alloc_device(pairs * 4);
    if (!b) return err(std::move(b).error());
    *slot = std::move(*b);
  }
  r.pairs = pairs;
  return r;
}

// The input is bf16 at 2 bytes a value, while the host's sums are f32 at 4, so the result buffers
// are twice the input's size.
Result<HostShareBuffers, std::string> make_host_buffers(uint64_t tokens) {
  HostShareBuffers h;
  const uint64_t values = tokens * kPrefillColumns;
  auto input = alloc_pinned(values * 2);
  if (!input) return err(std::move(input).error());
  h.input = std::move(*input);
  auto result = alloc_pinned(values * 4);
  if (!result) return err(std::move(result).error());
  h.result = std::move(*result);
  auto device = alloc_device(values * 4);
  if (!device) return err(std::move(device).error());
  h.device_result = std::move(*device);
  return h;
}

// The ring is the call's alone while it runs; it is given back on every way out.
struct RingHold {
  StreamingPrefill& record;
  explicit RingHold(StreamingPrefill& r) : record(r) {
    if (record.ring_in_use) fatal("the streaming prefill's ring is already in use");
    record.ring_in_use = true;
  }
  ~RingHold() { record.ring_in_use = false; }
};

// Submitted groups the call did not consume: their copies end before the call returns.
struct SlotStates {
  std::vector<SlotState> states;
  ~SlotStates() { settle_slot_states(states); }
};

}  // namespace

void StreamingPrefillDrop::operator()(StreamingPrefill* record) const { delete record; }

// ---- lists --------------------------------------------------------------------------------------

bool is_resident_expert(const PrefillHostExpert& e) { return e.resident != 0 && e.up_type != 0 && e.down_type != 0; }

// Puts each expert in exactly one of the two lists, used or not, because it runs before the pairs
// are known.
ExpertSplit split_all_experts(std::span<const PrefillHostExpert> experts) {
  ExpertSplit s;
  for (uint32_t e = 0; e < experts.size(); ++e) (is_resident_expert(experts[e]) ? s.resident : s.streamed).push_back(e);
  return s;
}

// Needs offsets with one more entry than there are experts; equal neighbouring offsets mean an
// expert without pairs, which is left out.
ExpertSplit split_used_experts(std::span<const PrefillHostExpert> experts, std::span<const uint64_t> offsets,
                               std::span<const uint8_t> host_flags) {
  ExpertSplit s;
  for (uint32_t e = 0; e < experts.size(); ++e) {
    if (offsets[e + 1] == offsets[e] || host_flags[e] == 1) continue;
    (is_resident_expert(experts[e]) ? s.resident : s.streamed).push_back(e);
  }
  return s;
}

// The first kept entries stay even when flagged, since their copies are already submitted. With
// streamed {2, 5, 7, 9}, kept 2 and experts 5 and 9 flagged, the result is {2, 5, 7}.
std::vector<uint32_t> drop_host_experts(std::span<const uint32_t> streamed, uint64_t kept,
                                        std::span<const uint8_t> host_flags) {
  std::vector<uint32_t> out(streamed.begin(), streamed.begin() + std::min<uint64_t>(kept, streamed.size()));
  for (uint64_t i = out.size(); i < streamed.size(); ++i)
    if (host_flags[streamed[i]] != 1) out.push_back(streamed[i]);
  return out;
}

// Cuts the list into runs of kListEntries in order; the last run may be shorter, and an empty list
// gives no groups.
std::vector<std::vector<uint32_t>> cut_groups(std::span<const uint32_t> experts) {
  std::vector<std::vector<uint32_t>> groups;
  for (size_t i = 0; i < experts.size(); i += kListEntries)
    groups.emplace_back(experts.begin() + i, experts.begin() + std::min<size_t>(i + kListEntries, experts.size()));
  return groups;
}

// Raises the bound when the host took under 0.7 of the engine's time, lowers it when the host took
// longer, and otherwise keeps it. From 12, a ratio of 0.5 gives 15.4, cut to 15, and a ratio of
// 1.5 gives 9.6, cut to 9. The result stays within 1 to 64, so the host share can shrink but does
// not switch itself off here.
uint64_t adapt_host_token_bound(uint64_t bound, double host_ms, double engine_ms) {
  const double ratio = host_ms / std::max(engine_ms, 0.001);
  double next = double(bound);
  if (ratio < 0.7)
    next = next * 1.2 + 1;
  else if (ratio > 1.0)
    next = next * 0.8;
  // Converting a double outside the range of uint64_t is undefined, so zero or less and 2^64 or
  // more are handled before the cast.
  uint64_t b = !(next > 0) ? 0 : next >= 18446744073709551616.0 ? ~uint64_t(0) : uint64_t(next);
  b = std::min(b, kBoundCap);
  return b == 0 ? 1 : b;
}

// ---- set-up -------------------------------------------------------------------------------------

Result<std::unique_ptr<StreamingPrefill>, std::string> make_streaming_prefill(const Device& device) {
  PrefillKernels k;
  if (Status e = load_prefill_product_kernels(device.module, k)) return err(std::move(*e));
  auto copier = start_copier_thread(device.ordinal);
  if (!copier) return err(std::move(copier).error());
  auto record = std::make_unique<StreamingPrefill>();
  // The record owns the copier from here on, so a failure further down drops it through the
  // record's destructor.
  record->copier = std::move(*copier);
  if (Status e = load_prefill_helper_kernels(device.module, k)) return err(std::move(*e));
  auto event = create_event();
  if (!event) return err(std::move(event).error());
  record->pk_35 = k.pk_35;
  record->pk_32 = k.pk_32;
  record->pk_34 = k.pk_34;
  record->pk_5 = k.pk_5;
  record->pk_13 = k.pk_13;
  record->routing_event = std::move(*event);
  return record;
}

// ---- the call -----------------------------------------------------------------------------------

Status run_streaming_prefill(const PrefillLayerStack& stack, const Device& device, MoeScratch& scratch, uint64_t T,
                             CUdeviceptr input, CUdeviceptr expert_numbers, CUdeviceptr weights, CUdeviceptr output) {
  // Made on the first call and kept in the scratch, so later calls reuse the kernels, the copier
  // thread and the learned host bound.
  if (!scratch.streaming_prefill) {
    auto made = make_streaming_prefill(device);
    if (!made) return std::move(made).error();
    scratch.streaming_prefill.reset(made->release());
  }
  if (!scratch.streaming_prefill) return std::string("the streaming prefill is not made");
  StreamingPrefill& sp = *scratch.streaming_prefill;
  const CUstream stream = device.stream;

  std::vector<uint32_t> places;
  {
    // The write access lasts only for this block. The places are copied out, and the rest of the
    // call works from that copy.
    auto store = stack.store->write();
    if (stack.layer >= store->layers.size() || !store->layers[stack.layer])
      return "no layer " + n(stack.layer) + " in the expert cache";
    LayerState& layer = *store->layers[stack.layer];
    if (Status e = wait_copy_done(layer, stream)) return e;
    for (int32_t p : layer.places.expert_place) places.push_back(uint32_t(p));
  }

  // The smallest of the three counts, so an expert number below E is a valid index into both the
  // places and the expert table.
  const uint64_t E = std::min<uint64_t>({places.size(), stack.max_experts, stack.expert_table.size()});
  std::vector<PrefillHostExpert> experts(E);
  for (uint64_t e = 0; e < E; ++e) {
    experts[e] = stack.expert_table[e];
    // The table's own resident mark is discarded and set again from the current places. An expert
    // with a zero up or down type is streamed even if it has a place.
    experts[e].resident = 0;
    const uint64_t p = places[e];
    if (places[e] != kNoPlace && experts[e].up_type != 0 && experts[e].down_type != 0) {
      experts[e].resident = 1;
      experts[e].device_codes = p * stack.codes_stride + stack.codes_base;
      experts[e].device_codebook = p * stack.codebook_stride + stack.codebook_base;
    }
  }

  // A chunk above 4096 tokens drops the setting along with its adapted bound, so the next shorter
  // chunk starts again from 12.
  if (T <= kHostShareTokens) {
    if (!sp.host_share) sp.host_share = HostShareSetting{kFirstBound, kFirstBound};
  } else {
    sp.host_share.reset();
  }

  const uint64_t top_k = stack.top_k;
  if (T == 0 || top_k < 1 || top_k > 16 || E == 0 || input % 16 != 0 || output % 16 != 0)
    return err_chunk(T, top_k, E);
  const uint64_t P = T * top_k;

  // Taken before the ring is touched; each later return, including the error returns, clears the
  // mark through the destructor.
  RingHold hold(sp);

  // The largest expert sets the size of an entry, and a block holds kListEntries of them, so any
  // expert fits in any entry.
  BlockSizes sizes;
  for (const PrefillHostExpert& e : experts) {
    const BlockBytes b = expert_block_bytes(e);
    sizes.codes = std::max(sizes.codes, b.codes);
    sizes.codebooks = std::max(sizes.codebooks, b.codebooks);
  }
  sizes.codes *= kListEntries;
  sizes.codebooks *= kListEntries;
  // As many blocks as 320 MiB of codes allow, kept within 3 to 16. Blocks of 64 MiB give 5, blocks
  // of 10 MiB give 32, cut to 16, and blocks over 320 MiB still get 3.
  uint64_t N = sizes.codes <= kRingCodesBytes ? kRingCodesBytes / std::max<uint64_t>(sizes.codes, 1) : 0;
  if (N < 4) N = 3;
  if (N > 16) N = 16;

  for (const PrefillHostExpert& e : experts)
    if (e.columns != sp.columns || e.rows != sp.rows)
      return "experts of other sizes than the kernels' " + n(sp.columns) + " x " + n(sp.rows);

  // Counts five columns to a byte, rounded up: 2560 columns give 512, so Z is 640 x 512 = 327680.
  // An expert whose up and down types are both 0 needs 3 x Z = 983040 staged code bytes and 18 x
  // 640 = 11520 codebook bytes.
  const uint64_t Z = kPrefillNeurons * ((kPrefillColumns + 4) / 5);
  for (const PrefillHostExpert& e : experts) {
    const uint64_t codes = (e.up_type == 0 ? 2 * Z : 0) + (e.down_type == 0 ? Z : 0);
    const uint64_t books = (e.up_type == 0 ? 12 * kPrefillNeurons : 0) + (e.down_type == 0 ? 6 * kPrefillNeurons : 0);
    sizes.staged_codes = std::max(sizes.staged_codes, codes);
    sizes.staged_codebooks = std::max(sizes.staged_codebooks, books);
  }
  sizes.staged_codes *= kListEntries;
  sizes.staged_codebooks *= kListEntries;

  // The slot count must match exactly, while the block sizes may be larger than needed.
  const bool ring_fits = sp.ring && sp.ring->slots == N && sp.ring->block.codes >= sizes.codes &&
                         sp.ring->block.codebooks >= sizes.codebooks &&
                         sp.ring->block.staged_codes >= sizes.staged_codes &&
                         sp.ring->block.staged_codebooks >= sizes.staged_codebooks;
  if (!ring_fits) {
    // The old ring is released before the new one is built, so the two do not hold memory
    // together. If the build fails, sp.ring stays empty and the next call builds again.
    sp.ring.reset();
    auto ring = build_block_ring(N, sizes);
    if (!ring) return std::move(ring).error();
    sp.ring.emplace(std::move(*ring));
  }
  BlockRing& ring = *sp.ring;

  // Replaced only when the chunk has more pairs than the buffers hold, so a shorter chunk reuses
  // the larger ones.
  if (!sp.routing || sp.routing->pairs < P) {
    sp.routing.reset();
    auto r = make_routing_buffers(P);
    if (!r) return std::move(r).error();
    sp.routing = std::move(*r);
  }
  // Room for one list's rows at most, 640 two-byte values each; a chunk with fewer pairs than
  // kListRows needs only P rows.
  const uint64_t inter_bytes = std::min<uint64_t>(P, kListRows) * kPrefillNeurons * 2;
  if (!sp.intermediate || sp.intermediate->bytes < inter_bytes) {
    sp.intermediate.reset();
    auto b = alloc_device(inter_bytes);
    if (!b) return std::move(b).error();
    sp.intermediate = std::move(*b);
  }
  RoutingBuffers& routing = *sp.routing;

  // Declared after hold, so it is destroyed first: outstanding copies are settled before the ring
  // is marked free.
  SlotStates slots;
  ExpertSplit split;
  std::vector<std::vector<uint32_t>> groups;
  // From 256 tokens on, copies start before the routing is known and overlap the wait for it, at
  // the price of perhaps copying an expert without pairs. Shorter chunks wait and stream only the
  // experts they use.
  const bool early = T >= kPreSubmitTokens;
  if (early) {
    split = split_all_experts(experts);
    groups = cut_groups(split.streamed);
    slots.states.assign(groups.size(), std::nullopt);
    advise_groups(groups, N + 1, experts);
    // At most one group per ring slot can be submitted ahead. Its block number is blocks_issued +
    // g, the same numbering that blocks_before later gives to the ring.
    for (uint64_t g = 0; g < std::min<uint64_t>(groups.size(), N); ++g)
      slots.states[g] = submit_block_copies(ring, sp.copier, experts, groups[g], sp.blocks_issued + g);
  }

  const bool host_active = sp.host_share && sp.host_share->host_token_bound != 0 && sp.host_share->host_threads != 0;
  if (host_active) {
    if (!sp.host_buffers || sp.host_buffers->input.bytes < T * kPrefillColumns * 2) {
      sp.host_buffers.reset();
      auto h = make_host_buffers(T);
      if (!h) return std::move(h).error();
      sp.host_buffers = std::move(*h);
    }
    if (Status e = copy_to_host_async(sp.host_buffers->input.ptr, input, T * kPrefillColumns * 2, stream)) return e;
  }

  if (Status e = copy_to_host_async(routing.expert_numbers.ptr, expert_numbers, P * 8, stream)) return e;
  if (Status e = copy_to_host_async(routing.weights.ptr, weights, P * 4, stream)) return e;
  // Recorded after the input, number and weight copies on the same stream, so a single wait covers
  // all three.
  if (Status e = record_event(sp.routing_event, stream)) return e;
  if (Status e = wait_event(sp.routing_event)) return e;

  const int64_t* ids = as<int64_t>(routing.expert_numbers);
  const float* pair_weights = as<float>(routing.weights);
  // A counting sort by expert: count the pairs, sum the counts into offsets, then place each pair.
  // With top-k 2 and numbers {1, 0, 1, 2}, the counts are {1, 2, 1}, the offsets {0, 1, 3, 4} and
  // the sorted tokens {0, 0, 1, 1}.
  std::vector<uint64_t> counts(E, 0), offsets(E + 1, 0);
  for (uint64_t p = 0; p < P; ++p) {
    // Checked before the number is used as an index into counts; the later passes rely on this.
    if (ids[p] < 0 || uint64_t(ids[p]) >= E)
      return "an expert number " + std::to_string(ids[p]) + " among " + n(E) +
             " (the chunk's ids are the layer's local numbers)";
    ++counts[uint64_t(ids[p])];
  }
  for (uint64_t e = 0; e < E; ++e) offsets[e + 1] = offsets[e] + counts[e];
  int32_t* sorted_tokens = as<int32_t>(routing.sorted_tokens);
  float* sorted_weights = as<float>(routing.sorted_weights);
  {
    // The cursors are a copy, because offsets must still mark each expert's range for the split
    // and the ring. Pairs keep their order within an expert, so its tokens do not decrease.
    std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (uint64_t p = 0; p < P; ++p) {
      const uint64_t at = cursor[uint64_t(ids[p])]++;
      sorted_tokens[at] = int32_t(p / top_k);
      sorted_weights[at] = pair_weights[p];
    }
  }

  if (Status e = copy_to_device_async(routing.device_sorted_tokens.ptr, sorted_tokens, P * 4, stream)) return e;
  if (Status e = copy_to_device_async(routing.device_sorted_weights.ptr, sorted_weights, P * 4, stream)) return e;
  // Cleared on the stream ahead of the ring's work, so the experts' contributions add up from
  // zero.
  if (Status e = memset_async(output, T * kPrefillColumns * 4, stream)) return e;

  std::vector<uint8_t> host_flags(E, 0);
  if (host_active) {
    // Counts the leading groups that really have a submitted copy, since a submission may have
    // returned none.
    uint64_t submitted = 0;
    while (submitted < slots.states.size() && slots.states[submitted]) ++submitted;
    // Whole groups were submitted, but the last group may be short, so the product is limited to
    // the list's length.
    const uint64_t kept = early ? std::min<uint64_t>(split.streamed.size(), kListEntries * submitted) : 0;
    std::vector<uint8_t> in_submitted(E, 0);
    for (uint64_t i = 0; i < kept; ++i) in_submitted[split.streamed[i]] = 1;
    const uint64_t bound = sp.host_share->host_token_bound;
    // The host takes an expert with 1 to bound pairs that has no GPU place, no submitted copy and
    // nonzero types. At a bound of 12, an expert with 12 pairs goes to the host and one with 13 is
    // streamed.
    for (uint64_t e = 0; e < E; ++e)
      if (counts[e] >= 1 && counts[e] <= bound && experts[e].resident == 0 && !in_submitted[e] &&
          experts[e].up_type != 0 && experts[e].down_type != 0)
        host_flags[e] = 1;
    if (early) {
      split.streamed = drop_host_experts(split.streamed, kept, host_flags);
      // The kept prefix ends on a group boundary or at the end of the list, so cutting again
      // reproduces the submitted groups at the same indices and their states still match. The
      // resize only removes states of groups that had no copy.
      groups = cut_groups(split.streamed);
      slots.states.resize(groups.size());
    }
  }
  // Here the pairs and host flags are already known, so unused experts and host experts are left
  // out before anything is copied.
  if (!early) {
    split = split_used_experts(experts, offsets, host_flags);
    groups = cut_groups(split.streamed);
    slots.states.assign(groups.size(), std::nullopt);
    for (uint64_t g = 0; g < std::min<uint64_t>(groups.size(), N); ++g)
      slots.states[g] = submit_block_copies(ring, sp.copier, experts, groups[g], sp.blocks_issued + g);
  }

  // The number of this call's first block, read before the counter moves on; it must equal the
  // base used in the submissions above.
  const uint64_t blocks_before = sp.blocks_issued;
  sp.blocks_issued += groups.size();
  RingInputs in;
  // These are views of the sorted arrays and host buffers, which must stay in place until
  // run_block_ring returns.
  if (host_active)
    in.host = RingHostShare{host_flags,
                            {sorted_tokens, P},
                            {sorted_weights, P},
                            {as<const uint16_t>(sp.host_buffers->input), T * kPrefillColumns},
                            {as<float>(sp.host_buffers->result), T * kPrefillColumns},
                            sp.host_share->host_threads};
  in.offsets = offsets;
  in.experts = experts;
  in.resident = split.resident;
  in.groups = groups;
  in.states = &slots.states;
  in.blocks_before = blocks_before;
  in.kernels = sp.kernels();
  in.launch = ProductLaunch{input, routing.device_sorted_tokens.ptr, routing.device_sorted_weights.ptr, 0, 0,
                            sp.intermediate->ptr, output, sp.clamp};
  in.stream = stream;
  in.clamp = sp.clamp;
  in.started = std::chrono::steady_clock::now();
  auto done = run_block_ring(ring, sp.copier, in);
  if (!done) return std::move(done).error();
  // Without a host result there is nothing to add, and the bound stays as it was.
  if (!done->host) return std::nullopt;

  const PrefillHostDone& host = *done->host;
  const uint64_t values = T * kPrefillColumns;
  // The upload and the add are queued in this order on one stream, so the kernel reads the
  // finished copy.
  if (Status e = copy_to_device_async(sp.host_buffers->device_result.ptr, sp.host_buffers->result.ptr, values * 4,
                                      stream))
    return e;
  // The host share exists only up to 4096 tokens, so values is at most 4096 x 2560 = 10485760 and
  // fits in 32 bits.
  if (Status e = launch_host_share_add(in.kernels, stream, output, sp.host_buffers->device_result.ptr, uint32_t(values)))
    return e;
  sp.last_host_share = {host.experts, host.pairs, host.millis, done->engine_ms};
  // Only the token bound adapts, using this chunk's two times; the thread count carries over.
  if (sp.host_share)
    sp.host_share = HostShareSetting{adapt_host_token_bound(sp.host_share->host_token_bound, host.millis, done->engine_ms),
                                     sp.host_share->host_threads};
  return std::nullopt;
}

}  // namespace pelk
