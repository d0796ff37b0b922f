// The host share of offloaded experts: the plan of copies against host pairs, the host pair time,
// the pairs the floor and the rank rule drop, the batches of a host room, the host-memory budget,
// Zurezuzizud host layers read from a save, and the codebook-rows roads inline and on the thread
// "pelk-host-pairs".
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "hb_save.h"
#include "offload/hb_host.h"
#include "offload/host_share.h"
#include "offload/host_step.h"
#include "offload/store_layer.h"
#include "rows_layer.h"

namespace pelk {
namespace {

using test::gpu;

// ---- choose_fetches ----------------------------------------------------------------------------

struct Group {
  // The FetchGroup made by of() holds pointers to both fields, so a Group must outlive it, and the
  // planner's changes can be read here afterwards.
  PlaceTable places;
  std::vector<uint64_t> last_use;
  Group(uint64_t experts, uint64_t place_count, std::vector<uint16_t> placed)
      : places(new_place_table(experts, place_count)), last_use(experts, 0) {
    // These experts are in a place before planning starts, so they count as found and cost no
    // copy.
    EXPECT_TRUE(place_experts(places, placed));
  }
  // The list distinct holds expert numbers in candidate order, while pairs is indexed by expert
  // number and not by position in distinct.
  FetchGroup of(std::vector<uint16_t> distinct, std::vector<uint64_t> pairs, uint64_t step, double scale = 1.0) {
    return {&places, std::move(distinct), std::move(pairs), &last_use, step, scale};
  }
};

TEST(ChooseFetches, ModesBudgetsAndTheGreedy) {
  struct Case {
    const char* name;
    uint8_t mode;
    // In order: one copy, the fixed cost of using the host, one host pair, and the backlog of
    // copies, as the sums in the cases below use them.
    PlanCosts costs;
    uint64_t places;
    // The experts resident at the start, and then the experts the call needs.
    std::vector<uint16_t> placed, distinct;
    std::vector<uint64_t> pairs;  // by expert
    std::vector<uint64_t> last_use;
    // The expected plan: experts served from a place, whether found or copied, those left to the
    // host, and those to copy ahead for a later step.
    std::vector<uint16_t> gpu, host, prefetch;
  };
  // In the first case one of the three places already holds expert 4, so two are free: experts 0
  // and 1 are copied and 2 and 3 go to the host. Mode 1 copies nothing even where a host pair
  // costs 1000 against a copy of 1.
  const Case cases[] = {
      // Every candidate copied, cut to the free places in candidate order.
      {"mode 0", 0, {250, 100, 50, 0}, 3, {4}, {4, 0, 1, 2, 3}, {1, 1, 1, 1, 1}, {}, {4, 0, 1}, {2, 3}, {}},
      {"mode 1", 1, {1, 0, 1000, 0}, 3, {4}, {4, 0, 1}, {1, 1, 1, 1, 1}, {}, {4}, {0, 1}, {}},
      {"mode 9 as mode 1", 9, {1, 0, 1000, 0}, 3, {}, {0}, {1}, {}, {}, {0}, {}},
      // Copying 100 against a host of 3 x 10 + 5 = 35: the expert stays on the host.
      {"mode 2 keeps", 2, {100, 5, 10, 0}, 2, {}, {0}, {3}, {}, {}, {0}, {}},
      {"mode 2 copies", 2, {20, 5, 10, 0}, 2, {}, {0}, {3}, {}, {0}, {}, {}},
      // The backlog counts only once a copy is chosen: 30 + 0 < 35 copies, 30 + 10 > 35 does not.
      {"mode 3 no backlog", 3, {30, 5, 10, 0}, 2, {}, {0}, {3}, {}, {0}, {}, {}},
      {"mode 3 backlog", 3, {30, 5, 10, 10}, 2, {}, {0}, {3}, {}, {}, {0}, {}},
      // Equal pairs: the recently host-computed expert is taken first; the other, not recent, is
      // no prefetch.
      {"recent first", 3, {1, 5, 10, 0}, 1, {}, {0, 1}, {2, 2}, {0, 9}, {1}, {0}, {}},
      // More pairs first; the recent expert left on the host is listed for prefetch.
      {"more pairs first", 3, {1, 5, 10, 0}, 1, {}, {0, 1}, {1, 3}, {9, 0}, {1}, {0}, {0}},
      // |40 - 30| after one copy beats |80 - 0| after two: only the first is kept.
      {"least cost", 2, {40, 0, 10, 0}, 2, {}, {0, 1}, {3, 3}, {}, {0}, {1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(5, c.places, c.placed);
    // Experts without a value keep 0, which is not recent. The step below is 10, so a last use of
    // 9 is the step just before it.
    for (size_t e = 0; e < c.last_use.size(); ++e) g.last_use[e] = c.last_use[e];
    std::vector<FetchGroup> groups = {g.of(c.distinct, c.pairs, 10)};
    auto r = choose_fetches(groups, PlanSettings{c.mode, 16, 4}, c.costs);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const FetchRecord& f = (*r)[0];
    EXPECT_EQ(f.gpu_experts, c.gpu);
    EXPECT_EQ(f.host_experts, c.host);
    EXPECT_EQ(f.prefetch, c.prefetch);
    EXPECT_EQ(f.claim.found, c.placed.empty() ? 0u : 1u);
    // The experts served from a place are those found plus those to copy, so the copies are the
    // difference.
    EXPECT_EQ(f.claim.copies.size(), c.gpu.size() - f.claim.found);
    // Planning an expert on the host stamps it with the current step, which is what makes it
    // recent for the next one.
    for (uint16_t e : c.host) EXPECT_EQ(g.last_use[e], 10u);
    // The places are assigned by the planning itself, before a byte is copied. A caller whose copy
    // then fails has to take them back.
    for (uint16_t e : f.gpu_experts) EXPECT_GE(g.places.expert_place[e], 0);
  }
}

TEST(ChooseFetches, TwoGroupsShareThePrefetchLimit) {
  Group a(4, 1, {}), b(4, 1, {});
  // At step 6 a last use of 5 is recent, so the groups have three and two candidates for a limit
  // of 3. The limit is spent in group order, which leaves nothing for b, and the single place of
  // each group does not shorten the list.
  a.last_use = {5, 5, 5, 0};
  b.last_use = {5, 5, 0, 0};
  std::vector<FetchGroup> groups = {a.of({0, 1, 2}, {1, 1, 1}, 6), b.of({0, 1}, {1, 1}, 6)};
  auto r = choose_fetches(groups, PlanSettings{1, 16, 3}, PlanCosts{250, 100, 50, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].prefetch, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_TRUE((*r)[1].prefetch.empty());
}

TEST(HostPairTime, LearnsAQuarterOfEachClampedSample) {
  struct Case {
    double micros;
    uint64_t jobs;
    double overhead;
    uint8_t frozen;
    double want;
  };
  // The estimate starts at 50. For 1000 over 10 jobs with an overhead of 200 the sample is 80, and
  // 50 + (80 - 50) / 4 = 57.5. A sample of 0 is raised to 2, giving 37.5 + 0.5 = 38; one of 200000
  // is cut to 10000, giving 37.5 + 2500. A frozen store or a count of 0 jobs leaves the 50.
  const Case cases[] = {{1000, 10, 200, 0, 57.5}, {1000, 10, 200, 1, 50.0},  {100, 100, 100, 0, 38.0},
                        {200000, 1, 0, 0, 2537.5}, {10, 0, 0, 0, 50.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    ExpertStore store;
    store.host_overhead = c.overhead;
    store.freeze_estimates = c.frozen;
    learn_host_pair_time(store, c.micros, c.jobs);
    EXPECT_DOUBLE_EQ(store.host_pair_time, c.want);
  }
}

TEST(HostPairs, FloorRankDropsAndCandidates) {
  // A host pair has no place and an expert from 0 to 3. Pair 1 has a place, pair 2 names no expert
  // and pair 3 names expert 4 of 4, which leaves pairs 0 and 4.
  EXPECT_EQ(collect_host_pairs(std::vector<int64_t>{-1, 0, -1, -1, -1}, std::vector<int64_t>{2, 1, -1, 4, 3}, 4),
            (std::vector<uint64_t>{0, 4}));
  // A weight equal to the floor is kept; only the smaller 0.05 goes.
  EXPECT_EQ(apply_weight_floor({0, 1, 2}, std::vector<float>{0.1f, 0.5f, 0.05f}, 0.1f), (std::vector<uint64_t>{0, 1}));
  // k = 4, two tokens. Token 1's 0.1 pairs tie: the later one (pair 7) ranks last.
  const std::vector<int64_t> ids = {0, 1, 2, 3, 4, 5, 3, 6};
  // Token 0 owns pairs 0 to 3 and token 1 pairs 4 to 7. Expert 3 appears in both, as pairs 3 and
  // 6.
  const std::vector<float> weights = {0.4f, 0.3f, 0.2f, 0.1f, 0.5f, 0.1f, 0.2f, 0.1f};
  const std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    // How many of the lowest pairs to drop: first is for token 0, later for the tokens after it.
    uint64_t first, later;
    std::vector<uint64_t> kept;
  };
  // A token loses at most k - 1 = 3 pairs, so a count of 9 acts as 3. With both counts at 3 or
  // more, pairs 3 and 6 both fall, so neither keeps expert 3 important for the other.
  const Case cases[] = {
      {0, 0, all},
      // Pair 3 ranks last in token 0 but its expert 3 is important through pair 6; pair 7 goes.
      {1, 1, {0, 1, 2, 3, 4, 5, 6}},
      // Token 1 drops two: pair 5 (0.1, before pair 7) and pair 7.
      {1, 2, {0, 1, 2, 3, 4, 6}},
      // Counts of k or more keep each token's heaviest pair (pairs 0 and 4) and what shares their experts.
      {4, 4, {0, 4}},
      {9, 3, {0, 4}},
      {3, 9, {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.later));
    EXPECT_EQ(drop_low_rank_pairs(all, ids, weights, 4, c.first, c.later), c.kept);
  }
  // With k = 0 there are no tokens to rank within, and the pairs come back untouched.
  EXPECT_EQ(drop_low_rank_pairs(all, ids, weights, 0, 1, 1), all);
}

TEST(BatchHostPairs, ARoomOfTwo) {
  // Experts a, b, a, c of group 0 (indices 5, 6, 5, 7) and one of group 1, which has no room.
  const std::vector<HostPair> pairs = {{0, 0}, {0, 1}, {1, 2}, {0, 3}, {0, 4}};
  // One list per group, indexed by pair, with -1 where the pair belongs to the other group.
  const std::array<std::vector<int32_t>, 2> indices = {std::vector<int32_t>{5, 6, -1, 5, 7},
                                                       std::vector<int32_t>{-1, -1, 3, -1, -1}};
  auto batches = batch_host_pairs(pairs, indices, {2, std::nullopt});
  ASSERT_EQ(batches.size(), 2u);
  // Experts 5 and 6 fill the room, pair 2 belongs to a group without a limit, and pair 3 reuses 5.
  // Pair 4 would bring a third expert, so a new batch starts there. The group without a room still
  // lists its expert 3.
  EXPECT_EQ(batches[0], (HostBatch{0, 4, {std::vector<uint16_t>{5, 6}, std::vector<uint16_t>{3}}}));
  EXPECT_EQ(batches[1], (HostBatch{4, 5, {std::vector<uint16_t>{7}, std::vector<uint16_t>{}}}));
  // Without a room in either group nothing forces a cut, and the pairs form one batch.
  auto one = batch_host_pairs(pairs, indices, {std::nullopt, std::nullopt});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start, 0u);
  EXPECT_EQ(one[0].end, 5u);
  EXPECT_TRUE(batch_host_pairs({}, indices, {2, 2}).empty());
}

// ---- rooms ---------------------------------------------------------------------------------------

TEST(ShareHostRoom, ProportionalSharesOfTheBudget) {
  constexpr uint64_t MiB = 1 << 20, GiB = 1 << 30;
  SharedStore cell = new_expert_store();
  // Before a range is set there is no budget: the group gets room for its 100 experts and nothing
  // is counted as handed out.
  auto unlimited = share_host_room(*cell, 100, 4 * MiB);
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(*unlimited, 100u);
  EXPECT_EQ(cell->read()->host_bytes_handed_out, 0u);
  // The pair is the budget and the size of what shares it. A group gets experts * budget / total,
  // here 100 * 1 / 4 = 25, and 25 experts of 4 MiB are the 100 MiB counted below.
  set_store_range(*cell, std::pair<uint64_t, uint64_t>{GiB, 4 * GiB});
  auto room = share_host_room(*cell, 100, 4 * MiB);
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(*room, 25u);
  EXPECT_EQ(cell->read()->host_bytes_handed_out, 100 * MiB);
  // A share of 0 experts counts as 1; what is left caps it.
  auto tiny = share_host_room(*cell, 1, 4 * MiB);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 1u);
  // The whole budget is marked as spent, so even the minimum of one expert cannot be given.
  cell->write()->host_bytes_handed_out = GiB;
  EXPECT_EQ(share_host_room(*cell, 100, 4 * MiB).error(),
            "1024 MiB of the computer's memory for the experts are spent: a group of 100 experts of 4194304 bytes has "
            "none left");
  // A refused request must leave the count as it was.
  EXPECT_EQ(cell->read()->host_bytes_handed_out, GiB);
}

// A group of a save served through a store layer with a room.
struct HbLayer {
  // Four experts of 2 bits make a single group, in which slot and expert number are the same.
  test::HbSave save{{2, 2, 2, 2}};
  Checkpoint checkpoint = save.write();
  DeviceBuffer places;
  SharedStore cell = new_expert_store();
  std::shared_ptr<HbReadPlan> plan;
  HbGeometry geometry;

  HbLayer() {
    auto made = plan_host_reads(checkpoint, save.config, 0, {0, 0, 0, 0});
    EXPECT_TRUE(made) << made.error();
    plan = *made;
    geometry = hb_block_geometry(plan->layouts[0]);
    // Device memory for two places: both code strides first, then both side strides. A layer built
    // with more than two places would run past it.
    places = *alloc_device_zeroed(2 * (geometry.data_stride + geometry.side_stride));
  }
  // Planning mode 3 with copies far cheaper than host pairs.
  void make_copies_cheap() {
    // The store stays locked until the function returns, so the fields change together.
    auto store = cell->write();
    store->planning_mode = 3;
    store->copy_estimate = 1;
    store->host_pair_time = 1000;
  }
  Status build(uint64_t place_count, uint64_t room) {
    // The reader keeps a share of the plan, so the files stay usable for as long as the layer
    // holds the reader.
    auto reader = std::make_shared<const HbExpertReader>(make_expert_reader(plan, {0, 1, 2, 3}));
    return make_hb_host_layer(*cell, 0, 4, place_count,
                              HbHostLayer{reader, geometry, {places.ptr, places.ptr + 2 * geometry.data_stride}, room});
  }
};

TEST(HbHostLayer, BuiltWithARoomReadFromTheSave) {
  HbLayer l;
  // The places and the room must each lie between 1 and the 4 experts; the cases break one bound
  // at a time.
  for (auto [places, room] : {std::pair<uint64_t, uint64_t>{8, 2}, {0, 2}, {2, 0}, {2, 5}})
    EXPECT_EQ(l.build(places, room).value_or(""),
              "a cache of " + std::to_string(places) + " places and room in the computer's memory for " +
                  std::to_string(room) + " experts, for 4 experts");
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  auto store = l.cell->read();
  const LayerState& s = *store->layers[0];
  ASSERT_TRUE(s.host_room && s.host_half);
  // Kind 1 marks a half in this block form; the block-layout half further down uses kind 0.
  EXPECT_EQ(s.host_half->kind, 1u);
  EXPECT_EQ(s.host_half->width, 32u);
  // Building fills the room at once with the first experts, as many as fit, so 0 and 1 are there
  // before any step.
  EXPECT_EQ(s.host_room->table.expert_place, (std::vector<int32_t>{0, 1, -1, -1}));
  for (uint64_t e = 0; e < 2; ++e) {
    auto [code, side] = l.save.expected(e);
    // Codes and side bytes lie in separate pinned blocks, each expert at its place times the
    // block's stride.
    const uint8_t* data = s.parts[0].memory[0].ptr + e * l.geometry.data_stride;
    const uint8_t* sides = s.parts[0].memory[1].ptr + e * l.geometry.side_stride;
    EXPECT_EQ(std::vector<uint8_t>(data, data + code.size()), code);
    EXPECT_EQ(std::vector<uint8_t>(sides, sides + side.size()), side);
  }
  // Expert 1 is in the room; expert 2 is not.
  const std::array<std::optional<uint64_t>, 2> layers = {0, std::nullopt};
  const std::array<std::vector<int32_t>, 2> indices = {std::vector<int32_t>{1, 2}, {}};
  auto pair = next_hb_pair(*store, {0, 0}, layers, indices);
  ASSERT_TRUE(pair) << pair.error();
  const auto& bytes = l.save.bytes(1, 1, "codebook");
  EXPECT_EQ(std::vector<uint8_t>(pair->down.table.begin(), pair->down.table.end()), bytes);
  // The pair's views point straight into the room at place 1. Nothing is copied, so they hold only
  // while the expert keeps its place.
  EXPECT_EQ(pair->up.codes.data(), s.parts[0].memory[0].ptr + l.geometry.data_stride);
  // An expert outside the room is an error at this point; reading it is the business of an earlier
  // step.
  EXPECT_EQ(next_hb_pair(*store, {0, 1}, layers, indices).error(),
            "expert 2 is not in the computer's memory: it was not read from the packed directory before it was used");
}

TEST(HbHostLayer, PinningFailuresLeaveNothing) {
  test::Sim sim;
  // The room takes two pinned blocks, codes and then side bytes. Failing the second shows that the
  // first is released again.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    HbLayer l;
    // Taken after the fixture is made, so the device places it owns are not counted as left
    // behind.
    const auto live = sim.live();
    sim.fail("cuMemHostAlloc", nth, 2);
    Status e = l.build(2, 2);
    sim.fail("cuMemHostAlloc", 0, 0);
    // The message gives the size of the block that failed: two experts at that block's stride, in
    // whole MiB.
    const uint64_t stride = nth == 1 ? l.geometry.data_stride : l.geometry.side_stride;
    EXPECT_EQ(e.value_or(""), std::to_string((2 * stride) >> 20) +
                                  " MiB of the computer's memory cannot be pinned for the experts: cuMemHostAlloc: no "
                                  "memory left (2)");
    EXPECT_EQ(sim.live(), live);
    EXPECT_FALSE(l.cell->read()->cache.has_value());
  }
  // With the failure switched off pinning works again, and the copy really is pinned memory and
  // not a fallback.
  std::vector<uint8_t> bytes = {1, 2, 3};
  auto copy = pin_host_copy(bytes);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::vector<uint8_t>(copy->ptr, copy->ptr + 3), bytes);
  EXPECT_EQ(copy->kind, HostMemory::pinned);
}

TEST(HbHostLayer, PairingRefusesMixedMatrices) {
  // Each matrix has the sizes its own bits need: 393216 bytes of codes at 3 bits and 262144 at 2,
  // with 16 and 8 bytes of table a row. What is left to refuse is the difference between the
  // halves.
  std::vector<uint8_t> up_codes(512 * 2048 * 3 / 8), down_codes(512 * 2048 / 4), scales(512 * 2048 / 16);
  std::vector<uint8_t> up_table(512 * 16), down_table(512 * 8);
  HbView up{up_codes, scales, up_table, 512, 2048, 3}, down{down_codes, scales, down_table, 512, 2048, 2};
  EXPECT_EQ(pair_hb_halves(up, down).error(),
            "an expert's up is 512 x 2048 at 3 bits and its transposed down 512 x 2048 at 2 bits: valid matrices of "
            "the same shape are wanted");
}

// ---- store layers from host memory ---------------------------------------------------------------

struct HostLayerBytes {
  uint64_t experts;
  // The four buffers are filled with 1, 2, 3 and 4, so a mixed-up part shows in its bytes.
  std::vector<uint8_t> first_code, first_side, second_code, second_side;
  DeviceBuffer places = *alloc_device_zeroed(4096);
  HostLayerBytes(uint64_t E, uint64_t code1, uint64_t side1, uint64_t code2, uint64_t side2)
      : experts(E), first_code(E * code1, 1), first_side(E * side1, 2), second_code(E * code2, 3), second_side(E * side2, 4) {}
  // The result holds views into these vectors, so the object must outlive it. The device places
  // are cut into four ranges of 1024 bytes, two for each matrix.
  std::vector<MatrixBytes> matrices(int count) const {
    std::vector<MatrixBytes> m = {{first_code, first_side, first_code.size() / experts, first_side.size() / experts,
                                   {places.ptr, places.ptr + 1024}}};
    if (count == 2)
      m.push_back({second_code, second_side, second_code.size() / experts, second_side.size() / experts,
                   {places.ptr + 2048, places.ptr + 3072}});
    return m;
  }
};

// The scales take 2 bytes for each 32 columns: 96 columns make 6 bytes a row, and 3 experts of 2
// rows make the 36 bytes named in the messages. The fills of 5 and 6 differ from those in
// HostLayerBytes.
HostRows host_rows(uint64_t E, uint64_t rows, uint64_t columns, uint32_t bits, uint64_t row_bytes) {
  return {std::vector<uint8_t>(E * rows * row_bytes, 5), std::vector<uint8_t>(E * rows * (columns / 32) * 2, 6), rows,
          columns, bits};
}

TEST(StoreLayer, ChecksAndRegisters) {
  // HostRows of 5 bits over 96 columns: a row of 5 x 3 x 4 = 60 bytes, rounded to 64; two rows.
  HostLayerBytes b(3, 32, 16, 128, 12);
  struct Case {
    const char* name;
    uint64_t places;
    int matrices;
    std::function<HostHalfDescription()> half;
    std::string error;  // empty: registered
  };
  // The places may equal the experts but not exceed them. Host rows also need a second matrix of
  // the same row sizes, and 60 bytes a row fall short of the rounded 64: 3 * 2 * 60 = 360. The
  // last case fails because its block form wants one matrix that holds both halves.
  const Case cases[] = {
      {"no places", 0, 2, [] { return HostHalfDescription{}; }, "a cache of 0 places for 3 experts"},
      {"a place too many", 4, 2, [] { return HostHalfDescription{}; }, "a cache of 4 places for 3 experts"},
      {"as many places as experts", 3, 2, [] { return HostHalfDescription{}; }, ""},
      {"rows of 5 bits over 96 columns", 2, 2, [] { return HostHalfDescription{host_rows(3, 2, 96, 5, 64)}; }, ""},
      {"rows of 60 bytes", 2, 2, [] { return HostHalfDescription{host_rows(3, 2, 96, 5, 60)}; },
       "a host half of 360 + 36 bytes for 3 experts of 2 neurons of 96 outputs at 5 bits, with second matrices of "
       "Some([128, 12]) bytes"},
      {"rows without a second matrix", 2, 1, [] { return HostHalfDescription{host_rows(3, 2, 96, 5, 64)}; },
       "a host half of 384 + 36 bytes for 3 experts of 2 neurons of 96 outputs at 5 bits, with second matrices of None "
       "bytes"},
      {"a Zurezuzizud group of two matrices", 2, 2, [] { return HostHalfDescription{*hb_matrix_layout(2, 1, 32)}; },
       "a host half of 1 x 32 rows at format 2 (32 + 64 bytes an expert), with packs of [[32, 16], [128, 12]] bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedStore cell = new_expert_store();
    // The layer is number 1 in an empty store, so number 0 stays without a value.
    Status e = make_store_layer(*cell, 1, 3, c.places, b.matrices(c.matrices), c.half());
    EXPECT_EQ(e.value_or(""), c.error);
    auto store = cell->read();
    // A refused layer must leave its entry empty; the size is tested first because the list may
    // not have grown that far.
    EXPECT_EQ(store->layers.size() > 1 && store->layers[1].has_value(), c.error.empty());
    if (!c.error.empty()) continue;
    const LayerState& s = *store->layers[1];
    EXPECT_EQ(s.parts.size(), 2u);
    // The last of the four buffers is compared, the one that would be wrong if parts or memories
    // were swapped.
    EXPECT_EQ(std::vector<uint8_t>(s.parts[1].memory[1].ptr, s.parts[1].memory[1].ptr + b.second_side.size()),
              b.second_side);
    if (s.host_half) {
      // The 384 bytes are 3 experts of 2 rows of 64.
      EXPECT_EQ(s.host_half->codes_bytes, 3u * 2 * 64);
      // The field has the type of a device address but holds a host one here, hence the cast. The
      // 5 is the fill of the host rows, so the half has its own bytes and not those of the first
      // matrix.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(s.host_half->codes)[0], 5);
      EXPECT_EQ(s.host_half->last_host_use, std::vector<uint64_t>(3, 0));
    }
  }
  // A second matrix one expert short.
  HostLayerBytes shorter(3, 32, 16, 128, 12);
  std::vector<MatrixBytes> m = shorter.matrices(2);
  // One expert's 12 bytes are taken off the side view, so 36 become the 24 of the message while
  // the codes still fit.
  m[1].side = m[1].side.subspan(12);
  SharedStore cell = new_expert_store();
  EXPECT_EQ(make_store_layer(*cell, 0, 3, 2, m, {}).value_or(""), "a matrix of 384 + 24 bytes for 3 experts of 128 + 12");
  // One Zurezuzizud group: its blocks as the only matrix.
  HostLayerBytes group(3, 32, 64, 0, 0);
  ASSERT_EQ(make_store_layer(*cell, 0, 3, 2, group.matrices(1), *hb_matrix_layout(2, 1, 32)), std::nullopt);
  const HostHalf& half = *cell->read()->layers[0]->host_half;
  EXPECT_EQ(half.kind, 1u);
  EXPECT_EQ(half.hb.side_stride, 64u);
  EXPECT_EQ(half.hb.down_table, 48u);
}

TEST(StoreLayer, PinningFailuresLeaveNothing) {
  test::Sim sim;
  HostLayerBytes b(3, 32, 16, 128, 12);
  // Two matrices take two pinned blocks each, so the four rounds fail each block once, and each
  // round must release what was pinned before it.
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    SharedStore cell = new_expert_store();
    const auto live = sim.live();
    sim.fail("cuMemHostAlloc", nth, 0);
    Status e = make_store_layer(*cell, 0, 3, 2, b.matrices(2), {});
    sim.fail("cuMemHostAlloc", 0, 0);
    ASSERT_TRUE(e);
    // The text before this is the size in whole MiB. These blocks are far below one, so the
    // message starts with a single digit and a space, and the match is at 2.
    EXPECT_EQ(e->find("MiB of the computer's memory cannot be pinned for the experts: cuMemHostAlloc: no memory left"),
              2u)
        << *e;
    EXPECT_EQ(sim.live(), live);
    EXPECT_FALSE(cell->read()->cache.has_value());
  }
}

// ---- the offloaded Zurezuzizud step -------------------------------------------------------------

struct HbStep {
  // Two tokens with two choices each: token 0 takes experts 0 and 3, token 1 takes 2 and 0. Expert
  // 0 comes twice, so it has the most pairs and is needed by both tokens.
  std::vector<int64_t> ids = {0, 3, 2, 0};
  std::vector<float> weights = {0.5f, 0.25f, 1.0f, 0.75f};
  std::vector<float> input;
  DeviceBuffer dids, dweights, dinput, places0 = *alloc_device_zeroed(4 * 8), places1 = *alloc_device_zeroed(4 * 8);
  DeviceBuffer gpu_ids = *alloc_device_zeroed(4 * 8), host_sum = *alloc_device_zeroed(2 * 32 * 4);
  // The call holds bare addresses of the buffers above and is good only while this object lives.
  HbCall call;
  std::vector<std::string> launches;
  HbStep() {
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int i = 0; i < 2 * 32; ++i) input.push_back(dist(rng));
    dids = test::upload(ids);
    dweights = test::upload(weights);
    dinput = test::upload(input);
    call = HbCall{{places0.ptr, places1.ptr}, dids.ptr, dweights.ptr, dinput.ptr, gpu_ids.ptr, host_sum.ptr, 2, 4};
  }
  Status run(StoreCell& cell) {
    // The single group is layer 0 of the store, and each expert's slot is its own number.
    HbGroups groups{{0, std::nullopt}, {0, 0, 0, 0}, {0, 1, 2, 3}};
    // Nothing is launched. The calls are written down with their pass, their group and which
    // arguments are set, so the tests can check order and content as text.
    HbLauncher launch = [this](uint32_t pass, uint32_t group, CUdeviceptr ids, CUdeviceptr sums, bool any) -> Status {
      launches.push_back(std::to_string(pass) + " " + std::to_string(group) + (ids ? " ids" : "") +
                         (sums ? " sums" : "") + (any ? " gpu" : ""));
      return std::nullopt;
    };
    Status e = run_offloaded_experts(cell, groups, gpu().device, call, launch);
    // The stream is drained on failure too, so the later downloads and the release of the buffers
    // cannot overtake queued work.
    EXPECT_EQ(sync_stream(gpu().device), std::nullopt);
    return e;
  }
  // The host products of the listed pairs from the save's own bytes, summed per token in pair order.
  std::vector<float> reference(const test::HbSave& save, const std::vector<uint64_t>& host) const {
    // The experts are collected completely before a pointer to one is taken: growing the vector
    // later would move them and leave the pairs pointing at freed memory.
    std::vector<HbExpert> experts;
    for (uint64_t p : host) {
      auto [up, down] = save.views(uint64_t(ids[p]));
      experts.push_back(*pair_hb_halves(up, down));
    }
    std::vector<HbPair> pairs;
    for (size_t i = 0; i < host.size(); ++i) pairs.push_back({&experts[i], host[i] / 2, weights[host[i]]});
    std::vector<float> rows(host.size() * 32), sums(2 * 32, 0.0f);
    // One row comes back per pair. The rows are added in pair order because the tests compare
    // floats for equality, and another order could change the last bits.
    EXPECT_TRUE(run_hb_products(host_level(), Activations::of_f32(input), pairs, rows, 1, false));
    for (size_t i = 0; i < host.size(); ++i)
      for (int c = 0; c < 32; ++c) sums[(host[i] / 2) * 32 + c] += rows[i * 32 + c];
    return sums;
  }
};

