/*
 * Splits the experts of one layer step between the GPU and the CPU and carries out both halves.
 * run_offloaded_experts reads ids, weights and activations back, has plan_host_share turn ids into
 * per-group experts, and choose_fetches weighs copying a missing expert against computing its
 * pairs on the host. GPU pairs are launched first; the host pairs then run in batches, are summed
 * per token and uploaded for the closing launch. ExpertStore is the shared state: place tables,
 * step counters, staging buffers and the time estimates that each host run refines. A Status that
 * tests true carries an error.
 */
#include "offload/host_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include "offload/moe.h"

namespace pelk {

PlanSettings plan_settings(const ExpertStore& s) { return {s.planning_mode, s.recent_window, s.prefetch_limit}; }

// The backlog counts as zero without a cache or while estimates are frozen, so a frozen plan does
// not depend on copies still in flight.
PlanCosts plan_costs(const ExpertStore& s) {
  const double backlog =
      s.cache && !s.freeze_estimates ? copy_backlog_us(*s.cache, s.reference_expert_bytes, s.copy_estimate) : 0.0;
  return {s.copy_estimate, s.host_overhead, s.host_pair_time, backlog};
}

// Moves the per-pair estimate a quarter of the way to the new measurement, after taking off the
// fixed overhead. With an estimate of 100, an overhead of 50 and 650 us for 4 jobs, the
// measurement is 150 and the estimate becomes 112.5.
void learn_host_pair_time(ExpertStore& store, double micros, uint64_t jobs) {
  if (store.freeze_estimates || jobs == 0) return;
  double per = std::max(micros - store.host_overhead, 0.0) / double(jobs);
  // The clamp to 2..10000 us keeps one outlier, or a run shorter than the overhead, from driving
  // the estimate to zero or far off.
  per = std::min(std::max(per, 2.0), 10000.0);
  store.host_pair_time += 0.25 * (per - store.host_pair_time);
}

// ---- choose_fetches ------------------------------------------------------------------------------

namespace {

// A place counts only if it is non-negative and below the table's number of places; an expert id
// beyond the table has none.
bool has_place(const PlaceTable& t, uint16_t e) {
  return e < t.expert_place.size() && t.expert_place[e] >= 0 && uint64_t(t.expert_place[e]) < table_places(t);
}

// An expert wanted by this step that has no place yet. `position` is its rank in the group's list
// and serves as the last tie-break.
struct Candidate {
  uint64_t pairs = 0;
  uint16_t expert = 0;
  bool recent = false;
  uint32_t group = 0;
  uint64_t position = 0;
  bool chosen = false;
};

// Cost in microseconds of a split. Mode 2 measures how far apart the copy and host times are; the
// other modes take the longer of the two, as both sides run side by side. The host overhead is
// charged only when host pairs remain, and the backlog only when something is copied.
double plan_cost(uint8_t mode, double copies_cost, uint64_t copies, uint64_t host_pairs, const PlanCosts& c) {
  const double H = host_pairs == 0 ? 0.0 : double(host_pairs) * c.host_pair_us + c.host_overhead;
  if (mode == 2) return std::fabs(copies_cost - H);
  const double G = copies > 0 ? copies_cost + c.backlog_us : 0.0;
  return std::max(G, H);
}

}  // namespace

Result<std::vector<FetchRecord>, std::string> choose_fetches(std::vector<FetchGroup>& groups, const PlanSettings& settings,
                                                             const PlanCosts& costs) {
  // Besides returning records, this changes the groups' state: place_experts claims places in each
  // table, and last_host_use is stamped with the step for experts that stay on the host.
  const size_t n = groups.size();
  std::vector<std::vector<Candidate>> candidates(n);
  std::vector<uint64_t> budget(n);
  for (size_t h = 0; h < n; ++h) {
    const FetchGroup& g = groups[h];
    for (uint16_t e : g.distinct) {
      if (has_place(*g.places, e)) continue;
      // Zero means the expert was never used on the host, so it is tested before the subtraction.
      // With a window of 4, a last use at step 10 is still recent at step 14 but not at 15.
      const uint64_t last = e < g.last_host_use->size() ? (*g.last_host_use)[e] : 0;
      const bool recent = last != 0 && g.step - last <= settings.recent_window;
      const uint64_t pairs = e < g.pairs_per_expert.size() ? g.pairs_per_expert[e] : 0;
      candidates[h].push_back({pairs, e, recent, uint32_t(h), candidates[h].size(), false});
    }
    // Experts of this step that already have a place must keep it, so only the remaining places
    // may take copies: 8 places with 3 such experts leave a budget of 5.
    const uint64_t placed = g.distinct.size() - candidates[h].size();
    const uint64_t places = table_places(*g.places);
    budget[h] = places > placed ? places - placed : 0;
  }
  const uint8_t mode = settings.mode;
  // Mode 0 marks every missing expert, to be cut to the budget below. Modes 2 and 3 search by
  // cost. Any other mode marks none, which leaves the missing experts to the host.
  if (mode == 0) {
    for (auto& list : candidates)
      for (Candidate& c : list) c.chosen = true;
  } else if (mode == 2 || mode == 3) {
    // Pointers into the candidate lists are fine here because the lists no longer grow.
    std::vector<Candidate*> order;
    uint64_t host_pairs = 0;
    for (auto& list : candidates)
      for (Candidate& c : list) {
        order.push_back(&c);
        host_pairs += c.pairs;
      }
    // Experts serving more pairs come first, since a copy costs the same within a group however
    // many pairs it takes off the host. Recent host use breaks ties, then group and position,
    // which makes the order deterministic.
    std::stable_sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
      if (a->pairs != b->pairs) return a->pairs > b->pairs;
      if (a->recent != b->recent) return a->recent;
      if (a->group != b->group) return a->group < b->group;
      return a->position < b->position;
    });
    std::vector<uint64_t> left = budget;
    double copies_cost = 0;
    uint64_t copies = 0;
    // The starting point is copying nothing. The tiny margin means a longer list of copies must be
    // really cheaper, so equal costs keep fewer copies.
    double best = plan_cost(mode, 0, 0, host_pairs, costs) - 0.000000001;
    std::vector<Candidate*> taken;
    size_t remembered = 0;
    // Tries growing prefixes of the order and remembers the cheapest, going on after a worse one.
    // In mode 3 with experts of 6 and 2 pairs, a copy at 100, a pair at 50, overhead 20 and no
    // backlog, the costs are 420, 120 and 200, so only the first is copied.
    for (Candidate* c : order) {
      // A group with no places left is passed over, while candidates of the other group can still
      // be taken.
      if (left[c->group] == 0) continue;
      --left[c->group];
      ++copies;
      copies_cost += groups[c->group].copy_scale * costs.copy_us;
      host_pairs -= c->pairs;
      taken.push_back(c);
      const double cost = plan_cost(mode, copies_cost, copies, host_pairs, costs);
      if (cost < best) {
        remembered = taken.size();
        best = cost - 0.000000001;
      }
    }
    for (size_t i = 0; i < remembered; ++i) taken[i]->chosen = true;
  }
  std::vector<FetchRecord> records(n);
  // One prefetch allowance is shared by the groups, so earlier groups use it up first.
  uint64_t prefetch_left = settings.prefetch_limit;
  for (size_t h = 0; h < n; ++h) {
    FetchGroup& g = groups[h];
    uint64_t kept = 0;
    // Cuts the marks to the budget in list order. This matters for mode 0; the cost search has
    // already kept within it.
    for (Candidate& c : candidates[h])
      if (c.chosen) c.chosen = kept++ < budget[h];
    // Indexed by expert id without a check, so the ids in `distinct` must be below table_experts.
    std::vector<uint8_t> chosen(table_experts(*g.places), 0);
    for (const Candidate& c : candidates[h])
      if (c.chosen) chosen[c.expert] = 1;
    FetchRecord& r = records[h];
    std::vector<uint16_t> recent;
    for (const Candidate& c : candidates[h])
      if (!c.chosen && c.recent) recent.push_back(c.expert);
    // Experts that already have a place go in with the chosen ones, so the claim below covers
    // everything the GPU half reads in this step.
    for (uint16_t e : g.distinct) {
      if (has_place(*g.places, e) || (e < chosen.size() && chosen[e])) r.gpu_experts.push_back(e);
      else r.host_experts.push_back(e);
    }
    auto placed = place_experts(*g.places, r.gpu_experts);
    if (!placed) return err(std::move(placed).error());
    r.claim = std::move(*placed);
    for (uint16_t e : r.host_experts)
      if (e < g.last_host_use->size()) (*g.last_host_use)[e] = g.step;
    // These experts are still computed on the host in this step; the list only proposes copies for
    // later ones.
    for (uint16_t e : recent) {
      if (prefetch_left == 0) break;
      r.prefetch.push_back(e);
      --prefetch_left;
    }
  }
  return records;
}

