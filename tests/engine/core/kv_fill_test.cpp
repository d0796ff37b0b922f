// The lossless KV cache filled to its room through the engine's calls on the simulated device.
//
// Keys and values shaped like attention's, and hostile ones (every bf16 bit pattern, every
// exponent class, NaN and infinity patterns, values far outside their channel's window, exception
// counts on each edge of the leaf's room), must decode bit for bit; the chunks and lumps in use
// must follow the leaf format's rules (gpulib/FORMATS.md), counted here from the values alone.
// With memories too small, the report must name exactly the slots whose keys and values are no
// longer exact, every other slot must stay exact, and releasing must make room again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "core/kv.h"
#include "core/kv_calls.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

constexpr uint64_t kHeads = 2, kLayers = 2, kGroup = 2;
constexpr uint64_t kRow = kHeads * kKvHeadSize;  // channels of one key (or value) row
constexpr uint64_t kSlotPositions = 16;
constexpr uint64_t kBay = 15;
constexpr uint64_t kLeafValues = kSlotPositions * 2 * kRow;

// The leaf's room: 3 inline entries per KV head, the bay, then at most 16 chunks of 64 entries;
// a leaf that needs more, or finds no free chunk, takes a lump of the second memory.
constexpr uint64_t kInline = 3, kChunkEntries = 64, kMostChunks = 16;
constexpr uint64_t kMostOverflow = kBay + kMostChunks * kChunkEntries;

// The library's report counters the cache keeps.
enum Counter : size_t { kTokens = 0, kChunksNow = 3, kLeavesLost = 4, kReleased = 7, kLumpsNow = 8, kRewritten = 10 };

uint32_t class_of(uint16_t v) { return (v >> 8) & 127u; }

// Keys and values the way attention layers make them: per-channel scales over nine octaves, a
// few key channels far larger than the rest, Gaussian values and rare far outliers.
struct Attention {
  std::vector<float> scale;  // [layer][side][channel]

  Attention() : scale(kLayers * 2 * kRow) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> u(-6.f, 3.f);
    for (uint64_t i = 0; i < scale.size(); ++i) {
      scale[i] = std::exp2(u(rng));
      const bool key = (i / kRow) % 2 == 0;
      if (key && i % 64 == 3) scale[i] *= 64;
    }
  }
  uint16_t draw(std::mt19937_64& rng, uint64_t layer, int side, uint64_t ch) const {
    std::normal_distribution<float> n01(0.f, 1.f);
    std::uniform_int_distribution<int> rare(0, 1999);
    float x = n01(rng) * scale[(layer * 2 + side) * kRow + ch];
    if (rare(rng) == 0) x = side == 0 ? x * 4096 : x / 8192;
    return f32_to_bf16_rne(x);
  }
};

// Per channel, the first class of the window of 8 classes that holds most of a sample's values,
// as calibration chooses bases.
std::vector<uint8_t> best_bases(const std::vector<uint16_t>& sample, uint64_t tokens) {
  std::vector<uint8_t> base(kRow);
  for (uint64_t ch = 0; ch < kRow; ++ch) {
    std::array<uint64_t, 128> hist{};
    for (uint64_t t = 0; t < tokens; ++t) hist[class_of(sample[t * kRow + ch])]++;
    uint64_t best = 0;
    for (uint32_t b = 0; b <= 120; ++b) {
      const uint64_t s = std::accumulate(hist.begin() + b, hist.begin() + b + 8, uint64_t(0));
      if (s > best) best = s, base[ch] = uint8_t(b);
    }
  }
  return base;
}