TEST(OffloadedHbStep, EveryPairOnTheHostThroughARoomOfTwo) {
  HbLayer l;
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  // Mode 1 copies nothing, so the four pairs go to the host whatever the costs are.
  l.cell->write()->planning_mode = 1;
  HbStep s;
  ASSERT_EQ(s.run(*l.cell), std::nullopt);
  // Pass 0 comes before the host's work and has no ids or sums; pass 1 gets both. Neither is told
  // of a pair on the device.
  EXPECT_EQ(s.launches, (std::vector<std::string>{"0 0", "1 0 ids sums"}));
  EXPECT_EQ(test::download<float>(s.host_sum.ptr, 64), s.reference(l.save, {0, 1, 2, 3}));
  EXPECT_EQ(test::download<int64_t>(s.places0.ptr, 4), std::vector<int64_t>(4, -1));
  EXPECT_EQ(test::download<int64_t>(s.gpu_ids.ptr, 4), std::vector<int64_t>(4, -1));
  auto store = l.cell->read();
  // Batches [0, 3] and [2, 0]: experts 3 and 2 are read into the room, 0 is found twice.
  EXPECT_EQ(store->stats.room_read, 2u);
  EXPECT_EQ(store->stats.room_found, 2u);
  EXPECT_EQ(store->stats.host_pairs, 4u);
  EXPECT_EQ(store->stats.experts_read, 3u);
}

