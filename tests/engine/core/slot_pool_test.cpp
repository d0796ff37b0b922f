// The slot pool's hand-out order, block hashes and prefix lookup.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/sched_pool.h"

namespace pelk {
namespace {

// Runs with the same start agree over their common length, so tokens(0, 40) and tokens(0, 32)
// share two whole blocks of 16. The tests build shared prefixes this way.
std::vector<uint32_t> tokens(uint32_t from, size_t n) {
  std::vector<uint32_t> t(n);
  std::iota(t.begin(), t.end(), from);
  return t;
}

// Registers the complete blocks of a context in slots taken from the pool, then lets go of them.
std::vector<int32_t> cache_context(SlotPool& pool, const std::vector<uint32_t>& context) {
  std::vector<int32_t> slots;
  uint64_t parent = 0;
  // A trailing part block is left out: 40 tokens give blocks 0 and 1, since a third would need 48.
  for (size_t b = 0; (b + 1) * 16 <= context.size(); ++b) {
    int32_t s = take_slot(pool);
    slots.push_back(s);
    // Each block's hash is the parent of the next, so a block is found again only behind the same
    // preceding tokens.
    parent = register_block(pool, s, parent, std::span(context).subspan(b * 16, 16));
  }
  // The release is done by hand on the pool's fields. The stamp and the lru key must be the same
  // clock value, and going in block order makes the first block the oldest.
  for (int32_t s : slots) {
    pool.refs[s] = 0;
    pool.stamps[s] = ++pool.clock;
    pool.lru[pool.clock] = s;
  }
  return slots;
}

TEST(SlotPool, HandsOutInOrderAndCountsRoom) {
  SlotPool pool = make_slot_pool(4);
  EXPECT_EQ(pool_room(pool), 4u);
  for (int32_t want = 0; want < 4; ++want) EXPECT_EQ(take_slot(pool), want);
  EXPECT_EQ(take_slot(pool), -1);
  EXPECT_EQ(pool_room(pool), 0u);
}

TEST(SlotPool, BlockHashNamesThePrefix) {
  auto a = tokens(0, 16);
  // Zero is the parent given to a context's first block, so no block's own hash may be zero; the
  // low bit, expected to be set, ensures it.
  EXPECT_NE(block_hash(0, a), 0u);
  EXPECT_EQ(block_hash(0, a) & 1, 1u);
  EXPECT_NE(block_hash(0, a), block_hash(block_hash(0, a), a));
  auto b = a;
  b[15] = 99;
  EXPECT_NE(block_hash(0, a), block_hash(0, b));
}

TEST(SlotPool, LookupExaminesAllButTheLastTokensBlock) {
  // The want is (length - 1) / 16 blocks, capped at the two cached: 32 tokens give 1, 33 give 2,
  // and 100 still give 2.
  struct Case {
    size_t length;
    size_t cached_blocks;
    size_t want;
  } cases[] = {{0, 2, 0}, {16, 2, 0}, {17, 2, 1}, {32, 2, 1}, {33, 2, 2}, {100, 2, 2}};
  for (const auto& c : cases) {
    SlotPool pool = make_slot_pool(8);
    auto ctx = tokens(5, 48);
    cache_context(pool, std::vector<uint32_t>(ctx.begin(), ctx.begin() + 16 * c.cached_blocks));
    auto probe = tokens(5, c.length);
    auto m = lookup_prefix(pool, probe);
    EXPECT_EQ(m.slots.size(), c.want) << c.length;
    // A cached slot with no holder counts as room, so only the slots the lookup has just claimed
    // are missing from the 8.
    EXPECT_EQ(pool_room(pool), 8u - c.want) << c.length;
  }
}

TEST(SlotPool, SharedPrefixRaisesCountsAndLeavesTheIndex) {
  SlotPool pool = make_slot_pool(8);
  auto first = tokens(0, 40);
  auto slots = cache_context(pool, first);
  ASSERT_EQ(slots.size(), 2u);
  auto second = tokens(0, 32);
  second.push_back(1000);  // same 32 tokens, a different 33rd
  auto m = lookup_prefix(pool, second);
  EXPECT_EQ(m.slots, slots);
  EXPECT_EQ(pool.refs[slots[0]], 1u);
  // A held slot must not stay in the lru index, or it could be handed out while in use.
  EXPECT_TRUE(pool.lru.empty());
  EXPECT_EQ(m.last_hash, block_hash(block_hash(0, std::span(first).first(16)), std::span(first).subspan(16, 16)));
  auto again = lookup_prefix(pool, second);
  EXPECT_EQ(pool.refs[slots[1]], 2u);
  EXPECT_EQ(again.slots, slots);
}

TEST(SlotPool, SameTokensAfterAnotherPrefixAreNotReused) {
  SlotPool pool = make_slot_pool(8);
  auto a = tokens(0, 16), b = tokens(100, 16);
  std::vector<uint32_t> ctx = a;
  ctx.insert(ctx.end(), b.begin(), b.end());
  cache_context(pool, ctx);
  std::vector<uint32_t> other = tokens(50, 16);
  other.insert(other.end(), b.begin(), b.end());
  // The 33rd token brings the second block within the lookup's reach, as the block of the last
  // token is not examined.
  other.push_back(1);
  EXPECT_TRUE(lookup_prefix(pool, other).slots.empty());
}

TEST(SlotPool, RegisterChangesNothingOnDirtyMappedOrRegisteredSlots) {
  SlotPool pool = make_slot_pool(4);
  auto t = tokens(0, 16), u = tokens(16, 16);
  int32_t s0 = take_slot(pool), s1 = take_slot(pool), s2 = take_slot(pool);
  const uint64_t h = register_block(pool, s0, 0, t);
  EXPECT_EQ(register_block(pool, s1, 0, t), h);  // the first registration wins
  EXPECT_FALSE(pool.blocks[s1].registered);
  EXPECT_EQ(register_block(pool, s0, 0, u), block_hash(0, u));  // already registered
  EXPECT_EQ(pool.blocks[s0].hash, h);
  pool.dirty[s2] = 1;
  // The hash comes back even when the slot is refused, so a caller can go on chaining the next
  // block from it.
  EXPECT_EQ(register_block(pool, s2, 0, u), block_hash(0, u));
  EXPECT_FALSE(pool.blocks[s2].registered);
  EXPECT_EQ(pool.block_map.size(), 1u);
}

TEST(SlotPool, TakesTheOldestCachedSlotWhenNoneIsFree) {
  SlotPool pool = make_slot_pool(2);
  auto slots = cache_context(pool, tokens(0, 32));
  // Both slots are cached and unheld, so the pool has full room though no slot is free.
  EXPECT_EQ(pool_room(pool), 2u);
  EXPECT_EQ(take_slot(pool), slots[0]);
  EXPECT_FALSE(pool.blocks[slots[0]].registered);
  EXPECT_EQ(pool.block_map.size(), 1u);
  EXPECT_EQ(drop_cached_slots(pool), std::vector<int32_t>{slots[1]});
  EXPECT_TRUE(pool.block_map.empty());
  // Dropping the cache frees slots[1]; slots[0] is still held by the take above.
  EXPECT_EQ(pool_room(pool), 1u);
}

}  // namespace
}  // namespace pelk