// ---- plan_host_share -----------------------------------------------------------------------------

Result<ExpertPlan, std::string> plan_host_share(const std::array<std::optional<PlanSlot>, 2>& slots,
                                                const std::vector<uint8_t>& where, const std::vector<uint16_t>& index,
                                                const std::vector<int64_t>& ids, uint64_t pairs,
                                                const PlanSettings& settings, const PlanCosts& costs) {
  ExpertPlan plan;
  // An id is looked up in both tables, so the shorter one bounds it. With where = {0, 1, 1} and
  // index = {0, 0, 1}, id 2 becomes expert 1 of group 1; negative and unknown ids stay -1 in both
  // groups.
  const uint64_t known = std::min(where.size(), index.size());
  for (uint32_t h = 0; h < 2; ++h) {
    plan.pair_indices[h].assign(pairs, -1);
    if (!slots[h]) continue;
    for (uint64_t p = 0; p < pairs && p < ids.size(); ++p) {
      const int64_t id = ids[p];
      if (id >= 0 && uint64_t(id) < known && where[uint64_t(id)] == h) plan.pair_indices[h][p] = index[uint64_t(id)];
    }
  }
  std::vector<FetchGroup> fetch_groups;
  // Records are numbered by the groups present, not by h: if only group 1 has a slot, record 0
  // belongs to it.
  std::vector<uint32_t> group_of;
  for (uint32_t h = 0; h < 2; ++h) {
    if (!slots[h]) continue;
    LayerState& state = *slots[h]->state;
    const uint64_t E = table_experts(state.places);
    std::vector<int64_t> group_ids(plan.pair_indices[h].begin(), plan.pair_indices[h].end());
    plan.distinct[h] = distinct_experts(group_ids, E);
    std::vector<uint64_t> counts(E, 0);
    for (int64_t e : group_ids)
      if (e >= 0 && uint64_t(e) < E) ++counts[uint64_t(e)];
    if (!state.host_half) internal_fault("a host half");
    fetch_groups.push_back({&state.places, plan.distinct[h], std::move(counts), &state.host_half->last_host_use,
                            slots[h]->step, slots[h]->copy_scale});
    group_of.push_back(h);
  }
  // Must come before the places are read below, because it is what assigns places to the experts
  // to be copied.
  auto records = choose_fetches(fetch_groups, settings, costs);
  if (!records) return err(std::move(records).error());
  for (size_t i = 0; i < records->size(); ++i) {
    const uint32_t h = group_of[i];
    if (!slots[h]) internal_fault("a group");
    const PlaceTable& t = slots[h]->state->places;
    // Only experts of the GPU list get an entry, so a pair whose expert stays on the host reads -1
    // here.
    std::vector<int64_t> place_of(table_experts(t), -1);
    for (uint16_t e : (*records)[i].gpu_experts) {
      if (e >= t.expert_place.size() || t.expert_place[e] < 0) internal_fault("an expert in a place");
      place_of[e] = t.expert_place[e];
    }
    plan.pair_places[h].assign(pairs, -1);
    for (uint64_t p = 0; p < pairs; ++p) {
      const int32_t e = plan.pair_indices[h][p];
      if (e >= 0 && uint64_t(e) < place_of.size()) plan.pair_places[h][p] = place_of[uint64_t(e)];
    }
    plan.fetch[h] = std::move((*records)[i]);
  }
  // `where` gives an id one group, so a pair is listed at most once, and the list ascends by pair.
  // The fetch test comes first because pair_places is empty for a group without a slot.
  for (uint64_t p = 0; p < pairs; ++p)
    for (uint32_t h = 0; h < 2; ++h)
      if (plan.fetch[h] && plan.pair_indices[h][p] >= 0 && plan.pair_places[h][p] < 0) plan.host_pairs.push_back({uint8_t(h), p});
  return plan;
}

