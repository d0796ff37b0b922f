/*
 * Splits a layer's selected experts between GPU places and the CPU for one step. plan_head chooses
 * what to copy, translate_pairs turns each pair into a GPU place or -1 and lists the pairs left to
 * the host, and the products callback is launched in phase 0 for the GPU pairs and phase 1 for the
 * joining of host sums. run_host_share computes host pairs on the calling thread, while
 * run_host_share_threaded sends them to a lasting worker thread before it issues the GPU work.
 * Both work on the layer state and staging buffers of the store, under its write lock.
 */
#include "offload/host_share.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <immintrin.h>

#include "base/text.h"
#include "base/threads.h"
#include "cpu/cpu_hb.h"
#include "offload/moe.h"

namespace pelk {

using Clock = std::chrono::steady_clock;

// ---- the pure steps ------------------------------------------------------------------------------

Result<FetchRecord, std::string> plan_layer_fetches(LayerState& layer, const std::vector<uint16_t>& distinct,
                                                    std::vector<uint64_t> pairs_per_expert, uint64_t step,
                                                    const PlanSettings& settings, const PlanCosts& costs) {
  if (!layer.host_half) internal_fault("a host half");
  // One group goes in, so exactly the first record is the answer; the lists of the plan are about
  // this layer alone.
  std::vector<FetchGroup> groups{
      {&layer.places, distinct, std::move(pairs_per_expert), &layer.host_half->last_host_use, step, 1.0}};
  auto records = choose_fetches(groups, settings, costs);
  if (!records) return err(std::move(records).error());
  if (records->empty()) internal_fault("a fetch record");
  return std::move(records->front());
}

// A pair belongs to the host when it has no place but a valid expert id. Places {3, -1, -1} with
// ids {7, 9, -1} and 16 experts give {1}: pair 0 is on the GPU and pair 2 has no expert.
std::vector<uint64_t> collect_host_pairs(std::span<const int64_t> places, std::span<const int64_t> ids, uint64_t experts) {
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p < places.size() && p < ids.size(); ++p)
    if (places[p] < 0 && ids[p] >= 0 && uint64_t(ids[p]) < experts) out.push_back(p);
  return out;
}

std::vector<uint64_t> apply_weight_floor(const std::vector<uint64_t>& pairs, std::span<const float> weights, float floor) {
  std::vector<uint64_t> out;
  for (uint64_t p : pairs)
    if (weights[p] >= floor) out.push_back(p);
  return out;
}

// Drops the lightest pairs of each token, but by expert: an expert that ranks high enough in one
// token keeps its pairs in all of them. With k 4, a drop of 2 and weights 0.4, 0.1, 0.3, 0.2,
// pairs 0 and 2 rank 0 and 1 and stay; pairs 1 and 3 go unless their experts are important to
// another token.
std::vector<uint64_t> drop_low_rank_pairs(const std::vector<uint64_t>& pairs, std::span<const int64_t> ids,
                                          std::span<const float> weights, uint64_t k, uint64_t first_drop,
                                          uint64_t later_drop) {
  if (k == 0 || (first_drop == 0 && later_drop == 0)) return pairs;
  std::vector<int64_t> important;
  for (uint64_t p : pairs) {
    const uint64_t t = p / k;
    uint64_t rank = 0;
    // The rank counts all k pairs of the token, those on the GPU included. Equal weights rank by
    // position, so no two pairs of a token share a rank.
    for (uint64_t q = t * k; q < t * k + k && q < weights.size(); ++q)
      if (weights[q] > weights[p] || (weights[q] == weights[p] && q < p)) ++rank;
    // A token keeps at least its heaviest pair: a count of k or more would leave it no routed expert at all.
    const uint64_t d = std::min(p < k ? first_drop : later_drop, k - 1);
    if (rank < k - d) important.push_back(ids[p]);
  }
  std::vector<uint64_t> out;
  for (uint64_t p : pairs)
    if (std::find(important.begin(), important.end(), ids[p]) != important.end()) out.push_back(p);
  return out;
}

