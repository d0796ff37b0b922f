// The lossless KV cache's leaf codec (gpulib/FORMATS.md, section 1): sizes, the leaf view, and
// the per-leaf write, release and decode steps. Header-only so that the library's kernels (nvcc,
// and g++ for the simulated device) and the host codec share one implementation.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define PELK_HD __host__ __device__ inline
#else
#define PELK_HD inline
#endif

namespace pelk::kv {

constexpr uint32_t kWindow = 8;
constexpr uint32_t kInline = 3;
constexpr uint32_t kChunkWords = 16;   // chunks one leaf may hold
constexpr uint32_t kChunkEntries = 64;
constexpr uint32_t kPositions = 16;
constexpr uint32_t kHeadChannels = 128;
constexpr uint32_t kHeadValues = 2 * kPositions * kHeadChannels;  // keys then values: 4096
constexpr uint64_t kHeadBody = kHeadValues * 3 / 2;              // 6144 bytes
constexpr uint64_t kLumpHead = kHeadValues / 2;                  // 2048 bytes
constexpr uint32_t kMaxHeads = 127;
constexpr uint32_t kMaxBase = 120;

// Leaf word bits.
constexpr uint32_t kFilledMask = 0xFFFFu;
constexpr uint32_t kOverflowShift = 16;
constexpr uint32_t kOverflowMask = 0xFFFu << kOverflowShift;
constexpr uint32_t kSecondBit = 1u << 28;
constexpr uint32_t kLostBit = 1u << 29;

// Status word indices.
enum StatusWord : uint32_t {
  kTokens = 0, kOverflowWritten = 1, kFirstFull = 2, kChunksNow = 3, kLeavesLost = 4,
  kChunksMost = 5, kLumpsTaken = 6, kReleased = 7, kLumpsNow = 8, kLumpsMost = 9,
  kRewritten = 10, kSecondRanOut = 11, kFirstRingCount = 12, kSecondRingCount = 13,
  kExceptionsLow = 14, kExceptionsHigh = 15, kRingsAt = 16,
};

PELK_HD uint64_t round_up(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }
PELK_HD uint64_t header_bytes(uint64_t hp, uint64_t bay) {
  return round_up(16 * hp + 4 * (1 + kChunkWords + bay), 128);
}
PELK_HD uint64_t leaf_bytes(uint64_t hp, uint64_t bay) { return header_bytes(hp, bay) + kHeadBody * hp; }
PELK_HD uint64_t free_bay(uint64_t hp) {
  return (header_bytes(hp, 0) - 16 * hp) / 4 - 1 - kChunkWords;
}
// Allocation bits and owner words of a memory of n units, each padded to 16 bytes.
PELK_HD uint64_t bits_bytes(uint64_t n) { return ((n + 31) / 32 + 3) / 4 * 16; }
PELK_HD uint64_t owner_bytes(uint64_t n) { return (n + 3) / 4 * 16; }
PELK_HD uint64_t extra_bytes(uint64_t chunks) {
  return bits_bytes(chunks) + owner_bytes(chunks) + 4ull * kChunkEntries * chunks;
}
PELK_HD uint64_t second_bytes(uint64_t lumps, uint64_t hp) {
  return bits_bytes(lumps) + owner_bytes(lumps) + kLumpHead * lumps * hp;
}

PELK_HD uint32_t class_of(uint16_t v) { return (v >> 8) & 127u; }
PELK_HD uint32_t make_entry(uint32_t cls, uint32_t head, uint32_t i) {
  return 1u << 31 | cls << 19 | head << 12 | i;
}
PELK_HD uint32_t entry_class(uint32_t e) { return (e >> 19) & 127u; }
PELK_HD uint32_t entry_head(uint32_t e) { return (e >> 12) & 127u; }
PELK_HD uint32_t entry_index(uint32_t e) { return e & 0xFFFu; }
PELK_HD uint32_t index_position(uint32_t i) { return (i >> 7) & 15u; }
PELK_HD uint32_t owner_tag(uint32_t layer, uint64_t leaf) {
  return (layer & 255u) << 24 | (uint32_t)((leaf + 1) & 0xFFFFFFu);
}
// The layer of a leaf seen by the decoders, whose calls name no layer: they know the chunks and
// the lump a leaf holds by the leaf part of the owner word alone.
constexpr uint32_t kAnyLayer = 0xFFFFFFFFu;

// Atomics: the CUDA ones on the device, the compiler's on the host (the simulated device's
// memory is host memory, shared by its worker threads).
PELK_HD uint32_t atomic_or(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  return atomicOr(p, v);
#else
  return __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL);
#endif
}
PELK_HD uint32_t atomic_and(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  return atomicAnd(p, v);
#else
  return __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL);