// ---- batches -------------------------------------------------------------------------------------

std::array<std::optional<uint64_t>, 2> host_room_limits(const HbGroups& groups, const ExpertStore& store) {
  // A group without a host room gets no limit, which is different from a limit of zero.
  std::array<std::optional<uint64_t>, 2> limits;
  for (int h = 0; h < 2; ++h) {
    if (!groups.layers[h] || *groups.layers[h] >= store.layers.size()) continue;
    const auto& state = store.layers[*groups.layers[h]];
    if (state && state->host_room) limits[h] = table_places(state->host_room->table);
  }
  return limits;
}

// Cuts the host pairs into consecutive runs whose distinct experts fit each group's room. With a
// limit of 2 and experts 5, 7, 5, 9 the runs are [0, 3) with {5, 7} and [3, 4) with {9}.
std::vector<HostBatch> batch_host_pairs(std::span<const HostPair> host_pairs,
                                        const std::array<std::vector<int32_t>, 2>& pair_indices,
                                        const std::array<std::optional<uint64_t>, 2>& limits) {
  std::vector<HostBatch> batches;
  if (host_pairs.empty()) return batches;
  // With no room to fill, one batch covers everything and its expert lists stay empty, as nothing
  // has to be loaded.
  if (!limits[0] && !limits[1]) {
    batches.push_back({0, host_pairs.size(), {}});
    return batches;
  }
  HostBatch current;
  for (uint64_t i = 0; i < host_pairs.size(); ++i) {
    const HostPair& hp = host_pairs[i];
    const uint16_t e = uint16_t(pair_indices[hp.group][hp.pair]);
    std::vector<uint16_t>& list = current.experts[hp.group];
    const bool known = std::find(list.begin(), list.end(), e) != list.end();
    // The run closes before the pair that would not fit, for both groups at once. Requiring i >
    // start gives every batch at least one pair, so even a limit of zero cannot produce empty
    // batches.
    if (!known && limits[hp.group] && list.size() >= *limits[hp.group] && i > current.start) {
      current.end = i;
      batches.push_back(std::move(current));
      current = HostBatch{i, i, {}};
    }
    std::vector<uint16_t>& now = current.experts[hp.group];
    if (std::find(now.begin(), now.end(), e) == now.end()) now.push_back(e);
  }
  current.end = host_pairs.size();
  batches.push_back(std::move(current));
  return batches;
}