// Builds one job for each host pair, pointing straight at the expert's bytes in the layer's host
// memory. The jobs are therefore usable only while that memory stays in place, which
// run_host_share ensures by holding the store's lock until the products are done.
std::vector<BlockJob> make_block_jobs(std::span<const uint64_t> host_pairs, const LayerState& layer,
                                      std::span<const int64_t> ids, uint64_t k, std::span<const float> weights) {
  if (!layer.host_half || layer.host_half->kind != 0) internal_fault("a host half in a block layout");
  if (layer.parts.size() < 2) internal_fault("a second matrix part");
  const HostHalf& h = *layer.host_half;
  // C is an expert's code bytes in one matrix and D its scale bytes, two for every 32 columns:
  // 1024 rows of 2048 columns give 1024 x 64 x 2 = 131072.
  const uint64_t C = h.rows * block_row_stride(h.bits, h.columns), D = h.rows * (h.columns / 32) * 2;
  const MatrixPart& second = layer.parts[1];
  std::vector<BlockJob> jobs;
  for (uint64_t p : host_pairs) {
    const uint64_t e = uint64_t(ids[p]);
    // The first matrix is packed at strides C and D, while the second steps by its slot sizes,
    // which may be larger. Each region's end is therefore checked with its own stride, and C and D
    // must also fit within a slot.
    if ((e + 1) * C > h.codes_bytes || (e + 1) * D > h.scales_bytes || C > second.slot_bytes[0] ||
        D > second.slot_bytes[1] || (e + 1) * second.slot_bytes[0] > second.memory[0].bytes ||
        (e + 1) * second.slot_bytes[1] > second.memory[1].bytes)
      internal_fault("a block-layout expert inside the host half");
    const auto* codes = reinterpret_cast<const uint8_t*>(h.codes) + e * C;
    const auto* scales = reinterpret_cast<const uint8_t*>(h.scales) + e * D;
    BlockMatrix first{{codes, C}, {scales, D}, h.rows, h.columns, h.bits};
    BlockMatrix down{{second.memory[0].ptr + e * second.slot_bytes[0], C},
                     {second.memory[1].ptr + e * second.slot_bytes[1], D}, h.rows, h.columns, h.bits};
    // Pairs are stored token by token, so p / k is the activation row: with k 8, pair 19 reads row
    // 2.
    jobs.push_back({first, down, p / k, weights[p]});
  }
  return jobs;
}

// Finds the two matrices of one expert, which share a code region and a codebook region with the
// down matrix first. The down's sizes are computed from its shape and the up gets whatever
// remains, so check_codebook_matrix has to judge whether that remainder fits 2n rows.
Result<CodebookExpert, std::string> next_rows_pair(const LayerState& layer, uint64_t e, float clamp) {
  if (layer.parts.empty()) internal_fault("a matrix part");
  const MatrixPart& part = layer.parts[0];
  auto slot = host_index(layer, e);
  if (!slot) return err(std::move(slot).error());
  // From here e is the expert's slot in host memory, not its id; the ranges and code types below
  // are looked up by slot.
  e = *slot;
  const HostRange codes = expert_host_range(part, 0, e);
  const HostRange book = expert_host_range(part, 1, e);
  const ExpertCodeTypes types = expert_code_types(part, e);
  if (!layer.host_half || layer.host_half->kind != 2) return err(std::string("a layer without a host half"));
  const uint64_t n = layer.host_half->rows, w = layer.host_half->width;
  const uint8_t t = types.down;
  // The codebooks take two bytes an entry and each row has its own: 16 entries over 100 rows make
  // 16 x 100 x 2 = 3200 bytes.
  const uint64_t m = n * codebook_row_bytes(t, w), o = uint64_t(codebook_entries(t)) * n * 2;
  // A region shorter than the down's share leaves the up nothing: the check names the shape.
  const uint64_t down_codes = std::min(m, codes.bytes), down_book = std::min(o, book.bytes);
  CodebookRows down{{codes.ptr, down_codes}, {book.ptr, down_book}, n, w, t};
  CodebookRows up{{codes.ptr + down_codes, codes.bytes - down_codes}, {book.ptr + down_book, book.bytes - down_book},
                  2 * n, w, types.up};
  return check_codebook_matrix(up, down, clamp);
}

