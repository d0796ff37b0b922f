/*
 * Keeps the books for the KV slots: who holds each one, which token block it contains, and which
 * unheld blocks can be reused. A slot goes from the free stack to a holder through take_slot,
 * becomes findable through register_block, and is found again by lookup_prefix, which walks a
 * chain of block hashes. Nothing here locks or calls the engine, so callers must keep the two in
 * step.
 */
#include "core/sched_pool.h"

#include <algorithm>
#include <bit>

#include "base/threads.h"

namespace pelk {

SlotPool make_slot_pool(uint64_t n) {
  SlotPool pool;
  const int32_t count = static_cast<int32_t>(n);
  pool.free_stack.reserve(n);
  for (int32_t s = count - 1; s >= 0; --s) pool.free_stack.push_back(s);
  pool.refs.assign(n, 0);
  pool.blocks.assign(n, BlockRecord{});
  pool.dirty.assign(n, 0);
  // Stamp 0 matches no LRU entry, because the clock is raised before each stamp is given.
  pool.stamps.assign(n, 0);
  return pool;
}

uint64_t block_hash(uint64_t parent, std::span<const uint32_t> tokens) {
  constexpr uint64_t k1 = 0x9e3779b97f4a7c15ull, k2 = 0xbf58476d1ce4e5b9ull;
  uint64_t h = parent ^ k1;
  for (uint32_t t : tokens) h = std::rotl((h ^ t) * k1, 29) * k2;
  // Setting the low bit keeps 0 free to mean that no block comes before.
  return h | 1;
}

PrefixMatch lookup_prefix(SlotPool& pool, std::span<const uint32_t> context) {
  PrefixMatch match;
  // Subtracting 1 leaves the last token out: 32 tokens allow 1 block and 33 allow 2.
  const uint64_t blocks = context.empty() ? 0 : (context.size() - 1) / kSlotPositions;
  uint64_t parent = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (pool.block_map.empty()) break;
    auto tokens = context.subspan(b * kSlotPositions, kSlotPositions);
    const uint64_t h = block_hash(parent, tokens);
    auto it = pool.block_map.find(h);
    if (it == pool.block_map.end()) break;
    const int32_t s = it->second;
    const BlockRecord& rec = pool.blocks[s];
    // Equal hashes do not prove equal text, so the parent and all the tokens are compared too.
    if (!rec.registered || rec.parent != parent || !std::equal(tokens.begin(), tokens.end(), rec.tokens.begin()))
      break;
    // A slot gaining its first holder leaves the LRU index, or take_slot could evict it while in
    // use.
    if (pool.refs[s] == 0) pool.lru.erase(pool.stamps[s]);
    pool.refs[s] += 1;
    match.slots.push_back(s);
    parent = h;
  }
  match.last_hash = parent;
  return match;
}

uint64_t register_block(SlotPool& pool, int32_t slot, uint64_t parent, std::span<const uint32_t> tokens) {
  const uint64_t h = block_hash(parent, tokens);
  // The hash is returned even when nothing is registered, so the caller can chain the next block
  // to it.
  if (pool.dirty[slot] || pool.block_map.count(h) || pool.blocks[slot].registered) return h;
  BlockRecord& rec = pool.blocks[slot];
  rec.registered = true;
  std::copy(tokens.begin(), tokens.end(), rec.tokens.begin());
  rec.hash = h;
  rec.parent = parent;
  pool.block_map[h] = slot;
  return h;
}

void unregister_slot(SlotPool& pool, int32_t slot) {
  BlockRecord& rec = pool.blocks[slot];
  if (rec.registered) {
    auto it = pool.block_map.find(rec.hash);
    // The entry is erased only if it names this slot, so another slot's mapping survives.
    if (it != pool.block_map.end() && it->second == slot) pool.block_map.erase(it);
  }
  rec = BlockRecord{};
}

std::vector<int32_t> drop_cached_slots(SlotPool& pool) {
  std::vector<int32_t> freed;
  for (auto [stamp, slot] : pool.lru) {
    unregister_slot(pool, slot);
    pool.dirty[slot] = 0;
    pool.free_stack.push_back(slot);
    freed.push_back(slot);
  }
  pool.lru.clear();
  return freed;
}

int32_t take_slot(SlotPool& pool) {
  int32_t s;
  if (!pool.free_stack.empty()) {
    s = pool.free_stack.back();
    pool.free_stack.pop_back();
  } else if (!pool.lru.empty()) {
    auto oldest = pool.lru.begin();
    s = oldest->second;
    pool.lru.erase(oldest);
    // The old record must go before the slot is refilled, or a lookup would match tokens that are
    // no longer there.
    unregister_slot(pool, s);
  } else {
    return -1;
  }
  pool.refs[s] = 1;
  pool.dirty[s] = 0;
  return s;
}

}  // namespace pelk
