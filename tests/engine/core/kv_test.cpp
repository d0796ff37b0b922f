// The lossless KV cache's sizing, its build on the simulated device with the GPU library, and
// the reading of the library's report queues.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/kv.h"
#include "models/dense/model.h"

namespace pelk {
namespace {

LoadedKvTables tables_of(uint64_t layers, uint64_t heads, std::optional<double> worst, uint64_t hard) {
  LoadedKvTables t;
  t.layers = layers;
  t.heads = heads;
  t.worst_chunks_per_layer_leaf = worst;
  t.hard = hard;
  t.bay = 15;
  t.k.resize(layers * heads * 128);
  t.v.resize(layers * heads * 128);
  for (size_t i = 0; i < t.k.size(); ++i) {
    t.k[i] = static_cast<uint8_t>(i % 121);
    t.v[i] = static_cast<uint8_t>((i * 7) % 121);
  }
  return t;
}

// The second share is the GPU library's: H x F x 2048 / (leaf bytes x L) rounded to a whole
// percent and read as hundredths, so 8 heads, 32 layers and 100,000-byte leaves give 0.13.
TEST(KvSizing, SharesAndCountsOfTheWorkedExample) {
  struct Case {
    std::optional<double> worst;
    uint64_t hard;
    double store, second;
    uint64_t chunks, lumps;
  } cases[] = {
      {2.5, 0, 0.65, 0.13, 81920, 260},
      {2.5, 3, 0.65, 0.77, 81920, 1540},
      {0.1, 0, 0.5, 0.13, 63015, 260},  // below 0.5 percent: 0.5
      {100, 0, 15, 0.13, 1890461, 260},
      {std::nullopt, 0, 1.3, 0.13, 163840, 260},
  };
  for (const auto& c : cases) {
    auto t = tables_of(32, 8, c.worst, c.hard);
    KvShares s = kv_shares(t, 8, 32, 100000);
    EXPECT_DOUBLE_EQ(s.store_percent, c.store);
    EXPECT_DOUBLE_EQ(s.second_percent, c.second);
    auto [chunks, lumps] = kv_extra_counts(s, 100000, 1024, 32, 8);
    EXPECT_EQ(chunks, c.chunks) << c.store;
    EXPECT_EQ(lumps, c.lumps) << c.second;
  }
  auto [chunks, lumps] = kv_extra_counts(KvShares{0.65, 0.13}, 100000, 1, 1, 8);
  EXPECT_EQ(chunks, 1024u);  // tiny caches keep the minimums
  EXPECT_EQ(lumps, 256u);
}

// The cases the package's store_percent and second_percent are held to as well. A case marked
// "differs" gives each side its own result under "engine" and "package" and says why.
nlohmann::json shared_cases() {
  std::ifstream in(std::string(PELK_SOURCE_DIR) + "/tests/fixtures/kv_shares_cases.json");
  return nlohmann::json::parse(in).at("cases");
}

std::string label(const nlohmann::json& c) {
  return "heads " + c.at("heads").dump() + ", layers " + c.at("layers").dump() + ", worst " +
         c.at("worst_chunks_per_layer_leaf").dump() + ", hard " + c.at("hard").dump();
}

TEST(KvSizing, SharesOfTheSharedCases) {
  const nlohmann::json cases = shared_cases();
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    std::optional<double> worst;
    if (!c.at("worst_chunks_per_layer_leaf").is_null()) worst = c.at("worst_chunks_per_layer_leaf").get<double>();
    const auto heads = c.at("heads").get<uint64_t>(), layers = c.at("layers").get<uint64_t>();
    KvShares s = kv_shares(tables_of(layers, heads, worst, c.at("hard").get<uint64_t>()), heads, layers,
                           c.at("leaf_bytes").get<uint64_t>());
    const nlohmann::json own = c.contains("engine") ? c.at("engine") : nlohmann::json::object();
    auto want = [&](const char* key) { return (own.contains(key) ? own : c).at(key).get<double>(); };
    EXPECT_EQ(s.store_percent, want("store_percent")) << label(c);
    EXPECT_EQ(s.second_percent, want("second_percent")) << label(c);
  }
}

struct Sim : ::testing::Test {
  void SetUp() override {
    auto dev = open_device(0);
    if (!dev) GTEST_SKIP() << dev.error();
    auto bound = bind_gpu_library(PELK_GPULIB_PATH);
    ASSERT_TRUE(bound) << bound.error();
    lib = std::move(*bound);
  }
  GpuLibrary lib;
};

TEST_F(Sim, BytesPerPositionAgreeWithTheBinding) {
  for (uint64_t hard : {0, 5}) {
    auto t = tables_of(4, 2, 1.75, hard);
    auto ours = kv_bytes_per_position(lib, t);
    ASSERT_TRUE(ours) << ours.error();
    KvSizing s;
    s.tables = 1;
    s.value = 1.75;
    s.t = 4;
    s.a = 2;
    s.b = 128;
    s.c = 15;
    s.wide = hard;
    auto theirs = size_kv_cache(lib, s);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_DOUBLE_EQ(*ours, *theirs);
  }
}

// The leaf bytes the shared cases give both sides are the library's at the free bay of their heads.
TEST_F(Sim, LeafBytesOfTheSharedCases) {
  using LeafBytes = int32_t (*)(int64_t, int64_t, int64_t, int64_t*);
  for (const auto& c : shared_cases()) {
    int64_t bytes = 0;
    ASSERT_FALSE(check_gpu_lib(lib.error_string(), lib.as<LeafBytes>(GpuFn::kv_leaf_bytes)(
                                                       c.at("heads").get<int64_t>(), int64_t(kKvHeadSize),
                                                       c.at("bay").get<int64_t>(), &bytes)))
        << label(c);
    EXPECT_EQ(bytes, c.at("leaf_bytes").get<int64_t>()) << label(c);
  }
}

TEST_F(Sim, RefusesOtherModelsTables) {
  struct Case {
    uint64_t heads, layers, group;
    const char* error;
  } cases[] = {
      {2, 5, 2, "the tables are not this model's"},
      {3, 4, 2, "the tables are not this model's"},
      {2, 4, 9, "9 query heads to a KV head: not supported"},
      {2, 4, 0, "0 query heads to a KV head: not supported"},
  };
  for (const auto& c : cases) {
    auto cache = make_lossless_kv_cache(lib, tables_of(4, 2, 1.0, 0), c.heads, c.group, c.layers, 64, 256);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error(), c.error);
  }
  auto t = tables_of(4, 2, 1.0, 0);
  t.channels = 64;
  EXPECT_FALSE(make_lossless_kv_cache(lib, t, 2, 2, 4, 64, 256));
}

