// The family configuration readers against fixture files: each table case edits a valid
// config.json and expects the reader's exact refusal, or checks what it read.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "weights/gemma4_config.h"
#include "weights/glm_config.h"
#include "weights/keys.h"
#include "weights/nemotron_config.h"
#include "weights/qwen35.h"
#include "weights/qwen4x_config.h"

namespace pelk {
namespace {

using test::Edit;
using test::edited;

// One row of a table: what to change in the fixture and what the reader must then say. Rows are
// filled by position and may stop after refusal, since check and generation have defaults; a row
// that sets generation has to give a check before it. Keep the member order when adding fields, or
// every table shifts.
template <class Config>
struct Case {
  // Goes to SCOPED_TRACE, so a failing row is reported by this name and not only by the line in
  // run_cases.
  std::string name;
  // Each edit pairs a dotted path with raw JSON text. std::nullopt takes the key out, while the
  // text "null" leaves it there holding a JSON null; the readers can tell the two apart, as with
  // "no vocab_size" against "num_hidden_layers: not an integer".
  std::vector<Edit> edits;
  std::string refusal;                                  // empty: the configuration is accepted
  std::function<void(const Config&)> check = nullptr;  // for accepted ones
  // The text of generation_config.json for this row, or nullopt when the model has none. It only
  // has an effect in tables whose read function passes it on.
  std::optional<std::string> generation = std::nullopt;
};

// A refusal that starts with "@" starts with the config.json path `at` and ": ".
template <class Config, class Read>
void run_cases(const std::string& fixture, const std::vector<Case<Config>>& cases, Read read,
               const std::string& at = "") {
  // Taken by copy because the refusal may be rewritten below while the table itself stays const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Tables whose reader opens a real directory learn its path only at run time, so they write
    // "@" in its place: with at = "/d/config.json", "@no text_config" becomes "/d/config.json: no
    // text_config". The expansion has to come before the test for an empty refusal and the
    // comparison.
    if (c.refusal.starts_with("@")) c.refusal = at + ": " + c.refusal.substr(1);
    // Starts from the unedited fixture for each row, so edits never pile up from one row to the
    // next.
    Result<Config, std::string> r = read(edited(fixture, c.edits), c.generation);
    if (c.refusal.empty()) {
      // ASSERT leaves run_cases altogether, so one configuration refused by mistake ends the table
      // and later rows do not run. The refusal text is printed to show why.
      ASSERT_TRUE(r.ok()) << r.error();
      // A row without a check only claims that the configuration is accepted.
      if (c.check) c.check(*r);
    } else {
      // Stops here if the reader accepted the configuration, since the error is read next and
      // there would be none to compare.
      ASSERT_FALSE(r.ok());
      // The whole message is compared, not a part of it, so rewording a refusal in a reader means
      // changing its row here. EXPECT lets the remaining rows run after a mismatch.
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

// Readers that take a directory: the text goes to config.json (and generation_config.json).
template <class Config, class Read>
auto from_dir(Read read) {
  return [read](const std::string& text, const std::optional<std::string>& generation) {
    test::ScratchDir dir;
    dir.write("config.json", text);
    if (generation) dir.write("generation_config.json", *generation);
    return read(dir.str());
  };
}

// Passes the text straight to the parser, with no file involved. Several rows pin how values of
// the wrong kind are treated: architectures given as a plain string yields an empty name in the
// refusal, attention_bias as the string "true" does not count as a bias, and an mrope_section of
// strings is ignored.
TEST(Qwen35Config, RefusalsAndReadings) {
  // Only a label for the messages; nothing is opened at this path. It differs from plain
  // "config.json" on purpose of the comparison: the "not a number" refusals carry the fixed text
  // "config.json: " and not this label, and the rows keep the two apart.
  const std::string P = "cfg/config.json";
  // In the refusals for layer_types, Some("...") quotes a string the reader does not know and None
  // stands for an entry that is not a string, such as 3. The mrope rows count each section twice:
  // 11 + 11 + 10 = 32 covers 64 dims, while 11 + 11 = 22 covers only 44.
  std::vector<Case<Qwen35Config>> cases = {
      {"base", {}, "", [](const Qwen35Config& c) {
         // The prefix for the plain causal model; the conditional architecture gets a longer one,
         // which SavePrefix checks.
         EXPECT_EQ(c.weight_prefix, "model.");
         // The product is cut down, not rounded: 256 x 0.3 = 76.8 gives 76. The result must be
         // even and above zero, so 0.27, which gives 69, and 0 are refused.
         EXPECT_EQ(c.rotary_dim, 64u);  // 256 x 0.25
         // Full attention falls on every fourth layer, at the zero-based indices 3 and 7. The
         // pattern comes from full_attention_interval here; an interval of 0 makes all eight
         // layers full, and a layer_types list must have one entry for each layer.
         EXPECT_EQ(c.attention_layers, (std::vector<bool>{false, false, false, true, false, false, false, true}));
         // The id from config.json, used when there is no generation configuration. The last row
         // shows that generation ids replace it: [1, "x", 2] gives {1, 2}, with the string dropped
         // and 248044 gone.
         EXPECT_EQ(c.eos_token_ids, (std::vector<int64_t>{248044}));
         EXPECT_TRUE(c.tie_word_embeddings);
         EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-6f);
       }},
      {"moe", {{"architectures", R"(["Qwen3_5MoeForCausalLM"])"}},
       P + ": Qwen3_5MoeForCausalLM: a mixture of experts, which the engine runs after the dense Qwen3.5 models"},
      {"llama", {{"architectures", R"(["LlamaForCausalLM"])"}}, P + ": LlamaForCausalLM: not a Qwen3.5 model"},
      {"architectures a string", {{"architectures", R"("Qwen3_5ForCausalLM")"}}, P + ": : not a Qwen3.5 model"},
      {"conditional without text_config", {{"architectures", R"(["Qwen3_5ForConditionalGeneration"])"}},
       P + ": no text_config"},
      {"conditional, text model qwen3_5",
       {{"architectures", R"(["Qwen3_5ForConditionalGeneration"])"}, {"text_config", R"({"model_type":"qwen3_5"})"}},
       P + ": the text model is \"qwen3_5\", where a dense Qwen3.5 has qwen3_5_text"},
      {"no model_type", {{"model_type", std::nullopt}},
       P + ": the text model is \"\", where a dense Qwen3.5 has qwen3_5_text"},
      {"gelu", {{"hidden_act", R"("gelu")"}}, P + ": an activation other than silu, which the engine does not run"},
      {"attention bias", {{"attention_bias", "true"}}, P + ": biases in the attention, which the engine does not run"},
      {"attention bias as a string passes", {{"attention_bias", R"("true")"}}, ""},
      {"no output gate", {{"attn_output_gate", "false"}},
       P + ": attention without its output gate, which the engine does not run"},
      {"sigmoid gate", {{"output_gate_type", R"("sigmoid")"}},
       P + ": a linear-attention output gate of type sigmoid, which the engine does not run"},
      {"bf16 state", {{"mamba_ssm_dtype", R"("bfloat16")"}},
       P + ": a linear-attention state other than float32, which the engine does not run"},
      {"rope scaling null passes", {{"rope_scaling", "null"}}, ""},
      {"rope scaling {}", {{"rope_scaling", "{}"}}, P + ": rope scaling, which the engine does not run"},
      {"kv heads not dividing", {{"num_key_value_heads", "3"}}, P + ": 8 query heads to 3 KV heads"},
      {"no rope_parameters", {{"rope_parameters", std::nullopt}}, P + ": no rope_parameters"},
      {"yarn", {{"rope_parameters.rope_type", R"("yarn")"}}, P + ": rope of type yarn, which the engine does not run"},
      {"no rope_theta", {{"rope_parameters.rope_theta", std::nullopt}}, P + ": no rope_theta"},
      {"factor a string", {{"rope_parameters.partial_rotary_factor", R"("x")"}},
       "config.json: partial_rotary_factor: not a number"},
      {"factor 0.3", {{"rope_parameters.partial_rotary_factor", "0.3"}}, "",
       [](const Qwen35Config& c) { EXPECT_EQ(c.rotary_dim, 76u); }},
      {"odd rotary", {{"rope_parameters.partial_rotary_factor", "0.27"}}, P + ": a rotary of 69 of 256 dims"},
      {"zero rotary", {{"rope_parameters.partial_rotary_factor", "0"}}, P + ": a rotary of 0 of 256 dims"},
      {"mrope covers", {{"rope_parameters.mrope_section", "[11, 11, 10]"}}, ""},
      {"mrope short", {{"rope_parameters.mrope_section", "[11, 11]"}},
       P + ": mrope_section [11, 11] does not cover the 64 rotary dims"},
      {"mrope of strings ignored", {{"rope_parameters.mrope_section", R"(["a"])"}}, ""},
      {"layer_types short", {{"layer_types", R"(["full_attention"])"}}, P + ": 1 layer_types for 8 layers"},
      {"sliding layer",
       {{"num_hidden_layers", "1"}, {"layer_types", R"(["sliding_attention"])"}},
       P + ": a layer of type Some(\"sliding_attention\")"},
      {"layer type a number", {{"num_hidden_layers", "1"}, {"layer_types", "[3]"}}, P + ": a layer of type None"},
      {"interval 0: every layer full", {{"full_attention_interval", "0"}}, "",
       [](const Qwen35Config& c) { EXPECT_EQ(c.attention_layers, std::vector<bool>(8, true)); }},
      {"16 value heads to 0 key heads", {{"linear_num_key_heads", "0"}, {"linear_num_value_heads", "16"}},
       P + ": 16 linear-attention value heads to 0 key heads"},
      {"16 to 3", {{"linear_num_key_heads", "3"}, {"linear_num_value_heads", "16"}},
       P + ": 16 linear-attention value heads to 3 key heads"},
      {"conv 0", {{"linear_conv_kernel_dim", "0"}}, P + ": linear_conv_kernel_dim 0"},
      {"no vocab", {{"vocab_size", std::nullopt}}, P + ": no vocab_size"},
      {"layers null", {{"num_hidden_layers", "null"}}, P + ": num_hidden_layers: not an integer"},
      {"layers past the limit", {{"num_hidden_layers", "4097"}}, P + ": 4097 layers, past the limit of 4096"},
      {"no eps", {{"rms_norm_eps", std::nullopt}}, P + ": no rms_norm_eps"},
      {"eps a string", {{"rms_norm_eps", R"("1e-6")"}}, "config.json: rms_norm_eps: not a number"},
      {"generation ids first", {}, "",
       [](const Qwen35Config& c) { EXPECT_EQ(c.eos_token_ids, (std::vector<int64_t>{1, 2})); },
       R"({"eos_token_id": [1, "x", 2]})"},
  };
  // Turns the row's optional string into the optional view the parser takes. The view points into
  // the row's copy in run_cases, which lives past the call. The first branch names its type in
  // full so that nullopt can convert to it.
  run_cases<Qwen35Config>("qwen35.json", cases, [&](const std::string& text, const std::optional<std::string>& g) {
    return parse_config_qwen35(text, P, g ? std::optional<std::string_view>(*g) : std::nullopt);
  });
}

// The tensor name prefix follows the architecture until a pelk.json manifest in the same directory
// shows other names. The steps share one directory and build on each other: config.json stays as
// written first, and only the manifest changes.
TEST(Qwen35Config, SavePrefix) {
  test::ScratchDir dir;
  // Nests the complete base fixture as text_config under the conditional architecture, so the
  // inner configuration has every field the reader needs.
  dir.write("config.json", edited("qwen35.json", {{"architectures", R"(["Qwen3_5ForConditionalGeneration"])"},
                                                   {"text_config", test::fixture_text("qwen35.json")}}));
  // Read before any pelk.json exists, so the prefix here comes from config.json alone.
  auto c = read_config_qwen35(dir.str());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->weight_prefix, "model.language_model.");
  EXPECT_TRUE(c->nested_text_config);
  // Two ways for a manifest to show names that start with "model.layers.": as a key of packs, or
  // as a key of tensors while packs is an empty array. Either one must turn the prefix to
  // "model.", even though config.json still names the conditional architecture.
  for (const char* manifest : {R"({"format":"pelk-v7","packs":{"model.layers.0.mlp.gate_proj":{}}})",
                               R"({"format":"pelk-v7","packs":[],"tensors":{"model.layers.":{}}})"}) {
    // Takes the place of the manifest from the round before, so each round is judged on its own
    // manifest.
    dir.write("pelk.json", manifest);
    auto a = read_config_qwen35(dir.str());
    ASSERT_TRUE(a);
    // The manifest is added to the message because both rounds fail on the same line.
    EXPECT_EQ(a->weight_prefix, "model.") << manifest;
    // The nesting flag goes together with the prefix: it is false once the manifest's names
    // decide, though config.json still holds a text_config.
    EXPECT_FALSE(a->nested_text_config);
  }
  // The same pack name as in the first round, but under the format pelk-v4. The names in it do not
  // count then, and the prefix from the architecture stands.
  dir.write("pelk.json", R"({"format":"pelk-v4","packs":{"model.layers.0.mlp.gate_proj":{}}})");
  EXPECT_EQ(read_config_qwen35(dir.str())->weight_prefix, "model.language_model.");
  // A directory without config.json is reported as a refusal holding the full path and the
  // system's reason; error 2 is ENOENT.
  test::ScratchDir empty;
  auto missing = read_config_qwen35(empty.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), empty.file("config.json") + ": No such file or directory (os error 2)");
}

// Equality here is stricter than equality of JSON values: the kind of a number and the order of an
// object's members both count.
TEST(JsonEqual, KindsAndOrder) {
  // The texts are all valid JSON, so the parsed value is used without looking at the parse result.
  auto eq = [](const char* a, const char* b) { return json_equal(parse_json(a).value, parse_json(b).value); };
  // An integer and a real number differ in kind even when they stand for the same amount.
  EXPECT_FALSE(eq("1", "1.0"));
  // Same members and values in another order, which counts as different.
  EXPECT_FALSE(eq(R"({"a":1,"b":2})", R"({"b":2,"a":1})"));
  EXPECT_TRUE(eq("[]", "[]"));
  EXPECT_TRUE(eq("null", "null"));
  EXPECT_TRUE(eq(R"({"a":[1,"x",null]})", R"({"a":[1,"x",null]})"));
}

// The parser takes no path, so its refusals start with a fixed "config.json: " or with no prefix
// at all. A missing global_head_dim shows up as head_dim, hence "heads 256 / 256", and a head_dim
// of null is refused like a missing one.
TEST(Gemma4Config, RefusalsAndReadings) {
  std::vector<Case<Gemma4Config>> cases = {
      {"base", {}, "", [](const Gemma4Config& c) {
         // The prefix of the main model, chosen by the false passed as the last argument below.
         EXPECT_EQ(c.weight_prefix, "model.language_model.");
         // Counted in pairs, so half the rotary dims. Without partial_rotary_factor the whole head
         // turns: 512 / 2 = 256.
         EXPECT_EQ(c.global_rotary_pairs, 64u);  // proportional, 0.25 x 512 / 2
         // Here a list in generation_config.json adds to the ids and does not replace them as in
         // Qwen3.5: [1, 106] with [106, 50] gives {1, 106, 50}, in order and without the repeat. A
         // single number there, such as 50, is left out.
         EXPECT_EQ(c.eos_token_ids, (std::vector<uint64_t>{1, 106}));
         // The fixture lists six layer types, and num_hidden_layers has to agree with that count.
         EXPECT_EQ(c.layer_kinds[2], Gemma4LayerKind::global);
         // A theta written as the string "1e6" is not converted; the row for it expects this same
         // 10000.
         EXPECT_DOUBLE_EQ(c.sliding_rope_theta, 10000.0);
       }},
      {"gemma3", {{"text_config.model_type", R"("gemma3")"}}, "config.json: model_type gemma3, not Gemma 4"},
      {"moe false passes", {{"text_config.enable_moe_block", "false"}}, ""},
      {"moe", {{"text_config.enable_moe_block", "true"}},
       "Gemma 4's mixture of experts (26B-A4B) is not in this engine yet"},
      {"shared kv layers", {{"text_config.num_kv_shared_layers", "20"}},
       "Gemma 4's E models (per-layer embeddings, shared key-value layers) are not in this engine yet"},
      {"per-layer input", {{"text_config.hidden_size_per_layer_input", "256"}},
       "Gemma 4's E models (per-layer embeddings, shared key-value layers) are not in this engine yet"},
      {"no layer_types", {{"text_config.layer_types", std::nullopt}}, "config.json: no layer_types"},
      {"odd layer type", {{"text_config.layer_types", R"(["chunked_attention"])"}},
       "a layer type Some(\"chunked_attention\")"},
      {"no rope_parameters", {{"text_config.rope_parameters", std::nullopt}}, "config.json: no rope_parameters"},
      {"yarn global", {{"text_config.rope_parameters.full_attention.rope_type", R"("yarn")"}},
       "global rotary yarn: not supported"},
      {"proportional without factor",
       {{"text_config.rope_parameters.full_attention.partial_rotary_factor", std::nullopt}}, "",
       [](const Gemma4Config& c) { EXPECT_EQ(c.global_rotary_pairs, 256u); }},
      {"theta as a string", {{"text_config.rope_parameters.sliding_attention.rope_theta", R"("1e6")"}}, "",
       [](const Gemma4Config& c) { EXPECT_DOUBLE_EQ(c.sliding_rope_theta, 10000.0); }},
      {"no global head", {{"text_config.global_head_dim", std::nullopt}},
       "heads 256 / 256: this engine runs Gemma 4's 256 / 512"},
      {"head null", {{"text_config.head_dim", "null"}}, "config.json: no head_dim"},
      {"ids with generation", {{"eos_token_id", "[1, 106]"}}, "",
       [](const Gemma4Config& c) { EXPECT_EQ(c.eos_token_ids, (std::vector<uint64_t>{1, 106, 50})); },
       R"({"eos_token_id": [106, 50]})"},
      {"a single generation id is not used", {}, "",
       [](const Gemma4Config& c) { EXPECT_EQ(c.eos_token_ids, (std::vector<uint64_t>{1, 106})); },
       R"({"eos_token_id": 50})"},
      {"layer count", {{"text_config.num_hidden_layers", "35"}}, "6 layer types for 35 layers"},
      {"defaults", {{"text_config.max_position_embeddings", std::nullopt}, {"text_config.rms_norm_eps", "null"}}, "",
       [](const Gemma4Config& c) {
         // One row covers both ways to reach a default: max_position_embeddings is taken out,
         // while rms_norm_eps is present but null.
         EXPECT_EQ(c.max_position_embeddings, 131072u);
         EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-6f);
       }},
      {"no window", {{"text_config.sliding_window", std::nullopt}}, "config.json: no sliding_window"},
  };
  // The final false asks for the main model. With it, shared key-value layers are refused, as two
  // rows above expect of the E models.
  run_cases<Gemma4Config>("gemma4.json", cases, [](const std::string& text, const std::optional<std::string>& g) {
    return parse_config_gemma4(text, g ? std::optional<std::string_view>(*g) : std::nullopt, false);
  });
  // The draft model takes shared key-value layers and its own prefix.
  auto draft = parse_config_gemma4(edited("gemma4.json", {{"text_config.num_kv_shared_layers", "20"}}), std::nullopt, true);
  // The same edit is refused in the table, so acceptance here rests on the last argument alone.
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->weight_prefix, "model.");
}

