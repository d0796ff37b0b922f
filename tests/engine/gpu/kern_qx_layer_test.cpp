// The qwen4x layer sets: the refusals every launcher makes before it launches (with no kernels at
// all, so a launch would fail), the chunked delta rule's workspace sizes, and on the simulated
// device the sets' lookups, buffers and the workspace's growth. What the kernels compute is checked
// against transformers in tests/e2e/test_kern_qwen4x.py.
#include "gpu/kern_qx_layer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace pelk {
namespace {

// Probes the limits of the qwen4x launchers, mostly without a device. Kernel sets with no handles
// tell three outcomes apart: a refusal gives its exact message, an empty job gives nullopt, and
// accepted sizes reach the launch and come back with some other error. Limits are tried on both
// sides where that matters, so a check that is one too strict or too loose shows up. The last test
// loads the real sets on the simulated device and follows the delta workspace as it grows.
TEST(QxLayerKernels, RefusalsComeBeforeAnyLaunch) {
  const QxStepKernels none;
  const QxFirstKernels first;
  DeltaRuleLaunch delta;
  // The first rows fail on the shape: no key heads, no rows, and 24 value heads that 16 key heads
  // don't divide. In the last the shape passes and the size is checked: 17 rows are one chunk, so
  // 32 * 24832 + 16 * 32768 = 1318912 bytes are wanted.
  struct Heads {
    int32_t rows, value_heads, key_heads;
    const char* want;
  } heads[] = {
      {17, 4, 0, "the delta rule of 17 rows over 4 value heads and 0 key heads"},
      {0, 4, 2, "the delta rule of 0 rows over 4 value heads and 2 key heads"},
      {17, 24, 16, "the delta rule of 17 rows over 24 value heads and 16 key heads"},
      {17, 32, 16, "0 bytes of delta-rule workspace for 17 rows, where 1318912 are wanted"},  // heads pass
  };
  for (const Heads& h : heads) {
    delta.rows = h.rows, delta.value_heads = h.value_heads, delta.key_heads = h.key_heads;
    EXPECT_EQ(launch_qx_s39_40(none, nullptr, delta), Status(h.want));
  }
  QxStepKernels short_workspace;
  // One head of each kind and 64 rows need 24832 + 32768 = 57600 bytes. This workspace is two
  // bytes short, so the size check must be exact.
  short_workspace.delta = {0, 1, 0x1000, 24831 + 32767};
  delta.rows = 64, delta.value_heads = 1, delta.key_heads = 1;
  EXPECT_EQ(launch_qx_s39_40(short_workspace, nullptr, delta),
            Status("57598 bytes of delta-rule workspace for 64 rows, where 57600 are wanted"));

  EXPECT_EQ(launch_qx_s24(none, nullptr, 0, 0, 0, 4097, 1e-6f, false, 1),
            Status("streams of 4097: the norm takes up to 4,096"));
  // Both ends of the range are tried, 0 and one above 1,024; 1,024 itself is accepted further
  // down.
  for (uint32_t c : {0u, 1025u}) {
    QxSelect s;
    s.picks = c;
    EXPECT_EQ(launch_qx_s36(none, nullptr, s, 1),
              Status("an indexer that picks " + std::to_string(c) + " groups of keys: this engine runs up to 1,024"));
  }
  // The source is f rows of d values, the destination e rows of c. Both widths must be multiples
  // of 4 and the destination at least as large each way; each row breaks just one of these rules.
  struct Int8 {
    int32_t f, d, e, c;
    const char* want;
  } int8[] = {
      {10, 6, 10, 8, "int8 rows 10 x 6 made bf16 into 10 x 8"},    // d not a multiple of 4
      {10, 8, 10, 10, "int8 rows 10 x 8 made bf16 into 10 x 10"},  // c not a multiple of 4
      {10, 8, 9, 8, "int8 rows 10 x 8 made bf16 into 9 x 8"},      // fewer destination rows
      {10, 8, 10, 4, "int8 rows 10 x 8 made bf16 into 10 x 4"},    // narrower destination
  };
  for (const Int8& i : int8) EXPECT_EQ(launch_qx_s42(none, nullptr, 0, 0, 0, i.f, i.d, i.e, i.c), Status(i.want));

  // No rows or no blocks: Ok without a launch (a launch of the missing kernel would fail).
  for (auto [b, c] : {std::pair{0u, 8u}, std::pair{4u, 0u}}) {
    QxAttentionTiled t;
    t.rows = b, t.blocks = c;
    EXPECT_EQ(launch_qx_attention_tiled(none, nullptr, t), std::nullopt);
  }
  // Accepted sizes reach the launch, which fails here for want of a kernel.
  EXPECT_NE(launch_qx_s24(none, nullptr, 0, 0, 0, 4096, 1e-6f, false, 1), std::nullopt);
  QxSelect all;
  // The largest accepted count. Any error will do, because it shows that the size check let the
  // call through.
  all.picks = 1024;
  EXPECT_NE(launch_qx_s36(none, nullptr, all, 1), std::nullopt);
  EXPECT_NE(launch_qx_s2(first, nullptr, 0, 0, 256, 1), std::nullopt);
}

TEST(QxLayerKernels, AttentionOfAnyHeadShapeAndTheRowPreparationRefuseBeforeAnyLaunch) {
  const QxStepKernels none;
  const QxFirstKernels first;
  QxSelectedAttention rows;
  // A row count above zero is needed here, since a job without rows returns nullopt and would hide
  // whether a valid shape reaches the launch.
  rows.b = 9;
  struct Heads {
    // In turn: no KV heads, no query heads, 6 query heads that 4 don't divide, then a valid 4 over
    // 2 with groups of 8 and of 0 rows.
    uint32_t query_heads, kv_heads, group_rows;
  } refused[] = {{4, 0, 1}, {0, 2, 1}, {6, 4, 16}, {4, 2, 8}, {4, 2, 0}};
  for (const Heads& h : refused)
    EXPECT_EQ(qx_block_attention(none, nullptr, rows, h.query_heads, h.kv_heads, h.group_rows),
              Status("attention of " + std::to_string(h.query_heads) + " query heads over " +
                     std::to_string(h.kv_heads) + " KV heads, " + std::to_string(h.group_rows) +
                     " rows a group: KV heads that divide the query heads and 1 or 16 rows a group are wanted"));
  for (uint32_t g : {1u, 16u}) EXPECT_NE(qx_block_attention(none, nullptr, rows, 4, 2, g), std::nullopt);  // launched
  // With no rows the call succeeds without a launch, even though the set has no kernels.
  QxSelectedAttention no_rows;
  EXPECT_EQ(qx_block_attention(none, nullptr, no_rows, 32, 2, 16), std::nullopt);

  // Here e is the number of heads and d their width. Widths of 0, 16, 48 and 2048 are refused,
  // then no heads, then 257 heads where a width of 128 allows 2 * 128 = 256.
  struct Scores {
    uint32_t e, d;
  } shapes[] = {{4, 0}, {4, 16}, {4, 48}, {4, 2048}, {0, 128}, {257, 128}};
  for (const Scores& c : shapes) {
    QxAttentionRows a;
    a.e = c.e, a.d = c.d, a.c = 8, a.h = 1;
    EXPECT_EQ(launch_qx_attention_rows(first, nullptr, a),
              Status("block scores of " + std::to_string(c.e) + " heads of " + std::to_string(c.d) +
                     ": heads of 32 to 1,024 values in 32s and up to twice as many heads as values are taken"));
  }
  QxAttentionRows scores;
  // Exactly at the limit of twice the width, so this must go through to the launch.
  scores.e = 256, scores.d = 128, scores.c = 8, scores.h = 1;
  EXPECT_NE(launch_qx_attention_rows(first, nullptr, scores), std::nullopt);
  scores.h = 0;  // no rows: nothing to launch
  EXPECT_EQ(launch_qx_attention_rows(first, nullptr, scores), std::nullopt);

  QxPleLaunch ple;
  ple.width = 4097, ple.rows = 1;
  EXPECT_EQ(launch_qx_s29(none, nullptr, ple), Status("streams of 4097: PLE takes up to 4,096"));
  ple.width = 4096;
  EXPECT_NE(launch_qx_s29(none, nullptr, ple), std::nullopt);
}

// Rows are rounded up to chunks of 64, and each chunk takes 24832 bytes per value head and 32768
// per key head. With 4 and 2 heads a chunk is 164864 bytes: 1 and 64 rows need one, 65 rows need
// two.
TEST(QxLayerKernels, DeltaWorkspaceHoldsSixAreasPerChunkOf64Rows) {
  struct Case {
    uint32_t rows, value_heads, key_heads;
    uint64_t want;
  } cases[] = {
      {1, 4, 2, 4 * 24832 + 2 * 32768},
      {64, 4, 2, 4 * 24832 + 2 * 32768},
      {65, 4, 2, 2 * (4 * 24832 + 2 * 32768)},
      {1024, 32, 16, 16 * (32 * 24832 + 16 * 32768)},
  };
  for (const Case& c : cases) EXPECT_EQ(qx_delta_workspace_bytes(c.rows, c.value_heads, c.key_heads), c.want) << c.rows;
}

class QxLayerDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
  }
  static Device* device_;
};
Device* QxLayerDevice::device_ = nullptr;