// The pointers lead into store.layers, so they hold only while the store is held and its layers
// stay put; a group without a layer gets null.
std::array<LayerState*, 2> pick_group_states(ExpertStore& store, const std::array<std::optional<uint64_t>, 2>& layers) {
  std::array<LayerState*, 2> states{};
  for (int h = 0; h < 2; ++h)
    if (layers[h] && *layers[h] < store.layers.size() && store.layers[*layers[h]]) states[h] = &*store.layers[*layers[h]];
  return states;
}

Status load_batch_experts(ExpertStore& store, const std::array<LayerState*, 2>& states,
                          const std::array<std::vector<uint16_t>, 2>& experts) {
  if (!store.cache) internal_fault("the copy stream");
  ExpertCache& cache = *store.cache;
  if (Status e = finish_copy_batch(cache, store.stats, store.copy_estimate, store.reference_expert_bytes, false)) return e;
  // Lets the room fill ask for a newer count of completed copy batches when the one passed in is
  // not enough.
  RoomSync sync = [&]() -> Result<uint64_t, std::string> {
    if (Status e = finish_copy_batch(cache, store.stats, store.copy_estimate, store.reference_expert_bytes, true))
      return err(std::move(*e));
    return cache.batches_completed;
  };
  struct Started {
    LayerState* state;
    RoomFill fill;
  };
  std::vector<Started> started;
  Status first;
  // Stops starting fills at the first error, which is the one returned; errors from finishing
  // later fills do not replace it.
  for (int h = 0; h < 2 && !first; ++h) {
    LayerState* s = states[h];
    if (!s || experts[h].empty() || !s->host_room) continue;
    if (s->parts.empty()) internal_fault("a matrix part");
    auto fill = start_room_fill(*s->host_room, experts[h], s->parts[0], cache.batches_completed, sync);
    if (!fill) first = std::move(fill).error();
    else started.push_back({s, std::move(*fill)});
  }
  // Every started fill is finished, also after one failed: its readers write into the room.
  for (Started& st : started) {
    auto done = finish_room_fill(*st.state->host_room, st.fill);
    if (!done) {
      if (!first) first = std::move(done).error();
      continue;
    }
    const MatrixPart& part = st.state->parts[0];
    store.stats.room_found += done->found;
    store.stats.room_read += done->reads;
    store.stats.room_bytes += done->reads * (part.slot_bytes[0] + part.slot_bytes[1]);
    store.stats.room_ms += done->ms;
  }
  return first;
}

