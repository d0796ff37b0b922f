// The builder of the Nemotron-H experts blocks on fixture checkpoints: which kind each layer
// becomes, what the cached kind registers with the store, the host copy of the first matrices and
// its workers, the refusals, and the allocation failures that leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fixture.h"
#include "hb_save.h"
#include "offload/moe_nh_block.h"
#include "offload_nh_save.h"

namespace pelk {
namespace {

using test::NhSave;

struct Model {
  NhSave save;
  test::ScratchDir plain_dir, saved_dir;
  Checkpoint plain, block_downs;
  Model()
      : save(test::NhLayerShape{}, 9),
        plain(save.write_plain(plain_dir)),
        block_downs(save.write_save(saved_dir, Layout::i5, true)) {}
};
Model& model() {
  static Model* m = new Model();
  return *m;
}

SharedStore store_of_mode(uint8_t planning_mode) {
  SharedStore store = new_expert_store();
  store->write()->planning_mode = planning_mode;
  return store;
}

// Places for every expert give the resident kind, one fewer the cached kind under MoE ordinal 0
// (the experts layer is layer 1); places 0 are refused at the first matrix.
TEST(BuildStackMoeBlock, ChoosesTheKindByPlaces) {
  Model& m = model();
  const uint64_t E = m.save.config.n_routed_experts;
  for (uint64_t places : {E, E + 3}) {
    auto b = build_stack_moe_block(StackBlockMaker{new_expert_store(), new_hb_cell(), places, Layout::i5},
                                   m.save.layer, m.save.config, m.plain);
    ASSERT_TRUE(b) << b.error();
    ASSERT_NE(dynamic_cast<RowExperts*>(b->get()), nullptr);
    EXPECT_TRUE((*b)->is_resident());
    EXPECT_GT((*b)->gpu_bytes(), 0u);
  }
  SharedStore store = new_expert_store();
  auto cached = build_stack_moe_block(StackBlockMaker{store, new_hb_cell(), E - 1, Layout::i5}, m.save.layer,
                                      m.save.config, m.plain);
  ASSERT_TRUE(cached) << cached.error();
  auto* c = dynamic_cast<CachedExperts*>(cached->get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->moe_ordinal, 0u);
  EXPECT_EQ(c->store, store);
  {
    auto s = store->read();
    ASSERT_GE(s->layers.size(), 1u);
    EXPECT_TRUE(s->layers[0].has_value());
  }
  auto none = build_stack_moe_block(StackBlockMaker{store_of_mode(0), new_hb_cell(), 0, Layout::i5}, m.save.layer,
                                    m.save.config, m.plain);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("room for 0 experts standing for 8, in the layout of tag 5")) << none.error();
  // The factories hand the chosen layout on.
  auto resident = host_experts_factory(new_expert_store(), new_hb_cell(), E)(m.save.layer, m.save.config, m.plain,
                                                                             Layout::i6);
  ASSERT_TRUE(resident) << resident.error();
  EXPECT_EQ(std::get<RowStack>(dynamic_cast<RowExperts*>(resident->get())->parts.weights.second).tag, 8u);
  auto zu = zurezuzizud_factory(new_hb_cell())(m.save.layer, m.save.config, m.plain, Layout::i4);
  ASSERT_TRUE(zu) << zu.error();
  EXPECT_EQ(dynamic_cast<RowExperts*>(zu->get())->parts.weights.first.tag, 6u);
  auto refused = zurezuzizud_factory(new_hb_cell())(m.save.layer, m.save.config, m.plain, Layout::i3);
  EXPECT_EQ(refused ? "" : refused.error(), "the experts are held at the kestrel, swift and wren levels: i3 is asked");
}

// A Zurezuzizud save goes to the Zurezuzizud builder: with the store only when places are short,
// and never through the Zurezuzizud form's factory.
TEST(BuildStackMoeBlock, AZurezuzizudSaveGoesToItsBuilder) {
  test::HbLayerSave f;
  const uint64_t E = f.save.config.n_routed_experts;
  for (uint64_t places : {E, E - 3}) {
    SharedStore store = new_expert_store();
    auto b = host_experts_factory(store, new_hb_cell(), places)(0, f.save.config, f.ck, Layout::hb);
    ASSERT_TRUE(b) << b.error();
    auto* blocks = dynamic_cast<BlockExperts*>(b->get());
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(blocks->store, places < E ? store : nullptr);
    EXPECT_EQ(blocks->is_resident(), places >= E);
  }
  SharedHbCell cell = new_hb_cell();
  auto zu = zurezuzizud_factory(cell)(0, f.save.config, f.ck, Layout::hb);
  ASSERT_TRUE(zu) << zu.error();
  auto* blocks = dynamic_cast<BlockExperts*>(zu->get());
  ASSERT_NE(blocks, nullptr);
  EXPECT_TRUE(blocks->is_resident());
  EXPECT_EQ(blocks->cell, cell);
}

// The host block form of the first matrices comes only with a row-layout second matrix and a
// planning mode that lets the CPU compute experts.
TEST(BuildStackMoeBlock, HostRowsOnlyForRowDownsAndAPlanningMode) {
  Model& m = model();
  struct Case {
    const Checkpoint* ck;
    uint8_t mode;
    bool host_rows;
  };
  for (const Case& c : {Case{&m.plain, 0, false}, Case{&m.plain, 3, true}, Case{&m.plain, 1, true},
                        Case{&m.block_downs, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.ck == &m.plain ? " rows" : " blocks"));
    SharedStore store = store_of_mode(c.mode);
    auto b = build_stack_moe_block(StackBlockMaker{store, new_hb_cell(), 3, Layout::i5}, m.save.layer, m.save.config,
                                   *c.ck);
    ASSERT_TRUE(b) << b.error();
    auto s = store->read();
    ASSERT_TRUE(s->layers.size() >= 1 && s->layers[0]);
    EXPECT_EQ(s->layers[0]->host_half.has_value(), c.host_rows);
    if (c.host_rows) {
      EXPECT_EQ(s->layers[0]->host_half->kind, 0u);
      EXPECT_EQ(s->layers[0]->host_half->bits, 5u);
    }
  }
}

// The row places of a cached layer's second matrix: its tag, its outputs, then the places.
TEST(RowPlaces, RefusesBeforeAllocating) {
  test::Sim sim;
  const auto before = sim.live();
  HostRowStack second;
  second.experts = 8, second.neurons = 64, second.outputs = 64, second.tag = 9;
  auto made = row_places(second, 3);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(std::tuple(made->places, made->experts, made->bits), std::tuple(3u, 8u, 5u));
  EXPECT_EQ(made->data.bytes, 3u * 64 * 48);
  made = err(std::string());
  HostRowStack codebook = second, wide = second;
  codebook.tag = 11;
  wide.outputs = 1000;
  struct Case {
    const HostRowStack* second;
    uint64_t places;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&codebook, 3, "a layout of tag 11: sparse experts are held in the row layouts (six, five and four bits) alone"},
           {&wide, 3, "an expert of 64 neurons of 1000 outputs: outputs in runs of 32 are wanted"},
           {&second, 9, "room for 9 experts standing for 8, in the layout of tag 9"},
           {&second, 0, "room for 0 experts standing for 8, in the layout of tag 9"},
       }) {
    auto r = row_places(*c.second, c.places);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
  EXPECT_EQ(sim.live(), before);
}