// The workspace starts out absent and is made on demand.
TEST_F(QxLayerDevice, SetsLoadWithTheirBuffersAndTheWorkspaceGrowsOnlyWhenShort) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto sets = load_qwen4x_kernel_sets(*device_);
  ASSERT_TRUE(sets) << sets.error();
  const Qwen4xKernelsA& a = sets->a;
  const Qwen4xKernelsB& b = sets->b;
  EXPECT_EQ(a.scratch_bytes, 51200u);
  EXPECT_EQ(a.scratch, sets->first_scratch.ptr);
  EXPECT_EQ((std::vector<uint64_t>{b.work_bytes, b.small_bytes, b.counters_bytes}),
            (std::vector<uint64_t>{1114112, 34816, 68}));
  // Every kernel word is filled (the words between the buffers are all handles).
  const auto* words = reinterpret_cast<const uint64_t*>(&a);
  // The set is read as 64-bit words. Words 0 and 1 are the scratch buffer and its size, which
  // leaves 21 handles in words 2 to 22. A field added or moved in the struct shifts these indexes,
  // and those of the step set below.
  for (int i = 2; i < 23; ++i) EXPECT_NE(words[i], 0u) << "first set slot " << i;
  words = reinterpret_cast<const uint64_t*>(&b);
  for (int i : {4, 5, 6, 7, 8, 9, 10, 11}) EXPECT_NE(words[i], 0u) << "step set slot " << i;
  for (int i = 18; i < 43; ++i) EXPECT_NE(words[i], 0u) << "step set slot " << i;
  EXPECT_EQ(b.delta.present, 0u);

  ASSERT_EQ(grow_qx_delta_workspace(*sets, 1000), std::nullopt);
  // The address is kept to show that asking for 800 bytes leaves the 1000-byte buffer where it is.
  const CUdeviceptr made = sets->b.delta.ptr;
  EXPECT_EQ(sets->b.delta.bytes, 1000u);
  ASSERT_EQ(grow_qx_delta_workspace(*sets, 800), std::nullopt);  // big enough: kept
  EXPECT_EQ(sets->b.delta.ptr, made);
  ASSERT_EQ(grow_qx_delta_workspace(*sets, 4000), std::nullopt);
  EXPECT_EQ(sets->b.delta.bytes, 4000u);
  // The step set holds its own copy of the buffer's address, which must follow the owning buffer
  // when that is replaced, or later launches would use the old one.
  EXPECT_EQ(sets->b.delta.ptr, sets->delta_workspace.ptr);
}

}  // namespace
}  // namespace pelk