// Some checks depend on the layer pattern: a missing latent projection or zero experts per token
// is refused only if the pattern has an E, and passes with "M*M*". A bad norm_eps is reported
// under the name layer_norm_epsilon, whichever of the two keys held it.
TEST(NemotronHConfig, RefusalsAndReadings) {
  // The same text as the fixed prefix in the "not a number" refusals, so unlike in the Qwen3.5
  // table the two cannot be told apart here.
  const std::string P = "config.json";
  std::vector<Case<NemotronHConfig>> cases = {
      {"base", {}, "", [](const NemotronHConfig& c) {
         // One kind for each letter of hybrid_override_pattern: M is mamba, * is attention and E
         // is moe. The number of letters has to match num_hidden_layers, so an empty pattern with
         // 52 layers is refused.
         EXPECT_EQ(c.layer_kinds, (std::vector<NhLayerKind>{NhLayerKind::mamba, NhLayerKind::attention,
                                                            NhLayerKind::mamba, NhLayerKind::moe}));
         EXPECT_EQ(c.weight_prefix, "backbone.");
         // This value has no fallback for null: the row "scaling null" expects a refusal.
         EXPECT_FLOAT_EQ(c.routed_scaling_factor, 5.0f);
         // The row "chunk 256.0" also expects 128: a number written with a fraction is not taken
         // as an integer, and the default is used without a refusal.
         EXPECT_EQ(c.chunk_size, 128u);
       }},
      {"not nemotron", {{"architectures", R"(["MambaForCausalLM"])"}}, P + ": MambaForCausalLM: not a NemotronH model"},
      {"model type", {{"model_type", R"("nemotron")"}}, P + ": the model is \"nemotron\", where a NemotronH has nemotron_h"},
      {"model type a number passes", {{"model_type", "3"}}, ""},
      {"gelu mamba", {{"mamba_hidden_act", R"("gelu")"}},
       P + ": a Mamba-2 activation other than silu, which the engine does not run"},
      {"silu experts", {{"mlp_hidden_act", R"("silu")"}},
       P + ": an expert activation other than relu2, which the engine does not run"},
      {"attention bias", {{"use_bias", "false"}, {"attention_bias", "true"}},
       P + ": biases (attention_bias), which the engine does not run"},
      {"no conv bias", {{"use_conv_bias", "false"}}, P + ": a convolution without its bias, which the engine does not run"},
      {"window null passes", {{"sliding_window", "null"}}, ""},
      {"window", {{"sliding_window", "4096"}}, P + ": a sliding window, which the engine does not run"},
      {"bf16 state", {{"mamba_ssm_cache_dtype", R"("bfloat16")"}},
       P + ": a Mamba-2 state other than float32, which the engine does not run"},
      {"hyphen", {{"hybrid_override_pattern", R"("M-E")"}, {"num_hidden_layers", std::nullopt}},
       P + ": a layer '-' in hybrid_override_pattern, where this model has M, * and E"},
      {"empty pattern", {{"hybrid_override_pattern", R"("")"}, {"num_hidden_layers", "52"}},
       P + ": 0 layers in the pattern, num_hidden_layers Some(52)"},
      {"layer_types list",
       {{"hybrid_override_pattern", std::nullopt}, {"num_hidden_layers", "3"},
        {"layer_types", R"(["linear_attention", "moe", "full_attention"])"}},
       "", [](const NemotronHConfig& c) {
         // With the pattern taken out, layer_types decides: linear_attention becomes mamba and
         // full_attention becomes attention, in list order. If both are absent, the refusal names
         // the pattern.
         EXPECT_EQ(c.layer_kinds, (std::vector<NhLayerKind>{NhLayerKind::mamba, NhLayerKind::moe, NhLayerKind::attention}));
       }},
      {"layer type 7", {{"hybrid_override_pattern", std::nullopt}, {"layer_types", "[7]"}},
       P + ": a layer of type None, where this model has linear_attention, full_attention and moe"},
      {"no pattern", {{"hybrid_override_pattern", std::nullopt}}, P + ": no hybrid_override_pattern"},
      {"groups 3", {{"n_groups", "3"}}, P + ": 16 Mamba-2 heads to 3 groups"},
      {"groups 0", {{"n_groups", "0"}}, P + ": 16 Mamba-2 heads to 0 groups"},
      {"kv heads", {{"num_key_value_heads", "3"}}, P + ": 8 query heads to 3 KV heads"},
      {"latent not an integer", {{"moe_latent_size", R"("256")"}}, P + ": moe_latent_size: not an integer"},
      {"no latent with experts", {{"moe_latent_size", "0"}},
       P + ": mixture-of-experts layers without a latent projection, which the engine does not run"},
      {"no latent without experts", {{"moe_latent_size", "0"}, {"hybrid_override_pattern", R"("M*M*")"}}, ""},
      {"23 experts of 22", {{"num_experts_per_tok", "23"}, {"n_routed_experts", "22"}}, P + ": 23 experts a token of 22"},
      {"0 experts without E", {{"num_experts_per_tok", "0"}, {"hybrid_override_pattern", R"("M*M*")"}}, ""},
      {"group routing", {{"n_group", "8"}}, P + ": group-limited routing, which the engine does not run"},
      {"group routing as a string passes", {{"n_group", R"("8")"}}, ""},
      {"two shared", {{"n_shared_experts", "2"}}, P + ": other than one shared expert, which the engine does not run"},
      {"scaling null", {{"routed_scaling_factor", "null"}}, "config.json: routed_scaling_factor: not a number"},
      {"norm_eps x", {{"layer_norm_epsilon", std::nullopt}, {"norm_eps", R"("x")"}},
       "config.json: layer_norm_epsilon: not a number"},
      {"chunk 256.0", {{"chunk_size", "256.0"}}, "", [](const NemotronHConfig& c) { EXPECT_EQ(c.chunk_size, 128u); }},
      {"no state size", {{"ssm_state_size", std::nullopt}}, P + ": no ssm_state_size"},
  };
  run_cases<NemotronHConfig>("nemotron_h.json", cases, [&](const std::string& text, const std::optional<std::string>& g) {
    return parse_config_nh(text, P, g ? std::optional<std::string_view>(*g) : std::nullopt);
  });
}