TEST(OffloadedHbStep, CopiesWhatPaysAndTheRestOnTheHost) {
  HbLayer l;
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  l.make_copies_cheap();
  HbStep s;
  ASSERT_EQ(s.run(*l.cell), std::nullopt);
  // Two places: expert 0 (two pairs) and expert 3 are copied; expert 2's pair is the host's.
  EXPECT_EQ(s.launches, (std::vector<std::string>{"0 0 gpu", "1 0 ids sums gpu"}));
  const auto places = test::download<int64_t>(s.places0.ptr, 4);
  EXPECT_GE(places[0], 0);
  EXPECT_GE(places[1], 0);
  EXPECT_EQ(places[2], -1);
  // Places are given per expert: pair 3 shares the place of pair 0, since both name expert 0.
  EXPECT_EQ(places[3], places[0]);
  // A pair served on the device keeps its expert number and the host's pair becomes -1, so no pair
  // is computed twice.
  EXPECT_EQ(test::download<int64_t>(s.gpu_ids.ptr, 4), (std::vector<int64_t>{0, 3, -1, 0}));
  EXPECT_EQ(test::download<float>(s.host_sum.ptr, 64), s.reference(l.save, {2}));
  ASSERT_TRUE(expert_cache_stats(*l.cell));  // the copies land
  for (auto [pair, expert] : {std::pair<int, uint64_t>{0, 0}, {1, 3}}) {
    auto [code, side] = l.save.expected(expert);
    // The place number picks the stride in each of the two device ranges; the side range starts
    // after both code strides.
    const uint64_t at = uint64_t(places[size_t(pair)]);
    EXPECT_EQ(test::download<uint8_t>(l.places.ptr + at * l.geometry.data_stride, code.size()), code);
    EXPECT_EQ(test::download<uint8_t>(l.places.ptr + 2 * l.geometry.data_stride + at * l.geometry.side_stride,
                                      side.size()),
              side);
  }
}

