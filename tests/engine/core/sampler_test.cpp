// The sampler's rules on small rows whose answers are known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/sampler.h"

namespace pelk {
namespace {

// Runs the sampler on rows of a few logits and checks the chosen token together with the state a
// choice leaves behind: generator words, recorded tokens and per-token counts. A sampling test
// builds its state from settings through state_of, then calls a sampling function on it. The
// full-row path comes first; the candidate path, which may decline and leave the row to decide,
// draft checks and log-probabilities follow. State carries over between calls, so their order
// within a test matters.
constexpr float kInf = std::numeric_limits<float>::infinity();

SamplingPart greedy_settings() {
  SamplingPart p;
  p.temperature = 0;
  return p;
}

SamplerState state_of(SamplingPart p, std::vector<uint32_t> context = {}) {
  return count_context_tokens(std::move(p), context);
}

// The output mix of SplitMix64 alone; the caller passes a state word that has already been
// advanced.
uint64_t splitmix_out(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

TEST(ContextCounts, RepetitionPenaltyDecidesWhatIsCounted) {
  SamplingPart rep;
  rep.repetition_penalty = 1.1f;
  auto s = state_of(rep, {5, 7, 5, 5});
  EXPECT_EQ(s.repetition_counts, (std::unordered_map<uint32_t, uint32_t>{{5, 3}, {7, 1}}));

  // Presence penalties look at generated tokens only, so the context is not counted for them.
  SamplingPart presence;
  presence.presence_penalty = 0.5f;
  EXPECT_TRUE(state_of(presence, {5, 7, 5, 5}).repetition_counts.empty());
  EXPECT_TRUE(state_of(rep, {}).repetition_counts.empty());

  // NaN compares unequal to 1, so it counts as a penalty that is switched on.
  SamplingPart nan_penalty;
  nan_penalty.repetition_penalty = std::nanf("");
  EXPECT_EQ(state_of(nan_penalty, {9}).repetition_counts.size(), 1u);
}

TEST(ContextCounts, SeedGivesTheSplitMixWords) {
  auto s = state_of(SamplingPart{});
  // The inputs are 2 and 5 times 0x9E3779B97F4A7C15 modulo 2^64, so words 0 and 3 lie three
  // SplitMix64 steps apart.
  EXPECT_EQ(s.generator[0], splitmix_out(0x3C6EF372FE94F82Aull));
  EXPECT_EQ(s.generator[3], splitmix_out(0x1715609F7C746C69ull));
  SamplingPart seeded;
  seeded.seed = 42;
  auto a = state_of(seeded), b = state_of(seeded);
  EXPECT_TRUE(std::equal(a.generator, a.generator + 4, b.generator));
  // States built from equal settings share nothing: a count added to one must not show in the
  // other.
  a.output_counts[3] = 1;
  EXPECT_TRUE(b.output_counts.empty());
}

TEST(Greedy, TiesAndEmptyRows) {
  struct Case {
    std::vector<float> row;
    uint32_t want;
  } cases[] = {
      {{1, 3, 3, 2}, 1},
      {{-kInf, -kInf, -kInf}, 0},
      {{std::nanf(""), 1, std::nanf("")}, 1},
      {{0.5f}, 0},
  };
  // A tie goes to the lowest id, a NaN never wins, and a row of only -infinity still yields token
  // 0.
  for (const auto& c : cases) {
    auto s = state_of(greedy_settings());
    EXPECT_EQ(sample_token(s, c.row), c.want);
    EXPECT_EQ(s.recorded, 1u);
  }
  SamplingPart negative;
  negative.temperature = -1;
  auto s = state_of(negative);
  EXPECT_EQ(sample_token(s, std::vector<float>{0, 2, 1}), 1u);
}

TEST(TopK, OneIsTheBestAndStillDraws) {
  SamplingPart p;
  p.top_k = 1;
  auto s = state_of(p);
  // Even with a single token left to choose from, the call must advance the generator.
  const uint64_t before = s.generator[0];
  EXPECT_EQ(sample_token(s, std::vector<float>{1, 5, 5, 0}), 1u);
  EXPECT_NE(s.generator[0], before);
  auto flat = state_of(p);
  EXPECT_EQ(sample_token(flat, std::vector<float>(10, 0.25f)), 0u);
}

TEST(Filters, FlatRowIsDrawnEvenly) {
  std::map<uint32_t, int> seen;
  auto s = state_of(SamplingPart{});
  const std::vector<float> row(4, 1.0f);
  for (int i = 0; i < 4000; ++i) seen[sample_token(s, row)]++;
  ASSERT_EQ(seen.size(), 4u);
  // An even draw has a standard deviation of sqrt(4000 x 1/4 x 3/4), about 27, so 150 is more than
  // five of them.
  for (auto [id, n] : seen) EXPECT_NEAR(n, 1000, 150) << id;
}

TEST(Filters, MinPKeepsAtLeastOne) {
  SamplingPart p;
  // A threshold of five times the best probability would drop every token; the best one must
  // survive it, whatever the seed.
  p.min_p = 5;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    p.seed = seed;
    auto s = state_of(p);
    EXPECT_EQ(sample_token(s, std::vector<float>{0, 0.1f, 0.2f}), 2u);
  }
}

TEST(Filters, OutOfRangeBiasAndAllowedIdsAreIgnored) {
  SamplingPart p = greedy_settings();
  // Token 7 is outside the row of three and is skipped, while the two entries for token 1 add up
  // to 20.
  p.logit_bias = {{7, 100}, {1, 10}, {1, 10}};
  auto s = state_of(p);
  EXPECT_EQ(sample_token(s, std::vector<float>{15, 0, 1}), 1u);  // 0 + 20 beats 15

  SamplingPart allowed = greedy_settings();
  allowed.allowed_token_ids = {2, 99};
  auto a = state_of(allowed);
  EXPECT_EQ(sample_token(a, std::vector<float>{9, 8, 1}), 2u);
  EXPECT_EQ(a.allowed_size, 3u);
  // Token 3 has the best logit but is not allowed. A mask still sized for three tokens would say
  // nothing about it.
  EXPECT_EQ(sample_token(a, std::vector<float>{9, 8, 1, 50}), 2u);  // mask rebuilt for 4
  EXPECT_EQ(a.allowed_size, 4u);
}

TEST(Filters, HeldBackUntilMinTokens) {
  SamplingPart p = greedy_settings();
  p.min_tokens = 3;
  auto s = state_of(p);
  // Token 2 has the best logit but stays barred while fewer than three tokens are recorded, so it
  // first wins on the fourth call.
  s.held_back = {2};
  const std::vector<float> row{0, 1, 5};
  EXPECT_EQ(sample_token(s, row), 1u);
  EXPECT_EQ(sample_token(s, row), 1u);
  EXPECT_EQ(sample_token(s, row), 1u);
  EXPECT_EQ(sample_token(s, row), 2u);
}

TEST(Penalties, RepetitionDividesPositiveAndMultipliesTheRest) {
  // With a bias on token 3 each comparison shows the penalised logit exactly.
  struct Case {
    float logit, bias_winner;
    uint32_t want;
  } cases[] = {
      {4, 1.99f, 0}, {4, 2.01f, 1},     // 4 -> 2
      {-4, -8.01f, 0}, {-4, -7.99f, 1},  // -4 -> -8
      {0, -0.01f, 0}, {0, 0.01f, 1},     // 0 stays
  };
  for (const auto& c : cases) {
    SamplingPart p = greedy_settings();
    p.repetition_penalty = 2;
    // Token 0 occurs three times, yet the penalty applies once: 4 becomes 2, not 0.5. Token 1 is
    // not in the context, so its logit stays as given and brackets the result from both sides.
    auto s = state_of(p, {0, 0, 0});
    EXPECT_EQ(sample_token(s, std::vector<float>{c.logit, c.bias_winner}), c.want) << c.logit;
  }
}

TEST(Penalties, PresenceAndFrequencyCountOnlyGenerated) {
  SamplingPart p = greedy_settings();
  p.presence_penalty = 0.5f;
  p.frequency_penalty = 0.25f;
  // Were these four context tokens counted too, token 0 would fall to 3 - (6 x 0.25 + 0.5) = 1 and
  // lose the second comparison below.
  auto s = state_of(p, {0, 0, 0, 0});
  s.output_counts[0] = 2;
  // 3 - (2 x 0.25 + 0.5) = 2
  EXPECT_EQ(sample_token(s, std::vector<float>{3, 2.01f}), 1u);
  s.output_counts[0] = 2;
  // The first pick was token 1. A count left for it would lower 1.99 to 1.24, and the comparison
  // would no longer sit close to 2.
  s.output_counts.erase(1);
  EXPECT_EQ(sample_token(s, std::vector<float>{3, 1.99f}), 0u);
}

TEST(Seeds, SameSeedSameSequence) {
  SamplingPart p;
  p.seed = 7;
  p.top_p = 0.9f;
  p.temperature = 0.8f;
  auto a = state_of(p), b = state_of(p);
  std::vector<float> row{0.1f, 2, 1.5f, -1, 0.7f, 1.9f};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sample_token(a, row), sample_token(b, row));
}

std::vector<TokenCandidate> cands(std::vector<float> logits) {
  std::vector<TokenCandidate> c;
  // Ids start at 10 so that a returned list index cannot pass for a token id.
  for (uint32_t i = 0; i < logits.size(); ++i) c.push_back({i + 10, logits[i]});
  return c;
}

TEST(CandidatePath, DeclinesAndLeavesTheStateAlone) {
  struct Case {
    const char* what;
    SamplingPart p;
    bool nucleus;
    double total;
  };
  auto with = [](auto f) {
    SamplingPart p;
    f(p);
    return p;
  };
  Case cases[] = {
      {"top_k above the list", with([](SamplingPart& p) { p.top_k = 5; }), true, 10},
      {"repetition", with([](SamplingPart& p) { p.top_k = 2; p.repetition_penalty = 1.2f; }), true, 10},
      {"presence", with([](SamplingPart& p) { p.top_k = 2; p.presence_penalty = 0.1f; }), true, 10},
      {"bias", with([](SamplingPart& p) { p.top_k = 2; p.logit_bias = {{1, 1}}; }), true, 10},
      {"allowed", with([](SamplingPart& p) { p.top_k = 2; p.allowed_token_ids = {1}; }), true, 10},
      {"greedy", with([](SamplingPart& p) { p.top_k = 2; p.temperature = 0; }), true, 10},
      {"no top_p", with([](SamplingPart&) {}), true, 10},
      {"no nucleus", with([](SamplingPart& p) { p.top_p = 0.5f; }), false, 10},
      {"min_p", with([](SamplingPart& p) { p.top_p = 0.5f; p.min_p = 0.1f; }), true, 10},
      {"infinite total", with([](SamplingPart& p) { p.top_p = 0.5f; }), true, INFINITY},
      {"total below the list", with([](SamplingPart& p) { p.top_p = 0.5f; }), true, 1.0},
      // weights 1, 1, 1 of a total 4: the bounds put 0.5 at two candidates (0.50001) or three.
      {"nucleus bounds disagree", with([](SamplingPart& p) { p.top_p = 0.5f; }), true, 4.0},
  };
  // A declined call must neither record a token nor draw, because the caller then samples the full
  // row with the same state and must get what it would have got without the attempt.
  for (auto& c : cases) {
    auto s = state_of(c.p);
    const uint64_t g = s.generator[0];
    EXPECT_FALSE(sample_with_params(s, cands({1, 1, 1}), c.nucleus, c.total)) << c.what;
    EXPECT_EQ(s.recorded, 0u) << c.what;
    EXPECT_EQ(s.generator[0], g) << c.what;
  }
}

TEST(CandidatePath, ServesTopKAndNucleus) {
  SamplingPart k;
  k.top_k = 1;
  auto s = state_of(k);
  // A top_k within the list needs no total, so the nucleus flag and the total can be unset.
  EXPECT_EQ(sample_with_params(s, cands({3, 2, 1}), false, 0), 10u);
  EXPECT_EQ(s.recorded, 1u);
  EXPECT_EQ(s.output_counts[10], 1u);

  SamplingPart nucleus;
  nucleus.top_p = 0.5f;
  auto n = state_of(nucleus);
  // weights 1, e^-10, ... of a total 1.2: the first candidate alone reaches 0.5.
  EXPECT_EQ(sample_with_params(n, cands({5, -5, -6}), true, 1.2), 10u);
}

TEST(SampleOrArgmax, FallsBackToTheRowAndPassesItsError) {
  SamplingPart p = greedy_settings();
  auto s = state_of(p);
  // Greedy settings decline the candidates, so the row decides. Its answer, 1, cannot be mistaken
  // for candidate 10 or 11.
  CandidateSet set{false, 0, cands({1, 0})};
  int reads = 0;
  auto row = [&]() -> Result<std::vector<float>, std::string> {
    ++reads;
    return std::vector<float>{0, 4, 1};
  };
  auto t = sample_or_argmax(s, &set, row);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 1u);
  EXPECT_EQ(reads, 1);
  auto failing = []() -> Result<std::vector<float>, std::string> { return err(std::string("CUDA error 700")); };
  auto e = sample_or_argmax(s, nullptr, failing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "CUDA error 700");
}

