// The placement of the GPU expert cache: which place each expert gets, what is evicted, and how a
// step's experts are cut into groups when they outnumber the places.
#include <gtest/gtest.h>

#include "offload/place_table.h"

namespace pelk {
namespace {

std::vector<PlaceCopy> copies_of(PlaceTable& t, const std::vector<uint16_t>& ids, uint64_t found = 0) {
  auto r = place_experts(t, ids);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_EQ(r->found, found);
  return r->copies;
}

TEST(PlaceTable, LeastRecentlyUsedScript) {
  PlaceTable t = new_place_table(8, 3);
  // A fresh table hands out places 0, 1, 2 in order.
  EXPECT_EQ(copies_of(t, {5, 1, 7}), (std::vector<PlaceCopy>{{5, 0}, {1, 1}, {7, 2}}));
  // Listing them again copies nothing.
  EXPECT_EQ(copies_of(t, {7, 5, 1}, 3), std::vector<PlaceCopy>{});
  // Use order now 7, 5, 1 (1 most recent). Expert 2 evicts 7, the least recently used.
  EXPECT_EQ(copies_of(t, {2}), (std::vector<PlaceCopy>{{2, 2}}));
  // Eviction skips the current list: 5 is least recent but listed, so 1 goes.
  EXPECT_EQ(copies_of(t, {5, 3}, 1), (std::vector<PlaceCopy>{{3, 1}}));
  EXPECT_EQ(t.expert_place[1], -1);
  EXPECT_EQ(t.expert_place[7], -1);
  EXPECT_EQ(t.expert_place[2], 2);
  // Every place of the list is taken by the list itself: no place is left to evict.
  PlaceTable full = new_place_table(8, 2);
  copies_of(full, {0, 1});
  EXPECT_EQ(copies_of(full, {0, 1}, 2), std::vector<PlaceCopy>{});
}

TEST(PlaceTable, Refusals) {
  PlaceTable t = new_place_table(4, 2);
  copies_of(t, {3});
  struct Case { std::vector<uint16_t> ids; const char* message; };
  const Case cases[] = {
      {{0, 1, 2}, "3 experts asked of a cache of 2"},
      {{0, 4}, "expert 4 of 4"},
      {{1, 1}, "expert 1 asked for twice"},
  };
  for (const Case& c : cases) {
    auto r = place_experts(t, c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // No place changed.
  EXPECT_EQ(t.expert_place, (std::vector<int32_t>{-1, -1, -1, 0}));
  EXPECT_EQ(t.free_places, (std::vector<uint32_t>{1}));
}

TEST(PlaceTable, ClaimKeepsTheLastPDistinctBelowE) {
  PlaceTable t = new_place_table(6, 3);
  auto r = claim_places(t, {4, 4, 9, 0, -1, 2, 5, 0});
  ASSERT_TRUE(r) << r.error();
  // Distinct below 6: 4, 0, 2, 5; the last three are kept.
  EXPECT_EQ(r->copies, (std::vector<PlaceCopy>{{0, 0}, {2, 1}, {5, 2}}));
  EXPECT_EQ(distinct_experts({3, 3, 7, 1}, 4), (std::vector<uint16_t>{3, 1}));
  forget_places(t);
  EXPECT_EQ(t.expert_place, std::vector<int32_t>(6, -1));
  EXPECT_EQ(t.free_places, (std::vector<uint32_t>{2, 1, 0}));
}

TEST(PlaceTable, Groups) {
  PlaceTable t = new_place_table(10, 2);
  copies_of(t, {6, 3});
  using G = std::vector<std::vector<uint16_t>>;
  EXPECT_EQ(split_into_groups(t, {1, 3}), (G{{1, 3}}));
  // Those with places first, each run in list order, then cut into groups of P.
  EXPECT_EQ(split_into_groups(t, {1, 3, 8, 6, 2}), (G{{3, 6}, {1, 8}, {2}}));
  PlaceTable one = new_place_table(4, 1);
  EXPECT_EQ(split_into_groups(one, {2, 0, 1}), (G{{2}, {0}, {1}}));
}

}  // namespace
}  // namespace pelk