// A first matrix of 8 experts of the fixture, read at i5.
HostBlockStack first_matrix() {
  auto host = read_layer_experts(model().save.layer, model().save.config, model().plain, Layout::i5);
  EXPECT_TRUE(host) << host.error();
  return std::move(host->first);
}

// 8 experts over 3, 5 and 16 CPUs: runs of 3, 3, 2; of 2 (4 workers); of 1 (8 workers); each
// worker converts its own run, and the copy is the same whatever the split.
TEST(MakeHostRows, SplitsTheExpertsIntoOneRunPerCpu) {
  const HostBlockStack first = first_matrix();
  auto one = make_host_rows(first, 9, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->bits, 5u);
  EXPECT_EQ(std::tuple(one->rows, one->columns), std::tuple(64u, 64u));
  EXPECT_EQ(one->data.size(), 8u * 64 * 48);
  EXPECT_EQ(one->scales.size(), 8u * 64 * 64 / 16);
  struct Case {
    uint64_t cpus;
    std::vector<uint64_t> runs;
  };
  for (const Case& c : {Case{3, {3, 3, 2}}, Case{5, {2, 2, 2, 2}}, Case{16, {1, 1, 1, 1, 1, 1, 1, 1}}}) {
    SCOPED_TRACE(c.cpus);
    const RowCopyRuns runs = row_copy_runs(8, c.cpus);
    EXPECT_EQ(runs.workers, c.runs.size());
    EXPECT_EQ(runs.run, c.runs[0]);
    std::mutex lock;
    std::vector<uint64_t> seen(c.runs.size(), 0);
    auto rows = make_host_rows(first, 9, c.cpus, [&](const BlockConversion& job) {
      {
        std::lock_guard<std::mutex> held(lock);
        seen.at(job.worker) = job.data.size() / job.expert_data;
      }
      convert_block_experts(job);
    });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(seen, c.runs);
    EXPECT_EQ(rows->data, one->data);
    EXPECT_EQ(rows->scales, one->scales);
  }
}

