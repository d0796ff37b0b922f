// The Gemma 4 kernel set's launch geometry, argument arrays and refusals (no device needed: every
// refusal comes before a launch).
#include <gtest/gtest.h>

#include "gpu/kern_gemma4.h"

namespace pelk {
namespace {

// Each entry's distance from the record's own address is compared, so an entry that pointed at a
// copy of a field, or at the fields in another order, would fail.
TEST(Gemma4KernelSet, ArgumentArraysPointIntoTheRecordInKernelOrder) {
  SoftCapArgs s;
  const LaunchArgs cap = gemma4_launch_args(s);
  const auto* base = reinterpret_cast<const char*>(&s);
  ASSERT_EQ(cap.size(), 3u);
  EXPECT_EQ(static_cast<const char*>(cap[0]) - base, 0);
  EXPECT_EQ(static_cast<const char*>(cap[1]) - base, 8);
  EXPECT_EQ(static_cast<const char*>(cap[2]) - base, 12);

  AttentionArgs a;
  const LaunchArgs att = gemma4_launch_args_b(a);
  base = reinterpret_cast<const char*>(&a);
  // Eight bytes apart up to 40, then four apart: reordering or resizing a field of the record
  // shifts these.
  const std::vector<long> offsets = {0, 8, 16, 24, 32, 40, 44, 48, 52, 56};
  // Asserted, not expected, because the loop below indexes the array by the length of this list.
  ASSERT_EQ(att.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(static_cast<const char*>(att[i]) - base, offsets[i]) << i;
}

TEST(Gemma4KernelSet, SplitSharedMemoryIsTheLimitAtTheLargestGroup) {
  EXPECT_EQ(gemma4_split_shared_bytes(256, 16), kSplitShared256);
  EXPECT_EQ(gemma4_split_shared_bytes(512, 16), kSplitShared512);
  // A group of 2 gives (8192 + 256) * 4 + 128 = 33920 bytes.
  EXPECT_EQ(gemma4_split_shared_bytes(256, 2), (32u * 256 + 256) * 4 + 128);
  // Heads x verify rows x (512 + 2) x 64 bytes.
  EXPECT_EQ(gemma4_partials_bytes(8, 9), 8ull * 9 * 514 * 64);
}

TEST(Gemma4KernelSet, RefusalsComeBeforeAnyLaunch) {
  const Gemma4Kernels none;
  EXPECT_EQ(launch_pk_49(none, nullptr, 0, 1, 0, 0, 8193, 1, 1e-6f), Status("a norm over 8193 elements: not supported"));
  EXPECT_EQ(launch_pk_42(none, nullptr, 0, 0, 0, 0, 0, 0, 0, 1, 1e-6f), Status("a norm over 0 elements: not supported"));
  EXPECT_EQ(launch_pk_56(none, nullptr, 0, 0, 0, 9000, 1e-6f), Status("a norm over 9000 elements: not supported"));
  HeadPrepareLaunch p;
  EXPECT_EQ(launch_gemma4_prepare(none, nullptr, 128, 1, p), Status("a head of 128 values: not supported"));
  // 129 pairs are 258 dims, one pair more than the head of 256 passed below.
  p.pairs = 129;
  EXPECT_EQ(launch_gemma4_prepare(none, nullptr, 256, 1, p), Status("a rotary of 258 dims: not supported"));
  AttentionArgs a;
  a.rows = 1;
  // 34 over 2 divides evenly into groups of 17, one past the 16 used above, so the group size is
  // refused and not a remainder.
  a.heads = 34;
  a.kv_heads = 2;
  EXPECT_EQ(launch_gemma4_split_attention(none, nullptr, 256, a, 0),
            Status("34 query heads over 2 key-value heads: not supported"));
  EXPECT_EQ(launch_gemma4_prompt_attention(none, nullptr, 512, a),
            Status("34 query heads over 2 key-value heads: not supported"));
  // The record still holds 34 heads over 2, so this text also pins that the head size is checked
  // before the grouping.
  EXPECT_EQ(launch_gemma4_prompt_attention(none, nullptr, 384, a), Status("a head of 384 values: not supported"));
}

}  // namespace
}  // namespace pelk
