// A whole Zurezuzizud experts layer built from a save: everything it uploads, its groups resident,
// served from places or read into host rooms, the save's refusals, and a failure at each device
// allocation leaving nothing alive and nothing registered.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "hb_save.h"
#include "offload/hb_layer.h"
#include "offload/store.h"

namespace pelk {
namespace {

using test::kLayerShape;
using LayerSave = test::HbLayerSave;

// Each test writes a save to a scratch directory, hands its config and open checkpoint to
// build_block_experts, and holds the returned layer or error against the bytes the save kept. The
// manifest goes to disk separately from the tensors, and the build answers to its format and
// layout, so it must be written before the build. The number of places, the store and the store's
// range decide whether a bit group is resident or stored. The helper here tells whether a key has
// a layer in the store; a key past the end counts as unregistered, so a store nothing was added to
// can be asked too.
bool registered(StoreCell& cell, uint64_t key) {
  auto store = cell.read();
  return key < store->layers.size() && store->layers[key].has_value();
}

TEST(BlockExpertsBuild, ResidentLayerUploadsEveryPart) {
  LayerSave f;
  SharedHbCell cell = new_hb_cell();
  // With a null store there is nothing to serve from, so both groups come out resident even though
  // the places are 0.
  auto b = build_block_experts(0, f.save.config, f.ck, 0, nullptr, cell);
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->is_resident());
  EXPECT_EQ(b->cell, cell);
  EXPECT_EQ(b->groups[0].mode, GroupMode::resident);
  EXPECT_EQ(b->groups[1].mode, GroupMode::resident);
  // Group 0 holds the 2-bit experts and group 1 the 3-bit ones: bits 2, 3, 2, 3, 3 give 2 and 3.
  EXPECT_EQ(b->groups[0].blocks.experts, 2u);
  EXPECT_EQ(b->groups[1].blocks.experts, 3u);
  const MoeShape& s = b->shape;
  EXPECT_EQ(s.activation, kRelu2);
  EXPECT_EQ(s.k, 2u);
  EXPECT_EQ(s.experts, 5u);
  EXPECT_EQ(s.router_width, 128u);
  EXPECT_EQ(s.width, 128u);
  EXPECT_EQ(s.intermediate, 64u);
  EXPECT_EQ(s.sigmoid_scores, 1);
  EXPECT_EQ(s.routed_scale, f.save.config.routed_scaling_factor);
  // The download takes the buffer's own byte count, so a buffer of the wrong size fails the
  // comparison as well as wrong bytes.
  EXPECT_EQ(test::download<uint8_t>(b->router.ptr, b->router.bytes), f.tensor("gate.weight"));
  EXPECT_EQ(test::download<uint8_t>(b->bias.ptr, b->bias.bytes), f.tensor("gate.e_score_correction_bias"));
  EXPECT_EQ(test::download<uint8_t>(b->group_of.ptr, 5), (std::vector<uint8_t>{0, 1, 0, 1, 1}));
  // Slots are 16-bit, low byte first, and count within the expert's own group: experts 0 to 4 have
  // slots 0, 0, 1, 1, 2, so the last, the third 3-bit expert, reads as 2, 0.
  EXPECT_EQ(test::download<uint8_t>(b->slot_of.ptr, 10), (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 1, 0, 2, 0}));
  EXPECT_EQ(test::download<uint8_t>(b->signs.ptr, 128), f.tensor("pelk_rot_signs"));
  EXPECT_EQ(b->host_slot_of, (std::vector<uint16_t>{0, 0, 1, 1, 2}));
  // The latent projections and the shared expert are read at 6 bits, in storage order.
  EXPECT_EQ(b->fc1_latent_proj.variant, TensorVariant::words);
  EXPECT_EQ(b->fc1_latent_proj.rows, 128u);
  EXPECT_EQ(b->shared.kind, SharedKind::plain);
  EXPECT_EQ(b->shared.intermediate, 64u);
  EXPECT_EQ(b->shared.up.rows, 64u);
  EXPECT_EQ(b->linear_shapes().size(), 2u);
  // Strictly more, because the total also has to count the uploads outside the groups, such as the
  // router.
  EXPECT_GT(b->gpu_bytes(), b->groups[0].blocks.bytes() + b->groups[1].blocks.bytes());
  // The 3-bit group's second expert is the layer's expert 3.
  const HbLayout& L = b->groups[1].blocks.layout;
  // Places lie code_block bytes apart, so slot 1 starts one block in. The comparison covers the
  // padding too, which expected leaves zero.
  auto code = test::download<uint8_t>(b->groups[1].blocks.code.ptr + L.code_block, L.code_block);
  EXPECT_EQ(code, f.save.expected(3).first);
}

TEST(BlockExpertsBuild, GroupsServedThroughTheStore) {
  LayerSave f;
  struct Case {
    const char* name;
    bool limited;
    uint64_t places;
    GroupMode mode2, mode3;
    bool rooms;
  };
  // Five places cover both groups. Four split into 2 and 2, which holds the 2-bit group whole but
  // not the three 3-bit experts; two split into 1 and 1, so both are stored. The range leads to
  // host rooms only in the last case, not where a group is covered.
  for (Case c : {Case{"places for all", false, 5, GroupMode::resident, GroupMode::resident, false},
                 Case{"copies from host memory", false, 2, GroupMode::stored, GroupMode::stored, false},
                 Case{"the 2-bit group covered", true, 4, GroupMode::resident, GroupMode::stored, false},
                 Case{"read on demand into rooms", true, 2, GroupMode::stored, GroupMode::stored, true}}) {
    SCOPED_TRACE(c.name);
    SharedStore store = new_expert_store();
    // The range has to be set before the build, which chooses there between whole host copies and
    // rooms.
    if (c.limited) set_store_range(*store, std::pair<uint64_t, uint64_t>{1 << 16, 1 << 20});
    auto b = build_block_experts(0, f.save.config, f.ck, c.places, store, new_hb_cell());
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->groups[0].mode, c.mode2);
    EXPECT_EQ(b->groups[1].mode, c.mode3);
    const bool served = c.mode2 == GroupMode::stored || c.mode3 == GroupMode::stored;
    EXPECT_EQ(b->is_resident(), !served);
    for (uint32_t g = 0; g < 2; ++g) {
      if (b->groups[g].mode != GroupMode::stored) continue;
      EXPECT_EQ(b->groups[g].store_key, g);  // the first experts layer's keys
      ASSERT_TRUE(registered(*store, g));
      EXPECT_EQ(store->read()->layers[g]->host_room.has_value(), c.rooms);
    }
  }
}