// Records come out in the order of the host pairs, one for each, so index i means the same pair in
// both lists. An expert chosen by two tokens is looked up twice, and the first failure ends the
// collection.
Result<std::vector<CodebookExpert>, std::string> collect_rows_pairs(std::span<const uint64_t> host_pairs,
                                                                    const LayerState& layer,
                                                                    std::span<const int64_t> ids, float clamp) {
  std::vector<CodebookExpert> out;
  for (uint64_t p : host_pairs) {
    auto pair = next_rows_pair(layer, uint64_t(ids[p]), clamp);
    if (!pair) return err(std::move(pair).error());
    out.push_back(*pair);
  }
  return out;
}

std::vector<CbPair> make_rows_jobs(const std::vector<CodebookExpert>& records, std::span<const uint64_t> host_pairs,
                                   uint64_t k, std::span<const float> weights) {
  std::vector<CbPair> jobs;
  // Each job points into `records`, so that vector must neither grow nor be destroyed until the
  // products have finished.
  for (size_t i = 0; i < records.size() && i < host_pairs.size(); ++i)
    jobs.push_back({&records[i], host_pairs[i] / k, weights[host_pairs[i]]});
  return jobs;
}

std::string send_error_gone(HostPairsJob job) {
  (void)job;  // dropped here: its reply channel closes
  return "the host's thread is gone";
}

// The body is returned by reference and can be replaced; host_pairs_entry fetches it again for
// each job, so a replacement takes effect from the next one.
HostPairsBody& host_pairs_body() {
  static HostPairsBody body = run_host_pairs_job;
  return body;
}

// ---- the two roads -------------------------------------------------------------------------------

