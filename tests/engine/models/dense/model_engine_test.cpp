// Building the dense engine on the simulated device from a tiny plain checkpoint: the sizes it
// chooses, the refusals before any step buffer, and nothing left allocated once it is released.
#include <gtest/gtest.h>

#include "dense_fixture.h"
#include "tests/engine/weights/sim.h"

namespace pelk {
namespace {

class DenseEngineBuild : public test::DeviceSuite {
 protected:
  void SetUp() override {
    DeviceSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(sim_.count) << "the tests need the simulated driver";
  }
  // A plain checkpoint of the tiny model with this head size.
  void write_checkpoint(uint64_t head_dim) { test::write_tiny_model(dir_, head_dim); }

  test::Sim sim_;
  test::ScratchDir dir_;
};

TEST_F(DenseEngineBuild, WithoutTablesSizesEveryBufferForTheRowsAsked) {
  write_checkpoint(128);
  const auto before = sim_.live();
  {
    DenseOptions options;
    options.ctx = 40;
    options.rows = 32;
    options.graphs = true;  // no tables: no graph is captured
    auto e = make_dense_engine(dir_.str(), options, std::nullopt);
    ASSERT_TRUE(e) << e.error();
    // Rows 1..64 never try cuBLAS; the engine's own GEMM runs on capability 8.x and 9.x.
    EXPECT_FALSE(e->cublas);
    const bool own = e->device.major == 8 || e->device.major == 9;
    EXPECT_EQ(e->policy.own_gemm, own);
    EXPECT_EQ(e->rows(), 32u);
    EXPECT_EQ(e->buffers.rows, 32u);
    EXPECT_EQ(e->buffers.qkv.bytes, 32u * (2 + 2 * 1) * 128 * 2);
    EXPECT_EQ(e->kv_chunks, 3u);       // ceil(40 / 16)
    EXPECT_EQ(e->kv_positions, 48u);   // 16 K without tables
    EXPECT_EQ(e->gather_chunks, 3u);   // ceil(max(40, 32) / 16)
    EXPECT_EQ(e->kv_gather.bytes, 16u);
    EXPECT_EQ(e->chunk_table.bytes, 32u * 3);
    EXPECT_EQ(e->staging.bytes, 32u * 3 + 8192);
    EXPECT_EQ(e->slot_ids.bytes, 4u);  // the empty cache has no slot
    EXPECT_EQ(e->unpack_scratch.bytes, own ? 512u * 64 * 2 : 16u);  // the QKV matrix is the largest
    EXPECT_FALSE(e->decode_graph);
    EXPECT_EQ(dense_engine_context_limit(*e), 0u);  // the empty cache holds no sequence
    std::vector<uint32_t> chunk_ids(3);
    ASSERT_EQ(read_device_32(e->chunk_index, chunk_ids), std::nullopt);
    EXPECT_EQ(chunk_ids, (std::vector<uint32_t>{0, 1, 2}));
  }
  EXPECT_EQ(sim_.live(), before);
}

TEST_F(DenseEngineBuild, HeadSizeOtherThan128IsRefusedAndNothingStays) {
  write_checkpoint(32);
  const auto before = sim_.live();
  DenseOptions options;
  options.ctx = 64;
  options.rows = 16;
  auto e = make_dense_engine(dir_.str(), options, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "head size 32: not supported");
  EXPECT_EQ(sim_.live(), before);
}

}  // namespace
}  // namespace pelk