TEST(Draft, GreedyAndOnlyCandidate) {
  auto g = state_of(greedy_settings());
  // The last argument is the draft token. The pair holds the token to use and whether the draft
  // was accepted; on a refusal the token is the sampler's own choice.
  EXPECT_EQ(sample_probabilities(g, std::vector<float>{0, 3, 1}, 1), std::make_pair(1u, true));
  EXPECT_EQ(sample_probabilities(g, std::vector<float>{0, 3, 1}, 2), std::make_pair(1u, false));
  SamplingPart k;
  k.top_k = 1;
  auto one = state_of(k);
  // With top_k 1 the best token holds all the probability, so a draft of it is accepted and any
  // other is refused.
  EXPECT_EQ(sample_probabilities(one, std::vector<float>{0, 3, 1}, 1), std::make_pair(1u, true));
  EXPECT_EQ(sample_probabilities(one, std::vector<float>{0, 3, 1}, 0), std::make_pair(1u, false));
}

TEST(RowToken, GreedyReadsOnlyForLogprobs) {
  auto s = state_of(greedy_settings());
  int reads = 0;
  auto row = [&]() -> Result<std::vector<float>, std::string> {
    ++reads;
    return std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7};
  };
  std::vector<TokenCandidate> gpu;
  // The list has 64 entries for a row of eight tokens: ids 7 down to 0, then token 0 repeated.
  for (uint32_t i = 0; i < 64; ++i) gpu.push_back({7 - std::min(i, 7u), static_cast<float>(7 - std::min(i, 7u))});
  auto plain = sample_row_token(s, std::nullopt, true, 7, gpu, row);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token, 7u);
  EXPECT_EQ(reads, 0);
  auto with_lp = sample_row_token(s, 5, true, 7, gpu, row);
  ASSERT_TRUE(with_lp);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(with_lp->token, 7u);
  ASSERT_TRUE(with_lp->logprobs);
  EXPECT_EQ(with_lp->logprobs->top.size(), 5u);
  EXPECT_EQ(with_lp->logprobs->top[0].first, 7u);
  double total = 0;
  // Logits are taken relative to the best, 7, so the chosen token has weight 1 and log-probability
  // -log(total), about -0.458.
  for (int i = 0; i < 8; ++i) total += std::exp(i - 7.0);
  EXPECT_NEAR(with_lp->logprobs->logprob, -std::log(total), 1e-12);
}

TEST(Logprobs, TokenOutsideTheRowAndLargeCounts) {
  // Token 5 has no logit in a row of two, which gives -infinity, and the three requested
  // alternatives shrink to the two that exist.
  auto lp = row_logprobs(std::vector<float>{1, 2}, 5, 3, {});
  EXPECT_EQ(lp.logprob, -std::numeric_limits<double>::infinity());
  ASSERT_EQ(lp.top.size(), 2u);
  EXPECT_EQ(lp.top[0].first, 1u);
  EXPECT_TRUE(row_logprobs(std::vector<float>{1, 2}, 0, 0, {}).top.empty());
  EXPECT_DOUBLE_EQ(row_logprobs(std::vector<float>{3}, 0, 1, {}).logprob, 0.0);
}

}  // namespace
}  // namespace pelk