namespace {

// The common head, with the store taken: the step, the fetch plan and its statistics.
Result<FetchRecord, std::string> plan_head(ExpertStore& store, LayerState& layer, const HostShareCall& c) {
  const uint64_t step = ++layer.step;
  const uint64_t E = table_experts(layer.places);
  // Counts pairs for each expert, which the plan weighs against copy costs; ids below 0 or past
  // the table are left out.
  std::vector<uint64_t> counts(E, 0);
  for (int64_t id : c.ids)
    if (id >= 0 && uint64_t(id) < E) ++counts[uint64_t(id)];
  if (!layer.host_half) internal_fault("a host half");
  ExpertCache& cache = cache_of(store);
  // Copies that have finished are collected before plan_costs reads the store, so the plan starts
  // from its updated state.
  if (Status e = finish_copy_batch(cache, store.stats, store.copy_estimate, store.reference_expert_bytes, false))
    return err(std::move(*e));
  auto record = plan_layer_fetches(layer, c.distinct, std::move(counts), step, plan_settings(store), plan_costs(store));
  if (!record) return err(std::move(record).error());
  StoreStats& st = store.stats;
  st.experts_read += c.distinct.size();
  st.found_in_places += record->claim.found;
  st.places_claimed += record->claim.copies.size();
  st.experts_copied += record->claim.copies.size();
  st.host_plan += record->host_experts.size();
  return record;
}

struct Translated {
  uint64_t gpu_pairs = 0;
  bool candidates = false;
  std::vector<uint64_t> host_pairs;
};

// The places of the call's pairs into the places staging buffer, and the host pairs that remain
// after the floor and the rank rule.
Translated translate_pairs(ExpertStore& store, LayerState& layer, const FetchRecord& record, const HostShareCall& c,
                           uint64_t k) {
  const uint64_t E = table_experts(layer.places);
  // layer.slots is scratch space holding ~0 between calls. The GPU experts' places are written in,
  // read by the loop below and wiped again, which touches only the experts of this step and not
  // the whole table.
  for (uint16_t e : record.gpu_experts) {
    if (e >= E || layer.places.expert_place[e] < 0) internal_fault("an expert in a place");
    layer.slots[e] = uint64_t(layer.places.expert_place[e]);
  }
  auto* staged = static_cast<int64_t*>(cache_of(store).places.ptr);
  const uint64_t pairs = c.call->pairs;
  Translated t;
  for (uint64_t p = 0; p < pairs; ++p) {
    const int64_t id = c.ids[p];
    // An expert in place 3 stages 3; one without a place, or an invalid id, stages -1, which is
    // what collect_host_pairs looks for.
    staged[p] = id >= 0 && uint64_t(id) < E && layer.slots[uint64_t(id)] != ~uint64_t(0) ? int64_t(layer.slots[uint64_t(id)]) : -1;
    if (staged[p] >= 0) ++t.gpu_pairs;
  }
  for (uint16_t e : record.gpu_experts) layer.slots[e] = ~uint64_t(0);
  std::vector<uint64_t> candidates = collect_host_pairs({staged, pairs}, c.ids, E);
  // Noted before anything is dropped: when the floor and the rank rule remove every host pair, the
  // caller still has to pass the places to phase 1.
  t.candidates = !candidates.empty();
  std::vector<uint64_t> kept = candidates;
  if (store.host_weight_floor > 0) kept = apply_weight_floor(kept, c.weights, store.host_weight_floor);
  // The second drop count applies only in a graph step of several tokens and only when it isn't 0;
  // otherwise all tokens use the first.
  const uint64_t later = c.graph_step && c.call->tokens > 1 && store.rank_drops[1] != 0 ? store.rank_drops[1]
                                                                                          : store.rank_drops[0];
  kept = drop_low_rank_pairs(kept, c.ids, c.weights, k, store.rank_drops[0], later);
  // Counts what the floor and the rank rule removed together.
  store.stats.host_pairs_dropped += candidates.size() - kept.size();
  t.host_pairs = std::move(kept);
  return t;
}

Status upload_places(ExpertCache& cache, const HostShareCall& c) {
  auto d = driver();
  if (!d) return std::move(d).error();
  // The copy is asynchronous and may read the staging buffer after this returns, so the buffer
  // must keep its contents until the stream has passed this point.
  return check_cuda("cuMemcpyHtoDAsync",
                    (*d)->cuMemcpyHtoDAsync_v2(c.call->places, cache.places.ptr, c.call->pairs * 8, c.stream));
}

// The record's prefetches while the copy backlog is short, then the finished batches.
Status prefetch_and_collect(ExpertStore& store, LayerState& layer, const FetchRecord& record) {
  ExpertCache& cache = cache_of(store);
  // Prefetching waits while more than 10000 microseconds of copies are estimated to be queued, so
  // that it doesn't delay copies a step needs.
  if (!record.prefetch.empty() && copy_backlog_us(cache, store.reference_expert_bytes, store.copy_estimate) <= 10000) {
    std::vector<int64_t> wanted(record.prefetch.begin(), record.prefetch.end());
    auto claimed = claim_places(layer.places, wanted);
    if (!claimed) return std::move(claimed).error();
    store.stats.prefetched += claimed->copies.size();
    // The claim has already changed the place table, so a failed issue must undo it, or later
    // steps would take places for filled that never got their bytes.
    if (Status e = forget_places_on_error(issue_layer_copies(cache, layer, claimed->copies, store.stats, store.copy_estimate,
                                                               store.reference_expert_bytes),
                                            layer)) return e;
  }
  return finish_copy_batch(cache, store.stats, store.copy_estimate, store.reference_expert_bytes, false);
}

void learn_host_run(ExpertStore& store, double micros, uint64_t pairs) {
  store.stats.host_pairs += pairs;
  store.stats.host_ms += micros / 1000.0;
  learn_host_pair_time(store, micros, pairs);
}

// Gives notice of both regions, codes and codebooks, for every host pair before they are read. It
// changes no result.
void advise_host_pairs(const LayerState& layer, std::span<const uint64_t> host_pairs, std::span<const int64_t> ids) {
  if (layer.parts.empty()) return;
  for (uint64_t p : host_pairs)
    for (int m = 0; m < 2; ++m) advise_expert_pages(layer.parts[0], m, uint64_t(ids[p]));
}

}  // namespace