TEST(OffloadedHbStep, AFailedCopyForgetsThePlacesAndTheNextStepIsRight) {
  test::Sim sim;
  HbLayer l;
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  l.make_copies_cheap();
  // Counted after the layer is built, so a difference at the end can only come from the failed
  // step.
  const auto streams = sim.count("streams"), events = sim.count("events");
  HbStep failed;
  // Only the asynchronous copy fails. The step's inputs were uploaded before this, so the failure
  // hits the first expert.
  sim.fail("cuMemcpyHtoDAsync", 1, 0);
  Status e = failed.run(*l.cell);
  sim.fail("cuMemcpyHtoDAsync", 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("cuMemcpyHtoDAsync: ", 0), 0u) << *e;
  EXPECT_TRUE(failed.launches.empty());
  // The planning had already given out places. None may be believed once a copy has failed, or the
  // next step would compute with bytes that did not arrive.
  EXPECT_EQ(l.cell->read()->layers[0]->places.expert_place, std::vector<int32_t>(4, -1));
  EXPECT_EQ(sim.count("streams"), streams);
  EXPECT_EQ(sim.count("events"), events);
  // Expert 2 went to the host in the failed step: now recent, it is copied before expert 3.
  HbStep next;
  ASSERT_EQ(next.run(*l.cell), std::nullopt);
  // In the failed step expert 3 was to be copied and expert 2 was the host's, so now they change
  // sides: expert 3 at pair 1 is the one left to the host.
  EXPECT_EQ(test::download<float>(next.host_sum.ptr, 64), next.reference(l.save, {1}));
  EXPECT_EQ(test::download<int64_t>(next.gpu_ids.ptr, 4), (std::vector<int64_t>{0, -1, 2, 0}));
}

