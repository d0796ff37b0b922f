// The Nemotron-H checkpoint checks on the tensor lists of a tiny model: what is missing, stored in
// another dtype or shape, or not a tensor of the model, in the checks' own words and order, the
// eight-problem limit, the packed parts a save stores in place of a matrix's tensors, and the
// one-way check of listed layers.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/nemotron/checks.h"
#include "tests/engine/models/nemotron/nh_model.h"

namespace pelk {
namespace {

using test::TinyNh;

const std::string L = "backbone.layers.";

std::vector<PresentTensor> without(std::vector<PresentTensor> present, const std::vector<std::string>& names) {
  std::erase_if(present, [&](const PresentTensor& t) { return std::ranges::find(names, t.name) != names.end(); });
  return present;
}

std::vector<PresentTensor> with(std::vector<PresentTensor> present, const std::vector<PresentTensor>& more) {
  present.insert(present.end(), more.begin(), more.end());
  return present;
}

PresentTensor& named(std::vector<PresentTensor>& present, const std::string& name) {
  return *std::ranges::find_if(present, [&](const PresentTensor& t) { return t.name == name; });
}

TEST(NhProblems, EightJoinedThenHowManyMore) {
  std::vector<std::string> problems;
  EXPECT_EQ(problems_to_error(problems), std::nullopt);
  for (int i = 0; i < 10; ++i) problems.push_back("p" + std::to_string(i));
  EXPECT_EQ(problems_to_error(problems), "p0; p1; p2; p3; p4; p5; p6; p7 (and 2 more)");
  problems.resize(8);
  EXPECT_EQ(problems_to_error(problems), "p0; p1; p2; p3; p4; p5; p6; p7");
  problems.resize(1);
  EXPECT_EQ(problems_to_error(problems), "p0");
}

TEST(NhChecks, TheWholeModelBothWays) {
  const TinyNh m;
  const std::vector<PresentTensor> all = m.present();
  const std::string bias = L + "3.mixer.gate.e_score_correction_bias";
  auto stored_as = [&](const std::string& name, const char* dtype, std::vector<uint64_t> shape) {
    std::vector<PresentTensor> p = all;
    named(p, name).dtype = dtype;
    named(p, name).shape = std::move(shape);
    return p;
  };
  // Ten tensors missing, in the order the inventory lists them.
  const std::vector<std::string> ten = {L + "0.mixer.out_proj.weight", L + "1.mixer.q_proj.weight",
                                        L + "1.mixer.v_proj.weight", L + "3.mixer.experts.0.up_proj.weight",
                                        "backbone.embeddings.weight", L + "0.norm.weight",
                                        L + "0.mixer.conv1d.weight", L + "0.mixer.D",
                                        L + "0.mixer.in_proj.weight", "backbone.norm_f.weight"};
  struct Case {
    const char* what;
    std::vector<PresentTensor> present;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"whole", all, std::nullopt},
      {"a norm missing", without(all, {L + "1.norm.weight"}), "no " + L + "1.norm.weight"},
      {"F16 for F32", stored_as(bias, "F16", {4}), bias + ": F16 [4], where F32 [4] is wanted"},
      {"BF16 for F32", stored_as(bias, "BF16", {4}), std::nullopt},
      {"another shape", stored_as(L + "1.mixer.o_proj.weight", "BF16", {64, 64}),
       L + "1.mixer.o_proj.weight: BF16 [64, 64], where BF16 [64, 128] is wanted"},
      {"ten missing", without(all, ten),
       "no " + L + "0.mixer.out_proj.weight; no " + L + "1.mixer.q_proj.weight; no " + L +
           "1.mixer.v_proj.weight; no " + L + "3.mixer.experts.0.up_proj.weight; no backbone.embeddings.weight; no " +
           L + "0.norm.weight; no " + L + "0.mixer.conv1d.weight; no " + L + "0.mixer.D (and 2 more)"},
      {"a multi-token prediction head", with(all, {{"mtp.layers.0.norm.weight", "BF16", {64}}}), std::nullopt},
      {"an extra tensor", with(all, {{"backbone.extra.weight", "BF16", {64}}}),
       "backbone.extra.weight: not a tensor of this model"},
      {"an extra tensor beside a missing one",
       with(without(all, {L + "2.mixer.A_log"}), {{"backbone.extra.weight", "BF16", {64}}}),
       "no " + L + "2.mixer.A_log"},
      {"rotation signs of the experts layer", with(all, {{L + "3.mixer.pelk_rot_signs", "I8", {64}}}), std::nullopt},
      {"rotation signs of a Mamba layer", with(all, {{L + "2.mixer.pelk_rot_signs", "I8", {64}}}),
       L + "2.mixer.pelk_rot_signs: not a tensor of this model"},
      {"a packed part without its save", with(all, {{L + "1.mixer.o_proj.pelk_data", "U8", {10}}}),
       L + "1.mixer.o_proj.pelk_data: not a tensor of this model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_nh_checkpoint(m.config, c.present, {}), c.error);
  }
  // An empty list: every wanted tensor is missing, the rest counted.
  const std::optional<std::string> e = check_nh_checkpoint(m.config, {}, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->starts_with("no " + L + "0.mixer.out_proj.weight; no " + L + "1.mixer.q_proj.weight; ")) << *e;
  EXPECT_TRUE(e->ends_with(" (and " + std::to_string(all.size() - 8) + " more)")) << *e;
}

TEST(NhChecks, APacksPartsStandInForItsMembers) {
  const TinyNh m;
  // The save packs the attention q/k/v (named after its first member) and the embedding.
  const std::string qkv = L + "1.mixer.q_proj";
  const std::unordered_set<std::string> packed = {qkv, L + "1.mixer.k_proj", L + "1.mixer.v_proj",
                                                  "backbone.embeddings"};
  std::vector<PresentTensor> save =
      without(m.present(), {qkv + ".weight", L + "1.mixer.k_proj.weight", L + "1.mixer.v_proj.weight",
                            "backbone.embeddings.weight"});
  for (const char* member : {".pelk_data", ".pelk_blocks", ".pelk_block_base", ".pelk_codebook"}) {
    save.push_back({qkv + member, "U8", {16}});
    save.push_back({std::string("backbone.embeddings") + member, "U8", {16}});
  }
  EXPECT_EQ(check_nh_checkpoint(m.config, save, packed), std::nullopt);
  EXPECT_EQ(check_nh_checkpoint(m.config, with(save, {{qkv + ".weight", "BF16", {128, 64}}}), packed),
            qkv + ".weight: not a tensor of this model");
  EXPECT_EQ(check_nh_checkpoint(m.config, with(save, {{qkv + ".pelk_exc", "U8", {16}}}), packed),
            qkv + ".pelk_exc: not a tensor of this model");
  // Without the set, the members are wanted as plain tensors again.
  EXPECT_EQ(check_nh_checkpoint(m.config, save, {}),
            "no " + qkv + ".weight; no " + L + "1.mixer.k_proj.weight; no " + L +
                "1.mixer.v_proj.weight; no backbone.embeddings.weight");
  // plain_specs: the members not packed, [member rows, columns] in bf16.
  const std::vector<TensorSpec> plain = plain_specs(nh_layer_pack_groups(m.config, 1), packed);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].name, L + "1.mixer.o_proj.weight");
  EXPECT_EQ(plain[0].shape, (std::vector<uint64_t>{64, 128}));
  EXPECT_STREQ(plain[0].dtype, "BF16");
}

