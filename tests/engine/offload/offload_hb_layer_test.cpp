// A Zurezuzizud layer's GPU side: the split of its places between the bit groups, the groups'
// device blocks (uploaded byte for byte, refused, and failed at each allocation leaving nothing),
// and the layouts its other matrices are read at.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hb_save.h"
#include "offload/hb_layer.h"
#include "offload/store.h"

namespace pelk {
namespace {

// These tests follow a layer's places from plain counts to device memory and the store.
// split_places divides the places between the 2-bit and 3-bit groups, the device block calls turn
// a count into a code buffer and a side buffer, and place_hb_groups joins the two, marking a group
// absent, resident or stored and registering the stored ones. Saves keep the bytes they wrote, so
// uploads can be compared exactly. The failure tests count live allocations before and after, and
// a store has to be dropped before that second count.
TEST(HbLayerPlaces, SplitBetweenTheGroups) {
  struct Case {
    uint64_t e2, e3, places, k2, k3;
    bool covers;
  };
  for (Case c : {
           // The proportional shares of 4 places are 1.5 and 2.5, which round to 2 and 3, one too
           // many. The 2-bit group then holds 2/3 of its experts against 3/5, so it gives the
           // place back.
           Case{3, 5, 4, 1, 3, false},   // rounds to (2, 3); the 2-bit group's share 2/3 is larger
           Case{0, 7, 3, 0, 3, false},
           Case{1, 9, 2, 1, 1, true},    // the 2-bit group has a place for its one expert
           Case{2, 2, 10, 2, 2, true},   // more places than experts: all of them
           Case{5, 5, 0, 1, 1, false},   // no places: still one a group
           Case{0, 0, 8, 0, 0, false},
           Case{4, 4, 4, 2, 2, false},   // a tie in the shares
           Case{1, 1, 1, 1, 1, true},    // neither can give its only place
           Case{6, 0, 6, 6, 0, true},
           Case{10, 3, 5, 4, 1, false},  // rounds to (4, 1), the sum already right
           Case{2, 9, 10, 2, 8, true},
       }) {
    const auto [k2, k3] = split_places({c.e2, c.e3}, c.places);
    EXPECT_EQ(k2, c.k2) << c.e2 << " " << c.e3 << " " << c.places;
    EXPECT_EQ(k3, c.k3) << c.e2 << " " << c.e3 << " " << c.places;
    // A group is covered when it has a place for each of its experts. An empty group doesn't
    // count: 0 and 7 experts with 3 places is not covered, though the empty group lacks nothing.
    EXPECT_EQ(covers_a_group({c.e2, c.e3}, c.places), c.covers) << c.e2 << " " << c.e3 << " " << c.places;
  }
  // The group comes first and the layer's ordinal second, with two keys a layer: group 1 of
  // ordinal 3 is 2 * 3 + 1 = 7.
  EXPECT_EQ(hb_store_key(0, 0), 0u);
  EXPECT_EQ(hb_store_key(1, 3), 7u);
}

TEST(HbLayerPlaces, EverySplitStaysWithinItsGroups) {
  // The groups add up to at most 18 experts, so places up to 20 also try more places than experts.
  for (uint64_t e2 = 0; e2 <= 9; ++e2)
    for (uint64_t e3 = 0; e3 <= 9; ++e3)
      for (uint64_t p = 0; p <= 20; ++p) {
        const auto [k2, k3] = split_places({e2, e3}, p);
        // A group that has experts gets at least one place, whatever was asked for.
        const uint64_t floor = (e2 > 0) + (e3 > 0);
        EXPECT_LE(k2, e2);
        EXPECT_LE(k3, e3);
        // The split can therefore exceed the request: with experts in both groups, 0 or 1 places
        // still give 2. Otherwise it uses exactly the places asked for, capped at the number of
        // experts.
        EXPECT_EQ(k2 + k3, std::max(std::min(p, e2 + e3), floor)) << e2 << " " << e3 << " " << p;
      }
}

TEST(HbDeviceBlocks, UploadedAsTheBlocksLayThemOut) {
  // The 2-bit expert sits between the two 3-bit ones, so slot numbers and expert numbers differ.
  test::HbSave save({3, 2, 3});
  Checkpoint ck = save.write();
  auto layer = load_hb_experts(ck, save.manifest(), save.config, 0);
  ASSERT_TRUE(layer) << layer.error();
  auto blocks = upload_device_blocks(*layer->blocks3);
  ASSERT_TRUE(blocks) << blocks.error();
  const HbLayout& L = blocks->layout;
  EXPECT_EQ(blocks->places, 2u);
  EXPECT_EQ(blocks->bytes(), 2 * (L.code_block + L.side_block));
  auto code = test::download<uint8_t>(blocks->code.ptr, 2 * L.code_block);
  auto side = test::download<uint8_t>(blocks->side.ptr, 2 * L.side_block);
  for (size_t slot = 0; slot < 2; ++slot) {
    // Slot 1 of the 3-bit group is expert 2, since expert 1 belongs to the other group.
    const auto [want_code, want_side] = save.expected(slot == 0 ? 0 : 2);
    EXPECT_TRUE(std::equal(want_code.begin(), want_code.end(), code.begin() + std::ptrdiff_t(slot * L.code_block)));
    EXPECT_TRUE(std::equal(want_side.begin(), want_side.end(), side.begin() + std::ptrdiff_t(slot * L.side_block)));
  }
  // Dropping also clears the pointer and the count, so the emptied blocks don't still look
  // allocated.
  drop_device_blocks(*blocks);
  EXPECT_EQ(blocks->code.ptr, 0u);
  EXPECT_EQ(blocks->places, 0u);
}

TEST(HbDeviceBlocks, PlacesRefusedOrFailedLeaveNothing) {
  const HbLayout L = *hb_matrix_layout(2, 64, 32);
  // Places must run from 1 to the number of experts; 0 and 5 are the values just outside for 4
  // experts.
  for (uint64_t places : {0u, 5u}) {
    auto refused = alloc_device_blocks(L, 4, places);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "room for " + std::to_string(places) + " experts standing for 4");
  }
  auto placed = alloc_device_blocks(L, 4, 3);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->code.bytes, 3 * L.code_block);
  EXPECT_EQ(placed->side.bytes, 3 * L.side_block);
  // Places allocated without experts start out zeroed.
  auto zeros = test::download<uint8_t>(placed->side.ptr, placed->side.bytes);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b == 0; }));

  // The buffers must be exactly two blocks long to match the count of 2; the fill values 1 and 2
  // carry no meaning here.
  HbBlocks host{std::vector<uint8_t>(2 * L.code_block, 1), std::vector<uint8_t>(2 * L.side_block, 2), L, 2};
  // Blocks are two buffers, code and side, hence the 1 and 2. When the second fails, the first
  // already exists and has to be released.
  test::expect_allocations_fail_cleanly({1, 2}, [&] { return alloc_device_blocks(L, 4, 3); },
                                        [&] { return upload_device_blocks(host); });
}

