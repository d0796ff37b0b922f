// The shapes the Nemotron-H engine runs and the sizes it fixes at build: the refusals in the
// builder's words (heads other than 64 and 128, a state or a convolution of another size, too
// many channels a group, 17 query heads a key-value head, a hidden size past 8192, and groups or
// key-value heads of 0 before anything divides by them), and the widths of a mixer.
#include <gtest/gtest.h>

#include "models/nemotron/sizes.h"
#include "tests/engine/weights/fixture.h"
#include "weights/inventory.h"

namespace pelk {
namespace {

NemotronHConfig config_of(const std::vector<test::Edit>& edits) {
  auto c = parse_config_nh(test::edited("nemotron_h.json", edits), "config.json", std::nullopt);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : NemotronHConfig{};
}

TEST(NhShapes, RefusalsInTheBuildersWords) {
  const std::string runs = ": this engine runs heads of 64 channels, a state of 128, a convolution of 4 and attention "
                           "heads of 128";
  struct Case {
    std::vector<test::Edit> edits;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"mamba_head_dim", "128"}},
       "Mamba-2 heads of 128 channels with a state of 128, a convolution of 4, attention heads of 128" + runs},
      {{{"ssm_state_size", "64"}},
       "Mamba-2 heads of 64 channels with a state of 64, a convolution of 4, attention heads of 128" + runs},
      {{{"conv_kernel", "3"}},
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 3, attention heads of 128" + runs},
      {{{"head_dim", "64"}},
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 4, attention heads of 64" + runs},
      // 16 heads of 64 in one group: 1024 channels a group runs; 32 heads (2048) do not.
      {{{"n_groups", "1"}}, std::nullopt},
      {{{"n_groups", "1"}, {"mamba_num_heads", "32"}},
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 4, attention heads of 128" + runs},
      // Query heads a key-value head: 16 runs, 17 does not.
      {{{"num_attention_heads", "16"}, {"num_key_value_heads", "1"}}, std::nullopt},
      {{{"num_attention_heads", "17"}, {"num_key_value_heads", "1"}},
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 4, attention heads of 128" + runs},
      {{{"hidden_size", "8192"}}, std::nullopt},
      {{{"hidden_size", "8256"}},
       "Mamba-2 heads of 64 channels with a state of 128, a convolution of 4, attention heads of 128" + runs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits.empty() ? "as it is" : c.edits[0].path + " " + *c.edits[0].value);
    EXPECT_EQ(check_nh_shapes(config_of(c.edits)), c.refusal);
  }
  // The configuration reader refuses these first; a record made otherwise is refused, not divided by.
  NemotronHConfig none = config_of({});
  none.n_groups = 0;
  EXPECT_EQ(check_nh_shapes(none),
            "0 groups of Mamba-2 heads and 2 key-value heads: this engine needs at least one of each");
  none = config_of({});
  none.num_key_value_heads = 0;
  EXPECT_EQ(check_nh_shapes(none),
            "8 groups of Mamba-2 heads and 0 key-value heads: this engine needs at least one of each");
}

TEST(NhSizes, WidthsOfTheMixerAndTheCaches) {
  // 16 Mamba heads in 8 groups, 8 attention heads over 2; pattern "M*ME".
  const NemotronHConfig c = config_of({});
  NhOptions o;
  o.context = 1000;
  o.chunk = 0;
  const NhSizes s = nh_sizes(c, o);
  EXPECT_EQ(s.chunk, 1u);
  EXPECT_EQ(s.capacity, 1008u);
  EXPECT_EQ(s.d_inner, 1024u);
  EXPECT_EQ(s.conv_dim, 1024u + 2048);
  EXPECT_EQ(s.in_proj_width, 129u * 16 + 256 * 8);
  // The model's in_proj rows are the width the engine computes.
  EXPECT_EQ(s.in_proj_width, nh_layer_pack_groups(c, 0)[0].members[0].rows);
  EXPECT_EQ(s.proj_width, s.in_proj_width);  // wider than q/k/v: 128 x 8 + 256 x 2
  EXPECT_EQ(std::pair(s.mamba_layers, s.attention_layers), std::pair(uint64_t(2), uint64_t(1)));
  // The caches: 2 key-value heads x 1 attention layer x 1008 positions x 512 bytes; 16 heads x 2
  // Mamba layers of 64 x 128 floats; 3072 channels x 2 layers x 3 bf16 rows.
  EXPECT_EQ(s.kv_cache_bytes, 2u * 1 * 1008 * 512);
  EXPECT_EQ(s.ssm_state_bytes, 16u * 2 * 64 * 128 * 4);
  EXPECT_EQ(s.conv_state_bytes, 3072u * 2 * 3 * 2);
  o.context = 1024;
  o.chunk = 2048;
  EXPECT_EQ(nh_sizes(c, o).capacity, 1024u);
  EXPECT_EQ(nh_sizes(c, o).chunk, 2048u);
  o.context = 0;
  EXPECT_EQ(nh_sizes(c, o).capacity, 0u);
  // Attention wider than the mixer: 32 query heads over 8.
  const NhSizes wide = nh_sizes(config_of({{"num_attention_heads", "32"}, {"num_key_value_heads", "8"}}), o);
  EXPECT_EQ(wide.proj_width, 128u * 32 + 256 * 8);
}

}  // namespace
}  // namespace pelk