// Stands in for the system's read and fails as a broken disk would.
ssize_t failing_pread(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST(OffloadedHbStep, ARoomReadErrorResetsTheRoom) {
  HbLayer l;
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  l.cell->write()->planning_mode = 1;
  const PackFileCalls saved = pack_file_calls();
  // Replaced only after the build, which fills the room through the same hook.
  pack_file_calls().pread = failing_pread;
  HbStep failed;
  Status e = failed.run(*l.cell);
  // Put back before the checks, so that nothing after this line reads through the failing
  // function.
  pack_file_calls() = saved;
  EXPECT_EQ(e.value_or(""), "reading experts from the packed directory: " + l.save.dir.file("a.safetensors") +
                                ": Input/output error (os error 5)");
  // Even experts 0 and 1, read well at the build, are forgotten: a failed read may have
  // overwritten part of a place, so the whole table is dropped.
  EXPECT_EQ(l.cell->read()->layers[0]->host_room->table.expert_place, std::vector<int32_t>(4, -1));
  // Pass 0 was launched before the room was read, so it is on record and only pass 1 is missing.
  EXPECT_EQ(failed.launches, (std::vector<std::string>{"0 0"}));
  // The next step reads what it needs again and is right.
  HbStep next;
  ASSERT_EQ(next.run(*l.cell), std::nullopt);
  EXPECT_EQ(test::download<float>(next.host_sum.ptr, 64), next.reference(l.save, {0, 1, 2, 3}));
}

TEST(OffloadedHbStep, RefusedCalls) {
  HbLayer l;
  HbStep s;
  // The three calls break one rule each: 65 tokens are over the limit, 0 are under it, and 10
  // pairs do not divide among 3 tokens. The store has no layers yet, so the call's shape is
  // checked before the store.
  for (auto [tokens, pairs] : {std::pair<uint64_t, uint64_t>{65, 65}, {0, 0}, {3, 10}}) {
    s.call.tokens = tokens;
    s.call.pairs = pairs;
    EXPECT_EQ(s.run(*l.cell).value_or(""), "a call of " + std::to_string(tokens) + " tokens and " + std::to_string(pairs) +
                                               " pairs is not one for the host's half (1 to 64 tokens)");
  }
  s.call.tokens = 2;
  s.call.pairs = 4;
  EXPECT_EQ(s.run(*l.cell).value_or(""), "the expert cache has no layers");
  ASSERT_EQ(l.build(2, 2), std::nullopt);
  // Group 0 has no layer and group 1 names layer 5, which does not exist. The launcher is empty,
  // so the refusal has to come before it is used.
  HbGroups none{{std::nullopt, 5}, {}, {}};
  EXPECT_EQ(run_offloaded_experts(*l.cell, none, gpu().device, s.call, {}).value_or(""),
            "no group of the layer is in the expert cache");
  EXPECT_TRUE(s.launches.empty());
}

// ---- the codebook-rows roads -----------------------------------------------------------------

using test::RowsLayer;
constexpr uint64_t kW = 256, kE = RowsLayer::kE, kUpBook = RowsLayer::kUpBook;

uint64_t threads_named(const std::string& name) {
  uint64_t n = 0;
  // Linux lists each thread of the process here, with its name in comm. A name holds at most 15
  // characters, exactly the length of the one looked for.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      // A thread may end between the listing and the read; its file then gives no line and it is
      // not counted.
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(d);
  }
  return n;
}

