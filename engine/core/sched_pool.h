// The scheduler's KV slots: blocks of 16 positions of the lossless KV cache, shared between
// sequences with the same prefix and kept for reuse after their holders finish.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

namespace pelk {

inline constexpr uint64_t kSlotPositions = 16;

struct BlockRecord {
  bool registered = false;
  std::array<uint32_t, 16> tokens{};
  uint64_t hash = 0;
  uint64_t parent = 0;  // the hash of the block before, 0 for a context's first block
};

// Every slot is on the free stack, in the LRU index (unheld but reusable) or held.
struct SlotPool {
  std::vector<int32_t> free_stack;  // taken from the back: 0 first
  std::vector<uint32_t> refs;
  std::vector<BlockRecord> blocks;
  std::vector<uint8_t> dirty;  // KV lost or changed while held: never reused
  std::vector<uint64_t> stamps;
  std::unordered_map<uint64_t, int32_t> block_map;
  std::map<uint64_t, int32_t> lru;
  uint64_t clock = 0;
};

SlotPool make_slot_pool(uint64_t n);

// The hash of 16 tokens after a prefix whose last block hashed to parent; never 0.
uint64_t block_hash(uint64_t parent, std::span<const uint32_t> tokens);

// Slots that could be given out without sending a running sequence back.
inline uint64_t pool_room(const SlotPool& pool) { return pool.free_stack.size() + pool.lru.size(); }

struct PrefixMatch {
  std::vector<int32_t> slots;  // held once more each
  uint64_t last_hash = 0;
};

// Takes hold of the cached blocks that begin a context; the block of its last token is never
// taken, so at least one position is computed.
PrefixMatch lookup_prefix(SlotPool& pool, std::span<const uint32_t> context);

// Offers a complete block for reuse; returns its hash. A dirty slot, a hash already mapped or
// a slot already registered change nothing.
uint64_t register_block(SlotPool& pool, int32_t slot, uint64_t parent, std::span<const uint32_t> tokens);

// Clears a slot's block record and its map entry.
void unregister_slot(SlotPool& pool, int32_t slot);

// Frees every cached (unheld, registered) slot, oldest first; returns them.
std::vector<int32_t> drop_cached_slots(SlotPool& pool);

// Takes a slot for a sequence: the free stack first, then the oldest cached slot. -1 when
// every slot is held.
int32_t take_slot(SlotPool& pool);

}  // namespace pelk