// Takes the store's lock in three stretches and lets it go around prefetch_predicted and the phase
// 0 launch. References to the layer don't outlive a stretch, so layer_of is called again after
// each relock; the record and the translated pairs are copies that carry over.
Status run_host_share(HostShareCall& c) {
  // Tokens must not be 0, and pairs must be a multiple of them: 32 pairs of 4 tokens give k 8.
  const uint64_t k = c.call->pairs / c.call->tokens;
  StoreCell& cell = *c.cell;
  FetchRecord record;
  Translated t;
  {
    auto store = cell.write();
    LayerState& layer = layer_of(*store, c.layer);
    auto planned = plan_head(*store, layer, c);
    if (!planned) return std::move(planned).error();
    record = std::move(*planned);
    ExpertCache& cache = cache_of(*store);
    if (Status e = forget_places_on_error(issue_layer_copies(cache, layer, record.claim.copies, store->stats,
                                                                     store->copy_estimate, store->reference_expert_bytes),
                                                  layer)) return e;
    // The stream is made to follow the copies here, ahead of phase 0, whose products read the
    // places being filled.
    if (Status e = wait_copy_done(layer, c.stream)) return e;
    t = translate_pairs(*store, layer, record, c, k);
    if (Status e = upload_places(cache, c)) return e;
  }
  // This takes the cell and not the locked store, so it is called between the locked stretches.
  if (Status e = prefetch_predicted(cell, c.layer, c.distinct, {c.layer, std::nullopt})) return e;
  const uint8_t any_gpu = t.gpu_pairs > 0;
  // The GPU products are launched before the host's work begins, so the two overlap.
  if (Status e = (*c.products)(0, 0, 1, ProductsInfo{0, 0, any_gpu})) return e;
  {
    auto store = cell.write();
    LayerState& layer = layer_of(*store, c.layer);
    // The event marks the point in the stream after the products. It is recorded before the
    // prefetches below, which may claim places those products are still reading.
    if (Status e = record_event(layer.free, c.stream)) return e;
    if (Status e = prefetch_and_collect(*store, layer, record)) return e;
  }
  // With nothing for the host there is no sum to add, so host_out is 0. The places are passed only
  // if some pairs were dropped, since those must be left out of the reduce; otherwise every valid
  // pair is on the GPU.
  if (t.host_pairs.empty()) return (*c.products)(1, 0, 1, ProductsInfo{t.candidates ? c.call->places : 0, 0, any_gpu});
  {
    auto store = cell.write();
    LayerState& layer = layer_of(*store, c.layer);
    ExpertCache& cache = cache_of(*store);
    const HostHalf& half = *layer.host_half;
    const uint64_t width = half.width, tokens = c.call->tokens;
    // Each host pair gets its own zeroed row: 12 pairs of width 2048 take 24576 floats.
    cache.host_rows.assign(t.host_pairs.size() * width, 0.0f);
    // The activations are read without any wait here, so they must already have reached the
    // staging buffer when the function is called.
    const Activations z = Activations::of_bf16({static_cast<const uint16_t*>(cache.activations.ptr), width * tokens});
    const auto start = Clock::now();
    if (half.kind == 0) {
      const std::vector<BlockJob> jobs = make_block_jobs(t.host_pairs, layer, c.ids, k, c.weights);
      // 255 means not yet determined; the level is found once and then kept in the store.
      if (store->cpu_level == 255) store->cpu_level = uint8_t(host_block_level());
      auto done = run_block_products(CpuLevel(store->cpu_level), z, jobs, cache.host_rows, store->host_threads,
                                     store->host_products != 0);
      if (!done) return std::move(done).error();
    } else if (half.kind == 2) {
      advise_host_pairs(layer, t.host_pairs, c.ids);
      auto records = collect_rows_pairs(t.host_pairs, layer, c.ids, half.clamp);
      if (!records) return std::move(records).error();
      const std::vector<CbPair> jobs = make_rows_jobs(*records, t.host_pairs, k, c.weights);
      auto done = run_cb_products(host_level(), z, jobs, cache.host_rows, store->host_threads, store->host_products != 0);
      if (!done) return std::move(done).error();
    } else {
      internal_fault("a host half in a block layout or codebook rows");
    }
    // The time includes building the jobs and, for codebook rows, checking the matrices, so the
    // learned cost of a pair covers these too.
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    learn_host_run(*store, micros, t.host_pairs.size());
    if (Status e = add_host_rows(cache, t.host_pairs, width, tokens, k, c.call->host_out, c.stream)) return e;
  }
  return (*c.products)(1, 0, 1, ProductsInfo{c.call->places, c.call->host_out, any_gpu});
}

