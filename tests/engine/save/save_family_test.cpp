// The plan texts the driver writes from the weights layer's family readers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "packer/save_task.h"

namespace pelk {
namespace {

// A file that cannot be opened gives an empty string, not an error, so the caller checks for that
// first.
std::string fixture(const char* name) {
  std::ifstream f(std::string(PELK_SOURCE_DIR) + "/tests/engine/weights/configs/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(FamilyPlan, Gemma4PlanText) {
  std::string text = fixture("gemma4.json");
  ASSERT_FALSE(text.empty());
  for (bool k_eq_v : {false, true}) {
    SCOPED_TRACE(k_eq_v);
    std::string edited = text;
    // A replace of length 0 is an insert: the key goes in just before hidden_size, and the rest of
    // the fixture is the same for both runs.
    if (k_eq_v) edited.replace(edited.find("\"hidden_size\""), 0, "\"attention_k_eq_v\": true, ");
    auto config = parse_config_gemma4(edited, std::nullopt, false);
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_EQ(config->attention_k_eq_v, k_eq_v);
    std::string plan = gemma4_plan_text(*config);
    const std::string& p = config->weight_prefix;
    std::string a0 = p + "layers.0.self_attn", a2 = p + "layers.2.self_attn";
    EXPECT_EQ(plan.rfind("{\"puts\": [{\"linear\": [\"" + a0 + ".q_proj\", \"" + a0 + ".k_proj\", \"" + a0 +
                             ".v_proj\"], \"from\": [",
                         0),
              0u);
    // With the flag on, layer 2's list closes after k_proj; with it off, the list goes on. Layer 0
    // names v_proj either way.
    std::string layer2 = "{\"linear\": [\"" + a2 + ".q_proj\", \"" + a2 + ".k_proj\"" + (k_eq_v ? "]" : ", ");
    EXPECT_NE(plan.find(layer2), std::string::npos);
    EXPECT_NE(plan.find("{\"copy\": \"" + p + "layers.5.layer_scalar\"}"), std::string::npos);
    EXPECT_TRUE(plan.ends_with("{\"linear\": [\"" + p + "embed_tokens\"], \"from\": [\"" + p +
                               "embed_tokens\"]}, {\"copy\": \"" + p + "norm.weight\"}]}"));
    // The text reads back as JSON with 6 x 11 + 2 puts.
    auto parsed = parse_json(plan);
    ASSERT_TRUE(parsed.ok());
    // The flag shortens a list inside a put without removing the put, so both runs count 68; the
    // two beyond the layers are embed_tokens and norm.weight.
    EXPECT_EQ(json_get(parsed.value, "puts")->items.size(), 68u);
  }
}

}  // namespace
}  // namespace pelk
