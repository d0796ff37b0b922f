// The dense engine's lossless KV cache: device memory sized from the model's KV tables and the
// GPU library's byte queries, and the library's report of slots whose blocks did not fit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"

namespace pelk {

// The KV tables as the loading road reads them back from the tables file.
struct LoadedKvTables {
  std::optional<double> worst_chunks_per_layer_leaf;
  std::vector<uint8_t> k;  // layers x KV heads x 128, layer-major
  std::vector<uint8_t> v;
  uint64_t layers = 0;
  uint64_t heads = 0;
  uint64_t channels = 128;
  uint64_t positions = 0;  // the span the tables were made for, 0 when unknown
  uint64_t bay = 15;
  uint64_t hard = 0;
  std::string model;
};

inline constexpr uint64_t kKvHeadSize = 128;
inline constexpr uint64_t kStoreChunkBytes = 260;
inline constexpr uint64_t kSecondLumpBytes = 2048;
inline constexpr uint64_t kKvReportHeaderBytes = 64;

inline constexpr const char* kKvNoRoomText =
    "the lossless KV cache has no room for this text, so the reply could not be kept exact: use a shorter text";

// The shares of the cache's two extra memories, in percent of its leaves' bytes.
struct KvShares {
  double store_percent = 0;
  double second_percent = 0;
};

KvShares kv_shares(const LoadedKvTables& tables, uint64_t heads, uint64_t layers, uint64_t leaf_bytes);

// The store chunks and second lumps for a cache of `slots` slots under these shares.
std::pair<uint64_t, uint64_t> kv_extra_counts(const KvShares& shares, uint64_t leaf_bytes, uint64_t slots,
                                              uint64_t layers, uint64_t heads);

struct KvReportState {
  std::array<uint32_t, 12> counters{};
  uint32_t lost_writes = 0;
  uint32_t changed_writes = 0;
  uint64_t value = 0;
  uint64_t lost_total = 0;
  uint64_t overflows = 0;
  uint32_t lost_seen = 0;
  uint32_t changed_seen = 0;
};

struct LosslessKvCache {
  std::vector<DeviceBuffer> leaves;      // one per layer: leaf bytes x slots
  std::vector<DeviceBuffer> key_tables;  // one per layer: KV heads x 128 bases
  std::vector<DeviceBuffer> value_tables;
  std::unordered_set<uint32_t> lost_slots;
  uint64_t heads = 0;
  uint64_t head_size = kKvHeadSize;
  uint64_t bay = 0;
  uint64_t leaf_bytes = 0;
  DeviceBuffer store;
  uint64_t store_chunks = 0;
  DeviceBuffer second;
  uint64_t second_lumps = 0;
  uint64_t layers = 0;
  uint64_t group = 1;  // query heads per KV head
  uint64_t slots = 0;
  DeviceBuffer report;  // 64 + 8 x queue bytes
  DeviceBuffer slot_groups;
  uint64_t queue = 0;
  DeviceBuffer slot_index;  // 0 .. slots - 1
  uint64_t device_bytes = 0;
  uint64_t table_positions = 0;
  KvReportState state;
};

// Bytes of cache per position for these tables.
Result<double, std::string> kv_bytes_per_position(const GpuLibrary& lib, const LoadedKvTables& tables);

Result<LosslessKvCache, std::string> make_lossless_kv_cache(const GpuLibrary& lib, const LoadedKvTables& tables,
                                                            uint64_t heads, uint64_t group, uint64_t layers,
                                                            uint64_t positions, uint64_t queue);

// The cache of an engine built without tables (calibration): it holds no sequence.
Result<LosslessKvCache, std::string> make_empty_kv_cache(uint64_t heads, uint64_t group, uint64_t layers);

struct KvReportRead {
  std::vector<uint32_t> lost;
  std::vector<uint32_t> changed;
  bool overflowed = false;
};

// The slots a queue received since it was last read, ascending, and whether some were overwritten.
Result<std::pair<std::vector<uint32_t>, bool>, std::string> read_kv_queue(LosslessKvCache& cache, int queue,
                                                                          uint32_t writes, uint32_t seen);
Result<KvReportRead, std::string> read_kv_report(LosslessKvCache& cache, std::span<const uint32_t, 16> header);
Status check_kv_report(LosslessKvCache& cache, std::span<const uint32_t, 16> header);
Status check_kv_after_step(LosslessKvCache& cache);

}  // namespace pelk