TEST_F(Sim, BuildsFromTheTables) {
  auto t = tables_of(3, 2, 1.0, 0);
  auto cache = make_lossless_kv_cache(lib, t, 2, 4, 3, 100, 256);
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(cache->slots, 7u);
  EXPECT_EQ(cache->leaves.size(), 3u);
  EXPECT_GE(cache->store_chunks, 1024u);
  EXPECT_GE(cache->second_lumps, 256u);
  std::vector<uint32_t> index(7);
  ASSERT_FALSE(read_device_32(cache->slot_index, index));
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(index[i], i);
  std::vector<uint32_t> keys(2 * 128 / 4);
  ASSERT_FALSE(read_device_32(cache->key_tables[2], keys));
  uint32_t want;
  std::memcpy(&want, t.k.data() + 2 * 2 * 128, 4);
  EXPECT_EQ(keys[0], want);
  EXPECT_EQ(cache->report.bytes, 64u + 8 * 256);
  uint64_t sum = cache->store.bytes + cache->second.bytes + cache->report.bytes + cache->slot_groups.bytes + 7 * 4;
  for (int l = 0; l < 3; ++l) sum += cache->leaf_bytes * 7 + 2 * 2 * 128;
  EXPECT_EQ(cache->device_bytes, sum);

  auto empty = make_empty_kv_cache(2, 4, 3);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->slots, 0u);
  EXPECT_EQ(empty->report.bytes, 2112u);
}

