/*
 * Holds the arithmetic behind the KV tables: choosing bases from histograms, measuring how much
 * extra room each token needs, and summing that up for the report. sweep_stats reduces the needs
 * per token and layer to three lists indexed by token id, and make_store_meta turns those lists
 * into named report values, asking the tokenizer which of the difficult tokens are ordinary text.
 * The functions share no state.
 */
#include "core/kvplan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/threads.h"

namespace pelk {

// Interpolates between the two sorted values around place q x (n - 1): for 10, 20, 30, 40 and q =
// 0.5 the place is 1.5 and the result 25. q must lie between 0 and 1, or the index leaves the
// list. The work is done in float, so integers above 2^24 may be rounded.
int64_t quantile(std::span<const int64_t> values, float q) {
  if (values.empty()) return 0;
  std::vector<float> sorted;
  sorted.reserve(values.size());
  for (int64_t v : values) sorted.push_back(static_cast<float>(v));
  std::sort(sorted.begin(), sorted.end());
  const float x = q * static_cast<float>(sorted.size() - 1);
  const float lo = std::floor(x), hi = std::ceil(x);
  const float a = sorted[static_cast<size_t>(lo)], b = sorted[static_cast<size_t>(hi)];
  const float f = x - lo;
  // Starting from the nearer end keeps the rounding error small on both sides.
  const float r = f < 0.5f ? a + f * (b - a) : b - (1.0f - f) * (b - a);
  if (std::isnan(r)) return 0;
  // The bounds are 2^63, where a cast to int64_t would be undefined. Within them the cast cuts
  // toward zero.
  if (r >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Finds the 8 neighbouring bins with the largest total by sliding a window: each step adds the bin
// entering and takes off the one leaving. The last start is 120, covering bins 120 to 127. On a
// tie the lowest start stays, so an empty histogram gives 0.
uint32_t best_base(std::span<const int64_t, 128> histogram) {
  int64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += histogram[i];
  int64_t best = sum;
  uint32_t start = 0;
  for (uint32_t s = 1; s <= 120; ++s) {
    sum += histogram[s + 7] - histogram[s - 1];
    if (sum > best) {
      best = sum;
      start = s;
    }
  }
  return start;
}

SweepStats sweep_stats(std::span<const uint32_t> needs, uint64_t layers, uint64_t bay, uint64_t capacity) {
  // The row count below divides by the number of layers.
  if (layers == 0) fatal("a sweep of no layers");
  SweepStats out;
  const uint64_t rows = needs.size() / layers;
  out.mean_chunks.reserve(rows);
  for (uint64_t t = 0; t < rows; ++t) {
    auto row = needs.subspan(t * layers, layers);
    uint32_t over = 0, largest = 0;
    uint64_t chunks = 0;
    for (uint32_t v : row) {
      largest = std::max(largest, v);
      // A need above capacity is counted as over and adds no chunks, but it has already gone into
      // largest. The mean still divides by all layers.
      if (v > capacity) {
        ++over;
        continue;
      }
      const int64_t above = static_cast<int64_t>(v) - static_cast<int64_t>(bay);
      // Only the part above bay takes chunks, rounded up to units of 64: with bay 15, a need of 79
      // takes one chunk and 80 takes two.
      if (above >= 1) chunks += static_cast<uint64_t>((above + 63) / 64);
    }
    out.mean_chunks.push_back(static_cast<float>(chunks) / static_cast<float>(layers));
    out.over.push_back(over);
    out.largest.push_back(largest);
  }
  return out;
}

// A token counts as text when decoding it and encoding the result gives back exactly that one id.
// Tokens that hold only part of a character, or whose text is encoded differently, fail this.
bool is_text_token(const std::unordered_set<uint32_t>& excluded, const Tokenizer& tokenizer, uint32_t id) {
  if (excluded.count(id)) return false;
  const uint32_t one[1] = {id};
  DecodedText text = tokenizer.decode(one, false);
  if (!text.ok()) return false;
  TokenIds ids = tokenizer.encode(text.text, false);
  return ids.ok() && ids.ids.size() == 1 && ids.ids[0] == id;
}

std::vector<std::pair<std::string, KvReport>> make_store_meta(const SweepStats& stats, uint64_t bay, uint64_t capacity,
                                                              uint64_t swept,
                                                              const std::unordered_set<uint32_t>& excluded,
                                                              const Tokenizer& tokenizer) {
  const size_t n = stats.mean_chunks.size();
  if (n == 0) fatal("a sweep of no tokens");
  std::vector<uint32_t> text_ids, other_ids;
  uint32_t hard_worst = 0, second_layers = 0;
  for (uint32_t id = 0; id < n; ++id) {
    second_layers = std::max(second_layers, stats.over[id]);
    // Tokens that fit in every layer are skipped, so the costly tokenizer round trip runs only for
    // the difficult ones. Ids are visited in ascending order, which leaves both lists sorted.
    if (stats.over[id] == 0) continue;
    hard_worst = std::max(hard_worst, stats.largest[id]);
    (is_text_token(excluded, tokenizer, id) ? text_ids : other_ids).push_back(id);
  }
  // Starting from the lowest float lets token 0 win even with a mean of 0; later ties keep the
  // lower id.
  float worst = -std::numeric_limits<float>::max();
  uint32_t worst_token = 0;
  for (uint32_t id = 0; id < n; ++id)
    if (stats.mean_chunks[id] > worst) {
      worst = stats.mean_chunks[id];
      worst_token = id;
    }
  std::vector<float> sorted = stats.mean_chunks;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this takes the lower of the two middle values: index 1 of 4.
  const float median = sorted[(n - 1) / 2];

  // Lists are cut to the given length to keep the report short, while the hard counts below cover
  // all ids.
  auto ids_of = [](const std::vector<uint32_t>& ids, size_t most) {
    std::vector<KvReport> items;
    for (size_t i = 0; i < ids.size() && i < most; ++i) items.push_back(KvReport::num(ids[i]));
    return KvReport::array(std::move(items));
  };
  std::vector<KvReport> texts;
  for (size_t i = 0; i < text_ids.size() && i < 8; ++i) {
    const uint32_t one[1] = {text_ids[i]};
    DecodedText d = tokenizer.decode(one, false);
    texts.push_back(KvReport::str(d.ok() ? d.text : std::string()));
  }
  return {
      {"swept", KvReport::num(static_cast<double>(swept))},
      {"bay", KvReport::num(static_cast<double>(bay))},
      {"capacity", KvReport::num(static_cast<double>(capacity))},
      {"worst_chunks_per_layer_leaf", KvReport::num4(worst)},
      {"worst_token", KvReport::num(worst_token)},
      {"median_chunks_per_layer_leaf", KvReport::num4(median)},
      {"hard", KvReport::num(static_cast<double>(text_ids.size() + other_ids.size()))},
      {"hard_text", KvReport::num(static_cast<double>(text_ids.size()))},
      {"hard_ids", KvReport::num(static_cast<double>(other_ids.size()))},
      {"hard_text_ids", ids_of(text_ids, 32)},
      {"hard_text_tokens", KvReport::array(std::move(texts))},
      {"hard_ids_sample", ids_of(other_ids, 64)},
      {"hard_worst_leaf_need", KvReport::num(hard_worst)},
      {"second_layers", KvReport::num(second_layers)},
  };
}

std::vector<std::string> layer_names(uint64_t layers) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < layers; ++i) names.push_back("model.layers." + std::to_string(i) + ".self_attn.attn");
  return names;
}

// This is the 64-bit FNV-1a hash, whose multiplication is meant to wrap. Reading bytes as unsigned
// keeps those above 127 from being sign-extended. The output has 16 digits with leading zeros,
// plus the terminator.
std::string corpus_digest_hex(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string kv_refusal_text() {
  return "this model's values do not suit the engine's cache, so the engine does not run it";
}

}  // namespace pelk