// Of two workers that fail, the first to store its text gives the error.
TEST(MakeHostRows, KeepsTheFirstStoredWorkerError) {
  const HostBlockStack first = first_matrix();
  std::mutex lock;
  std::condition_variable stored;
  bool second_done = false;
  auto rows = make_host_rows(first, 9, 4, [&](const BlockConversion& job) {
    if (job.worker != 1 && job.worker != 3) return convert_block_experts(job);
    std::unique_lock<std::mutex> held(lock);
    if (job.worker == 1) stored.wait(held, [&] { return second_done; });
    std::lock_guard<std::mutex> slot(job.error->lock);
    if (!job.error->text) job.error->text = "worker " + std::to_string(job.worker) + " failed";
    if (job.worker == 3) {
      second_done = true;
      stored.notify_all();
    }
  });
  EXPECT_EQ(rows ? "" : rows.error(), "worker 3 failed");
}

TEST(MakeHostRows, RefusesWhatItCannotCopy) {
  const HostBlockStack first = first_matrix();
  HostBlockStack i3 = first;
  i3.tag = 7;
  HostBlockStack narrow = first;
  narrow.columns = 48;
  HostBlockStack shorter = first;
  shorter.scales.pop_back();
  HostBlockStack empty = first;
  empty.experts = 0;
  struct Case {
    const HostBlockStack* first;
    uint32_t second_tag;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&i3, 9, "a layout of tag 7: experts are held end to end in the block layouts (Int6, Int5, Int4) alone"},
           {&narrow, 9, "an expert of 64 x 48: rows divisible by 64 and columns divisible by 32 are wanted"},
           {&shorter, 9, "8 experts of 64 x 64 in the layout of tag 5 take 20480 + 2048 bytes: 20480 + 2047 are given"},
           {&empty, 9, "0 experts of 64 x 64 in the layout of tag 5 take 0 + 0 bytes: 20480 + 2048 are given"},
           {&first, 5, "a second matrix of tag 5: not a row layout"},
       }) {
    auto r = make_host_rows(*c.first, c.second_tag, 2);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

// A device allocation failing at any point of either build returns the driver's text, leaves no
// store layer behind, and nothing once the store (whose copy cache the first registration makes)
// is gone.
TEST(BuildStackMoeBlock, AnAllocationFailureLeavesNothing) {
  Model& m = model();
  test::Sim sim;
  for (uint64_t places : {uint64_t(8), uint64_t(3)}) {
    SCOPED_TRACE(places);
    const auto before = sim.live();
    uint64_t failures = 0;
    for (unsigned long long nth = 1; nth < 64; ++nth) {
      {
        SharedStore store = store_of_mode(3);
        sim.fail("cuMemAlloc", nth, 0);
        auto b = build_stack_moe_block(StackBlockMaker{store, new_hb_cell(), places, Layout::i5}, m.save.layer,
                                       m.save.config, m.plain);
        sim.fail("cuMemAlloc", 0, 0);
        if (b) break;
        ++failures;
        EXPECT_NE(b.error().find("out of memory"), std::string::npos) << nth << ": " << b.error();
        auto s = store->read();
        EXPECT_TRUE(s->layers.empty() || !s->layers[0]) << nth;
      }
      EXPECT_EQ(sim.live(), before) << nth;
    }
    EXPECT_GE(failures, 10u);
  }
}

}  // namespace
}  // namespace pelk