struct RowsCall {
  std::vector<int64_t> ids = {0, 1, 2, 0};
  std::vector<float> weights = {0.5f, 0.25f, 1.0f, 0.75f};
  std::vector<uint16_t> z;
  DeviceBuffer dids, dweights, dz, places = *alloc_device_zeroed(4 * 8), host_out = *alloc_device_zeroed(2 * kW * 4);
  ExpertsCall call;
  std::vector<std::string> seen;
  // The default choice uses expert 0 in both tokens and leaves expert 3 unused. The weights are
  // fixed at four, so a choice must also have four ids.
  explicit RowsCall(std::mt19937& rng, std::vector<int64_t> chosen = {0, 1, 2, 0})
      : ids(std::move(chosen)), z(test::random_bf16(2 * kW, 1.0f, rng)) {
    dids = test::upload(ids);
    dweights = test::upload(weights);
    dz = test::upload(z);
    call = ExpertsCall{dids.ptr, dweights.ptr, dz.ptr, places.ptr, host_out.ptr, 2, 4};
  }
  Status run(StoreCell& cell) {
    // The recorded text holds the phase, the group and the number of groups, the buffers handed
    // over, and the count of pairs on the device.
    ProductsFn products = [this](uint32_t phase, uint64_t g, uint64_t n, const ProductsInfo& info) -> Status {
      seen.push_back(std::to_string(phase) + " " + std::to_string(g) + "/" + std::to_string(n) + " " +
                     (info.places ? "places " : "") + (info.host_out ? "host " : "") + std::to_string(info.gpu_pairs));
      return std::nullopt;
    };
    Status e = prepare_layer_experts(cell, 0, gpu().device, call, [] { return Status(); }, products);
    // Waits for what the call queued, on failure as well, before the buffers are read or freed.
    EXPECT_EQ(sync_stream(gpu().device), std::nullopt);
    return e;
  }
  std::vector<float> reference(const RowsLayer& l) const { return l.reference(ids, weights, 2, z); }
};