// This reader takes a directory, so refusals use "@" for the path. Limits are tested on both
// sides: 4096 layers pass, and an indexer budget of 4096 passes while 4100, though also a multiple
// of 4, does not. Hidden sizes 4160 and 2000 both divide by 4 streams and are still refused, so
// divisibility alone is not enough.
TEST(Qwen4xConfig, RefusalsAndReadings) {
  std::vector<Case<Qwen4xConfig>> cases = {
      {"base", {}, "", [](const Qwen4xConfig& c) {
         // Layer i is full attention when i + 1 divides by the interval: an interval of 2 makes
         // layer 1 full and layer 2 linear.
         EXPECT_EQ(c.attention_layers, (std::vector<bool>{false, false, false, true, false, false, false, true}));
         // 64 of the 256 dims of a head. A fraction is cut off, so 0.3 gives 76, and the row with
         // 0.75 gives 192, which is above the 128 the engine runs.
         EXPECT_EQ(c.rotary_dim, 64u);
         EXPECT_EQ(c.eos_token_ids, (std::vector<int64_t>{151645}));
         // Stays unset when no layer is named; an empty ple_layer_ids counts as none.
         EXPECT_FALSE(c.ngram);
       }},
      {"interval 2", {{"text_config.full_attention_interval", "2"}}, "",
       [](const Qwen4xConfig& c) { EXPECT_TRUE(c.attention_layers[1] && !c.attention_layers[2]); }},
      {"factor 0.3 truncates", {{"text_config.partial_rotary_factor", "0.3"}}, "",
       [](const Qwen4xConfig& c) { EXPECT_EQ(c.rotary_dim, 76u); }},
      {"rotary above 128", {{"text_config.partial_rotary_factor", "0.75"}},
       "@attention of 16 heads of 256 over 2 key-value heads, a rotary of 192, which the engine does not run"},
      {"theta null falls back", {{"text_config.rope_parameters", R"({"rope_theta": null})"}}, ""},
      {"not qwen4", {{"model_type", R"("qwen3")"}}, "@not a qwen4_exp model"},
      // Found by the configuration fuzz target: a layer count of quintillions once built a table
      // of as many layer kinds.
      {"layers past the limit", {{"text_config.num_hidden_layers", "8710962479251732747"}},
       "@8710962479251732747 layers, past the limit of 4096"},
      {"layers at the limit", {{"text_config.num_hidden_layers", "4096"}}, ""},
      {"no text_config", {{"text_config", std::nullopt}}, "@no text_config"},
      {"layer_types short", {{"text_config.layer_types", R"(["linear_attention"])"}}, "@1 layer_types for 8 layers"},
      {"layer type string", {{"text_config.num_hidden_layers", "1"}, {"text_config.layer_types", R"(["sliding"])"}},
       "@a layer of type Some(\"sliding\")"},
      {"layer type number", {{"text_config.num_hidden_layers", "1"}, {"text_config.layer_types", "[1]"}},
       "@a layer of type None"},
      {"ple empty", {{"text_config.ple_layer_ids", "[]"}}, ""},
      {"ple 0", {{"text_config.ple_layer_ids", "[0]"}}, "@ple_layer_ids 0: not a linear attention layer"},
      {"ple on attention", {{"text_config.ple_layer_ids", "[4]"}}, "@ple_layer_ids 4: not a linear attention layer"},
      {"ple two", {{"text_config.ple_layer_ids", "[1, 2]"}},
       "@n-gram embeddings at more than one layer, which the engine does not run"},
      {"ple one", {{"text_config.ple_layer_ids", "[1]"}}, "", [](const Qwen4xConfig& c) {
         // Leaves only this check, before the optional is read through.
         ASSERT_TRUE(c.ngram);
         // ple_layer_ids counts from 1 while layer counts from 0, so id 1 is layer 0. That is why
         // id 0 is refused, and id 4 too: it is layer 3, which is full attention.
         EXPECT_EQ(c.ngram->layer, 0u);
         // The size must split evenly over the 16 heads: 2048 gives 128 each, while the row with
         // 100 leaves 4 over and is refused.
         EXPECT_EQ(c.ngram->ple_embed_dim, 2048u);
       }},
      {"ple dims", {{"text_config.ple_layer_ids", "[1]"}, {"text_config.ple_embed_dim", "100"}},
       "@an n-gram embedding of 100 over 16 heads"},
      {"eos array first", {{"text_config.eos_token_id", "[7, 8]"}}, "",
       [](const Qwen4xConfig& c) { EXPECT_EQ(c.eos_token_id, 7u); }},
      {"eos empty", {{"text_config.eos_token_id", "[]"}}, "@no eos_token_id"},
      {"eps null", {{"text_config.rms_norm_eps", "null"}}, "@no rms_norm_eps"},
      {"heads null", {{"text_config.num_attention_heads", "null"}}, "@no num_attention_heads"},
      {"heads string", {{"text_config.num_attention_heads", R"("16")"}}, "@num_attention_heads: not an integer"},
      {"hc 4 of 4160", {{"text_config.hidden_size", "4160"}}, "@4 streams of 4160, which the engine does not run"},
      {"hc 4 of 2000", {{"text_config.hidden_size", "2000"}}, "@4 streams of 2000, which the engine does not run"},
      {"budget 4096", {{"text_config.indexer_budget", "4096"}}, ""},
      {"budget 4100", {{"text_config.indexer_budget", "4100"}},
       "@an indexer other than one key head of 128 over blocks of 4 tokens, which the engine does not run"},
      {"budget 2", {{"text_config.indexer_budget", "2"}},
       "@an indexer other than one key head of 128 over blocks of 4 tokens, which the engine does not run"},
      {"key head 64", {{"text_config.linear_key_head_dim", "64"}},
       "@Gated DeltaNet heads other than 128 channels with a convolution of 4, which the engine does not run"},
      {"key head a string", {{"text_config.linear_key_head_dim", R"("x")"}}, "@linear_key_head_dim: not an integer"},
      {"rope yarn", {{"text_config.rope_parameters", R"({"rope_type": "yarn"})"}},
       "@a rotary other than the default, which the engine does not run"},
      {"gelu", {{"text_config.hidden_act", R"("gelu")"}}, "@an activation other than silu, which the engine does not run"},
  };
  // One directory serves the whole table. It has to be made before the call, because both the
  // lambda and the path that replaces "@" use it.
  test::ScratchDir dir;
  // The generation text is not passed on, so setting it in a row of this table would change
  // nothing.
  run_cases<Qwen4xConfig>("qwen4x.json", cases, [&](const std::string& text, const std::optional<std::string>&) {
    // Must come before the read; it replaces the text of the row before.
    dir.write("config.json", text);
    return read_config_qwen4x(dir.str());
  }, dir.file("config.json"));
}