// Gives one record per pair in the order of the run, repeated experts included, because
// make_hb_jobs matches the two by position.
Result<std::vector<HbExpert>, std::string> collect_hb_pairs(std::span<const HostPair> run, const ExpertStore& store,
                                                            const HbGroups& groups,
                                                            const std::array<std::vector<int32_t>, 2>& pair_indices) {
  std::vector<HbExpert> records;
  records.reserve(run.size());
  for (const HostPair& hp : run) {
    auto pair = next_hb_pair(store, hp, groups.layers, pair_indices);
    if (!pair) return err(std::move(pair).error());
    records.push_back(*pair);
  }
  return records;
}

// Jobs point into `records`, which must outlive them and not be resized. The token is pair / k:
// with k = 8, pair 19 belongs to token 2.
std::vector<HbPair> make_hb_jobs(std::span<const HostPair> run, const std::vector<HbExpert>& records, uint64_t k,
                                 const std::vector<float>& weights) {
  std::vector<HbPair> jobs;
  for (size_t i = 0; i < run.size() && i < records.size(); ++i)
    jobs.push_back({&records[i], run[i].pair / k, weights[run[i].pair]});
  return jobs;
}

// Row i of host_rows belongs to host_pairs[i]. Rows are added in that order, so the float sums do
// not depend on which thread finished first.
Status add_host_rows(ExpertCache& cache, std::span<const uint64_t> host_pairs, uint64_t width, uint64_t tokens,
                     uint64_t k, CUdeviceptr host_sum, CUstream stream) {
  float* sums = static_cast<float*>(cache.host_sums.ptr);
  // Tokens without a host pair must upload zeros, since the whole buffer is sent and may hold sums
  // of an earlier call.
  std::fill(sums, sums + tokens * width, 0.0f);
  const uint64_t rows = width == 0 ? 0 : std::min<uint64_t>(host_pairs.size(), cache.host_rows.size() / width);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t t = host_pairs[i] / k;
    if (t >= tokens) internal_fault("a token of the call");
    const float* row = cache.host_rows.data() + i * width;
    float* to = sums + t * width;
    for (uint64_t c = 0; c < width; ++c) to[c] += row[c];
  }
  auto d = driver();
  if (!d) return std::move(d).error();
  // The copy is asynchronous, so host_sums must stay untouched until the stream has passed it.
  return check_cuda("cuMemcpyHtoDAsync", (*d)->cuMemcpyHtoDAsync_v2(host_sum, sums, tokens * width * 4, stream));
}

