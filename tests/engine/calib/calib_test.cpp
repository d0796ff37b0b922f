// The rules of first-set-up calibration: the sequence length from the span and the model's
// limit, the vocabulary sweep's steps, the refusal threshold, which part of a span a step
// measures, the bases and held-out bases, and the meta made from the counters and leaf needs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "calib/calib.h"

namespace pelk {
namespace {

using nlohmann::json;

json as_json(const KvReport& r) { return json::parse(report_json_text(r)); }

TEST(Calib, SequenceLengthFromSpanAndLimit) {
  struct Case {
    uint64_t span, limit, want;
  } cases[] = {
      {4096, 0, 4096},    {4096, 2048, 2047}, {4096, 4096, 4095}, {4096, 4100, 4096},
      {4096, 5000, 4096}, {4096, 4160, 4096}, {4096, 4161, 4096}, {40960, 40960, 40959},
      {8192, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(calibration_length(c.span, c.limit), c.want) << c.span << " " << c.limit;
}

TEST(Calib, SweepSteps) {
  using S = SweepStep;
  struct Case {
    uint64_t vocab, rows;
    std::vector<SweepStep> want;
  } cases[] = {
      {100, 4096, {S{0, 64, true}, S{64, 36, false}}},
      {50, 4096, {S{0, 50, false}}},
      {64, 4096, {S{0, 64, true}}},
      {4100, 4096, {S{0, 4096, true}, S{4096, 4, false}}},
      {200, 100, {S{0, 64, true}, S{64, 64, true}, S{128, 64, true}, S{192, 8, false}}},  // 100 rows: steps of 64
      {0, 4096, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sweep_steps(c.vocab, c.rows), c.want) << c.vocab << " " << c.rows;
  // A real vocabulary: steps of R, the last one shorter.
  auto steps = sweep_steps(151936, 4096);
  ASSERT_EQ(steps.size(), 38u);
  EXPECT_EQ(steps.back(), (S{151552, 384, true}));
}

TEST(Calib, RefusalAboveTheThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double k, v;
    bool refused;
  } cases[] = {
      {0.0015, 0, false}, {0.0016, 0, true}, {0, 0.0016, true}, {0.0015, 0.0015, false},
      {nan, 0.0016, true}, {nan, 0.001, false}, {0.0016, nan, true}, {nan, nan, false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv_refused(c.k, c.v), c.refused) << c.k << " " << c.v;
}

TEST(Calib, SpanPartsOfAStep) {
  struct Case {
    uint64_t first, end, step, rows;
    std::optional<SpanPart> want;
  } cases[] = {
      {10, 40, 0, 64, SpanPart{10, 40, 1, 2}},   // 30 positions, only the block [16, 32)
      {0, 20, 16, 32, SpanPart{16, 20, 1, 1}},   // ends inside the step's first rows: no whole block
      {0, 100, 0, 40, SpanPart{0, 40, 0, 2}},    // the step ends inside block 2 ...
      {0, 100, 40, 60, SpanPart{40, 100, 3, 6}}, // ... which the next step leaves out too
      {50, 60, 0, 50, std::nullopt},
      {0, 16, 16, 16, std::nullopt},
      {32, 48, 0, 4096, SpanPart{32, 48, 2, 3}},
  };
  for (const auto& c : cases) {
    auto got = span_part(c.first, c.end, c.step, c.rows);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.first << " " << c.step;
    if (!got) continue;
    EXPECT_EQ((std::array{got->a, got->b, got->first_block, got->end_block}),
              (std::array{c.want->a, c.want->b, c.want->first_block, c.want->end_block}))
        << c.first << " " << c.end << " " << c.step;
  }
}

TEST(Calib, KindsInByteOrder) {
  std::vector<CorpusDoc> docs = {{"prose", "a", {}}, {"code", "b", {}}, {"prose", "c", {}}, {"Table", "d", {}}};
  EXPECT_EQ(calib_kinds(docs), (std::vector<std::string>{"Table", "code", "prose"}));
}

TEST(Calib, BasesAndHeldOutBases) {
  // 2 kinds, 2 layers, 2 channels: histogram [kind][side][layer][channel][128].
  const uint64_t kinds = 2, layers = 2, channels = 2;
  std::vector<uint32_t> h(kinds * 2 * layers * channels * 128, 0);
  auto at = [&](uint64_t kind, uint64_t side, uint64_t layer, uint64_t channel, uint64_t bin) -> uint32_t& {
    return h[(((kind * 2 + side) * layers + layer) * channels + channel) * 128 + bin];
  };
  at(0, 0, 1, 1, 10) = 5;   // keys, layer 1, channel 1: kind 0 low, kind 1 high and heavier
  at(1, 0, 1, 1, 60) = 9;
  at(0, 1, 0, 0, 127) = 3;  // values, layer 0, channel 0: only kind 0
  CalibBases b = choose_bases(h, kinds, layers, channels);
  ASSERT_EQ(b.bases.size(), 2 * layers * channels);
  ASSERT_EQ(b.held_out.size(), kinds * 2 * layers * channels);
  auto base = [&](uint64_t side, uint64_t layer, uint64_t channel) { return b.bases[(side * layers + layer) * channels + channel]; };
  auto held = [&](uint64_t kind, uint64_t side, uint64_t layer, uint64_t channel) {
    return b.held_out[((kind * 2 + side) * layers + layer) * channels + channel];
  };
  EXPECT_EQ(base(0, 1, 1), 53);     // the lowest window that holds bin 60
  EXPECT_EQ(held(0, 0, 1, 1), 53);  // without kind 0: still kind 1's
  EXPECT_EQ(held(1, 0, 1, 1), 3);   // without kind 1: kind 0's bin 10
  EXPECT_EQ(base(1, 0, 0), 120);
  EXPECT_EQ(held(0, 1, 0, 0), 0);   // nothing left: an empty histogram
  EXPECT_EQ(held(1, 1, 0, 0), 120);
  EXPECT_EQ(base(0, 0, 0), 0);
  // No kinds: every base is 0.
  CalibBases none = choose_bases({}, 0, 2, 2);
  EXPECT_EQ(none.bases, std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(none.held_out.empty());
}

TEST(Calib, ExceptionRates) {
  // kinds x 2 x layers counters and kinds x layers values, 2 kinds of 2 layers.
  const std::vector<std::string> kinds = {"code", "prose"};
  const std::vector<uint64_t> exceptions = {
      1, 0,  // code keys, layers 0 and 1
      0, 3,  // code values
      0, 3,  // prose keys
      0, 3,  // prose values: at layer 1 as high as code's, met later: code's stays the worst
  };
  const std::vector<uint64_t> values = {1000, 1000, 0, 1000};
  RateMeta m = exception_rate_meta(kinds, 2, exceptions, values);
  json kind = as_json(m.per_kind), tensor = as_json(m.per_tensor), held = as_json(m.held_out_rate);
  EXPECT_EQ(kind["code"], (json{{"k", 0.0005}, {"v", 0.0015}, {"values", 2000}}));
  EXPECT_EQ(kind["prose"], (json{{"k", 0.003}, {"v", 0.003}, {"values", 1000}}));
  EXPECT_EQ(tensor["k"], (json{{"rate", 0.003}, {"worst", "model.layers.1.self_attn.attn (prose)"}}));
  EXPECT_EQ(tensor["v"], (json{{"rate", 0.003}, {"worst", "model.layers.1.self_attn.attn (code)"}}));
  EXPECT_EQ(held, (json{{"k", 0.003}, {"v", 0.003}}));
  EXPECT_DOUBLE_EQ(m.key_rate, 0.003);

  // Nothing exceeds 0: empty worst texts; rates of no values divide by 1.
  RateMeta zero = exception_rate_meta({"chat"}, 1, std::vector<uint64_t>{0, 0}, std::vector<uint64_t>{0});
  EXPECT_EQ(as_json(zero.per_tensor)["k"], (json{{"rate", 0}, {"worst", ""}}));
  EXPECT_EQ(as_json(zero.per_kind)["chat"]["values"], 0);
}

TEST(Calib, LeafBlocksLeavesAndDepths) {
  // 1 layer, 2 KV heads, 300 blocks per sequence; needs [sequence][layer][block][head].
  const uint64_t layers = 1, blocks = 300, heads = 2;
  std::vector<uint32_t> needs(2 * layers * blocks * heads, 0);
  auto need = [&](uint64_t seq, uint64_t block, uint64_t head) -> uint32_t& {
    return needs[((seq * layers) * blocks + block) * heads + head];
  };
  need(0, 0, 0) = 2;  // within the 3 a leaf holds: no bay need
  need(0, 0, 1) = 5;  // bay need 2
  need(0, 1, 0) = 10; // bay need 7
  need(1, 256, 1) = 4;
  const std::vector<BlockItem> items = {{0, 0, 0, 2}, {1, 1, 256, 257}, {0, 1, 5, 5}};
  LeafBlocks l = leaf_blocks(items, needs, layers, blocks, heads);
  EXPECT_EQ(l.totals, (std::vector<int64_t>{7, 10, 4}));
  EXPECT_EQ(l.bay_needs, (std::vector<int64_t>{2, 7, 1}));
  EXPECT_EQ(l.depths, (std::vector<uint64_t>{0, 16, 4096}));

  json leaves = as_json(leaves_meta(l));
  EXPECT_EQ(leaves, (json{{"n", 3}, {"total_mean", 7}, {"total_p99", 9}, {"total_max", 10},
                          {"bay_need_p99", 6}, {"bay_need_p999", 6}, {"bay_need_max", 7}}));
  json depth = as_json(by_depth_meta(l, 8192));
  EXPECT_EQ(depth, (json::array({
                       {{"from", 0}, {"leaves", 2}, {"bay_need_mean", 4.5}, {"bay_need_p999", 6}, {"bay_need_max", 7}},
                       {{"from", 4096}, {"leaves", 1}, {"bay_need_mean", 1}, {"bay_need_p999", 1}, {"bay_need_max", 1}},
                   })));
  // Windows run only up to the span, and empty ones are left out.
  EXPECT_EQ(as_json(by_depth_meta(l, 4096)).size(), 1u);
  LeafBlocks late;
  late.totals = {1, 2, 2};
  late.bay_needs = {1, 1, 2};
  late.depths = {8192, 8208, 8224};
  json only = as_json(by_depth_meta(late, 16384));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["from"], 8192);
  EXPECT_EQ(only[0]["bay_need_mean"], 1.333);

  json empty = as_json(leaves_meta(LeafBlocks{}));
  EXPECT_EQ(empty, (json{{"n", 0}, {"total_mean", 0}, {"total_p99", 0}, {"total_max", 0}, {"bay_need_p99", 0},
                         {"bay_need_p999", 0}, {"bay_need_max", 0}}));
}

}  // namespace
}  // namespace pelk
