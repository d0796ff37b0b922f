// The greedy acceptance of a speculative round: how many leading proposals the main model's
// argmax rows confirm, each row judging the proposal after it.
#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace pelk