// An edit of linear_attn_config swaps in a whole object holding only the keys under test, and the
// keys left out do not cause a refusal. Its full_attn_layers count from 0 and must agree with
// layer_types: [3, 7] passes and [4, 8] does not. index_topk must divide by index_kpool: 2048 over
// 48 leaves 32, and 0 is refused as well.
TEST(Glm5Config, RefusalsAndReadings) {
  std::vector<Case<Glm5NextConfig>> cases = {
      {"base", {}, "", [](const Glm5NextConfig& c) {
         // Here true marks the deepseek_sparse_attention layers and false the linear_attention
         // ones.
         EXPECT_EQ(c.attention_layers, (std::vector<bool>{false, false, false, true, false, false, false, true}));
         // The first three layers are dense and the rest are mixtures of experts.
         // first_k_dense_replace and mlp_layer_types must tell the same story: with 1 and three
         // layers, only dense, sparse, sparse is accepted.
         EXPECT_EQ(c.moe_layers, (std::vector<bool>{false, false, false, true, true, true, true, true}));
         // gate_lower_bound in linear_attn_config overrides this, and an integer such as -3 is
         // accepted for it.
         EXPECT_FLOAT_EQ(c.linear_lower_bound, -5.0f);
         // Set only by a quantization_config of method fp8 with two block sizes; a single size or
         // a size of 0 is refused, not ignored.
         EXPECT_FALSE(c.fp8_block_size);
       }},
      {"no text_config", {{"text_config", std::nullopt}}, "@no text_config"},
      {"text model glm5_next", {{"text_config.model_type", R"("glm5_next")"}},
       "@the text model is \"glm5_next\", where GLM-5.3-Flash has glm5_next_text"},
      {"not glm", {{"architectures", R"(["X"])"}}, "@X: not a GLM-5.3-Flash model"},
      {"mhc true passes", {{"text_config.mhc", "true"}}, ""},
      {"mhc false", {{"text_config.mhc", "false"}}, "@a model without its hyper-connections, which the engine does not run"},
      {"rope head 64", {{"text_config.qk_rope_head_dim", "64"}}, "@a rotary in the latent attention, which the engine does not run"},
      {"rope head null", {{"text_config.qk_rope_head_dim", "null"}}, ""},
      {"kv 8", {{"text_config.num_key_value_heads", "8"}}, "@32 query heads to 8 KV heads, where the latent attention has as many"},
      {"kda layers", {{"text_config.linear_attn_config", R"({"kda_layers": [0, 1, 2, 4, 5, 6], "full_attn_layers": [3, 7]})"}}, ""},
      {"1-based layers", {{"text_config.linear_attn_config", R"({"full_attn_layers": [4, 8]})"}},
       "@linear_attn_config.full_attn_layers is not the layers layer_types gives"},
      {"odd layer type", {{"text_config.num_hidden_layers", "1"}, {"text_config.layer_types", R"(["mamba"])"}},
       "@a layer of type Some(\"mamba\"), where this model has linear_attention and deepseek_sparse_attention"},
      {"first k 1 matching",
       {{"text_config.num_hidden_layers", "3"}, {"text_config.first_k_dense_replace", "1"},
        {"text_config.mlp_layer_types", R"(["dense", "sparse", "sparse"])"}},
       ""},
      {"first k 1 not matching",
       {{"text_config.num_hidden_layers", "3"}, {"text_config.first_k_dense_replace", "1"},
        {"text_config.mlp_layer_types", R"(["dense", "dense", "sparse"])"}},
       "@mlp_layer_types and first_k_dense_replace give other dense layers"},
      {"safe gate off", {{"text_config.linear_attn_config", R"({"safe_gate": false})"}},
       "@a forget gate without its lower bound, which the engine does not run"},
      {"gate bound", {{"text_config.linear_attn_config", R"({"gate_lower_bound": -3})"}}, "",
       [](const Glm5NextConfig& c) { EXPECT_FLOAT_EQ(c.linear_lower_bound, -3.0f); }},
      {"heads override", {{"text_config.linear_attn_config", R"({"num_heads": 32})"}}, "",
       [](const Glm5NextConfig& c) { EXPECT_EQ(c.linear_num_heads, 32u); }},
      {"heads a string", {{"text_config.linear_attn_config", R"({"num_heads": "32"})"}},
       "@linear_attn_config.num_heads: not an integer"},
      {"kpool 0", {{"text_config.index_kpool", "0"}}, "@index_topk 2048 does not divide by index_kpool 0"},
      {"kpool 48", {{"text_config.index_kpool", "48"}}, "@index_topk 2048 does not divide by index_kpool 48"},
      {"shared indexer", {{"text_config.indexer_types", R"(["shared", "shared", "shared", "full", "x", "x", "x", "shared"])"}},
       "@a latent attention layer that shares another's indexer, which the engine does not run"},
      {"n_group a string", {{"text_config.n_group", R"("8")"}}, "@n_group: not an integer"},
      {"fp8", {{"quantization_config", R"({"quant_method": "fp8", "weight_block_size": [128, 128]})"}}, "",
       [](const Glm5NextConfig& c) { EXPECT_EQ(c.fp8_block_size, (std::pair<uint64_t, uint64_t>{128, 128})); }},
      {"fp8 e5m2", {{"quantization_config", R"({"quant_method": "fp8", "fmt": "e5m2", "weight_block_size": [128, 128]})"}},
       "@FP8 of format e5m2, which the engine does not run"},
      {"fp8 one size", {{"quantization_config", R"({"quant_method": "fp8", "weight_block_size": [128]})"}},
       "@an FP8 quantization with no weight_block_size of two sizes"},
      {"fp8 zero", {{"quantization_config", R"({"quant_method": "fp8", "weight_block_size": [128, 0]})"}},
       "@an FP8 quantization with no weight_block_size of two sizes"},
      {"awq", {{"quantization_config", R"({"quant_method": "awq"})"}},
       "@a quantization of type \"awq\", which the engine does not run"},
      {"text eos list", {{"text_config.eos_token_id", "[154820, 154827]"}}, "",
       [](const Glm5NextConfig& c) { EXPECT_EQ(c.eos_token_ids, (std::vector<int64_t>{154820, 154827})); }},
      {"top single eos only", {{"eos_token_id", "154820"}}, "",
       [](const Glm5NextConfig& c) { EXPECT_TRUE(c.eos_token_ids.empty()); }},
      {"sigmoid scores", {{"text_config.scoring_func", R"("softmax")"}},
       "@routing scores other than sigmoid, which the engine does not run"},
      {"hc 0", {{"text_config.hc_mult", "0"}}, "@hc_mult 0"},
  };
  // Shared by all rows and declared ahead of the call, as its path also becomes the start of the
  // expected refusals.
  test::ScratchDir dir;
  // As in the Qwen4x table, the generation text is dropped, so end ids come from config.json
  // alone: a list inside text_config is read, while a single id at the top level leaves the list
  // empty.
  run_cases<Glm5NextConfig>("glm5.json", cases, [&](const std::string& text, const std::optional<std::string>&) {
    dir.write("config.json", text);
    return read_pack_config(dir.str());
  }, dir.file("config.json"));
}

}  // namespace
}  // namespace pelk