namespace {

// The thread owns the receiver it is given and serves jobs one after another. recv comes back
// empty once the sender is gone, which ends the loop and the thread.
void* host_pairs_entry(void* arg) {
  std::unique_ptr<Receiver<HostPairsJob>> jobs(static_cast<Receiver<HostPairsJob>*>(arg));
  set_thread_name("pelk-host-pairs");
  while (auto job = jobs->recv()) {
    // A job that fails ends the thread: the job channel closes first, so that a send after the
    // lost reply finds the thread gone.
    Sender<HostPairsReply> reply = job->reply;
    // The local copy of the reply sender outlives the job moved into the body. On a failure it is
    // destroyed only as the loop is left, after jobs.reset(), which gives the order described
    // above.
    if (!run_catching([&] { host_pairs_body()(std::move(*job)); })) {
      jobs.reset();
      break;
    }
  }
  return nullptr;
}

// The receiver passes through a raw pointer: the new thread takes ownership if it starts, and it
// is deleted here if it doesn't. The thread is detached because nothing joins it. The sender is
// stored only after success, so a failed start can be tried again.
Status start_host_pairs_thread(ExpertCache& cache) {
  auto [sender, receiver] = make_channel<HostPairsJob>();
  auto* jobs = new Receiver<HostPairsJob>(std::move(receiver));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr, host_pairs_entry, jobs);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete jobs;
    // pthread_create returns its error code and doesn't set errno, hence the text is made from r.
    return "the host's thread: " + os_error_text(r);
  }
  cache.host_pairs.emplace(std::move(sender));
  return std::nullopt;
}

// Spins for up to 1500 microseconds before blocking, which spares a short job the delay of
// sleeping and waking. An empty result means the reply channel closed without an answer.
std::optional<HostPairsReply> wait_reply(Receiver<HostPairsReply>& reply) {
  const auto begin = Clock::now();
  while (Clock::now() - begin <= std::chrono::microseconds(1500)) {
    if (auto r = reply.try_recv()) return r;
    _mm_pause();
  }
  return reply.recv();
}

}  // namespace