#endif
}
PELK_HD uint32_t atomic_add(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(p, v);
#else
  return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);
#endif
}
PELK_HD void atomic_max(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  atomicMax(p, v);
#else
  uint32_t old = __atomic_load_n(p, __ATOMIC_ACQUIRE);
  while (old < v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
#endif
}
PELK_HD uint32_t atomic_load(const uint32_t* p) {
#if defined(__CUDA_ARCH__)
  return *(const volatile uint32_t*)p;
#else
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
#endif
}

// A memory of units with allocation bits and owner words (the first memory's chunks, the
// second memory's lumps). `units` 0 means there is no such memory.
struct Pool {
  uint8_t* base = nullptr;
  uint64_t units = 0;
  uint64_t unit_bytes = 0;

  PELK_HD uint32_t* bits() const { return (uint32_t*)base; }
  PELK_HD uint32_t* owners() const { return (uint32_t*)(base + bits_bytes(units)); }
  PELK_HD uint8_t* unit(uint64_t n) const {
    return base + bits_bytes(units) + owner_bytes(units) + n * unit_bytes;
  }

  // Takes the lowest free unit for `tag`; returns its index + 1, or 0 when all are taken.
  PELK_HD uint64_t claim(uint32_t tag) const {
    if (!base) return 0;
    for (uint64_t w = 0; w * 32 < units; ++w) {
      for (;;) {
        uint32_t seen = atomic_load(bits() + w);
        uint32_t valid = units - w * 32 >= 32 ? 0xFFFFFFFFu : (1u << (units - w * 32)) - 1;
        uint32_t free_bits = ~seen & valid;
        if (!free_bits) break;
#if defined(__CUDA_ARCH__)
        uint32_t b = __ffs(free_bits) - 1;
#else
        uint32_t b = __builtin_ctz(free_bits);
#endif
        if (atomic_or(bits() + w, 1u << b) & (1u << b)) continue;  // another leaf was first
        owners()[w * 32 + b] = tag;
        return w * 32 + b + 1;
      }
    }
    return 0;
  }
  // Frees unit `n` when `tag` owns it; tells whether it did.
  PELK_HD bool release(uint64_t n, uint32_t tag) const {
    if (!base || n >= units || owners()[n] != tag) return false;
    owners()[n] = 0;
    atomic_and(bits() + n / 32, ~(1u << (n % 32)));
    return true;
  }
};

// The status words and the caller's lost bit set.
struct StatusWords {
  uint32_t* words = nullptr;
  uint64_t aux = 0;
  uint32_t* lost_bits = nullptr;
  uint64_t lost_bit_count = 0;

  PELK_HD void add(uint32_t word, uint32_t v) const { atomic_add(words + word, v); }
  PELK_HD void sub(uint32_t word, uint32_t v) const { atomic_add(words + word, 0u - v); }
  PELK_HD void push(uint32_t ring, uint64_t leaf) const {
    uint32_t k = atomic_add(words + (ring == 0 ? kFirstRingCount : kSecondRingCount), 1);
    words[kRingsAt + ring * aux + k % aux] = (uint32_t)(leaf + 1);
  }
  // Two bits a leaf, least significant first: bit 2 x leaf says lost; its pair bit stays clear.
  PELK_HD void set_lost(uint64_t leaf, bool lost) const {
    uint64_t bit = 2 * leaf;
    if (!lost_bits || bit + 1 >= lost_bit_count) return;
    if (lost) atomic_or(lost_bits + bit / 32, 1u << (bit % 32));
    else atomic_and(lost_bits + bit / 32, ~(3u << (bit % 32)));
  }
  PELK_HD void add_exceptions(uint32_t n) const {
    uint32_t old = atomic_add(words + kExceptionsLow, n);
    if (old + n < old) atomic_add(words + kExceptionsHigh, 1);
  }
};

// One leaf with everything its steps touch.
struct Leaf {
  uint8_t* p = nullptr;
  uint64_t index = 0;
  uint32_t hp = 0;          // leaf heads
  uint32_t bay = 0;
  uint32_t layer = 0;
  const uint8_t* kbase = nullptr;  // hp x 128 bases of keys
  const uint8_t* vbase = nullptr;
  Pool chunks;
  Pool lumps;
  StatusWords status;

  PELK_HD uint32_t* head(uint32_t h) const { return (uint32_t*)(p + 16ull * h); }
  PELK_HD uint32_t& word() const { return *(uint32_t*)(p + 16ull * hp); }
  PELK_HD uint32_t* chunk_words() const { return (uint32_t*)(p + 16ull * hp + 4); }
  PELK_HD uint32_t* bay_words() const { return (uint32_t*)(p + 16ull * hp + 4 * (1 + kChunkWords)); }
  PELK_HD uint8_t* body(uint32_t h) const { return p + header_bytes(hp, bay) + kHeadBody * h; }
  PELK_HD uint32_t tag() const { return owner_tag(layer, index); }
  PELK_HD bool owns(uint32_t owner) const {
    return layer == kAnyLayer ? (owner & 0xFFFFFFu) == (tag() & 0xFFFFFFu) : owner == tag();
  }
  PELK_HD uint32_t base_of(uint32_t h, uint32_t i) const {
    uint32_t ch = h * kHeadChannels + (i & 127u);
    uint32_t b = (i >> 11) ? vbase[ch] : kbase[ch];
    return b > kMaxBase ? kMaxBase : b;
  }
  PELK_HD uint8_t* lump(uint32_t h) const {
    uint64_t n = chunk_words()[0] - 1;
    return lumps.unit(n) + kLumpHead * h;
  }
  PELK_HD bool lump_valid() const {
    uint64_t n = (uint64_t)chunk_words()[0] - 1;
    return chunk_words()[0] != 0 && n < lumps.units && owns(lumps.owners()[n]);
  }
  // The k-th overflow entry's word, or null when its chunk is not held.
  PELK_HD uint32_t* overflow(uint32_t j) const {
    if (j < bay) return bay_words() + j;
    uint32_t q = j - bay;
    uint32_t w = chunk_words()[q / kChunkEntries];
    if (w == 0 || w - 1 >= chunks.units || !owns(chunks.owners()[w - 1])) return nullptr;
    return (uint32_t*)chunks.unit(w - 1) + q % kChunkEntries;
  }
};

PELK_HD void set_nibble(uint8_t* plane, uint32_t i, uint32_t nib) {
  uint8_t& b = plane[i / 2];
  b = (i & 1) ? (uint8_t)((b & 0x0F) | nib << 4) : (uint8_t)((b & 0xF0) | nib);
}
PELK_HD uint32_t get_nibble(const uint8_t* plane, uint32_t i) {
  return (i & 1) ? plane[i / 2] >> 4 : plane[i / 2] & 15u;
}

// The k-th of a leaf's entry places: 3 inline places per leaf head, then the overflow entries.
// Null for a place not in use. Lets a block's threads share the entries of one leaf.
PELK_HD const uint32_t* entry_at(const Leaf& L, uint32_t k) {
  if (k < kInline * L.hp) {
    const uint32_t* hd = L.head(k / kInline);
    return k % kInline < hd[3] ? hd + k % kInline : nullptr;
  }
  return L.overflow(k - kInline * L.hp);
}
PELK_HD uint32_t entry_places(const Leaf& L) {
  return kInline * L.hp + ((L.word() & kOverflowMask) >> kOverflowShift);
}

// A layer's leaves with the memories they share.
struct LeafSpace {
  uint8_t* store = nullptr;
  uint64_t leaf_stride = 0;
  uint32_t hp = 0, bay = 0, layer = 0;
  const uint8_t* kbase = nullptr;
  const uint8_t* vbase = nullptr;
  Pool chunks, lumps;
  StatusWords status;

  PELK_HD Leaf at(uint64_t index) const {
    Leaf L;
    L.p = store + index * leaf_stride;
    L.index = index;
    L.hp = hp;
    L.bay = bay;
    L.layer = layer;
    L.kbase = kbase;
    L.vbase = vbase;
    L.chunks = chunks;
    L.lumps = lumps;
    L.status = status;
    return L;
  }
};

PELK_HD LeafSpace make_space(uint8_t* store, uint64_t leaf_stride, uint32_t hp, uint32_t bay, uint32_t layer,
                             const uint8_t* kbase, const uint8_t* vbase, uint8_t* extra, uint64_t chunks,
                             uint8_t* second, uint64_t lumps, int32_t* words, uint64_t aux, uint32_t* lost,
                             uint64_t lost_bits) {
  LeafSpace s;
  s.store = store;
  s.leaf_stride = leaf_stride;
  s.hp = hp;
  s.bay = bay;
  s.layer = layer;
  s.kbase = kbase;
  s.vbase = vbase;
  s.chunks = Pool{chunks ? extra : nullptr, chunks, 4ull * kChunkEntries};
  s.lumps = Pool{lumps ? second : nullptr, lumps, kLumpHead * hp};
  s.status = StatusWords{(uint32_t*)words, aux, lost, lost_bits};
  return s;
}

// Frees what the leaf owns and clears its header. Owner words decide what is the leaf's, so a
// header that was never written frees nothing of another leaf's.
PELK_HD void reset_leaf(const Leaf& L) {
  uint32_t* cw = L.chunk_words();
  for (uint32_t k = 0; k < kChunkWords; ++k) {
    if (cw[k] == 0) continue;
    if (L.chunks.release(cw[k] - 1, L.tag())) L.status.sub(kChunksNow, 1);
    if (k == 0 && L.lumps.release(cw[k] - 1, L.tag())) L.status.sub(kLumpsNow, 1);
  }
  uint64_t n = header_bytes(L.hp, L.bay) / 4;
  for (uint64_t w = 0; w < n; ++w) ((uint32_t*)L.p)[w] = 0;
}

// Value i of leaf head h as stored, before entries are applied.
PELK_HD uint16_t stored_value(const Leaf& L, uint32_t h, uint32_t i, bool second) {
  const uint8_t* body = L.body(h);
  uint32_t nib = get_nibble(body + 4096, i);
  uint32_t cls = second ? (get_nibble(L.lump(h), i) << 3 | (nib & 7u))
                        : L.base_of(h, i) + (nib & 7u);
  return (uint16_t)((nib >> 3) << 15 | cls << 8 | body[i]);
}

PELK_HD void put_raw(const Leaf& L, uint32_t h, uint32_t i, uint16_t v) {
  uint8_t* body = L.body(h);
  body[i] = (uint8_t)v;
  set_nibble(body + 4096, i, (uint32_t)(v >> 15) << 3 | (class_of(v) & 7u));
  set_nibble(L.lump(h), i, class_of(v) >> 3);
}

// Body bits of value v in normal mode; tells whether v is an exception.
PELK_HD bool put_normal(const Leaf& L, uint32_t h, uint32_t i, uint16_t v) {
  uint8_t* body = L.body(h);
  uint32_t cls = class_of(v), b = L.base_of(h, i);
  bool exc = cls < b || cls >= b + kWindow;
  body[i] = (uint8_t)v;
  set_nibble(body + 4096, i, (uint32_t)(v >> 15) << 3 | ((exc ? cls : cls - b) & 7u));
  return exc;
}

// Records one exception; false when the leaf has no room for it (the caller turns to a lump).
PELK_HD bool add_entry(const Leaf& L, uint32_t h, uint32_t i, uint32_t cls) {
  uint32_t e = make_entry(cls, h, i);
  uint32_t* hd = L.head(h);
  if (hd[3] < kInline) {  // the head word counts the inline entries in use
    hd[hd[3]] = e;
    hd[3] += 1;
    return true;
  }
  uint32_t j = (L.word() & kOverflowMask) >> kOverflowShift;
  if (j >= L.bay + kChunkWords * kChunkEntries) return false;
  uint32_t* slot = L.overflow(j);
  if (!slot) {
    uint64_t got = L.chunks.claim(L.tag());
    if (!got) {
      L.status.add(kFirstFull, 1);
      return false;
    }
    L.chunk_words()[(j - L.bay) / kChunkEntries] = (uint32_t)got;
    L.status.add(kChunksNow, 1);
    atomic_max(L.status.words + kChunksMost, atomic_load(L.status.words + kChunksNow));
    slot = L.overflow(j);
  }
  *slot = e;
  L.word() += 1u << kOverflowShift;
  L.status.add(kOverflowWritten, 1);
  return true;
}

// Applies the leaf's entries to the classes of decoded values through `apply(h, i, cls)`.
template <class F>
PELK_HD void for_each_entry(const Leaf& L, F&& apply) {
  for (uint32_t h = 0; h < L.hp; ++h) {
    uint32_t* hd = L.head(h);
    uint32_t n = hd[3] < kInline ? hd[3] : kInline;
    for (uint32_t k = 0; k < n; ++k) apply(h, entry_index(hd[k]), entry_class(hd[k]));
  }
  uint32_t m = (L.word() & kOverflowMask) >> kOverflowShift;
  for (uint32_t j = 0; j < m; ++j) {
    const uint32_t* e = L.overflow(j);
    if (e && entry_head(*e) < L.hp) apply(entry_head(*e), entry_index(*e), entry_class(*e));
  }
}

// Turns a leaf into second mode in place: every filled value gets its raw class, then the
// current token (`pos`, whose exceptions may be only partly recorded) is written raw from its
// true values. False when no lump is free: the leaf is then lost.
PELK_HD bool to_second(const Leaf& L, uint32_t pos, const uint16_t* key, const uint16_t* value) {
  uint64_t got = L.lumps.claim(L.tag());
  if (!got) {
    L.status.add(kSecondRanOut, 1);
    return false;
  }
  uint32_t filled = L.word() & kFilledMask;
  // The lump goes in chunk word 0 only after the chunks are freed; until then keep it aside.
  uint8_t* lump = L.lumps.unit(got - 1);
  for (uint32_t h = 0; h < L.hp; ++h) {
    uint8_t* body = L.body(h);
    uint8_t* lp = lump + kLumpHead * h;
    for (uint32_t i = 0; i < kHeadValues; ++i) {
      if (!(filled >> index_position(i) & 1u)) continue;
      uint16_t v = stored_value(L, h, i, false);
      set_nibble(body + 4096, i, (uint32_t)(v >> 15) << 3 | (class_of(v) & 7u));
      set_nibble(lp, i, class_of(v) >> 3);
    }
  }
  for_each_entry(L, [&](uint32_t h, uint32_t i, uint32_t cls) {
    set_nibble(L.body(h) + 4096, i, (get_nibble(L.body(h) + 4096, i) & 8u) | (cls & 7u));
    set_nibble(lump + kLumpHead * h, i, cls >> 3);
  });
  uint32_t* cw = L.chunk_words();
  for (uint32_t k = 0; k < kChunkWords; ++k) {
    if (cw[k] && L.chunks.release(cw[k] - 1, L.tag())) L.status.sub(kChunksNow, 1);
    cw[k] = 0;
  }
  for (uint32_t h = 0; h < L.hp; ++h) L.head(h)[3] = 0;
  cw[0] = (uint32_t)got;
  L.word() = (L.word() & kFilledMask) | kSecondBit;
  for (uint32_t h = 0; h < L.hp; ++h) {
    for (uint32_t c = 0; c < kHeadChannels; ++c) {
      uint32_t i = pos * kHeadChannels + c;
      put_raw(L, h, i, key[h * kHeadChannels + c]);
      put_raw(L, h, 2048 + i, value[h * kHeadChannels + c]);
    }
  }
  L.status.add(kLumpsTaken, 1);
  L.status.add(kLumpsNow, 1);
  atomic_max(L.status.words + kLumpsMost, atomic_load(L.status.words + kLumpsNow));
  L.status.push(1, L.index);
  return true;
}

PELK_HD void mark_lost(const Leaf& L) {
  L.word() |= kLostBit;
  L.status.add(kLeavesLost, 1);
  L.status.set_lost(L.index, true);
  L.status.push(0, L.index);
}

// Adds the token at `pos` (a position not filled yet, or the leaf fresh at position 0).
// key and value hold hp x 128 values in leaf-head order.
PELK_HD void add_token(const Leaf& L, uint32_t pos, const uint16_t* key, const uint16_t* value) {
  uint32_t w = L.word();
  L.word() = w | 1u << pos;
  L.status.add(kTokens, 1);
  if ((w & kSecondBit) && !(w & kLostBit) && L.lump_valid()) {
    for (uint32_t h = 0; h < L.hp; ++h) {
      for (uint32_t c = 0; c < kHeadChannels; ++c) {
        put_raw(L, h, pos * kHeadChannels + c, key[h * kHeadChannels + c]);
        put_raw(L, h, 2048 + pos * kHeadChannels + c, value[h * kHeadChannels + c]);
      }
    }
    return;
  }
  bool lost = (w & kLostBit) != 0;
  if (!lost && (w & kSecondBit)) {  // a second-mode leaf whose lump is not its own: say so
    mark_lost(L);
    lost = true;
  }
  // Body bits first, so a turn to second mode finds the whole token in place.
  uint32_t exceptions = 0;
  for (uint32_t h = 0; h < L.hp; ++h) {
    for (uint32_t c = 0; c < kHeadChannels; ++c) {
      exceptions += put_normal(L, h, pos * kHeadChannels + c, key[h * kHeadChannels + c]);
      exceptions += put_normal(L, h, 2048 + pos * kHeadChannels + c, value[h * kHeadChannels + c]);
    }
  }
  if (lost || !exceptions) return;
  L.status.add_exceptions(exceptions);
  for (uint32_t h = 0; h < L.hp; ++h) {
    for (uint32_t s = 0; s < 2; ++s) {
      const uint16_t* src = (s ? value : key) + h * kHeadChannels;
      for (uint32_t c = 0; c < kHeadChannels; ++c) {
        uint32_t cls = class_of(src[c]);
        uint32_t i = s * 2048 + pos * kHeadChannels + c;
        uint32_t b = L.base_of(h, i);
        if (cls >= b && cls < b + kWindow) continue;
        if (add_entry(L, h, i, cls)) continue;
        if (!to_second(L, pos, key, value)) mark_lost(L);
        return;
      }
    }
  }
}

// Decodes the leaf into out_k and out_v, each [16 positions][hp leaf heads][128]; positions
// never filled decode as 0. Returns the leaf word (callers test kLostBit).
PELK_HD uint32_t decode_leaf(const Leaf& L, uint16_t* out_k, uint16_t* out_v) {
  uint32_t w = L.word();
  uint32_t filled = w & kFilledMask;
  bool second = (w & kSecondBit) && L.lump_valid();
  uint64_t row = (uint64_t)L.hp * kHeadChannels;
  for (uint32_t h = 0; h < L.hp; ++h) {
    for (uint32_t i = 0; i < kHeadValues; ++i) {
      uint32_t pos = index_position(i);
      uint16_t v = (filled >> pos & 1u) ? stored_value(L, h, i, second) : 0;
      uint16_t* out = (i >> 11) ? out_v : out_k;
      out[pos * row + h * kHeadChannels + (i & 127u)] = v;
    }
  }
  if (!second && !(w & kSecondBit)) {
    for_each_entry(L, [&](uint32_t h, uint32_t i, uint32_t cls) {
      uint32_t pos = index_position(i);
      if (!(filled >> pos & 1u)) return;
      uint16_t* out = (i >> 11) ? out_v : out_k;
      uint16_t& v = out[pos * row + h * kHeadChannels + (i & 127u)];
      v = (uint16_t)((v & 0x80FFu) | cls << 8);
    });
  }
  return w;
}

// Drops positions `pos` and later: their entries go, the others move up in place, and chunks
// no longer needed are given back. A second-mode leaf keeps its lump; a lost leaf stays lost.
PELK_HD void drop_from(const Leaf& L, uint32_t pos) {
  L.word() &= ~(kFilledMask & ~((1u << pos) - 1));
  if (L.word() & kSecondBit) return;
  for (uint32_t h = 0; h < L.hp; ++h) {
    uint32_t* hd = L.head(h);
    uint32_t n = hd[3] < kInline ? hd[3] : kInline, kept = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (index_position(entry_index(hd[k])) < pos) hd[kept++] = hd[k];
    }
    for (uint32_t k = kept; k < kInline; ++k) hd[k] = 0;
    hd[3] = kept;
  }
  uint32_t m = (L.word() & kOverflowMask) >> kOverflowShift, kept = 0;
  for (uint32_t j = 0; j < m; ++j) {
    uint32_t* e = L.overflow(j);
    if (e && index_position(entry_index(*e)) < pos) *L.overflow(kept++) = *e;
  }
  uint32_t chunks_needed = kept > L.bay ? (kept - L.bay + kChunkEntries - 1) / kChunkEntries : 0;
  uint32_t* cw = L.chunk_words();
  for (uint32_t k = chunks_needed; k < kChunkWords; ++k) {
    if (cw[k] && L.chunks.release(cw[k] - 1, L.tag())) L.status.sub(kChunksNow, 1);
    cw[k] = 0;
  }
  L.word() = (L.word() & ~kOverflowMask) | kept << kOverflowShift;
}

// Writes the token at `pos` by the rules of FORMATS.md 1.8: position 0 starts the leaf afresh;
// a position at or before the last filled one first drops that position and the later ones.
PELK_HD void write_token(const Leaf& L, uint32_t pos, const uint16_t* key, const uint16_t* value) {
  uint32_t filled = L.word() & kFilledMask;
  if (pos == 0) {
    reset_leaf(L);
  } else if (filled >> pos) {
    drop_from(L, pos);
    L.status.add(kRewritten, 1);
  }
  add_token(L, pos, key, value);
}

// Frees the leaf for reuse (kv_release).
PELK_HD void release_leaf(const Leaf& L) {
  reset_leaf(L);
  L.status.set_lost(L.index, false);
  L.status.add(kReleased, 1);
}

}  // namespace pelk::kv