TEST(HostShareRoads, CodebookRowsInlineAndThreaded) {
  for (uint8_t threads : {0, 1}) {
    SCOPED_TRACE(int(threads));
    RowsLayer l(threads);
    // Taken before the first call, so that threads left by other layers do not disturb the
    // comparison at the end.
    const uint64_t before = threads_named("pelk-host-pairs");
    // Two steps show that the thread, once started, takes a second job, and give the counters a
    // second step to add up.
    for (int step = 0; step < 2; ++step) {
      RowsCall c(l.rng);
      ASSERT_EQ(c.run(*l.cell), std::nullopt);
      // Mode 1: every pair on the host, none in a place.
      EXPECT_EQ(c.seen, (std::vector<std::string>{"0 0/1 0", "1 0/1 places host 0"}));
      EXPECT_EQ(test::download<float>(c.host_out.ptr, 2 * kW), c.reference(l));
      EXPECT_EQ(test::download<int64_t>(c.places.ptr, 4), std::vector<int64_t>(4, -1));
    }
    auto store = l.cell->read();
    // Two steps of 4 pairs make 8, and two steps of 3 distinct experts make 6.
    EXPECT_EQ(store->stats.host_pairs, 8u);
    EXPECT_EQ(store->stats.host_plan, 6u);
    // The estimate starts at 50 and must have moved, so both roads report how long their pairs
    // took.
    EXPECT_NE(store->host_pair_time, 50.0);
    // Experts 0 to 2 were last used in step 2; expert 3 was not chosen and keeps 0.
    EXPECT_EQ(store->layers[0]->host_half->last_host_use, (std::vector<uint64_t>{2, 2, 2, 0}));
    // The thread starts with the first threaded call and serves the next.
    EXPECT_EQ(threads_named("pelk-host-pairs"), before + threads);
  }
}

// The products of a call from each expert's decoded weights, in double: the token's gate and up
// rows, the hidden value rounded to bf16, the transposed down, weighted and summed per token.
std::vector<float> decoded_reference(const RowsLayer& l, const RowsCall& c) {
  const uint64_t n = RowsLayer::kN, w = l.width, k = c.ids.size() / 2;
  std::vector<double> sums(2 * w, 0.0);
  for (size_t p = 0; p < c.ids.size(); ++p) {
    const CodebookExpert x = l.expert(uint64_t(c.ids[p]));
    // The first matrix stacks two blocks of n rows, the gate rows and then the up rows, so neuron
    // i reads rows i and n + i.
    std::vector<uint16_t> up(2 * n * w), down(n * w);
    EXPECT_TRUE(decode_codebook_rows_matrix(x.gate_up, up));
    EXPECT_TRUE(decode_codebook_rows_matrix(x.down, down));
    const uint16_t* z = c.z.data() + (p / k) * w;
    for (uint64_t i = 0; i < n; ++i) {
      double gate = 0, value = 0;
      for (uint64_t j = 0; j < w; ++j) {
        gate += double(bf16_to_f32(z[j])) * bf16_to_f32(up[i * w + j]);
        value += double(bf16_to_f32(z[j])) * bf16_to_f32(up[(n + i) * w + j]);
      }
      // The two sums are narrowed to float and the hidden value to bf16, as this step's rounding
      // is part of the result and not just an error.
      const double h = bf16_to_f32(f32_to_bf16_rne(cb_hidden(float(gate), float(value), x.limit)));
      for (uint64_t j = 0; j < w; ++j) sums[(p / k) * w + j] += c.weights[p] * h * bf16_to_f32(down[i * w + j]);
    }
  }
  return std::vector<float>(sums.begin(), sums.end());
}

// Experts of all four codebook types, some with an up and a down of different types, found through
// the part's per-expert tables: both roads read each expert in its own types.
TEST(HostShareRoads, MixedCodebookTypesFromThePartsTables) {
  // Each entry gives one expert's up type and down type. The two differ in the last three, so a
  // road that took one type for both halves would decode them wrongly.
  const std::vector<ExpertCodeTypes> types = {{0, 0}, {2, 3}, {3, 1}, {1, 2}};  // t+t, b+c, c+a, a+b
  for (uint8_t threads : {0, 1}) {
    SCOPED_TRACE(int(threads));
    RowsLayer l(threads, 0, kW, types);
    // Each expert is chosen once, so the sums depend on all four types.
    RowsCall c(l.rng, {0, 1, 2, 3});
    ASSERT_EQ(c.run(*l.cell), std::nullopt);
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0 0/1 0", "1 0/1 places host 0"}));
    const std::vector<float> got = test::download<float>(c.host_out.ptr, 2 * kW);
    // First exact equality with the layer's own reference, then a comparison with weights decoded
    // separately, where sums in double allow a difference of one hundredth of the largest value.
    EXPECT_EQ(got, c.reference(l));
    const std::vector<float> want = decoded_reference(l, c);
    float largest = 0;
    for (float v : want) largest = std::max(largest, std::fabs(v));
    // A result of zeros would make the tolerance zero and prove little, so it is ruled out first.
    ASSERT_GT(largest, 0.0f);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.01f * largest) << i;
    EXPECT_EQ(l.cell->read()->stats.host_pairs, 4u);
  }
}

