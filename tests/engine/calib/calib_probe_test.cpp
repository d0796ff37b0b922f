// The calibration probe on the simulated device, in place of the dense engine's attention: what a
// prompt run in several steps measures of each span (class histograms, value counts, exceptions,
// the whole blocks of each step and their leaf needs), and the vocabulary sweep's lone tokens.
#include <gtest/gtest.h>

#include <numeric>

#include "calib/probe.h"
#include "tests/engine/models/dense/dense_fixture.h"

namespace pelk {
namespace {

constexpr uint64_t kLayers = 2, kChannels = 128, kPositions = 112;  // 7 blocks

class CalibProbeRun : public test::DeviceSuite {
 protected:
  void SetUp() override {
    DeviceSuite::SetUp();
    if (IsSkipped()) return;
    // The tiny model with heads of 128: 2 query heads over 1 KV head, 2 layers, 128 tokens.
    test::write_tiny_model(dir_);
  }
  // An engine of 36-row steps, so that 100 positions take three steps.
  DenseEngine engine(uint64_t rows) {
    DenseOptions options;
    options.ctx = 128;
    options.rows = rows;
    auto e = make_dense_engine(dir_.str(), options, std::nullopt);
    EXPECT_TRUE(e) << e.error();
    return std::move(*e);
  }

  test::ScratchDir dir_;
};

TEST_F(CalibProbeRun, StepsMeasureTheirPartOfEachSpan) {
  DenseEngine e = engine(36);
  auto made = make_calib_probe(e, {"a", "b"}, kPositions);
  ASSERT_TRUE(made) << made.error();
  CalibProbe& p = *made;
  std::vector<uint32_t> ids(100);
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = (i * 37 + 5) % 128;
  // Steps [0, 36), [36, 72), [72, 100); spans a [0, 10), b [10, 40), a [40, 100).
  p.spans = {{"a", 0, 10}, {"b", 10, 40}, {"a", 40, 100}};

  p.mode = ProbeMode::histogram;
  ASSERT_EQ(prefill_with_probe(p, ids), std::nullopt);
  auto histogram = read_device_u32_vec(p.histogram, p.histogram.bytes / 4);
  ASSERT_TRUE(histogram) << histogram.error();
  const uint64_t slice = kChannels * 128;
  for (uint64_t kind = 0; kind < 2; ++kind)
    for (uint64_t side = 0; side < 2; ++side)
      for (uint64_t layer = 0; layer < kLayers; ++layer) {
        auto at = histogram->begin() + int64_t(((kind * 2 + side) * kLayers + layer) * slice);
        EXPECT_EQ(std::accumulate(at, at + int64_t(slice), uint64_t{0}), (kind == 0 ? 70u : 30u) * kChannels)
            << kind << " " << side << " " << layer;
      }
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.value_counts, std::vector<uint64_t>(4, 0));