TEST(HbLayerMatrices, ReadAtTheLayoutsTheirProductsTake) {
  const std::string expert = "backbone.layers.1.mixer.experts.3.down_proj";
  const std::string expert_up = "backbone.layers.1.mixer.experts.3.up_proj";
  const std::string latent = "backbone.layers.1.mixer.fc1_latent_proj";
  struct Case {
    const std::string* name;
    Layout save, read;
  };
  // For the latent projection hb and i4 both turn into i6, while i5 and mma stay. An expert's
  // down_proj moves to the r form of i4, i5 or i6 but stays hb under hb, and its up_proj keeps the
  // save's layout.
  for (Case c : {Case{&latent, Layout::hb, Layout::i6}, Case{&latent, Layout::i4, Layout::i6},
                 Case{&latent, Layout::i5, Layout::i5}, Case{&latent, Layout::mma, Layout::mma},
                 Case{&expert, Layout::i6, Layout::i6r}, Case{&expert, Layout::i5, Layout::i5r},
                 Case{&expert, Layout::i4, Layout::i4r}, Case{&expert, Layout::hb, Layout::hb},
                 Case{&expert_up, Layout::i4, Layout::i4}, Case{&expert_up, Layout::i6, Layout::i6}}) {
    EXPECT_EQ(layer_matrix_layout(*c.name, c.save), c.read) << *c.name << " " << layout_name(c.save);
  }
  // A matrix the checkpoint lacks is skipped; one it cannot read ends the step.
  test::HbSave save({2});
  // The layer's other tensors were not added, so fc1_latent_proj is truly absent here, while the
  // signs are present.
  Checkpoint ck = save.write();
  std::vector<PackGroup> absent;
  add_pack_group(absent, "backbone.layers.0.mixer", {{"fc1_latent_proj", 64}}, 64);
  auto none = read_layer_matrices(absent, ck, nullptr, Layout::hb);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  std::vector<PackGroup> unreadable = absent;
  // The signs exist but are a one-dimensional I8 tensor, not a matrix. The absent group stays in
  // front, so reading has to pass over it before it reaches the refusal.
  unreadable.push_back({"signs", {{"backbone.layers.0.mixer.pelk_rot_signs", 64}}, 64});
  auto refused = read_layer_matrices(unreadable, ck, nullptr, Layout::hb);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("pelk_rot_signs"), std::string::npos) << refused.error();
}