struct Report {
  std::array<uint32_t, 16> header{};
  std::vector<uint32_t> lost, changed;
};

// Writes the queues to the device and returns the header that names their write counts.
std::array<uint32_t, 16> post(LosslessKvCache& c, uint32_t lost_writes, const std::vector<uint32_t>& lost,
                              uint32_t changed_writes, const std::vector<uint32_t>& changed) {
  std::vector<uint32_t> words(16 + 2 * c.queue, 0);
  for (size_t i = 0; i < lost.size(); ++i) words[16 + i] = lost[i];
  for (size_t i = 0; i < changed.size(); ++i) words[16 + c.queue + i] = changed[i];
  words[12] = lost_writes;
  words[13] = changed_writes;
  EXPECT_FALSE(write_device_32(c.report, words));
  std::array<uint32_t, 16> h{};
  std::copy(words.begin(), words.begin() + 16, h.begin());
  return h;
}

TEST_F(Sim, ReadsTheReportQueues) {
  auto cache = make_lossless_kv_cache(lib, tables_of(1, 1, 1.0, 0), 1, 1, 1, 64, 4);
  ASSERT_TRUE(cache) << cache.error();
  LosslessKvCache& c = *cache;

  // Changed slots alone pass; lost ones (entries hold slot + 1) fail the check.
  EXPECT_FALSE(check_kv_report(c, post(c, 0, {}, 2, {3, 3})));
  EXPECT_EQ(check_kv_report(c, post(c, 2, {6, 2}, 2, {})), std::optional<std::string>(kKvNoRoomText));
  EXPECT_EQ(c.lost_slots, (std::unordered_set<uint32_t>{5, 1}));
  EXPECT_EQ(c.state.lost_total, 2u);

  // Seven more writes into a queue of four: only the last four are there, and it overflowed.
  auto read = read_kv_report(c, post(c, 9, {10, 11, 12, 13}, 2, {}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->lost, (std::vector<uint32_t>{9, 10, 11, 12}));
  EXPECT_TRUE(read->overflowed);
  EXPECT_EQ(c.state.overflows, 1u);

  // A write count that wrapped past 2^32.
  c.state.lost_seen = 0xFFFFFFFEu;
  auto wrapped = read_kv_queue(c, 0, 1, 0xFFFFFFFEu);
  ASSERT_TRUE(wrapped) << wrapped.error();
  // Entries 2, 3 and 0 of the queue (writes 0xFFFFFFFE, 0xFFFFFFFF and 0) were read.
  EXPECT_EQ(wrapped->first, (std::vector<uint32_t>{9, 11, 12}));
  EXPECT_FALSE(wrapped->second);
}

TEST(SharedBuffers, LargestMatrix) {
  const MatrixShape shapes[] = {{4096, 4096}, {11008, 4096}};
  EXPECT_EQ(largest_matrix_bytes(shapes, 16), std::make_pair(true, uint64_t(90177536)));
  EXPECT_EQ(largest_matrix_bytes({}, 16), std::make_pair(false, uint64_t(16)));
}

TEST_F(Sim, CandidateBuffers) {
  auto c = alloc_step_buffers(151936);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ids.bytes, 256u);
  EXPECT_EQ(c->values.bytes, 256u);
  EXPECT_EQ(c->extra.bytes, 8u);
  EXPECT_EQ(c->host.bytes, 520u);
  EXPECT_EQ(c->next.tag, 2);
  EXPECT_EQ(c->last.tag, 2);
  EXPECT_FALSE(c->gpu_off);
  std::vector<uint32_t> zero(64, 1);
  ASSERT_FALSE(read_device_32(c->ids, zero));
  EXPECT_EQ(zero, std::vector<uint32_t>(64, 0));
}

}  // namespace
}  // namespace pelk
