// The Zurezuzizud expert loader on a small save of codebook-row experts written by the test.
#include <gtest/gtest.h>

#include "tiny_model.h"
#include "weights/hb.h"

namespace pelk {
namespace {

struct HbSave {
  test::ScratchDir dir;
  test::TensorSet tensors;
  JsonValue packs = json_object();
  NemotronHConfig config;

  HbSave() {
    auto c = parse_config_nh(test::edited("nemotron_h.json", {{"hybrid_override_pattern", R"("E")"},
                                                              {"num_hidden_layers", "1"},
                                                              {"n_routed_experts", "3"},
                                                              {"num_experts_per_tok", "1"},
                                                              {"moe_intermediate_size", "64"},
                                                              {"moe_latent_size", "32"}}),
                             "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    config = *c;
  }
  // One codebook-row matrix of `bits`: codes zero, scales and table entries 1.0.
  void add(const std::string& pack, uint32_t bits, bool transposed) {
    const uint64_t rows = 64, cols = 32;
    auto ones = [](size_t n) {
      std::vector<uint8_t> b(2 * n);
      for (size_t i = 0; i < n; ++i) b[2 * i + 1] = 0x3F, b[2 * i] = 0x80;
      return b;
    };
    tensors[pack + ".pelk_data"] = {{rows * cols * bits / 8}, "U8", std::vector<uint8_t>(rows * cols * bits / 8)};
    tensors[pack + ".pelk_blocks"] = {{rows * cols / 16}, "U8", ones(rows * cols / 32)};
    tensors[pack + ".pelk_codebook"] = {{rows << (bits + 1)}, "U8", ones(rows << bits)};
    JsonValue e = parse_json(std::string(R"({"layout":")") + (bits == 3 ? "c3r" : "c2r") + R"(","tiers":[)" +
                             std::to_string((bits == 3 ? 11u : 12u) << 24) + R"(,0,0],"shape":[64,32],"transposed":)" +
                             (transposed ? "true" : "false") + "}")
                     .value;
    packs.add(pack, e);
  }
  void expert(int e, uint32_t up_bits, uint32_t down_bits) {
    const std::string p = "backbone.layers.0.mixer.experts." + std::to_string(e);
    add(p + ".up_proj", up_bits, false);
    add(p + ".down_proj", down_bits, true);
  }
  void signs(std::vector<uint8_t> bytes) {
    tensors["backbone.layers.0.mixer.pelk_rot_signs"] = {{bytes.size()}, "I8", std::move(bytes)};
  }
  Result<HbLayerExperts, std::string> load() {
    test::write_tensors(dir.file("model.safetensors"), tensors);
    auto checkpoint = open_checkpoint(dir.str());
    EXPECT_TRUE(checkpoint);
    JsonValue manifest = json_object();
    manifest.add("packs", packs);
    return load_hb_experts(*checkpoint, manifest, config, 0);
  }
};

std::vector<uint8_t> signs32(uint8_t odd) {
  std::vector<uint8_t> s(32, 0x01);
  s[7] = odd;
  return s;
}

TEST(HbExperts, GroupsByWidth) {
  HbSave save;
  save.expert(0, 2, 2);
  save.expert(1, 3, 3);
  save.expert(2, 2, 2);
  save.signs(signs32(0xFF));
  auto r = save.load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bit_choice, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(r->group_slot, (std::vector<uint16_t>{0, 0, 1}));
  ASSERT_TRUE(r->blocks2 && r->blocks3);
  EXPECT_EQ(r->blocks2->experts, 2u);
  EXPECT_EQ(r->blocks3->experts, 1u);
  EXPECT_EQ(r->blocks3->codes.size(), 2 * r->blocks3->layout.codes);
  EXPECT_EQ(r->signs[7], -1);
}

TEST(HbExperts, AllThreeBits) {
  HbSave save;
  for (int e = 0; e < 3; ++e) save.expert(e, 3, 3);
  save.signs(signs32(0x01));
  auto r = save.load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->blocks2);
  EXPECT_EQ(r->bit_choice, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(r->group_slot, (std::vector<uint16_t>{0, 1, 2}));
}

TEST(HbExperts, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> experts;
    std::optional<std::vector<uint8_t>> signs;
    std::string message;  // "@" stands for the directory
  };
  const std::vector<Case> cases = {
      {"widths differ", {{2, 2}, {2, 3}, {2, 2}}, signs32(1),
       "backbone.layers.0.mixer.experts.1: its up matrix is 2 bits and its down matrix 3"},
      {"no signs", {{2, 2}, {2, 2}, {2, 2}}, std::nullopt,
       "@: no tensor backbone.layers.0.mixer.pelk_rot_signs: the directory is not a Zurezuzizud one"},
      {"a zero sign", {{2, 2}, {2, 2}, {2, 2}}, signs32(0),
       "backbone.layers.0.mixer.pelk_rot_signs: a sign that is neither +1 nor -1"},
      {"signs of other length", {{2, 2}, {2, 2}, {2, 2}}, std::vector<uint8_t>(16, 1),
       "backbone.layers.0.mixer.pelk_rot_signs is I8 [16], where I8 [32] is wanted"},
      {"a missing expert", {{2, 2}, {2, 2}}, signs32(1), "pelk.json: no pack backbone.layers.0.mixer.experts.2.up_proj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HbSave save;
    for (size_t e = 0; e < c.experts.size(); ++e) save.expert(int(e), c.experts[e].first, c.experts[e].second);
    if (c.signs) save.signs(*c.signs);
    auto r = save.load();
    ASSERT_FALSE(r);
    std::string want = c.message;
    if (want.starts_with("@")) want = save.dir.str() + want.substr(1);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace pelk