// Holds the store's lock from start to end, since the worker reads host memory and activations
// that belong to the store. The job is sent before the GPU copies are issued, so the host computes
// while this thread copies, launches and prefetches; the reply is then awaited and its rows added.
Status run_host_share_threaded(HostShareCall& c) {
  const uint64_t k = c.call->pairs / c.call->tokens;
  auto store = c.cell->write();
  LayerState& layer = layer_of(*store, c.layer);
  auto planned = plan_head(*store, layer, c);
  if (!planned) return std::move(planned).error();
  const FetchRecord record = std::move(*planned);
  ExpertCache& cache = cache_of(*store);
  Translated t = translate_pairs(*store, layer, record, c, k);
  if (layer.host_half->kind != 2) internal_fault("a host half in codebook rows");
  const HostHalf& half = *layer.host_half;
  if (!c.graph_step) advise_host_pairs(layer, t.host_pairs, c.ids);
  auto records = collect_rows_pairs(t.host_pairs, layer, c.ids, half.clamp);
  if (!records) return std::move(records).error();
  const uint64_t width = half.width, tokens = c.call->tokens;
  // The row buffer travels to the worker inside the job and returns with the answer, which reuses
  // its allocation. In between, the cache holds an empty vector.
  std::vector<float> rows = std::move(cache.host_rows);
  cache.host_rows = {};
  rows.assign(t.host_pairs.size() * width, 0.0f);
  std::vector<std::pair<uint64_t, float>> token_weights;
  // Entry i belongs to record i, as both lists follow t.host_pairs: with k 8, pair 19 becomes
  // token 2 and its weight.
  for (uint64_t p : t.host_pairs) token_weights.push_back({p / k, c.weights[p]});
  const auto start = Clock::now();
  std::optional<Receiver<HostPairsReply>> reply;
  if (!t.host_pairs.empty()) {
    auto [to_engine, from_thread] = make_channel<HostPairsReply>();
    HostPairsJob job{std::move(to_engine), std::move(*records), std::move(token_weights), std::move(rows), start,
                     static_cast<const uint16_t*>(cache.activations.ptr), width * tokens, store->host_threads,
                     store->host_products != 0, host_level()};
    // The worker is started by the first step that has host pairs and reused by later ones.
    if (!cache.host_pairs)
      if (Status e = start_host_pairs_thread(cache)) return e;
    if (!cache.host_pairs->send(std::move(job))) return send_error_gone(std::move(job));
    reply.emplace(std::move(from_thread));
  }
  const uint8_t any_gpu = t.gpu_pairs > 0;
  // From here an error is kept and not returned: the worker may be reading the cache's
  // activations, and returning would release the lock under it. Each later step runs only if
  // nothing failed before.
  Status kept = forget_places_on_error(issue_layer_copies(cache, layer, record.claim.copies, store->stats,
                                                                     store->copy_estimate, store->reference_expert_bytes),
                                                  layer);
  if (!kept) kept = wait_copy_done(layer, c.stream);
  if (!kept) kept = upload_places(cache, c);
  if (!kept) kept = (*c.products)(0, 0, 1, ProductsInfo{0, 0, any_gpu});
  if (!kept) kept = record_event(layer.free, c.stream);
  if (!kept) kept = prefetch_and_collect(*store, layer, record);
  // No reply channel means no job was sent, so a kept error can be returned at once.
  if (!reply) {
    if (kept) return kept;
    cache.host_rows.clear();
    // A graph step gets no phase 1 call, so the sums buffer itself must say that the host added
    // nothing. It holds a float for each value of each token: 4 tokens of width 2048 clear 32768
    // bytes, and the last step's sums would remain without this.
    if (c.graph_step) return memset_async(c.call->host_out, width * tokens * 4, c.stream);
    return (*c.products)(1, 0, 1, ProductsInfo{t.candidates ? c.call->places : 0, 0, any_gpu});
  }
  // The answer is awaited even when an error is kept, because only then has the worker finished
  // with the shared memory.
  std::optional<HostPairsReply> answer = wait_reply(*reply);
  // An error from the GPU side came first and takes precedence over a lost reply.
  if (!answer) return kept ? kept : Status("the host's pairs were lost");
  if (kept) return kept;
  // The buffer is taken back before the worker's error is looked at, so a failed job doesn't lose
  // the allocation.
  cache.host_rows = std::move(answer->out);
  if (answer->error) return answer->error;
  learn_host_run(*store, answer->micros, t.host_pairs.size());
  if (Status e = add_host_rows(cache, t.host_pairs, width, tokens, k, c.call->host_out, c.stream)) return e;
  // A graph step ends with the sums queued for host_out; outside one, phase 1 is launched here to
  // add them.
  if (c.graph_step) return std::nullopt;
  return (*c.products)(1, 0, 1, ProductsInfo{c.call->places, c.call->host_out, any_gpu});
}

}  // namespace pelk