  // Held-out bases of 0: a window of classes 0 to 7 leaves nearly every value outside.
  p.mode = ProbeMode::exceptions;
  p.sequence = 1;
  ASSERT_EQ(prefill_with_probe(p, ids), std::nullopt);
  EXPECT_EQ(p.value_counts, (std::vector<uint64_t>{70 * kChannels, 70 * kChannels, 30 * kChannels, 30 * kChannels}));
  std::vector<uint64_t> exceptions(8);
  ASSERT_EQ(read_device_64(p.exceptions, exceptions), std::nullopt);
  for (uint64_t i = 0; i < 8; ++i) {
    const uint64_t kind = i / (2 * kLayers), layer = i % kLayers;  // counters [kind][side][layer]
    const uint64_t values = p.value_counts[kind * kLayers + layer];
    EXPECT_GT(exceptions[i], values * 9 / 10) << i;
    EXPECT_LE(exceptions[i], values) << i;
  }
  // Whole blocks of each step's part of a span, noted once per step: b's part [10, 36) gives block 1
  // and its part [36, 40) none; a's part [40, 72) gives block 3 (block 4 crosses the step) and
  // [72, 100) block 5.
  std::vector<std::array<uint64_t, 4>> items;
  for (const BlockItem& i : p.items) items.push_back({i.sequence, i.kind, i.first, i.end});
  EXPECT_EQ(items, (std::vector<std::array<uint64_t, 4>>{{1, 1, 1, 2}, {1, 0, 3, 4}, {1, 0, 5, 6}}));
  auto needs = read_device_u32_vec(p.block_needs, 2 * kLayers * p.blocks);
  ASSERT_TRUE(needs) << needs.error();
  for (uint64_t layer = 0; layer < kLayers; ++layer)
    for (uint64_t b = 0; b < p.blocks; ++b) {
      const uint32_t need = (*needs)[(1 * kLayers + layer) * p.blocks + b];
      if (b == 1 || b == 3 || b == 5) {
        EXPECT_GT(need, 16u * 2 * kChannels * 9 / 10) << layer << " " << b;
        EXPECT_LE(need, 16u * 2 * kChannels) << layer << " " << b;
      } else {
        EXPECT_EQ(need, 0u) << layer << " " << b;
      }
      EXPECT_EQ((*needs)[layer * p.blocks + b], 0u);  // sequence 0 was never measured
    }
}

TEST_F(CalibProbeRun, TheSweepMeasuresEachTokenAloneAndAttendsToItsOwnValues) {
  DenseEngine e = engine(64);
  auto made = make_calib_probe(e, {"a"}, kPositions);
  ASSERT_TRUE(made) << made.error();
  CalibProbe& p = *made;
  const uint64_t vocab = 128;
  auto needs = alloc_device_zeroed(vocab * kLayers * 4);
  auto counts = alloc_device_zeroed(vocab * kLayers * 2);
  auto bases = alloc_device_zeroed(2 * kLayers * kChannels);
  ASSERT_TRUE(needs && counts && bases);
  p.sweep_needs = std::move(*needs);
  p.sweep_counts = std::move(*counts);
  p.bases = std::move(*bases);
  p.mode = ProbeMode::sweep;
  p.sweep_start = 64;

  std::vector<uint32_t> ids(64), zeros(64, 0);
  for (uint32_t i = 0; i < 64; ++i) ids[i] = 64 + i;
  const std::vector<uint64_t> targets(64, 0);
  ASSERT_EQ(write_device_32(e.buffers.positions, zeros), std::nullopt);
  ASSERT_EQ(write_device_bytes(e.buffers.kv_targets, targets.data(), 64 * 8), std::nullopt);
  ASSERT_EQ(embed_tokens(e, ids), std::nullopt);
  StepInputs in;
  in.positions = e.buffers.positions.ptr;
  in.kv_targets = e.buffers.kv_targets.ptr;
  ASSERT_EQ(run_layers(e, 64, in, LogitsMode::none, std::nullopt, &p), std::nullopt);
  ASSERT_EQ(sync_stream(e.device), std::nullopt);

  // Rows land at their token's place; the ids before the step stay untouched.
  auto n = read_device_u32_vec(p.sweep_needs, vocab * kLayers);
  std::vector<uint16_t> c(vocab * kLayers);
  ASSERT_TRUE(n);
  ASSERT_EQ(read_device_u16(p.sweep_counts, c, c.size()), std::nullopt);
  for (uint64_t t = 0; t < vocab; ++t)
    for (uint64_t l = 0; l < kLayers; ++l) {
      if (t < 64) {
        EXPECT_EQ((*n)[t * kLayers + l], 0u);
        EXPECT_EQ(c[t * kLayers + l], 0u);
        continue;
      }
      EXPECT_GT(c[t * kLayers + l], 2 * kChannels * 9 / 10) << t << " " << l;  // zero bases: nearly all outside
      EXPECT_EQ((*n)[t * kLayers + l], c[t * kLayers + l] - 3u) << t << " " << l;  // one KV head holds 3 itself
    }

  // The last layer's attention output: both query heads hold the one KV head's values.
  std::vector<uint16_t> qkv(64 * 4 * 128), attention(64 * 2 * 128);
  ASSERT_EQ(read_device_16(e.buffers.qkv, 0, qkv), std::nullopt);
  ASSERT_EQ(read_device_16(e.buffers.attention, 0, attention), std::nullopt);
  for (uint64_t r = 0; r < 64; ++r)
    for (uint64_t h = 0; h < 2; ++h)
      for (uint64_t d = 0; d < 128; ++d)
        ASSERT_EQ(attention[(r * 2 + h) * 128 + d], qkv[r * 4 * 128 + 3 * 128 + d]) << r << " " << h << " " << d;

  // Reads past a buffer are refused in the system's words.
  std::vector<uint16_t> big(vocab * kLayers + 1);
  EXPECT_EQ(read_device_u16(p.sweep_counts, big, big.size()), "a read of 514 bytes at 0, past the buffer's 512");
}

}  // namespace
}  // namespace pelk