// KV tables made from a sample of the same source, with a few bases above 120 (read as 120).
LoadedKvTables make_tables(const Attention& src, uint64_t positions) {
  LoadedKvTables t;
  t.layers = kLayers;
  t.heads = kHeads;
  t.positions = positions;
  t.bay = kBay;
  t.worst_chunks_per_layer_leaf = 1.5;
  constexpr uint64_t kSample = 256;
  std::mt19937_64 rng(11);
  for (uint64_t l = 0; l < kLayers; ++l) {
    for (int side = 0; side < 2; ++side) {
      std::vector<uint16_t> sample(kSample * kRow);
      for (uint64_t i = 0; i < sample.size(); ++i) sample[i] = src.draw(rng, l, side, i % kRow);
      std::vector<uint8_t> b = best_bases(sample, kSample);
      auto& out = side == 0 ? t.k : t.v;
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  t.k[5] = 200;
  t.v[kRow + 130] = 121;
  t.k[kRow + 200] = 255;
  return t;
}

// What one leaf is filled with.
enum class Kind { attention, calm, spiky, specials, far, classes, patterns };
struct Plan {
  Kind kind = Kind::attention;
  uint32_t n = 0;  // spiky: values outside their window; patterns: which 8192 of the 65536
};

const uint16_t kSpecials[] = {0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0xFFFF, 0x7FFF, 0x0000,
                              0x8000, 0x0001, 0x8001, 0x0080, 0x7F7F, 0xFF7F, 0x807F, 0x3F80};

// What the cache must hold, and the chunks and lumps its leaves must take by the format's rules.
struct Expect {
  uint64_t slots = 0;
  std::vector<uint8_t> kbase, vbase;  // [layer][channel], as the library reads them (at most 120)
  std::vector<uint16_t> k, v;         // [layer][slot][position][channel]
  std::vector<uint16_t> filled;       // [layer][slot]: position bits
  std::vector<std::array<uint32_t, kSlotPositions * kHeads>> exceptions;  // [layer][slot][position][head]
  std::vector<uint8_t> second;        // [layer][slot]: holds a lump
  std::vector<uint8_t> known;         // [layer][slot]: written or released since the build
  uint64_t tokens = 0, rewrites = 0;

  Expect(const LoadedKvTables& t, uint64_t slots_)
      : slots(slots_), k(kLayers * slots * kSlotPositions * kRow), v(k.size()), filled(kLayers * slots),
        exceptions(kLayers * slots), second(kLayers * slots),
        known(kLayers * slots) {
    for (uint8_t b : t.k) kbase.push_back(std::min<uint8_t>(b, 120));
    for (uint8_t b : t.v) vbase.push_back(std::min<uint8_t>(b, 120));
  }
  uint64_t leaf(uint64_t l, uint64_t slot) const { return l * slots + slot; }
  uint32_t base(uint64_t l, int side, uint64_t ch) const { return (side ? vbase : kbase)[l * kRow + ch]; }
  bool outside(uint64_t l, int side, uint64_t ch, uint16_t value) const {
    const uint32_t c = class_of(value), b = base(l, side, ch);
    return c < b || c >= b + 8;
  }
  const uint16_t* row(int side, uint64_t l, uint64_t slot, uint64_t p) const {
    return (side ? v : k).data() + ((leaf(l, slot) * kSlotPositions) + p) * kRow;
  }

  void write(uint64_t l, uint64_t cell, const uint16_t* key, const uint16_t* value) {
    const uint64_t slot = cell / kSlotPositions, p = cell % kSlotPositions, i = leaf(l, slot);
    if (p == 0) {
      filled[i] = 0;
      second[i] = 0;
    } else if (filled[i] >> p) {  // written again from the middle: later positions go
      filled[i] &= uint16_t((1u << p) - 1);
      ++rewrites;
    }
    for (uint64_t q = p; q < kSlotPositions; ++q)
      for (uint64_t h = 0; h < kHeads; ++h) exceptions[i][q * kHeads + h] = 0;
    filled[i] |= uint16_t(1u << p);
    known[i] = 1;
    ++tokens;
    std::copy_n(key, kRow, k.data() + (i * kSlotPositions + p) * kRow);
    std::copy_n(value, kRow, v.data() + (i * kSlotPositions + p) * kRow);
    for (uint64_t ch = 0; ch < kRow; ++ch) {
      exceptions[i][p * kHeads + ch / kKvHeadSize] += outside(l, 0, ch, key[ch]) + outside(l, 1, ch, value[ch]);
    }
    if (overflow(i) > kMostOverflow) second[i] = 1;
  }
  void release(uint64_t l, uint64_t slot) {
    const uint64_t i = leaf(l, slot);
    filled[i] = 0;
    second[i] = 0;
    exceptions[i] = {};
    known[i] = 1;
  }
  // Entries beyond the inline ones; each head's first three exceptions are inline.
  uint64_t overflow(uint64_t i) const {
    uint64_t total = 0;
    for (uint64_t h = 0; h < kHeads; ++h) {
      uint64_t e = 0;
      for (uint64_t p = 0; p < kSlotPositions; ++p) e += exceptions[i][p * kHeads + h];
      total += e > kInline ? e - kInline : 0;
    }
    return total;
  }
  uint64_t chunks(uint64_t i) const {
    const uint64_t o = overflow(i);
    return second[i] || o <= kBay ? 0 : (o - kBay + kChunkEntries - 1) / kChunkEntries;
  }
  uint64_t chunks_in_use() const {
    uint64_t n = 0;
    for (uint64_t i = 0; i < filled.size(); ++i) n += chunks(i);
    return n;
  }
  uint64_t lumps_in_use() const { return uint64_t(std::count(second.begin(), second.end(), 1)); }
  std::set<uint32_t> slots_with_lumps() const {
    std::set<uint32_t> s;
    for (uint64_t i = 0; i < second.size(); ++i)
      if (second[i]) s.insert(uint32_t(i % slots));
    return s;
  }
};

// One leaf's keys and values for positions `first` .. 15 of slot `slot` of layer l, by plan:
// [position][channel] rows, keys then values.
struct LeafRows {
  std::vector<uint16_t> k, v;
  uint16_t& at(int side, uint64_t p, uint64_t ch) { return (side ? v : k)[p * kRow + ch]; }
};

LeafRows make_leaf(const Attention& src, const Expect& ex, uint64_t l, Plan plan, uint64_t first, uint64_t seed) {
  LeafRows r{std::vector<uint16_t>(kSlotPositions * kRow), std::vector<uint16_t>(kSlotPositions * kRow)};
  std::mt19937_64 rng(seed);
  auto bits = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto inside = [&](int side, uint64_t ch) {
    const uint32_t cls = ex.base(l, side, ch) + bits(8);
    return uint16_t(bits(2) << 15 | cls << 8 | bits(256));
  };
  for (uint64_t p = first; p < kSlotPositions; ++p) {
    for (int side = 0; side < 2; ++side) {
      for (uint64_t ch = 0; ch < kRow; ++ch) {
        uint16_t& x = r.at(side, p, ch);
        switch (plan.kind) {
          case Kind::attention: x = src.draw(rng, l, side, ch); break;
          case Kind::calm:
          case Kind::spiky: x = inside(side, ch); break;
          case Kind::specials:
            x = bits(16) == 0 ? kSpecials[bits(std::size(kSpecials))] : src.draw(rng, l, side, ch);
            break;
          case Kind::far: {
            x = src.draw(rng, l, side, ch);
            if (bits(10) == 0) x = f32_to_bf16_rne(bf16_to_f32(x) * (bits(2) ? 0x1p20f : 0x1p-20f));
            break;
          }
          case Kind::classes: x = uint16_t(bits(2) << 15 | ((p * 37 + side * 64 + ch) % 128) << 8 | bits(256)); break;
          case Kind::patterns: x = uint16_t(plan.n * kLeafValues + (p * 2 + side) * kRow + ch); break;
        }
      }
    }
  }
  if (plan.kind == Kind::spiky) {  // n distinct values of the written positions leave their window
    std::vector<uint64_t> places((kSlotPositions - first) * 2 * kRow);
    std::iota(places.begin(), places.end(), first * 2 * kRow);
    std::shuffle(places.begin(), places.end(), rng);
    for (uint32_t e = 0; e < plan.n; ++e) {
      const uint64_t p = places[e] / (2 * kRow), side = places[e] / kRow % 2, ch = places[e] % kRow;
      const uint32_t cls = (ex.base(l, int(side), ch) + 8 + bits(120)) % 128;
      r.at(int(side), p, ch) = uint16_t(bits(2) << 15 | cls << 8 | bits(256));
    }
  }
  return r;
}

class KvFill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = std::move(*d);
    auto bound = bind_gpu_library(PELK_GPULIB_PATH);
    ASSERT_TRUE(bound) << bound.error();
    lib_ = std::move(*bound);
  }

  // The cache of `positions` positions, its leaves filled with noise first: their memory is not
  // cleared on a real device, and the library must not trust what it finds there.
  void build(uint64_t positions, uint64_t queue) {
    tables_ = make_tables(src_, positions);
    auto c = make_lossless_kv_cache(lib_, tables_, kHeads, kGroup, kLayers, positions, queue);
    ASSERT_TRUE(c) << c.error();
    cache_ = std::move(*c);
    ASSERT_EQ(cache_.slots, positions / kSlotPositions);
    std::mt19937_64 rng(3);
    std::vector<uint8_t> noise(cache_.leaves[0].bytes);
    for (const DeviceBuffer& layer : cache_.leaves) {
      for (auto& b : noise) b = uint8_t(rng());
      ASSERT_FALSE(write_device_bytes(layer, noise.data(), noise.size()));
    }
    expect_.emplace(tables_, cache_.slots);
  }

  // One kv_write of rows into layer l. Values sit inside wider rows, as in the QKV product's
  // output, so that both strides count.
  void write(uint64_t l, const std::vector<int64_t>& cells, const std::vector<uint16_t>& keys,
             const std::vector<uint16_t>& values) {
    const uint64_t n = cells.size();
    std::vector<uint16_t> wide(n * 3 * kRow, 0x7FC1);
    for (uint64_t i = 0; i < n; ++i) std::copy_n(values.data() + i * kRow, kRow, wide.data() + (3 * i + 1) * kRow);
    auto kb = upload_device(keys.data(), keys.size() * 2);
    auto wb = upload_device(wide.data(), wide.size() * 2);
    auto cb = upload_device(cells.data(), n * 8);
    ASSERT_TRUE(kb && wb && cb);
    const KvRows rows{kb->ptr, kRow, wb->ptr + kRow * 2, 3 * kRow};
    auto e = kv_write_rows(lib_, cache_, l, rows, cb->ptr, n, device_.stream);
    ASSERT_FALSE(e) << *e;
    ASSERT_FALSE(sync_stream(device_));
    for (uint64_t i = 0; i < n; ++i)
      if (cells[i] >= 0) expect_->write(l, uint64_t(cells[i]), &keys[i * kRow], &values[i * kRow]);
  }

  // Positions first .. 15 of the listed slots of layer l, by plan, in one call.
  void write_leaves(uint64_t l, const std::vector<std::pair<uint32_t, Plan>>& leaves, uint64_t first,
                    uint64_t seed) {
    std::vector<int64_t> cells;
    std::vector<uint16_t> keys, values;
    for (const auto& [slot, plan] : leaves) {
      LeafRows r = make_leaf(src_, *expect_, l, plan, first, seed + slot * 131 + l);
      for (uint64_t p = first; p < kSlotPositions; ++p) {
        cells.push_back(int64_t(slot * kSlotPositions + p));
        keys.insert(keys.end(), r.k.begin() + p * kRow, r.k.begin() + (p + 1) * kRow);
        values.insert(values.end(), r.v.begin() + p * kRow, r.v.begin() + (p + 1) * kRow);
      }
    }
    write(l, cells, keys, values);
  }

  // Every slot of layer l decoded into the work area: [slot][position][head][128 keys, 128 values].
  std::vector<uint16_t> gather(uint64_t l) {
    const uint64_t n = cache_.slots;
    std::vector<uint16_t> out(n * kSlotPositions * kHeads * 2 * kKvHeadSize);
    auto area = alloc_device(out.size() * 2);
    EXPECT_TRUE(area);
    if (!area) return out;
    auto e = kv_gather_slots(lib_, cache_, l, cache_.slot_index.ptr, cache_.slot_index.ptr, n, area->ptr,
                             device_.stream);
    EXPECT_FALSE(e) << *e;
    EXPECT_FALSE(sync_stream(device_));
    EXPECT_FALSE(read_device_16(*area, 0, out));
    return out;
  }

  // The slots of any layer whose decoded keys or values differ from what was written (positions
  // never written decode as 0); the first difference goes to `first`. Leaves never written since
  // the build hold noise and are not looked at.
  std::set<uint32_t> differing(std::string* first = nullptr) {
    std::set<uint32_t> bad;
    for (uint64_t l = 0; l < kLayers; ++l) {
      const std::vector<uint16_t> got = gather(l);
      for (uint64_t s = 0; s < cache_.slots; ++s) {
        if (!expect_->known[expect_->leaf(l, s)]) continue;
        const uint16_t filled = expect_->filled[expect_->leaf(l, s)];
        for (uint64_t p = 0; p < kSlotPositions && !bad.count(uint32_t(s)); ++p) {
          for (int side = 0; side < 2 && !bad.count(uint32_t(s)); ++side) {
            const uint16_t* want = expect_->row(side, l, s, p);
            for (uint64_t ch = 0; ch < kRow; ++ch) {
              const uint16_t w = (filled >> p & 1) ? want[ch] : 0;
              const uint64_t h = ch / kKvHeadSize, c = ch % kKvHeadSize;
              const uint16_t g = got[(((s * kSlotPositions + p) * kHeads + h) * 2 + side) * kKvHeadSize + c];
              if (g == w) continue;
              if (first && first->empty()) {
                std::ostringstream m;
                m << "layer " << l << " slot " << s << " position " << p << (side ? " value " : " key ") << ch
                  << ": 0x" << std::hex << g << ", written 0x" << w;
                *first = m.str();
              }
              bad.insert(uint32_t(s));
              break;
            }
          }
        }
      }
    }
    return bad;
  }

  void expect_exact() {
    std::string first;
    EXPECT_TRUE(differing(&first).empty()) << first;
  }

  KvReportRead report() {
    std::array<uint32_t, 16> header{};
    EXPECT_FALSE(read_device_32_at(cache_.report, 0, header));
    auto r = read_kv_report(cache_, header);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : KvReportRead{};
  }
  uint32_t counter(Counter c) const { return cache_.state.counters[c]; }

  Attention src_;
  Device device_;
  GpuLibrary lib_;
  LoadedKvTables tables_;
  LosslessKvCache cache_;
  std::optional<Expect> expect_;
};

