// The statistics of the KV tables: quantiles, window bases, the sweep's per-token needs and
// the store meta made from them.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/kvplan.h"
#include "tests/engine/calib/byte_tokenizer.h"

namespace pelk {
namespace {

using nlohmann::json;

TEST(KvPlan, Quantile) {
  struct Case {
    std::vector<int64_t> values;
    float q;
    int64_t want;
  } cases[] = {
      {{}, 0.5f, 0},      {{5}, 0.0f, 5},          {{5}, 0.999f, 5},       {{0, 10}, 0.99f, 9},
      {{0, 1000}, 0.999f, 999}, {{10, 0, 5}, 0.5f, 5}, {{1, 2, 3, 4}, 0.0f, 1}, {{-10, 10}, 0.5f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(quantile(c.values, c.q), c.want) << c.values.size() << " " << c.q;
}

TEST(KvPlan, BestBase) {
  struct Case {
    std::vector<std::pair<int, int64_t>> counts;
    uint32_t want;
  } cases[] = {
      {{}, 0},
      {{{3, 1}, {4, 5}, {5, 2}}, 0},
      {{{127, 9}}, 120},
      {{{10, 1}, {40, 3}, {41, 3}}, 34},
      {{{20, 4}, {60, 4}}, 13},  // equal windows: the lowest start
  };
  for (const auto& c : cases) {
    std::array<int64_t, 128> h{};
    for (auto [bin, n] : c.counts) h[bin] = n;
    EXPECT_EQ(best_base(h), c.want);
  }
}

TEST(KvPlan, SweepCountsChunksAboveTheBay) {
  // bay 100, capacity 1124; one token per row of 4 layers.
  std::vector<uint32_t> needs = {
      0,    50,  100, 100,   // all within the bay: no chunks
      101,  164, 165, 0,     // 1 + 1 + 2 chunks
      1125, 200, 0,   0,     // over the capacity once; 200 is 2 chunks
  };
  SweepStats s = sweep_stats(needs, 4, 100, 1124);
  ASSERT_EQ(s.mean_chunks.size(), 3u);
  EXPECT_EQ(s.mean_chunks, (std::vector<float>{0.0f, 1.0f, 0.5f}));
  EXPECT_EQ(s.over, (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(s.largest, (std::vector<uint32_t>{100, 165, 1125}));
}

TEST(KvPlan, TextTokens) {
  auto tok = byte_tokenizer();
  const std::unordered_set<uint32_t> excluded = {259};
  EXPECT_TRUE(is_text_token(excluded, *tok, 'a'));
  EXPECT_TRUE(is_text_token(excluded, *tok, 256));
  EXPECT_FALSE(is_text_token(excluded, *tok, 258));  // decodes to a replacement character
  EXPECT_FALSE(is_text_token(excluded, *tok, 259));
  EXPECT_FALSE(is_text_token({}, *tok, 0xC3));       // a lone lead byte
}

TEST(KvPlan, StoreMeta) {
  auto tok = byte_tokenizer();
  // 260 tokens of 2 layers; capacity 10: ids 'a', 256 and 258 are hard, 'a' at both layers.
  std::vector<uint32_t> needs(260 * 2, 0);
  needs['a' * 2] = 11;
  needs['a' * 2 + 1] = 12;
  needs[256 * 2] = 30;
  needs[258 * 2 + 1] = 11;
  needs[7 * 2] = 9;  // within capacity, above the bay 0: the worst mean, one chunk of two layers
  SweepStats s = sweep_stats(needs, 2, 0, 10);
  auto pairs = make_store_meta(s, 0, 10, 260, {259}, *tok);
  json got = json::parse(report_json_text(KvReport::object(pairs)));
  EXPECT_EQ(got["hard"], 3);
  EXPECT_EQ(got["hard_text"], 2);
  EXPECT_EQ(got["hard_ids"], 1);
  EXPECT_EQ(got["hard_text_ids"], json::array({97, 256}));
  EXPECT_EQ(got["hard_text_tokens"], json::array({"a", "é"}));
  EXPECT_EQ(got["hard_ids_sample"], json::array({258}));
  EXPECT_EQ(got["hard_worst_leaf_need"], 30);
  EXPECT_EQ(got["second_layers"], 2);
  EXPECT_EQ(got["worst_token"], 7);
  EXPECT_EQ(got["worst_chunks_per_layer_leaf"], 0.5);
  EXPECT_EQ(got["median_chunks_per_layer_leaf"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"swept", "bay", "capacity", "worst_chunks_per_layer_leaf", "worst_token",
                                            "median_chunks_per_layer_leaf", "hard", "hard_text", "hard_ids",
                                            "hard_text_ids", "hard_text_tokens", "hard_ids_sample",
                                            "hard_worst_leaf_need", "second_layers"}));
}

TEST(KvPlan, NamesDigestAndRefusal) {
  EXPECT_EQ(layer_names(2), (std::vector<std::string>{"model.layers.0.self_attn.attn", "model.layers.1.self_attn.attn"}));
  EXPECT_EQ(corpus_digest_hex(""), "cbf29ce484222325");
  EXPECT_EQ(corpus_digest_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(kv_refusal_text().size(), 81u);
}

}  // namespace
}  // namespace pelk