TEST(BlockExpertsBuild, Refusals) {
  LayerSave f;
  const std::string dir = f.ck.dir;
  // An accepted config returns an empty string, which matches none of the messages below, so it
  // fails there too.
  auto refused = [&](const NemotronHConfig& config) {
    auto b = build_block_experts(0, config, f.ck, 0, nullptr, new_hb_cell());
    EXPECT_FALSE(b);
    return b ? std::string() : b.error();
  };
  // With no layer kinds at all, index 0 is past the end; this must give the same message as a
  // layer of another kind.
  NemotronHConfig past = f.save.config;
  past.layer_kinds = {};
  EXPECT_EQ(refused(past), "layer 0 is not a mixture-of-experts layer");
  NemotronHConfig mamba = f.save.config;
  mamba.layer_kinds = {NhLayerKind::mamba};
  EXPECT_EQ(refused(mamba), "layer 0 is not a mixture-of-experts layer");
  // 96 is below 128, 2048 is a power of two but above 1024, and 384 is in range but no power of
  // two. The save itself keeps its latent of 128; only the config changes.
  for (uint64_t latent : {96u, 2048u, 384u}) {
    NemotronHConfig wide = f.save.config;
    wide.moe_latent_size = latent;
    EXPECT_EQ(refused(wide), "experts of 64 neurons over a latent of " + std::to_string(latent) +
                                 ": the Zurezuzizud kernels take a latent that is a power of two from 128 to 1024, "
                                 "at most 4096 neurons in runs of 8, and 1,024 experts");
  }
  // This overwrites pelk.json in the directory of the checkpoint already open. The save is left
  // with a refused manifest, so the cases below write saves of their own.
  f.save.write_manifest("pelk-v7", "i5");
  EXPECT_EQ(refused(f.save.config), dir + ": packed in the i5 layout, where the Zurezuzizud level is asked");
  f.save.write_manifest("pelk-v6", "hb");
  EXPECT_EQ(refused(f.save.config), dir + ": not a pelk-v7 directory");

  struct Case {
    const char* router;
    const char* bias;
    std::string error;
  };
  // Each case spoils one dtype and keeps the other acceptable, so the message can come from that
  // tensor alone.
  for (const Case& c : {Case{"F32", "F32", "backbone.layers.0.mixer.gate.weight is F32, where the router is read as BF16"},
                        Case{"BF16", "F16", "the router's score-correction bias is F16, where F32 or BF16 is wanted"}}) {
    test::HbSave save({2, 3}, 0, kLayerShape);
    save.add_layer_tensors(c.router, c.bias);
    Checkpoint ck = save.write();
    save.write_manifest();
    auto b = build_block_experts(0, save.config, ck, 0, nullptr, new_hb_cell());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error);
  }
  // Without add_layer_tensors the save has just the expert packs and the signs, and the router is
  // the first tensor reported absent.
  test::HbSave bare({2, 3}, 0, kLayerShape);
  Checkpoint ck = bare.write();
  bare.write_manifest();
  auto b = build_block_experts(0, bare.config, ck, 0, nullptr, new_hb_cell());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "no tensor backbone.layers.0.mixer.gate.weight");
}

TEST(BlockExpertsBuild, FailedAtEachAllocationLeaveNothing) {
  LayerSave f;
  test::Sim sim;
  // Two groups' places, then (at most) the shared expert's, router's, latent projections' and
  // tables' uploads: past the last one the build goes through.
  bool built = false;
  // The bound of 40 only ends the loop if no build succeeds; the check on built after it then
  // fails.
  for (unsigned long long nth = 1; nth <= 40 && !built; ++nth) {
    SCOPED_TRACE(nth);
    SharedStore store = new_expert_store();
    // Counted while the new store is still empty, and compared after the store is gone.
    const auto before = sim.live();
    sim.fail("cuMemAlloc", nth, 0);
    // Two places leave both groups stored, so a late failure also has registrations to undo.
    auto b = build_block_experts(0, f.save.config, f.ck, 2, store, new_hb_cell());
    // Calls count from 1, so 0 matches none; a failure left armed could otherwise hit a later
    // allocation.
    sim.fail("cuMemAlloc", 0, 0);
    if (b) {
      built = true;
      // The build passes at the first nth it never reaches: nth 11 would mean ten allocations were
      // made.
      EXPECT_GT(nth, 10u);
      continue;
    }
    EXPECT_NE(b.error().find("out of memory"), std::string::npos) << b.error();
    EXPECT_FALSE(registered(*store, 0));
    EXPECT_FALSE(registered(*store, 1));
    store.reset();
    EXPECT_EQ(sim.live(), before);
  }
  EXPECT_TRUE(built);
}

}  // namespace
}  // namespace pelk