// Every slot of both layers filled through prompt chunks and decode rows of several sequences
// at once, then parts of it written again from the middle of slots.
TEST_F(KvFill, FilledToItsRoomEveryValueComesBackBitForBit) {
  constexpr uint64_t kSlots = 48;
  build(kSlots * kSlotPositions, 64);
  ASSERT_FALSE(HasFatalFailure());

  // Leaves of each kind, the exception counts on both sides of each edge of the leaf's room
  // (inline, bay, one chunk, all sixteen), and every bf16 pattern over four leaves per layer.
  std::vector<std::vector<Plan>> plans(kLayers);
  std::mt19937_64 rng(5);
  for (uint64_t l = 0; l < kLayers; ++l) {
    auto& p = plans[l];
    for (uint32_t n : {6u, 7u, 21u, 22u, 85u, 86u, 1045u, 1046u}) p.push_back({Kind::spiky, n});
    for (Kind k : {Kind::calm, Kind::specials, Kind::specials, Kind::far, Kind::far, Kind::classes})
      p.push_back({k, 0});
    for (uint32_t q = 0; q < 4; ++q) p.push_back({Kind::patterns, uint32_t(l * 4 + q)});
    p.resize(kSlots, Plan{Kind::attention, 0});
    std::shuffle(p.begin(), p.end(), rng);
  }
  std::vector<LeafRows> content;  // [layer][slot]
  for (uint64_t l = 0; l < kLayers; ++l)
    for (uint32_t s = 0; s < kSlots; ++s)
      content.push_back(make_leaf(src_, *expect_, l, plans[l][s], 0, 1000 + l * kSlots + s));

  // Sequences over a shuffled slot order, the pool's way; two end inside their last slot.
  std::vector<uint32_t> order(kSlots);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  struct Seq {
    std::vector<uint32_t> slots;
    uint64_t length = 0, done = 0;
  };
  std::vector<Seq> seqs;
  uint64_t next = 0;
  for (uint64_t n : {12, 10, 8, 7, 6, 4, 1}) {
    Seq s;
    s.slots.assign(order.begin() + next, order.begin() + next + n);
    s.length = n * kSlotPositions;
    next += n;
    seqs.push_back(s);
  }
  ASSERT_EQ(next, kSlots);
  seqs[3].length -= 5;
  seqs[6].length = 9;

  // Steps as the scheduler makes them: a prompt chunk of one sequence with single decode rows of
  // the others, and a skipped row now and then.
  const uint64_t chunk_sizes[] = {100, 37, 64, 3, 120, 1};
  for (uint64_t step = 0;; ++step) {
    std::vector<int64_t> cells;
    for (uint64_t i = 0; i < seqs.size(); ++i) {
      Seq& s = seqs[i];
      const uint64_t take = std::min(s.length - s.done, i == step % seqs.size() ? chunk_sizes[step % 6] : 1);
      for (uint64_t t = 0; t < take; ++t, ++s.done) {
        const uint64_t slot = s.slots[s.done / kSlotPositions];
        cells.push_back(int64_t(slot * kSlotPositions + s.done % kSlotPositions));
      }
      if (step % 3 == 1) cells.push_back(-1);
    }
    if (std::all_of(cells.begin(), cells.end(), [](int64_t c) { return c < 0; })) break;
    for (uint64_t l = 0; l < kLayers; ++l) {
      std::vector<uint16_t> keys, values;
      for (int64_t c : cells) {
        if (c < 0) {
          keys.insert(keys.end(), kRow, 0x7FC0);
          values.insert(values.end(), kRow, 0xFFC0);
          continue;
        }
        const LeafRows& r = content[l * kSlots + uint64_t(c) / kSlotPositions];
        const uint64_t p = uint64_t(c) % kSlotPositions;
        keys.insert(keys.end(), r.k.begin() + p * kRow, r.k.begin() + (p + 1) * kRow);
        values.insert(values.end(), r.v.begin() + p * kRow, r.v.begin() + (p + 1) * kRow);
      }
      write(l, cells, keys, values);
      ASSERT_FALSE(HasFatalFailure());
    }
  }

  KvReportRead r = report();
  EXPECT_TRUE(r.lost.empty());
  EXPECT_FALSE(r.overflowed);
  // The second ring names the slots whose leaves newly took a lump.
  const std::set<uint32_t> lumped = expect_->slots_with_lumps();
  EXPECT_EQ(std::set<uint32_t>(r.changed.begin(), r.changed.end()), lumped);
  EXPECT_GE(expect_->lumps_in_use(), 10u);  // the pattern leaves, the 1046-exception ones, the class sweeps
  EXPECT_EQ(counter(kTokens), expect_->tokens);
  EXPECT_EQ(counter(kChunksNow), expect_->chunks_in_use());
  EXPECT_EQ(counter(kLumpsNow), expect_->lumps_in_use());
  EXPECT_GT(counter(kChunksNow), 16u);
  EXPECT_LE(counter(kChunksNow), cache_.store_chunks);
  EXPECT_EQ(counter(kLeavesLost), 0u);
  expect_exact();

  // Written again from the middle of slots: a leaf in its window takes chunks, a leaf in chunks
  // gives them back, a leaf with a lump keeps it; a leaf written from position 0 starts afresh;
  // and one step rewrites a stretch of a sequence across slot borders.
  auto find = [&](uint64_t l, Kind k, uint32_t n) {
    auto same = [&](const Plan& p) { return p.kind == k && p.n == n; };
    return uint32_t(std::find_if(plans[l].begin(), plans[l].end(), same) - plans[l].begin());
  };
  const uint64_t full = expect_->leaf(0, find(0, Kind::spiky, 1045));
  const uint64_t lumped_leaf = expect_->leaf(1, find(1, Kind::patterns, 4));
  EXPECT_EQ(expect_->chunks(full), kMostChunks);
  for (uint64_t l = 0; l < kLayers; ++l) {
    write_leaves(l, {{find(l, Kind::calm, 0), {Kind::spiky, 300}}}, 7, 50);
    write_leaves(l, {{find(l, Kind::spiky, 1045), {Kind::calm, 0}}, {find(l, Kind::spiky, 86), {Kind::calm, 0}}}, 9,
                 60);
    write_leaves(l, {{find(l, Kind::patterns, uint32_t(l * 4)), {Kind::calm, 0}}}, 1, 70);
    write_leaves(l, {{find(l, Kind::spiky, 1046), {Kind::attention, 0}}}, 0, 80);
    ASSERT_FALSE(HasFatalFailure());
  }
  {
    const Seq& s = seqs[0];
    std::vector<int64_t> cells;
    for (uint64_t p = 40; p < 71; ++p) cells.push_back(int64_t(s.slots[p / 16] * kSlotPositions + p % 16));
    for (uint64_t l = 0; l < kLayers; ++l) {
      std::vector<uint16_t> keys, values;
      std::mt19937_64 g(90 + l);
      for (uint64_t i = 0; i < cells.size() * kRow; ++i) {
        keys.push_back(f32_to_bf16_rne(bf16_to_f32(src_.draw(g, l, 0, i % kRow)) * 0x1p24f));
        values.push_back(uint16_t(g()));
      }
      write(l, cells, keys, values);
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  EXPECT_LT(expect_->chunks(full), kMostChunks);
  EXPECT_TRUE(expect_->second[lumped_leaf]);  // kept its lump, though now it would fit without
  EXPECT_LE(expect_->overflow(lumped_leaf), kMostOverflow);
  r = report();
  EXPECT_TRUE(r.lost.empty());
  EXPECT_EQ(counter(kRewritten), expect_->rewrites);
  EXPECT_EQ(counter(kTokens), expect_->tokens);
  EXPECT_EQ(counter(kChunksNow), expect_->chunks_in_use());
  EXPECT_EQ(counter(kLumpsNow), expect_->lumps_in_use());
  EXPECT_FALSE(check_kv_after_step(cache_));
  expect_exact();
}

// Memories far too small for what is written. Each step's outcome is fixed whatever order the
// library takes a step's leaves in: a chunk leaf needs exactly one chunk (40 values outside their
// window, at most 3 inline per head, 15 in the bay), a pattern leaf more than a leaf's room.
TEST_F(KvFill, MemoriesTooSmallNameExactlyTheLostSlots) {
  constexpr uint64_t kSlots = 12;
  build(kSlots * kSlotPositions, 32);
  ASSERT_FALSE(HasFatalFailure());
  // The buffers stay as built; the library is told of fewer units, all it may take.
  cache_.store_chunks = 4;
  cache_.second_lumps = 2;
  const Plan chunk{Kind::spiky, 40};
  auto step = [&](const std::vector<std::pair<uint32_t, Plan>>& leaves, uint64_t first, uint64_t seed) {
    for (uint64_t l = 0; l < kLayers; ++l) write_leaves(l, leaves, first, seed);
  };

  // Two chunk slots take the four chunks; a third finds none and takes both lumps; then three
  // pattern slots find neither and are lost in both layers, beside slots that fit their leaves.
  step({{3, chunk}, {4, chunk}}, 0, 10);
  step({{5, chunk}}, 0, 11);
  step({{0, {Kind::patterns, 0}}, {6, {Kind::calm, 0}}, {1, {Kind::patterns, 1}}, {7, {Kind::spiky, 6}},
        {8, {Kind::spiky, 18}}, {2, {Kind::patterns, 2}}, {9, {Kind::calm, 0}}, {10, {Kind::spiky, 7}},
        {11, {Kind::calm, 0}}},
       0, 12);
  ASSERT_FALSE(HasFatalFailure());

  std::array<uint32_t, 16> header{};
  ASSERT_FALSE(read_device_32_at(cache_.report, 0, header));
  auto r = read_kv_report(cache_, header);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lost, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(r->changed, (std::vector<uint32_t>{5}));
  EXPECT_FALSE(r->overflowed);
  EXPECT_EQ(cache_.lost_slots, (std::unordered_set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(cache_.state.lost_total, 3u);
  EXPECT_EQ(counter(kLeavesLost), 6u);
  EXPECT_EQ(counter(kChunksNow), 4u);
  EXPECT_EQ(counter(kLumpsNow), 2u);
  // Exactly the reported slots decode otherwise than written; every other slot is exact.
  std::string first;
  EXPECT_EQ(differing(&first), (std::set<uint32_t>{0, 1, 2})) << first;
  // The check of the next step sees nothing new.
  EXPECT_FALSE(check_kv_after_step(cache_));

  // A lost slot written again from its middle stays lost and is not reported again.
  step({{0, {Kind::calm, 0}}}, 8, 20);
  EXPECT_FALSE(check_kv_after_step(cache_));
  EXPECT_EQ(counter(kLeavesLost), 6u);
  EXPECT_EQ(cache_.lost_slots, (std::unordered_set<uint32_t>{0, 1, 2}));

  // Releasing the lost slots, the lump slot and one chunk slot in every layer gives back what
  // they hold.
  const std::vector<uint32_t> ids = {0, 1, 2, 3, 5};
  auto idb = upload_device(ids.data(), ids.size() * 4);
  ASSERT_TRUE(idb);
  for (uint64_t l = 0; l < kLayers; ++l) {
    auto e = kv_release_layer(lib_, cache_, l, idb->ptr, ids.size(), device_.stream);
    ASSERT_FALSE(e) << *e;
  }
  ASSERT_FALSE(sync_stream(device_));
  EXPECT_FALSE(check_kv_after_step(cache_));
  EXPECT_EQ(counter(kReleased), kLayers * ids.size());
  EXPECT_EQ(counter(kChunksNow), 2u);
  EXPECT_EQ(counter(kLumpsNow), 0u);
  for (uint32_t s : ids) cache_.lost_slots.erase(s);  // what the engine does after the release calls
  for (uint64_t l = 0; l < kLayers; ++l)
    for (uint32_t s : ids) expect_->release(l, s);
  first.clear();
  EXPECT_EQ(differing(&first), std::set<uint32_t>()) << first;

  // Later writes fit again: a chunk slot in the two free chunks, then a pattern slot in the lumps.
  step({{3, chunk}}, 0, 30);
  step({{0, {Kind::patterns, 5}}}, 0, 31);
  EXPECT_FALSE(check_kv_after_step(cache_));
  EXPECT_EQ(counter(kChunksNow), 4u);
  EXPECT_EQ(counter(kLumpsNow), 2u);
  first.clear();
  EXPECT_EQ(differing(&first), std::set<uint32_t>()) << first;

  // Until the room is gone again: the next pattern slot is lost and reported.
  step({{1, {Kind::patterns, 6}}}, 0, 40);
  EXPECT_EQ(check_kv_after_step(cache_), std::optional<std::string>(kKvNoRoomText));
  EXPECT_EQ(cache_.lost_slots, (std::unordered_set<uint32_t>{1}));
  EXPECT_EQ(cache_.state.lost_total, 4u);
  EXPECT_EQ(differing(), (std::set<uint32_t>{1}));
}

// More leaves lost in one step than the report's queue holds: the report says it overflowed, and
// the check refuses the step even though the slots it still names are fewer than the lost ones.
TEST_F(KvFill, LossesBeyondTheQueueOverflowTheReport) {
  build(6 * kSlotPositions, 2);
  ASSERT_FALSE(HasFatalFailure());
  cache_.store_chunks = 0;
  cache_.second_lumps = 0;
  const std::vector<std::pair<uint32_t, Plan>> leaves = {
      {0, {Kind::patterns, 0}}, {1, {Kind::patterns, 1}}, {2, {Kind::patterns, 2}}, {3, {Kind::calm, 0}}};
  for (uint64_t l = 0; l < kLayers; ++l) write_leaves(l, leaves, 0, 50);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(check_kv_after_step(cache_), std::optional<std::string>(kKvNoRoomText));
  EXPECT_EQ(cache_.state.overflows, 1u);
  EXPECT_EQ(cache_.state.lost_writes, 6u);
  EXPECT_LE(cache_.lost_slots.size(), 2u);
  EXPECT_EQ(counter(kLeavesLost), 6u);
  std::string first;
  EXPECT_EQ(differing(&first), (std::set<uint32_t>{0, 1, 2})) << first;
}

}  // namespace
}  // namespace pelk
