// Which expert sits in which place of a layer's GPU cache (or slot of its host room), the order the
// places were last used in, and the placement that claims places for a step's experts, evicting
// the least recently used expert the step does not list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelk {

struct PlaceTable {
  std::vector<int32_t> expert_place;  // E: the place of each expert, -1 for none
  std::vector<int32_t> place_expert;  // P: the expert of each place, -1 for empty
  std::vector<int32_t> previous;      // P: toward the least recently used end
  std::vector<int32_t> next;          // P: toward the most recently used end
  std::vector<uint32_t> free_places;  // a stack: place 0 on top when made
  std::vector<uint64_t> marks;        // E: the generation each expert was last listed in
  uint64_t generation = 0;
  uint32_t most_recent = 0xFFFFFFFFu;
  uint32_t least_recent = 0xFFFFFFFFu;
};

// An expert to copy into a place.
struct PlaceCopy {
  uint16_t expert = 0;
  uint32_t place = 0;
  bool operator==(const PlaceCopy&) const = default;
};

struct Placement {
  std::vector<PlaceCopy> copies;  // in list order
  uint64_t found = 0;             // experts that already had a place
};

PlaceTable new_place_table(uint64_t experts, uint64_t places);
inline uint64_t table_places(const PlaceTable& t) { return t.place_expert.size(); }
inline uint64_t table_experts(const PlaceTable& t) { return t.expert_place.size(); }

// The distinct ids below `experts`, in the order they first appear.
std::vector<uint16_t> distinct_experts(const std::vector<int64_t>& ids, uint64_t experts);
// Places for the distinct ids below E (the last P of them when there are more).
Result<Placement, std::string> claim_places(PlaceTable& table, const std::vector<int64_t>& ids);
// Places for a list without duplicates of at most P ids.
Result<Placement, std::string> place_experts(PlaceTable& table, const std::vector<uint16_t>& ids);
// Groups of at most P ids: the ids that have a place first, then the others, each in list order.
std::vector<std::vector<uint16_t>> split_into_groups(const PlaceTable& table, const std::vector<uint16_t>& ids);
// Every place free again, as a fresh table of the same size.
void forget_places(PlaceTable& table);

}  // namespace pelk