// Four experts in the host block form (4 bits, 128 neurons over 64 values) as a block-layout host
// half: the first matrices in the half's geometry, the second ones in the layer's second part.
TEST(HostShareRoads, BlockLayoutHostHalfInline) {
  constexpr uint64_t E = 4, N = 128, H = 64;
  std::mt19937 rng(3);
  std::vector<OwnedBlockMatrix> firsts, seconds;
  std::vector<uint8_t> first_codes, first_scales, second_codes, second_scales;
  // The first E rounds make the experts' first matrices and the next E their second ones, so
  // expert e owns firsts[e] and seconds[e].
  for (uint64_t e = 0; e < 2 * E; ++e) {
    std::vector<uint8_t> codes(N * H);
    for (uint8_t& c : codes) c = uint8_t(rng() % 16);
    // One scale serves 32 values, which makes N * H / 32 of them.
    std::vector<uint16_t> scales = test::random_bf16(N * H / 32, 0.02f, rng);
    auto m = encode_block_matrix(4, N, H, codes, scales);
    ASSERT_TRUE(m) << m.error();
    auto& codes_to = e < E ? first_codes : second_codes;
    auto& scales_to = e < E ? first_scales : second_scales;
    // The bytes are appended before the matrix is moved into its list just below; afterwards m
    // would be empty.
    codes_to.insert(codes_to.end(), m->data.begin(), m->data.end());
    scales_to.insert(scales_to.end(), m->scales.begin(), m->scales.end());
    (e < E ? firsts : seconds).push_back(std::move(*m));
  }
  const uint64_t C = firsts[0].data.size(), D = firsts[0].scales.size();
  // Two places for two matrices of C + D bytes each.
  DeviceBuffer places = *alloc_device_zeroed(4 * (C + D));
  SharedStore cell = new_expert_store();
  HostHalf half;
  half.kind = 0;
  half.width = H;
  // The half refers to the vectors' own memory and not to the pinned copies made below, so these
  // vectors must neither grow nor go away while the store is used.
  half.codes = reinterpret_cast<CUdeviceptr>(first_codes.data());
  half.codes_bytes = first_codes.size();
  half.scales = reinterpret_cast<CUdeviceptr>(first_scales.data());
  half.scales_bytes = first_scales.size();
  half.rows = N;
  half.columns = H;
  half.bits = 4;
  half.last_host_use.assign(E, 0);
  std::vector<MatrixPart> parts(2);
  parts[0].memory = {*pin_host_copy(first_codes), *pin_host_copy(first_scales)};
  parts[0].slot_bytes = {C, D};
  // The device memory is laid out as two first codes, two first scales, two second codes and two
  // second scales. The last range starts at 4C + 2D, which is 2 * (2C + D), and ends at 4 * (C +
  // D).
  parts[0].device_base = {places.ptr, places.ptr + 2 * C};
  parts[1].memory = {*pin_host_copy(second_codes), *pin_host_copy(second_scales)};
  parts[1].slot_bytes = {C, D};
  parts[1].device_base = {places.ptr + 2 * (C + D), places.ptr + 2 * (2 * C + D)};
  ASSERT_EQ(make_expert_store(*cell, 0, E, 2, std::move(parts), half), std::nullopt);
  cell->write()->planning_mode = 1;

  // Expert 1 is chosen by both tokens with different weights, so a sum added to the wrong token
  // shows.
  const std::vector<int64_t> ids = {3, 1, 1, 0};
  const std::vector<float> weights = {0.5f, 0.5f, 0.25f, 0.75f};
  const std::vector<uint16_t> z = test::random_bf16(2 * H, 1.0f, rng);
  DeviceBuffer dids = test::upload(ids), dweights = test::upload(weights), dz = test::upload(z);
  DeviceBuffer dplaces = *alloc_device_zeroed(4 * 8), host_out = *alloc_device_zeroed(2 * H * 4);
  ExpertsCall call{dids.ptr, dweights.ptr, dz.ptr, dplaces.ptr, host_out.ptr, 2, 4};
  std::vector<std::string> seen;
  ProductsFn products = [&](uint32_t phase, uint64_t, uint64_t, const ProductsInfo& info) -> Status {
    seen.push_back(std::to_string(phase) + (info.host_out ? " host" : ""));
    return std::nullopt;
  };
  ASSERT_EQ(prepare_layer_experts(*cell, 0, gpu().device, call, [] { return Status(); }, products), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1 host"}));
  std::vector<BlockJob> jobs;
  for (size_t p = 0; p < ids.size(); ++p)
    jobs.push_back({firsts[size_t(ids[p])].view(), seconds[size_t(ids[p])].view(), p / 2, weights[p]});
  std::vector<float> rows(4 * H), sums(2 * H, 0.0f);
  // The reference runs the scalar kernels and the comparison is exact, so the level the store
  // chose must give the same bits.
  ASSERT_TRUE(run_block_products(CpuLevel::scalar, Activations::of_bf16(z), jobs, rows, 1, false));
  for (size_t p = 0; p < 4; ++p)
    for (uint64_t c = 0; c < H; ++c) sums[(p / 2) * H + c] += rows[p * H + c];
  EXPECT_EQ(test::download<float>(host_out.ptr, 2 * H), sums);
  EXPECT_NE(cell->read()->cpu_level, 255);  // the block kernels' level, cached in the store
}

TEST(HostShareRoads, AHostRoomLayerTakesTheInlineRoad) {
  RowsLayer l(1);
  {
    // The block around this releases the store's lock before the call below needs it.
    auto store = l.cell->write();
    LayerState& s = *store->layers[0];
    // The room has a place for each expert and no reader, so it can serve what the table lists but
    // cannot fetch anything.
    s.host_room = new_host_room(kE, kE, nullptr);
    ASSERT_TRUE(place_experts(s.host_room->table, {0, 1, 2, 3}));
  }
  const uint64_t before = threads_named("pelk-host-pairs");
  RowsCall c(l.rng);
  ASSERT_EQ(c.run(*l.cell), std::nullopt);
  EXPECT_EQ(test::download<float>(c.host_out.ptr, 2 * kW), c.reference(l));
  // The layer asks for a thread, yet none starts and no queue is made: a room sends the work down
  // the inline road.
  EXPECT_EQ(threads_named("pelk-host-pairs"), before);
  EXPECT_FALSE(l.cell->read()->cache->host_pairs.has_value());
  // An expert missing from the room fails the call with the room's message.
  {
    auto store = l.cell->write();
    // The bytes are still in memory, but an empty table means that no expert may be used from
    // there.
    store->layers[0]->host_room->table = new_place_table(kE, kE);
    store->prefetch_limit = 0;  // nothing is read into the room ahead of the host products
  }
  RowsCall missing(l.rng);
  EXPECT_EQ(missing.run(*l.cell).value_or(""),
            "expert 0 is not in the computer's memory: it was not read from the packed directory before it was used");
}

TEST(HostShareRoads, AFailingHostPairsThreadIsNotRestarted) {
  RowsLayer l(1);
  const HostPairsBody saved = host_pairs_body();
  // The thread's body is replaced by one that throws. The caller must get an error for its lost
  // job and not wait forever.
  host_pairs_body() = [](HostPairsJob) { throw std::runtime_error("a failing job"); };
  RowsCall first(l.rng), second(l.rng);
  EXPECT_EQ(first.run(*l.cell).value_or(""), "the host's pairs were lost");
  // The second call finds the thread ended and says so; starting it anew would hide that the first
  // job was lost.
  EXPECT_EQ(second.run(*l.cell).value_or(""), "the host's thread is gone");
  host_pairs_body() = saved;
  // Phase 0 ran before the host's result was needed. Phase 1 must not follow, since there are no
  // sums to add.
  EXPECT_EQ(first.seen, (std::vector<std::string>{"0 0/1 0"}));
}

TEST(HostShareRoads, ShortCodebookRegions) {
  // Codebook regions shorter than the down's share: the shape check names the expert's views.
  RowsLayer l(0, kUpBook + 8);
  // This layer has no thread, so the error comes straight from the inline road. The up has 128
  // rows because the gate and up rows of 64 neurons are stacked.
  RowsCall c(l.rng);
  EXPECT_EQ(c.run(*l.cell).value_or(""),
            "an expert's up is 128 x 256 (a) and its transposed down 64 x 256 (a) (not a shape this engine reads), "
            "with a clamp of 7");
}

}  // namespace
}  // namespace pelk
