/*
 * Tracks which expert sits in which of a fixed number of places, and gives up the least recently
 * used place when a new one is needed. Two arrays map experts to places and back, with -1 for
 * none, and a doubly linked list threaded through the places orders the occupied ones by use.
 * claim_places() filters raw ids and hands them to place_experts(), which returns the copies still
 * to be made; split_into_groups() cuts a list too long for the places.
 */
#include "offload/place_table.h"

#include "offload/moe.h"

namespace pelk {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The place must be in the list: with both neighbours at -1 it is taken for the sole member and
// both ends are cleared. Taking 5 out of 2, 5, 7 joins 2 and 7.
void unlink(PlaceTable& t, uint32_t place) {
  int32_t prev = t.previous[place], next = t.next[place];
  if (prev < 0) t.least_recent = next < 0 ? kNone : uint32_t(next);
  else t.next[uint32_t(prev)] = next;
  if (next < 0) t.most_recent = prev < 0 ? kNone : uint32_t(prev);
  else t.previous[uint32_t(next)] = prev;
  t.previous[place] = t.next[place] = -1;
}

void append_most_recent(PlaceTable& t, uint32_t place) {
  t.previous[place] = t.most_recent == kNone ? -1 : int32_t(t.most_recent);
  t.next[place] = -1;
  if (t.most_recent == kNone) t.least_recent = place;
  else t.next[t.most_recent] = int32_t(place);
  t.most_recent = place;
}

}  // namespace

PlaceTable new_place_table(uint64_t experts, uint64_t places) {
  PlaceTable t;
  t.expert_place.assign(experts, -1);
  t.place_expert.assign(places, -1);
  t.previous.assign(places, -1);
  t.next.assign(places, -1);
  // Pushed from the highest down, so that pop_back() hands out place 0 first.
  for (uint64_t p = places; p-- > 0;) t.free_places.push_back(uint32_t(p));
  t.marks.assign(experts, 0);
  return t;
}

void forget_places(PlaceTable& table) { table = new_place_table(table_experts(table), table_places(table)); }

std::vector<uint16_t> distinct_experts(const std::vector<int64_t>& ids, uint64_t experts) {
  std::vector<uint8_t> seen(experts, 0);
  std::vector<uint16_t> out;
  for (int64_t id : ids) {
    // Negative, out-of-range and repeated ids are dropped: {5, -1, 3, 5} gives {5, 3}.
    if (id < 0 || uint64_t(id) >= experts || seen[uint64_t(id)]) continue;
    seen[uint64_t(id)] = 1;
    out.push_back(uint16_t(id));
  }
  return out;
}

Result<Placement, std::string> claim_places(PlaceTable& table, const std::vector<int64_t>& ids) {
  std::vector<uint16_t> list = distinct_experts(ids, table_experts(table));
  const uint64_t P = table_places(table);
  // The last P stay: {1, 2, 3, 4} with P = 3 becomes {2, 3, 4}.
  if (list.size() > P) list.erase(list.begin(), list.end() - std::ptrdiff_t(P));
  return place_experts(table, list);
}

Result<Placement, std::string> place_experts(PlaceTable& t, const std::vector<uint16_t>& ids) {
  const uint64_t E = table_experts(t), P = table_places(t);
  if (ids.size() > P)
    return err(std::to_string(ids.size()) + " experts asked of a cache of " + std::to_string(P));
  // A fresh number makes earlier marks stale without clearing them.
  const uint64_t generation = ++t.generation;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint16_t id = ids[i];
    std::string refusal;
    if (id >= E) refusal = "expert " + std::to_string(id) + " of " + std::to_string(E);
    else if (t.marks[id] == generation) refusal = "expert " + std::to_string(id) + " asked for twice";
    if (!refusal.empty()) {
      // No place changes on a refusal: the marks of this call are taken back.
      for (size_t j = 0; j < i; ++j) t.marks[ids[j]] = 0;
      return err(std::move(refusal));
    }
    // Every id is marked before any place changes, so placing one cannot push out another of the
    // same call.
    t.marks[id] = generation;
  }
  Placement out;
  for (uint16_t id : ids) {
    uint32_t place;
    if (t.expert_place[id] >= 0) {
      place = uint32_t(t.expert_place[id]);
      ++out.found;
      unlink(t, place);
    } else {
      if (!t.free_places.empty()) {
        place = t.free_places.back();
        t.free_places.pop_back();
      } else {
        uint32_t walk = t.least_recent;
        // Passes over occupants wanted by this call. The current id has no place yet, so at most P
        // - 1 places are marked and one is left to take.
        while (walk != kNone && t.marks[uint32_t(t.place_expert[walk])] == generation)
          walk = t.next[walk] < 0 ? kNone : uint32_t(t.next[walk]);
        if (walk == kNone) return err(std::string("no place to take"));
        place = walk;
        t.expert_place[uint32_t(t.place_expert[place])] = -1;
        unlink(t, place);
      }
      t.place_expert[place] = id;
      t.expert_place[id] = int32_t(place);
      // The table already names the expert here, so the caller must make the copy before using the
      // place.
      out.copies.push_back({id, place});
    }
    append_most_recent(t, place);
  }
  return out;
}

std::vector<std::vector<uint16_t>> split_into_groups(const PlaceTable& table, const std::vector<uint16_t>& ids) {
  const uint64_t P = table_places(table), E = table_experts(table);
  if (P == 0) internal_fault("a place in the store");
  if (ids.size() <= P) return {ids};
  std::vector<uint16_t> ordered;
  ordered.reserve(ids.size());
  for (int pass = 0; pass < 2; ++pass)
    for (uint16_t id : ids) {
      if (id >= E) internal_fault("an expert of the layer");
      // Held experts go first. At most P are held, so distinct ids put them all in the first
      // group: with P = 2, ids {1, 2, 3} and 3 held, the groups are {3, 1} and {2}.
      if ((table.expert_place[id] >= 0) == (pass == 0)) ordered.push_back(id);
    }
  std::vector<std::vector<uint16_t>> groups;
  for (size_t i = 0; i < ordered.size(); i += P)
    groups.emplace_back(ordered.begin() + std::ptrdiff_t(i),
                        ordered.begin() + std::ptrdiff_t(std::min<size_t>(i + P, ordered.size())));
  return groups;
}

}  // namespace pelk