// A layer of two 2-bit and three 3-bit experts.
struct GroupsFixture {
  // The order of the members matters: ck is written from save, and all is loaded from both, so
  // each must be declared after what it uses.
  test::HbSave save{{2, 3, 2, 3, 3}};
  Checkpoint ck = save.write();
  HbLayerExperts all = *load_hb_experts(ck, save.manifest(), save.config, 0);

  // The size is tested before the index, so a key beyond the layers is simply unregistered.
  static bool registered(StoreCell& cell, uint64_t key) {
    auto store = cell.read();
    return key < store->layers.size() && store->layers[key].has_value();
  }
};

TEST(HbLayerGroups, ResidentOrServedByTheStore) {
  GroupsFixture f;
  struct Case {
    const char* name;
    bool store;
    uint64_t places;
    GroupMode mode2, mode3;
    uint64_t places2, places3;
  };
  // Without a store the places are ignored and each group holds all its experts. Four places give
  // 2 and 2, enough for the two 2-bit experts but not the three 3-bit ones; two places give 1 and
  // 1, and both groups are stored.
  for (Case c : {Case{"no store", false, 0, GroupMode::resident, GroupMode::resident, 2, 3},
                 Case{"places for all", true, 5, GroupMode::resident, GroupMode::resident, 2, 3},
                 Case{"the 2-bit group covered", true, 4, GroupMode::resident, GroupMode::stored, 2, 2},
                 Case{"neither covered", true, 2, GroupMode::stored, GroupMode::stored, 1, 1}}) {
    SCOPED_TRACE(c.name);
    SharedStore cell = new_expert_store();
    // The cell exists even in the case that passes null, so the checks below can show that nothing
    // was registered in it.
    auto groups = place_hb_groups(f.all, c.store ? cell.get() : nullptr, c.places, 1, nullptr);
    ASSERT_TRUE(groups) << groups.error();
    const std::array<GroupMode, 2> modes{c.mode2, c.mode3};
    const std::array<uint64_t, 2> places{c.places2, c.places3};
    for (int g = 0; g < 2; ++g) {
      const GroupEntry& e = (*groups)[g];
      EXPECT_EQ(e.mode, modes[g]) << g;
      EXPECT_EQ(e.blocks.places, places[g]) << g;
      EXPECT_EQ(e.blocks.experts, g == 0 ? 2u : 3u);
      // The keys of the layer of ordinal 1 are 2 and 3.
      EXPECT_EQ(GroupsFixture::registered(*cell, 2 + g), e.mode == GroupMode::stored) << g;
      if (e.mode == GroupMode::stored) {
        EXPECT_EQ(e.store_key, 2u + g);
        EXPECT_EQ(cell->read()->layers[2 + g]->host_half->kind, 1u);  // Zurezuzizud
      }
    }
  }
  // A layer with no 2-bit experts must mark that group absent, not resident with zero places.
  test::HbSave three({3, 3});
  Checkpoint ck = three.write();
  auto only = place_hb_groups(*load_hb_experts(ck, three.manifest(), three.config, 0), nullptr, 0, 0, nullptr);
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ((*only)[0].mode, GroupMode::absent);
  EXPECT_EQ((*only)[1].mode, GroupMode::resident);
}