TEST(NhChecks, ListedLayersOneWay) {
  const TinyNh m;
  const std::vector<PresentTensor> all = m.present();
  // Layer 1 lacks its norm, layer 3 an expert: neither is looked at when layers 0 and 2 are listed.
  const auto lacking = with(without(all, {L + "1.norm.weight", L + "3.mixer.experts.2.down_proj.weight"}),
                            {{"backbone.extra.weight", "BF16", {64}}});
  EXPECT_EQ(check_nh_layers(m.config, {2, 0}, lacking, {}), std::nullopt);
  EXPECT_EQ(check_nh_layers(m.config, {3}, lacking, {}), std::nullopt);  // the experts' own matrices are not
  EXPECT_EQ(check_nh_layers(m.config, {0, 1}, lacking, {}), "no " + L + "1.norm.weight");
  // The layers' matrices first, layer after layer, then their other tensors.
  EXPECT_EQ(check_nh_layers(m.config, {3, 0},
                            without(all, {L + "0.mixer.dt_bias", L + "3.mixer.fc2_latent_proj.weight",
                                          L + "0.mixer.out_proj.weight", L + "3.mixer.gate.weight"}),
                            {}),
            "no " + L + "3.mixer.fc2_latent_proj.weight; no " + L + "0.mixer.out_proj.weight; no " + L +
                "3.mixer.gate.weight; no " + L + "0.mixer.dt_bias");
}

}  // namespace
}  // namespace pelk