// ---- run_offloaded_experts -----------------------------------------------------------------------

namespace {

bool layer_exists(const ExpertStore& store, const std::optional<uint64_t>& layer) {
  return layer && *layer < store.layers.size() && store.layers[*layer];
}

}  // namespace

Status run_offloaded_experts(StoreCell& cell, const HbGroups& groups, const Device& device, const HbCall& call,
                             const HbLauncher& launch) {
  // Testing tokens for zero first also protects the remainder and the division that gives k, the
  // pairs per token.
  if (call.tokens == 0 || call.tokens > kHostShareTokens || call.pairs % call.tokens != 0)
    return "a call of " + std::to_string(call.tokens) + " tokens and " + std::to_string(call.pairs) +
           " pairs is not one for the host's half (1 to " + std::to_string(kHostShareTokens) + " tokens)";
  const uint64_t k = call.pairs / call.tokens;
  const CUstream stream = device.stream;
  if (groups.layers[0] && groups.layers[1] && *groups.layers[0] == *groups.layers[1])
    internal_fault("two layers of the store");
  std::vector<int64_t> ids(call.pairs);
  std::vector<float> weights(call.pairs);
  ExpertPlan plan;
  std::array<bool, 2> gpu_pairs{};
  uint64_t width = 0;
  auto d = driver();
  if (!d) return std::move(d).error();
  {
    // Held only for this block: the launches below take the store again through cell.read(), and
    // prefetch_predicted is handed the cell itself.
    auto store = cell.write();
    if (!store->cache) return "the expert cache has no layers";
    ExpertCache& cache = *store->cache;
    // The first group that has a layer decides the row width, which then applies to both groups.
    for (int h = 0; h < 2 && width == 0; ++h)
      if (layer_exists(*store, groups.layers[h])) {
        const LayerState& s = *store->layers[*groups.layers[h]];
        if (s.host_half && s.host_half->kind == 1) width = s.host_half->hb.cols;
        break;
      }
    if (width == 0) return "no group of the layer is in the expert cache";
    const uint64_t row_bytes = 4 * call.tokens * width;
    if (Status e = ensure_staging(cache, call.pairs, row_bytes, row_bytes, stream, device.ordinal)) return e;
    if (Status e = copy_to_host_async(cache.selected_ids.ptr, call.ids, 8 * call.pairs, stream)) return e;
    if (Status e = copy_to_host_async(cache.weights.ptr, call.weights, 4 * call.pairs, stream)) return e;
    if (Status e = copy_to_host_async(cache.activations.ptr, call.input, row_bytes, stream)) return e;
    const auto begin = std::chrono::steady_clock::now();
    // The readback copies are only queued until this returns; the CPU must not read the staging
    // buffers before it.
    if (Status e = check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(stream))) return e;
    store->stats.readback_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    // Own copies are kept because the weights are needed again after the store has been given back
    // and retaken.
    std::memcpy(ids.data(), cache.selected_ids.ptr, 8 * call.pairs);
    std::memcpy(weights.data(), cache.weights.ptr, 4 * call.pairs);
    if (Status e = finish_copy_batch(cache, store->stats, store->copy_estimate, store->reference_expert_bytes, false))
      return e;
    const PlanCosts costs = plan_costs(*store);
    std::array<std::optional<PlanSlot>, 2> slots;
    for (int h = 0; h < 2; ++h) {
      if (!layer_exists(*store, groups.layers[h])) continue;
      LayerState& s = *store->layers[*groups.layers[h]];
      if (!s.host_half) internal_fault("a host half");
      // Advanced before planning, so a counter starting at zero never stamps a host use with 0,
      // the value that means never used.
      ++s.step;
      uint64_t bytes = 0;
      for (const MatrixPart& p : s.parts) bytes += p.slot_bytes[0] + p.slot_bytes[1];
      const uint64_t reference = store->reference_expert_bytes == 0 ? 1 : store->reference_expert_bytes;
      // Scales the copy estimate to this layer's expert size: 30 MB against a reference of 20 MB
      // makes a copy count 1.5 times.
      slots[h] = PlanSlot{&s, s.step, double(bytes) / double(reference)};
    }
    auto planned = plan_host_share(slots, groups.where, groups.index, ids, call.pairs, plan_settings(*store), costs);
    if (!planned) return std::move(planned).error();
    plan = std::move(*planned);
    // Three sections of call.pairs entries: the places of group 0, those of group 1, then the ids
    // for the GPU. Separate sections are needed because the uploads are asynchronous and may all
    // be pending together.
    auto* staged = static_cast<int64_t*>(cache.places.ptr);
    for (int h = 0; h < 2; ++h) {
      if (!plan.fetch[h] || !groups.layers[h]) continue;
      LayerState& s = layer_of(*store, *groups.layers[h]);
      const FetchRecord& r = *plan.fetch[h];
      StoreStats& st = store->stats;
      st.experts_read += plan.distinct[h].size();
      st.found_in_places += r.claim.found;
      st.places_claimed += r.claim.copies.size();
      st.experts_copied += r.claim.copies.size();
      st.host_plan += r.host_experts.size();
      // The plan has already entered these experts in the place table, so if the copies cannot be
      // issued the places must be given up, or later steps would find experts there that never
      // arrived.
      if (Status e = forget_places_on_error(issue_layer_copies(cache, s, r.claim.copies, st, store->copy_estimate,
                                                               store->reference_expert_bytes),
                                            s))
        return e;
      // Queued on the stream ahead of the launch, which reads the places being filled.
      if (Status e = wait_copy_done(s, stream)) return e;
      if (plan.pair_places[h].size() != call.pairs) internal_fault("a place for each pair");
      int64_t* section = staged + uint64_t(h) * call.pairs;
      std::copy(plan.pair_places[h].begin(), plan.pair_places[h].end(), section);
      if (Status e = copy_to_device_async(call.places[h], section, 8 * call.pairs, stream)) return e;
      gpu_pairs[h] = std::any_of(plan.pair_places[h].begin(), plan.pair_places[h].end(), [](int64_t p) { return p >= 0; });
    }
    if (!plan.host_pairs.empty()) {
      int64_t* section = staged + 2 * call.pairs;
      std::copy(ids.begin(), ids.end(), section);
      // Pairs computed on the host are masked with -1 in the ids given to the closing launch,
      // which receives their sum separately.
      for (const HostPair& hp : plan.host_pairs) section[hp.pair] = -1;
      if (Status e = copy_to_device_async(call.gpu_ids, section, 8 * call.pairs, stream)) return e;
    }
  }
  for (int h = 0; h < 2; ++h)
    if (groups.layers[h])
      if (Status e = prefetch_predicted(cell, *groups.layers[h], plan.distinct[h], groups.layers)) return e;
  for (uint32_t h = 0; h < 2; ++h) {
    if (!groups.layers[h]) continue;
    // Launched before the host products start, so the GPU can work while the CPU computes its
    // share.
    if (Status e = launch(0, h, 0, 0, gpu_pairs[h])) return e;
    auto store = cell.read();
    if (!layer_exists(*store, groups.layers[h])) continue;
    // Recorded after the launch, the event marks the point in the stream where this launch has
    // finished with the layer's places.
    if (Status e = record_event(store->layers[*groups.layers[h]]->free, stream)) return e;
  }
  {
    auto store = cell.write();
    if (!store->cache) internal_fault("the copy stream");
    ExpertCache& cache = *store->cache;
    const double backlog = copy_backlog_us(cache, store->reference_expert_bytes, store->copy_estimate);
    // Speculative copies are skipped when more than 10 ms of copying is already queued, so they do
    // not delay copies a later step needs.
    if (backlog <= 10000)
      for (int h = 0; h < 2; ++h) {
        if (!plan.fetch[h] || !groups.layers[h] || plan.fetch[h]->prefetch.empty()) continue;
        LayerState& s = layer_of(*store, *groups.layers[h]);
        std::vector<int64_t> wanted(plan.fetch[h]->prefetch.begin(), plan.fetch[h]->prefetch.end());
        auto claimed = claim_places(s.places, wanted);
        if (!claimed) return std::move(claimed).error();
        store->stats.prefetched += claimed->copies.size();
        if (Status e = forget_places_on_error(issue_layer_copies(cache, s, claimed->copies, store->stats,
                                                                 store->copy_estimate, store->reference_expert_bytes),
                                              s))
          return e;
      }
    if (Status e = finish_copy_batch(cache, store->stats, store->copy_estimate, store->reference_expert_bytes, false))
      return e;
    if (!plan.host_pairs.empty()) {
      const auto limits = host_room_limits(groups, *store);
      // One zeroed row per host pair for the whole call; a batch writes its own stretch from
      // b.start * width.
      cache.host_rows.assign(plan.host_pairs.size() * width, 0.0f);
      const auto batches = batch_host_pairs(plan.host_pairs, plan.pair_indices, limits);
      const Activations z = Activations::of_f32(
          {static_cast<const float*>(cache.activations.ptr), call.tokens * width});
      const CpuLevel level = host_level();
      // Each batch is loaded, collected and computed before the next is loaded, because the next
      // may need the same room places.
      for (const HostBatch& b : batches) {
        std::span<const HostPair> run(plan.host_pairs.data() + b.start, b.end - b.start);
        if (limits[0] || limits[1])
          if (Status e = load_batch_experts(*store, pick_group_states(*store, groups.layers), b.experts)) return e;
        auto records = collect_hb_pairs(run, *store, groups, plan.pair_indices);
        if (!records) return std::move(records).error();
        const std::vector<HbPair> jobs = make_hb_jobs(run, *records, k, weights);
        // Timing starts after loading and collecting, so the learned pair time covers only the
        // products.
        const auto start = std::chrono::steady_clock::now();
        auto done = run_hb_products(level, z, jobs, std::span<float>(cache.host_rows).subspan(b.start * width, run.size() * width),
                                    store->host_threads, store->host_products != 0);
        if (!done) return std::move(done).error();
        const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        store->stats.host_pairs += jobs.size();
        store->stats.host_ms += micros / 1000.0;
        learn_host_pair_time(*store, micros, jobs.size());
      }
      std::vector<uint64_t> pair_list;
      for (const HostPair& hp : plan.host_pairs) pair_list.push_back(hp.pair);
      if (Status e = add_host_rows(cache, pair_list, width, call.tokens, k, call.host_sum, stream)) return e;
    }
  }
  // Without host pairs neither the masked ids nor a host sum was uploaded, so zeros are passed in
  // their place.
  if (plan.host_pairs.empty()) return launch(1, 0, 0, 0, gpu_pairs[0] || gpu_pairs[1]);
  return launch(1, 0, call.gpu_ids, call.host_sum, gpu_pairs[0] || gpu_pairs[1]);
}

}  // namespace pelk
