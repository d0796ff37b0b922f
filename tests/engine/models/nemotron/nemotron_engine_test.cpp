// The Nemotron-H builder on the simulated device over tiny checkpoints: the model shapes it
// refuses in its own words (no groups already in the configuration's), the ratio of
// query to key-value heads it still runs, the context limit rounded up to 16, the one-row pass
// from chunk 0, and no graph for a layer list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/nemotron/engine.h"
#include "tests/engine/models/nemotron/nh_model.h"
#include "tests/engine/weights/sim.h"

namespace pelk {
namespace {

using test::RecordingFactory;
using test::TinyNh;

class NhEngineTest : public test::SimDeviceTest {
 protected:
  static void SetUpTestSuite() {
    test::SimDeviceTest::SetUpTestSuite();
#ifdef PELK_GPULIB_PATH
    ::setenv("PELK_GPU_LIB", PELK_GPULIB_PATH, 1);  // the builder loads the library by this name
#endif
  }
};

// Mamba-2 heads of 64 with a state of 128 and attention heads of 128: the shapes the engine runs.
std::vector<test::Edit> runnable(std::vector<test::Edit> more = {}) {
  std::vector<test::Edit> edits = {{"ssm_state_size", "128"}, {"head_dim", "128"}};
  edits.insert(edits.end(), more.begin(), more.end());
  return edits;
}

const std::string kRuns =
    ": this engine runs heads of 64 channels, a state of 128, a convolution of 4 and attention heads of 128";

TEST_F(NhEngineTest, RefusesShapesItDoesNotRun) {
  struct Case {
    std::vector<test::Edit> edits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "Mamba-2 heads of 64 channels with a state of 32, a convolution of 4, attention heads of 64" + kRuns},
      {runnable({{"mamba_head_dim", "128"}}),
       "Mamba-2 heads of 128 channels with a state of 128, a convolution of 4, attention heads of 128" + kRuns},
      {runnable({{"num_attention_heads", "17"}}),
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 4, attention heads of 128" + kRuns},
  };
  for (const Case& c : cases) {
    TinyNh model(c.edits);
    RecordingFactory f;
    NhOptions o;
    o.context = 64;
    o.graphs = false;
    auto e = make_nemotron_h_engine(model.dir.str(), o, f.factory());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error);
  }
  // No groups: the configuration itself is refused, before anything divides by them.
  test::ScratchDir dir;
  dir.write("config.json", test::tiny_nh_config(runnable({{"n_groups", "0"}})));
  RecordingFactory f;
  auto e = make_nemotron_h_engine(dir.str(), NhOptions{}, f.factory());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), dir.str() + "/config.json: 2 Mamba-2 heads to 0 groups");
}

TEST_F(NhEngineTest, BuildsSixteenQueryHeadsAKeyValueHeadAndRoundsTheContext) {
  TinyNh model(runnable({{"num_attention_heads", "16"}}));
  for (auto [context, chunk, limit, rows] : {std::tuple{1000, 0, 1008, 1}, std::tuple{1024, 48, 1024, 48}}) {
    RecordingFactory f;
    NhOptions o;
    o.context = uint64_t(context);
    o.chunk = uint64_t(chunk);
    o.graphs = true;  // the stand-in block cannot run, but a layer list never captures
    o.layers = std::vector<uint64_t>{0, 1, 2, 3};
    auto e = make_nemotron_h_engine(model.dir.str(), o, f.factory());
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->context_limit(), uint64_t(limit));
    EXPECT_EQ(e->chunk(), uint64_t(rows));
    EXPECT_FALSE(e->graph);
    EXPECT_EQ(e->kv_cache.bytes, 1 * 1 * uint64_t(limit) * 512);
    EXPECT_EQ(e->ssm_states.bytes, 2 * 2 * 32768u);
    EXPECT_EQ(e->conv_states.bytes, (128 + 256) * 2 * 6u);
  }
}

}  // namespace
}  // namespace pelk
