// The greedy acceptance of a speculative round: how many leading proposals the main model's
// argmax rows confirm, each row judging the proposal after it; and the rounds refused before any
// work on the device.
#include <gtest/gtest.h>

#include <vector>

#include "models/gemma4/engine.h"
#include "models/gemma4/rounds.h"

namespace pelk {
namespace {

TEST(Gemma4Rounds, CountsTheLeadingProposalsTheMainModelConfirms) {
  struct Case {
    const char* what;
    std::vector<uint32_t> proposals;  // t, then the draft's tokens
    std::vector<uint32_t> argmax;     // one a verification row
    uint64_t accepted;
  } cases[] = {
      {"no proposals: t alone", {7}, {3}, 0},
      {"every proposal agrees", {7, 1, 2, 3}, {1, 2, 3, 9}, 3},
      {"the first disagrees", {7, 1, 2, 3}, {4, 2, 3, 9}, 0},
      {"agreement after a disagreement does not count", {7, 1, 2, 3}, {1, 5, 3, 9}, 1},
      {"the last row never confirms anything", {7, 1}, {1, 1}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_accepted(c.proposals, c.argmax), c.accepted) << c.what;
}

// An engine past its prompt with main layers of the given kinds, on no device: the refusals come
// before the round touches one.
Gemma4Engine engine_of(std::vector<Gemma4LayerKind> kinds) {
  Gemma4Engine e;
  e.position = 5;
  e.sizes.capacity = 64;
  for (Gemma4LayerKind k : kinds) e.weights.layers.emplace_back().kind = k;
  return e;
}

TEST(Gemma4Rounds, RoundsWithoutADraftOrAMainLayerOfADraftLayersKindAreRefused) {
  using K = Gemma4LayerKind;
  Gemma4Engine bare = engine_of({K::sliding, K::global});
  EXPECT_EQ(spec_round(bare, 7, nullptr).error(), "no draft model");
  struct Case {
    std::vector<K> main, draft;
    const char* refusal;
  } cases[] = {
      {{K::sliding, K::sliding}, {K::sliding, K::global}, "a layer of each kind"},
      {{K::global}, {K::sliding}, "a layer of each kind"},
  };
  for (const Case& c : cases) {
    Gemma4Engine e = engine_of(c.main);
    e.draft.emplace();
    e.draft->tokens_per_round = 3;
    for (K k : c.draft) e.draft->weights.layers.emplace_back().kind = k;
    EXPECT_EQ(spec_round(e, 7, nullptr).error(), c.refusal);
    EXPECT_TRUE(e.draft.has_value()) << "the drafter stays with the engine";
    EXPECT_EQ(e.position, 5u);
  }
  Gemma4Engine fresh = engine_of({K::sliding});
  fresh.draft.emplace();
  fresh.position = 0;
  EXPECT_EQ(spec_round(fresh, 7, nullptr).error(), "spec_round before a prompt");
}

}  // namespace
}  // namespace pelk