TEST(HbLayerGroups, ReadOnDemandIntoHostRooms) {
  GroupsFixture f;
  // Each step feeds the next: the grouping by bits gives the planned experts, their groups give
  // the read plan, and place_hb_groups takes both. The other tests pass a null plan and experts
  // loaded whole.
  auto grouping = group_experts_by_bits(f.save.manifest(), f.save.config, 0);
  ASSERT_TRUE(grouping) << grouping.error();
  auto planned = plan_grouped_experts(f.ck, f.save.config, 0, *grouping);
  ASSERT_TRUE(planned) << planned.error();
  auto plan = plan_host_reads(f.ck, f.save.config, 0, planned->group);
  ASSERT_TRUE(plan) << plan.error();
  SharedStore cell = new_expert_store();
  // The sizes come from the fixture's fully loaded experts, so the total is what both groups would
  // take in host memory.
  const uint64_t total = f.all.blocks2->code.size() + f.all.blocks2->side.size() + f.all.blocks3->code.size() +
                         f.all.blocks3->side.size();
  // The range has to be in the store before the groups are placed, because it bears on how they
  // are held.
  set_store_range(*cell, std::pair<uint64_t, uint64_t>{total / 2, total});
  auto groups = place_hb_groups(*planned, cell.get(), 2, 0, *plan);
  ASSERT_TRUE(groups) << groups.error();
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ((*groups)[g].mode, GroupMode::stored);
    auto store = cell->read();
    ASSERT_TRUE(store->layers[g].has_value());
    ASSERT_TRUE(store->layers[g]->host_room.has_value());
    // The room's table has one entry, where the group has two or three experts.
    EXPECT_EQ(store->layers[g]->host_room->table.place_expert.size(), 1u);
  }
}

TEST(HbLayerGroups, FailedAtEachAllocationLeaveNothing) {
  GroupsFixture f;
  test::Sim sim;
  for (const char* call : {"cuMemAlloc", "cuMemHostAlloc"}) {
    // Every one of these calls must fail, so placing both groups has to make at least four
    // allocations of each kind. On the device that is a code and a side buffer for each of the two
    // groups.
    for (unsigned long long nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
      SharedStore cell = new_expert_store();
      // The store is new each round, so a registration left by an earlier failure can't hide in
      // the checks.
      const auto before = sim.live();
      sim.fail(call, nth, 0);
      auto groups = place_hb_groups(f.all, cell.get(), 2, 0, nullptr);
      sim.fail(call, 0, 0);
      ASSERT_FALSE(groups);
      // Both keys are asked, since a failure in the second group must also take back a first group
      // already placed.
      EXPECT_FALSE(GroupsFixture::registered(*cell, 0));
      EXPECT_FALSE(GroupsFixture::registered(*cell, 1));
      // The store's own copy machinery, made with its first layer, goes with the store.
      cell.reset();
      EXPECT_EQ(sim.live(), before);
    }
  }
  // The same arguments succeed with no failure set, so the eight refusals above came from the
  // allocations, and the fixture's experts are still usable after them.
  SharedStore cell = new_expert_store();
  EXPECT_TRUE(place_hb_groups(f.all, cell.get(), 2, 0, nullptr));
}

}  // namespace
}  // namespace pelk
