/*
 * Sizes and allocates the device memory of the lossless KV cache and reads back what the GPU
 * library reports about it. Sizing goes from the tables to percent shares, then to counts of
 * chunks and lumps, then to bytes and buffers; the same shares also give the planned bytes per
 * position. After a step, the report header is read first, then the two slot queues behind it. The
 * seen counters in the cache's state mark where the next read begins, so reports of one cache have
 * to be read one after another.
 */
#include "core/kv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace pelk {
namespace {

using SizeFn1 = int32_t (*)(int64_t, int64_t*);
using SizeFn2 = int32_t (*)(int64_t, int64_t, int64_t*);
using SizeFn3 = int32_t (*)(int64_t, int64_t, int64_t, int64_t*);

Result<uint64_t, std::string> leaf_bytes_of(const GpuLibrary& lib, uint64_t heads, uint64_t bay) {
  auto fn = lib.as<SizeFn3>(GpuFn::kv_leaf_bytes);
  int64_t a = 0, b = 0;
  if (auto e = check_gpu_lib(lib.error_string(), fn(int64_t(heads), int64_t(kKvHeadSize), int64_t(bay), &a)))
    return err(*e);
  if (auto e = check_gpu_lib(lib.error_string(), fn(int64_t(heads), int64_t(kKvHeadSize), int64_t(bay), &b)))
    return err(*e);
  // A negative size would turn into a huge unsigned number, so it is held at zero.
  return static_cast<uint64_t>(std::max<int64_t>(b, 0));
}

// Converting a double outside the range of uint64_t is undefined in C++, hence the tests before
// the cast. The upper constant rounds to 2^64 as a double, so every value that passes below it
// fits. NaN and negative values give 0.
uint64_t truncate_saturating(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

// The second share follows the GPU library's own sizing (size_kv_cache in the binding): the
// ratio H x F x 2048 / (leaf bytes x L) is rounded to a whole percent and taken as hundredths,
// so that the cache and the positions the engine plans for agree.
KvShares kv_shares(const LoadedKvTables& tables, uint64_t heads, uint64_t layers, uint64_t leaf_bytes) {
  // Both shares are percentages with two decimals. Without a measured worst case the store gets
  // 1.3. With one, the chunk bytes are set against the leaf: 2 chunks of 260 bytes on a leaf of
  // 16000 bytes give 3.25 percent. The clamp keeps the result between 0.5 and 15.
  KvShares s;
  const double leaf = static_cast<double>(leaf_bytes);
  s.store_percent = 1.3;
  if (tables.worst_chunks_per_layer_leaf) {
    const double x = std::clamp(*tables.worst_chunks_per_layer_leaf * 100 * kStoreChunkBytes / leaf, 0.5, 15.0);
    s.store_percent = std::round(x * 100) / 100;
  }
  // Any nonzero hard count makes the second memory's share six times as large before rounding.
  const double f = tables.hard ? 150 : 25;
  s.second_percent =
      std::round(static_cast<double>(heads) * f * kSecondLumpBytes / (leaf * static_cast<double>(layers)) * 100) / 100;
  return s;
}

std::pair<uint64_t, uint64_t> kv_extra_counts(const KvShares& shares, uint64_t leaf_bytes, uint64_t slots,
                                              uint64_t layers, uint64_t heads) {
  // The leaves' bytes over all slots and layers are the base of both shares. Counts are cut down
  // to whole units and then raised to a floor: with leaf 16000, 100 slots and 10 layers the base
  // is 16000000 bytes, and 1.3 percent of it is about 800 chunks, so 1024 are taken. A share of
  // zero skips the floor and gives none.
  const double plain = static_cast<double>(leaf_bytes) * static_cast<double>(slots) * static_cast<double>(layers);
  uint64_t chunks = 0, lumps = 0;
  if (shares.store_percent > 0)
    chunks = std::max<uint64_t>(truncate_saturating(shares.store_percent / 100 * plain / kStoreChunkBytes), 1024);
  if (shares.second_percent > 0)
    lumps = std::max<uint64_t>(
        truncate_saturating(plain * (shares.second_percent / 100) / static_cast<double>(heads * kSecondLumpBytes)),
        256);
  return {chunks, lumps};
}

Result<double, std::string> kv_bytes_per_position(const GpuLibrary& lib, const LoadedKvTables& tables) {
  auto leaf = leaf_bytes_of(lib, tables.heads, tables.bay);
  if (!leaf) return err(leaf.error());
  KvShares s = kv_shares(tables, tables.heads, tables.layers, *leaf);
  // A leaf covers the 16 positions of one slot in one layer, hence the division. The minimum
  // counts of kv_extra_counts are not part of this figure, so a small cache takes more per
  // position than it says.
  return (1 + s.store_percent / 100 + s.second_percent / 100) * static_cast<double>(*leaf) *
         static_cast<double>(tables.layers) / 16;
}

Result<LosslessKvCache, std::string> make_lossless_kv_cache(const GpuLibrary& lib, const LoadedKvTables& tables,
                                                            uint64_t heads, uint64_t group, uint64_t layers,
                                                            uint64_t positions, uint64_t queue) {
  // The upload loop below reads the tables at offsets worked out from these arguments, so shape
  // and size are checked before any device memory is taken.
  if (tables.heads != heads || tables.layers != layers || tables.channels != kKvHeadSize)
    return err(std::string("the tables are not this model's"));
  if (group < 1 || group > 8) return err(std::to_string(group) + " query heads to a KV head: not supported");
  const uint64_t table_bytes = layers * heads * kKvHeadSize;
  if (tables.k.size() < table_bytes || tables.v.size() < table_bytes)
    return err(std::string("the tables are not this model's"));
  auto leaf = leaf_bytes_of(lib, heads, tables.bay);
  if (!leaf) return err(leaf.error());

  LosslessKvCache c;
  c.heads = heads;
  c.bay = tables.bay;
  c.leaf_bytes = *leaf;
  c.layers = layers;
  c.group = group;
  // Rounds up to whole slots: 100 positions need 7 slots, which hold 112.
  c.slots = (positions + 15) / 16;
  c.queue = queue;
  c.table_positions = tables.positions;

  // Needs the leaf size and slot count set above. The shares come from the same kv_shares call
  // that kv_bytes_per_position uses, which keeps plan and allocation in step.
  std::tie(c.store_chunks, c.second_lumps) =
      kv_extra_counts(kv_shares(tables, heads, layers, c.leaf_bytes), c.leaf_bytes, c.slots, layers, heads);

  // The library turns the two counts into buffer sizes; the byte constants in the header serve the
  // share arithmetic and do not size these buffers.
  int64_t store_bytes = 0, second_bytes = 0;
  if (auto e = check_gpu_lib(lib.error_string(),
                             lib.as<SizeFn1>(GpuFn::kv_extra_bytes)(int64_t(c.store_chunks), &store_bytes)))
    return err(*e);
  if (auto e = check_gpu_lib(lib.error_string(), lib.as<SizeFn2>(GpuFn::kv_second_bytes)(
                                                     int64_t(c.second_lumps), int64_t(heads), &second_bytes)))
    return err(*e);
  auto store = alloc_device_zeroed(static_cast<uint64_t>(store_bytes));
  if (!store) return err(store.error());
  c.store = std::move(*store);
  auto second = alloc_device_zeroed(static_cast<uint64_t>(second_bytes));
  if (!second) return err(second.error());
  c.second = std::move(*second);

  // The tables are layer-major with one byte per head and channel, so layer l starts at l times
  // this size.
  const uint64_t per_layer = heads * kKvHeadSize;
  for (uint64_t l = 0; l < layers; ++l) {
    auto leaves = alloc_device(c.leaf_bytes * c.slots);
    if (!leaves) return err(leaves.error());
    c.leaves.push_back(std::move(*leaves));
    auto k = upload_device(tables.k.data() + l * per_layer, per_layer);
    if (!k) return err(k.error());
    c.key_tables.push_back(std::move(*k));
    auto v = upload_device(tables.v.data() + l * per_layer, per_layer);
    if (!v) return err(v.error());
    c.value_tables.push_back(std::move(*v));
  }
  // Behind the 64-byte header lie two queues of 32-bit entries, lost slots first and changed slots
  // second, which makes 8 bytes per queue place. The zeroed header matches the zero seen counters
  // of a new state.
  auto report = alloc_device_zeroed(kKvReportHeaderBytes + 8 * queue);
  if (!report) return err(report.error());
  c.report = std::move(*report);
  // One 32-bit word per 16 slots, rounded up: 17 slots take 2 words. The maximum avoids an
  // allocation of zero bytes.
  auto groups = alloc_device_zeroed(4 * std::max<uint64_t>(1, (c.slots + 15) / 16));
  if (!groups) return err(groups.error());
  c.slot_groups = std::move(*groups);
  auto index = alloc_device(4 * std::max<uint64_t>(c.slots, 1));
  if (!index) return err(index.error());
  c.slot_index = std::move(*index);
  // The index buffer was not zeroed, so it is filled here with each slot's own number.
  std::vector<uint32_t> ids(c.slots);
  for (uint64_t i = 0; i < c.slots; ++i) ids[i] = static_cast<uint32_t>(i);
  if (!ids.empty())
    if (auto e = write_device_32(c.slot_index, ids)) return err(*e);

  c.device_bytes = c.store.bytes + c.second.bytes + layers * (c.leaf_bytes * c.slots + 2 * per_layer) +
                   c.report.bytes + c.slot_groups.bytes + 4 * c.slots;
  return c;
}

// Leaves, tables and slots stay empty, so calls that look up a layer's leaves cannot run on this
// cache. The zeroed report still lets check_kv_after_step work, since write counters equal to the
// seen ones mean no news. The other buffers get 16 bytes each as placeholders.
Result<LosslessKvCache, std::string> make_empty_kv_cache(uint64_t heads, uint64_t group, uint64_t layers) {
  LosslessKvCache c;
  c.heads = heads;
  c.group = group;
  c.layers = layers;
  c.queue = 256;
  auto report = alloc_device_zeroed(kKvReportHeaderBytes + 8 * c.queue);
  if (!report) return err(report.error());
  c.report = std::move(*report);
  auto groups = alloc_device_zeroed(16);
  if (!groups) return err(groups.error());
  c.slot_groups = std::move(*groups);
  for (DeviceBuffer* b : {&c.store, &c.second, &c.slot_index}) {
    auto placeholder = alloc_device(16);
    if (!placeholder) return err(placeholder.error());
    *b = std::move(*placeholder);
  }
  return c;
}

// The queue is a ring: writes counts all entries ever put in, and an entry's place is its number
// modulo the queue length. With length 256, writes 300 and seen 290, the ten new entries sit at
// places 34 to 43.
Result<std::pair<std::vector<uint32_t>, bool>, std::string> read_kv_queue(LosslessKvCache& cache, int queue,
                                                                          uint32_t writes, uint32_t seen) {
  std::vector<uint32_t> slots;
  if (writes == seen) return std::make_pair(slots, false);
  const uint64_t n = cache.queue;
  std::vector<uint32_t> entries(n);
  // The whole ring is read because the new entries may run past its end and go on at the front.
  if (auto e = read_device_32_at(cache.report, kKvReportHeaderBytes + 4 * n * static_cast<uint64_t>(queue), entries))
    return err(*e);
  // Unsigned subtraction still gives the right distance after the 32-bit counter has wrapped.
  const uint32_t fresh = writes - seen;
  const uint64_t take = std::min<uint64_t>(n, fresh);
  for (uint64_t i = 0; i < take; ++i) {
    const uint32_t index = static_cast<uint32_t>(writes - take + i);
    const uint32_t entry = entries[index % n];
    // Entries hold the slot number plus one, so 0 means an empty place and 5 means slot 4.
    if (entry != 0) slots.push_back(entry - 1);
  }
  // A slot can be queued more than once; sorting first puts equal numbers side by side for unique
  // to drop.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  // With more new entries than places, the oldest were overwritten. The newest are still returned,
  // and the flag tells the caller that the list is incomplete.
  return std::make_pair(std::move(slots), fresh > n);
}

Result<KvReportRead, std::string> read_kv_report(LosslessKvCache& cache, std::span<const uint32_t, 16> header) {
  KvReportState& st = cache.state;
  std::copy(header.begin(), header.begin() + 12, st.counters.begin());
  st.lost_writes = header[12];
  st.changed_writes = header[13];
  // The 64-bit value comes in two words, low half first: words 1 and 2 give 8589934593.
  st.value = static_cast<uint64_t>(header[14]) | static_cast<uint64_t>(header[15]) << 32;
  auto lost = read_kv_queue(cache, 0, st.lost_writes, st.lost_seen);
  if (!lost) return err(lost.error());
  auto changed = read_kv_queue(cache, 1, st.changed_writes, st.changed_seen);
  if (!changed) return err(changed.error());
  // The seen counters move only after both queues were read. If either read fails, the next call
  // fetches the same entries again instead of losing them.
  st.lost_seen = st.lost_writes;
  st.changed_seen = st.changed_writes;
  KvReportRead out{std::move(lost->first), std::move(changed->first), lost->second || changed->second};
  for (uint32_t s : out.lost) cache.lost_slots.insert(s);
  st.lost_total += out.lost.size();
  if (out.overflowed) st.overflows += 1;
  return out;
}

Status check_kv_report(LosslessKvCache& cache, std::span<const uint32_t, 16> header) {
  auto read = read_kv_report(cache, header);
  if (!read) return read.error();
  // A lost slot or an overflow ends in the error text, because an overflow may hide lost slots.
  // Changed slots alone pass.
  if (!read->lost.empty() || read->overflowed) return std::string(kKvNoRoomText);
  return std::nullopt;
}

Status check_kv_after_step(LosslessKvCache& cache) {
  std::array<uint32_t, 16> header{};
  if (auto e = read_device_32_at(cache.report, 0, header)) return e;
  return check_kv_report(cache, header);
}

}  // namespace pelk
