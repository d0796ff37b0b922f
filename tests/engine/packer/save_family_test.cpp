// The plan texts the driver writes from the weights layer's family readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "weights/family_plan.h"

namespace pelk {
namespace {

// The path is built from PELK_SOURCE_DIR, so the working directory does not matter. A file that
// cannot be opened gives an empty string and no error, so callers have to check the result or let
// the parser refuse it.
std::string fixture(const char* name) {
  std::ifstream f(std::string(PELK_SOURCE_DIR) + "/tests/engine/weights/configs/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Both rounds start from the same fixture. The second one only adds attention_k_eq_v, so any
// difference between the two plans comes from that flag.
TEST(FamilyPlan, Gemma4PlanText) {
  std::string text = fixture("gemma4.json");
  ASSERT_FALSE(text.empty());
  for (bool k_eq_v : {false, true}) {
    SCOPED_TRACE(k_eq_v);
    std::string edited = text;
    // The new pair goes in front of the first "hidden_size" key with its own trailing comma, which
    // keeps the text valid JSON. The fixture must contain that key: without it find gives npos and
    // replace throws.
    if (k_eq_v) edited.replace(edited.find("\"hidden_size\""), 0, "\"attention_k_eq_v\": true, ");
    auto config = parse_config_gemma4(edited, std::nullopt, false);
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->attention_k_eq_v, k_eq_v);
    std::string plan = gemma4_plan_text(*config);
    const std::string& p = config->weight_prefix;
    std::string a0 = p + "layers.0.self_attn", a2 = p + "layers.2.self_attn";
    // rfind with position 0 can only match at the start, so a result of 0 means the plan begins
    // with this text. Layer 0 keeps v_proj in its group in both rounds.
    EXPECT_EQ(plan.rfind("{\"puts\": [{\"linear\": [\"" + a0 + ".q_proj\", \"" + a0 + ".k_proj\", \"" + a0 +
                             ".v_proj\"], \"from\": [",
                         0),
              0u);
    // With the flag set, layer 2's member list closes straight after k_proj. Without it a comma
    // follows, so at least one more member is named.
    std::string layer2 = "{\"linear\": [\"" + a2 + ".q_proj\", \"" + a2 + ".k_proj\"" + (k_eq_v ? "]" : ", ");
    EXPECT_NE(plan.find(layer2), std::string::npos);
    EXPECT_NE(plan.find("{\"copy\": \"" + p + "layers.5.layer_scalar\"}"), std::string::npos);
    EXPECT_TRUE(plan.ends_with("{\"linear\": [\"" + p + "embed_tokens\"], \"from\": [\"" + p +
                               "embed_tokens\"]}, {\"copy\": \"" + p + "norm.weight\"}]}"));
    // The text reads back as JSON with 6 x 11 + 2 puts.
    auto parsed = parse_json(plan);
    ASSERT_TRUE(parsed.ok());
    // The count is the same in both rounds, since leaving v_proj out shortens a group but removes
    // no put.
    EXPECT_EQ(json_get(parsed.value, "puts")->items.size(), 68u);
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// The config is filled in by hand with two layers that differ in both flags, so one small plan
// covers both kinds of attention and a layer with and without experts.
TEST(FamilyPlan, Glm5NextPlanText) {
  Glm5NextConfig c;
  c.hidden_size = 128;
  c.vocab_size = 256;
  c.num_hidden_layers = 2;
  c.attention_layers = {false, true};
  c.moe_layers = {false, true};
  c.linear_num_heads = 2;
  c.linear_head_dim = 64;
  c.intermediate_size = 256;
  c.num_attention_heads = 2;
  c.q_lora_rank = 64;
  c.kv_lora_rank = 64;
  c.qk_nope_head_dim = 32;
  c.v_head_dim = 32;
  c.shared_intermediate_size = 64;
  c.moe_intermediate_size = 64;
  c.n_routed_experts = 2;
  c.hc_mult = 2;
  c.tie_word_embeddings = true;
  auto parsed = parse_json(glm5_next_plan_text(c));
  ASSERT_TRUE(parsed.ok());
  // Each linear group becomes one string, its members joined by "+", so a merged group can be told
  // from separate puts. Both lists keep plan order, which the front and back checks below rely on.
  std::vector<std::string> linears, copies;
  for (const auto& put : json_get(parsed.value, "puts")->items) {
    if (const JsonValue* l = json_get(put, "linear")) {
      std::string names;
      for (const auto& n : l->items) names += (names.empty() ? "" : "+") + n.text;
      linears.push_back(names);
      EXPECT_FALSE(json_get(put, "layout"));
    } else {
      copies.push_back(json_get(put, "copy")->text);
      EXPECT_FALSE(json_get(put, "cast"));
    }
  }
  const std::string L0 = "model.language_model.layers.0.", L1 = "model.language_model.layers.1.";
  // Layer 0 (delta attention): b_proj has 2 rows, so it is no pack and is copied instead.
  EXPECT_EQ(linears.front(), L0 + "self_attn.q_proj+" + L0 + "self_attn.k_proj+" + L0 + "self_attn.v_proj");
  EXPECT_EQ(std::count(linears.begin(), linears.end(), L0 + "self_attn.b_proj"), 0);
  EXPECT_NE(std::find(copies.begin(), copies.end(), L0 + "self_attn.b_proj.weight"), copies.end());
  // Layer 1 (latent attention, experts): q_b_proj of 64 rows packs, the experts' groups pack.
  EXPECT_NE(std::find(linears.begin(), linears.end(), L1 + "mlp.experts.1.gate_proj+" + L1 + "mlp.experts.1.up_proj"),
            linears.end());
  // These two are copied under their whole names, which have no ".weight" at the end.
  EXPECT_NE(std::find(copies.begin(), copies.end(), L1 + "self_attn.indexer.index_kpool_compress_gate"), copies.end());
  EXPECT_NE(std::find(copies.begin(), copies.end(), L1 + "mlp.gate.e_score_correction_bias"), copies.end());
  // The tied head: the embedding packs, no lm_head; the final norm closes the copies.
  EXPECT_EQ(linears.back(), "model.language_model.embed_tokens");
  EXPECT_EQ(copies.back(), "model.language_model.norm.weight");
  EXPECT_EQ(copies.front(), L0 + "input_layernorm.weight");
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// With i4 asked for, a put falls into one of three cases: an expert's down_proj names i4r, the
// experts' other projections name no layout, and every linear outside the experts names i6.
TEST(FamilyPlan, NemotronHLayoutsByTheExpertRule) {
  auto config = parse_config_nh(fixture("nemotron_h.json"), "config.json", std::nullopt);
  ASSERT_TRUE(config.ok()) << config.error();
  Checkpoint none;  // no tensors: no casts
  auto parsed = parse_json(nemotron_h_plan_text(*config, Layout::i4, none));
  ASSERT_TRUE(parsed.ok());
  bool attention = false, expert_down = false, expert_up = false;
  for (const auto& put : json_get(parsed.value, "puts")->items) {
    const JsonValue* l = json_get(put, "linear");
    if (!l) {
      EXPECT_FALSE(json_get(put, "cast"));
      continue;
    }
    // The first member stands for its whole group when the kind of put is decided.
    const std::string& name = l->items.front().text;
    const JsonValue* layout = json_get(put, "layout");
    if (name.find(".mixer.experts.") != std::string::npos) {
      if (name.ends_with(".down_proj")) {
        expert_down = true;
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->text, "i4r");
      } else {
        expert_up = true;
        EXPECT_FALSE(layout) << name;
      }
    } else {
      attention = attention || name.find("q_proj") != std::string::npos;
      ASSERT_TRUE(layout) << name;
      EXPECT_EQ(layout->text, "i6");
    }
  }
  // Without these flags the loop would also pass on a plan that had no experts or no attention at
  // all.
  EXPECT_TRUE(attention && expert_down && expert_up);
  // At i6 no group names a layout of its own but the experts' down projections.
  auto i6 = nemotron_h_plan_text(*config, Layout::i6, none);
  // The closing quote is part of the search, so "i6r" does not count as "i6".
  EXPECT_EQ(i6.find("\"layout\": \"i6\""), std::string::npos);
  EXPECT_NE(i6.find("\"layout\": \"i6r\""), std::string::npos);
}

// With a and c passed as names, a.weight and c are left out. What remains keeps its full name,
// doubled suffix included, and its 32 is joined with the common 16 to give the shape {32, 16}.
TEST(FamilyPlan, UnpackedSpecs) {
  auto specs = unpacked_bf16_specs({{"a.weight", 64}, {"b.weight.weight", 32}, {"c", 8}}, 16, {"a", "c"});
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "b.weight.weight");
  EXPECT_EQ(specs[0].shape, (std::vector<uint64_t>{32, 16}));
}

}  // namespace
}  // namespace pelk
