// The dense engine's graph captures run a warm-up step that writes into the KV cache; the engine
// must leave the cache as it found it, so that the library's counts of chunks and lumps in use
// keep matching the units taken in the memories' allocation bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "core/kv.h"
#include "models/dense/engine.h"
#include "models/dense/forward.h"
#include "tests/engine/models/dense/dense_fixture.h"

namespace pelk {
namespace {

// Units taken in a memory of n units: its allocation bits come first, padded to 16 bytes.
uint64_t units_taken(const DeviceBuffer& memory, uint64_t n) {
  std::vector<uint32_t> bits(((n + 31) / 32 + 3) / 4 * 4);
  EXPECT_FALSE(read_device_32_at(memory, 0, bits));
  uint64_t taken = 0;
  for (uint32_t w : bits) taken += std::popcount(w);
  return taken;
}

struct Counts {
  uint32_t chunks = 0, lumps = 0;
};

Counts counts_now(const DenseEngine& e) {
  std::array<uint32_t, 16> header{};
  EXPECT_FALSE(read_device_32_at(e.kv.report, 0, header));
  return {header[3], header[8]};
}

class KvWarmUp : public test::DeviceSuite {};

TEST_F(KvWarmUp, CapturedGraphsLeaveNoUnitTaken) {
  test::ScratchDir dir;
  const ModelConfig config = test::write_tiny_model(dir);
  // Bases far above the model's values: every key and value is outside its window, so the
  // warm-up token alone takes chunks in every layer, and whole slots take lumps.
  const LoadedKvTables tables = test::tables_with_base(config, 120);

  DenseOptions options;
  options.ctx = 64;
  options.rows = 32;
  options.graphs = true;
  options.sequences = 2;
  auto built = make_dense_engine(dir.str(), options, tables);
  ASSERT_TRUE(built) << built.error();
  DenseEngine& e = *built;
  ASSERT_TRUE(e.decode_graph);
  ASSERT_TRUE(e.batch_graphs[2]);

  EXPECT_EQ(units_taken(e.kv.store, e.kv.store_chunks), 0u);
  EXPECT_EQ(units_taken(e.kv.second, e.kv.second_lumps), 0u);
  EXPECT_EQ(counts_now(e).chunks, 0u);
  EXPECT_EQ(counts_now(e).lumps, 0u);

  // A request through the graphs: the counts are the units taken.
  SamplingParams params;
  params.sampling.temperature = 0;
  params.max_tokens = 6;
  params.ignore_eos = true;
  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 27; ++i) prompt.push_back((i * 37 + 11) % 128);
  auto g = e.serve_requests(prompt, params, [](uint32_t) { return true; });
  ASSERT_TRUE(g) << g.error();
  ASSERT_EQ(g->tokens.size(), 6u);
  const Counts c = counts_now(e);
  EXPECT_EQ(c.chunks, units_taken(e.kv.store, e.kv.store_chunks));
  EXPECT_EQ(c.lumps, units_taken(e.kv.second, e.kv.second_lumps));
  EXPECT_GT(c.chunks + c.lumps, 0u);
}

}  // namespace
}  // namespace pelk
