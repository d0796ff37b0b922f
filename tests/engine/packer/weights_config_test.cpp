/*
 * Checks how configuration text turns into a model configuration, which end ids a model stops on,
 * and how layout names map to layouts. The parsing tests start from one complete configuration and
 * change a single member, so a refusal can be traced to that change. Errors are compared as whole
 * texts, because their wording and path prefix are part of what is tested. The directory test
 * rewrites the same files step by step, so its statements depend on their order. The layout test
 * stands apart and needs no files.
 */
#include "packer/weights_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"

namespace pelk {
namespace {

using testing_files::ScratchDir;
using testing_files::write_bytes;

// A full Qwen3 configuration with one member replaced, added or removed ("-key").
std::string config_with(const std::string& change = "") {
  // The values are raw JSON text, so a string value needs its own quotes. There is no head_dim and
  // no tie_word_embeddings here, which lets the tests see what is derived or assumed without them.
  std::vector<std::pair<std::string, std::string>> members = {
      {"architectures", R"(["Qwen3ForCausalLM"])"},
      {"hidden_size", "1024"},
      {"num_hidden_layers", "2"},
      {"num_attention_heads", "8"},
      {"num_key_value_heads", "4"},
      {"intermediate_size", "3072"},
      {"vocab_size", "151936"},
      {"rope_theta", "1000000"},
      {"max_position_embeddings", "40960"},
      {"rms_norm_eps", "1e-06"},
      {"eos_token_id", "151645"},
  };
  // A change is "-key" or "key=value", split at the first '='. The old member is erased before the
  // new one is appended, so the text never holds a key twice; "vocab_size=-5" drops 151936 and
  // puts -5 at the end.
  if (!change.empty()) {
    const bool remove = change[0] == '-';
    const std::string key = remove ? change.substr(1) : change.substr(0, change.find('='));
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    if (!remove) members.emplace_back(key, change.substr(change.find('=') + 1));
  }
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ",";
    out += "\"" + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

std::string parse_error(const std::string& text) {
  // A text that parses gives "(read)", so a refusal that fails to happen shows up as a plain text
  // mismatch.
  auto r = parse_config(text, "m/config.json", std::nullopt);
  return r ? std::string("(read)") : r.error();
}

TEST(ModelConfig, RotaryBaseOfNewerWriters) {
  std::string nested = config_with("-rope_theta");
  // Dropping the closing brace lets further members be appended; the raw strings below end in two
  // braces, one for rope_parameters and one for the whole object.
  nested.pop_back();
  auto c = parse_config(nested + R"(,"rope_parameters":{"rope_theta":5000.0,"rope_type":"default"}})", "m/config.json",
                        std::nullopt);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->rope_theta, 5000.0);
  EXPECT_EQ(parse_error(nested + R"(,"rope_parameters":{"rope_theta":5000.0,"rope_type":"yarn"}})"),
            "m/config.json: rope_parameters: a rope_type other than default is not supported yet");
  // A rope_parameters object without the base gives the same error as a configuration with no base
  // anywhere.
  EXPECT_EQ(parse_error(nested + R"(,"rope_parameters":{"rope_type":"default"}})"), "m/config.json: no rope_theta");
}

TEST(ModelConfig, ReadsAQwen3Config) {
  auto c = parse_config(config_with(), "m/config.json", std::nullopt);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->hidden_size, 1024u);
  // Derived, since the text has no head_dim: 1024 / 8 heads = 128.
  EXPECT_EQ(c->head_dim, 128u);
  EXPECT_EQ(c->num_key_value_heads, 4u);
  EXPECT_EQ(c->rope_theta, 1e6);
  EXPECT_EQ(c->rms_norm_eps, 1e-06f);
  EXPECT_EQ(c->eos_token_ids, std::vector<int64_t>{151645});
  EXPECT_FALSE(c->tie_word_embeddings);

  struct Case {
    std::string change;
    uint64_t head_dim;
    bool tie;
  };
  // A null head_dim falls back to 1024 / 8 = 128, while 64 is taken as given although it differs
  // from that quotient. The string "true" does not tie the embeddings; the JSON boolean does. A
  // second architecture after the supported one does no harm.
  for (const Case& k : std::vector<Case>{{"head_dim=null", 128, false},
                                         {"head_dim=128.0", 128, false},
                                         {"head_dim=64", 64, false},
                                         {"tie_word_embeddings=\"true\"", 128, false},
                                         {"tie_word_embeddings=true", 128, true},
                                         {"rope_scaling=null", 128, false},
                                         {"architectures=[\"Qwen3ForCausalLM\",\"Other\"]", 128, false}}) {
    auto r = parse_config(config_with(k.change), "m/config.json", std::nullopt);
    ASSERT_TRUE(r) << k.change << ": " << r.error();
    EXPECT_EQ(r->head_dim, k.head_dim) << k.change;
    EXPECT_EQ(r->tie_word_embeddings, k.tie) << k.change;
  }
}

TEST(ModelConfig, Refusals) {
  struct Case {
    std::string change;
    std::string error;
  };
  // An architectures value that is a plain string or an empty list yields an empty name, hence the
  // ": :" in those texts. 1e5 is a whole number but is refused for its notation, and zero heads
  // are refused before they can divide hidden_size.
  const std::vector<Case> cases = {
      {"-architectures", "m/config.json: no architectures"},
      {"architectures=[\"LlamaForCausalLM\"]",
       "m/config.json: LlamaForCausalLM: the engine runs Qwen3 dense (Qwen3ForCausalLM) so far"},
      {"architectures=\"Qwen3ForCausalLM\"", "m/config.json: : the engine runs Qwen3 dense (Qwen3ForCausalLM) so far"},
      {"architectures=[]", "m/config.json: : the engine runs Qwen3 dense (Qwen3ForCausalLM) so far"},
      {"num_hidden_layers=null", "m/config.json: num_hidden_layers: not an integer"},
      {"-num_hidden_layers", "m/config.json: no num_hidden_layers"},
      {"vocab_size=1e5", "m/config.json: vocab_size: not an integer"},
      {"vocab_size=-5", "m/config.json: vocab_size: not an integer"},
      {"num_attention_heads=0", "m/config.json: num_attention_heads: 0, so there is no head size"},
      {"rope_scaling={\"type\":\"linear\"}", "m/config.json: rope_scaling: not supported yet"},
      {"rms_norm_eps=\"1e-6\"", "config.json: rms_norm_eps: not a number"},
      {"-rope_theta", "m/config.json: no rope_theta"},
      {"-max_position_embeddings", "m/config.json: no max_position_embeddings"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(config_with(c.change)), c.error) << c.change;
  // The byte position counts from zero: the brace is byte 0, and a key was expected at byte 1.
  EXPECT_EQ(parse_error("{"), "m/config.json: JSON: not a string at byte 1");
}

TEST(ModelConfig, EndOfSequenceIds) {
  struct Case {
    std::string config_eos;  // empty: absent
    std::optional<std::string> generation;
    std::vector<int64_t> ids;
  };
  // The generation text wins when it yields at least one integer: [1,"x",2] gives 1 and 2, while
  // ["x"] gives none and falls back to the 7 of the configuration. In the configuration itself a
  // list or 7.0 yields no id.
  const std::vector<Case> cases = {
      {"7", std::nullopt, {7}},
      {"[7,8]", std::nullopt, {}},
      {"7", R"({"eos_token_id":[1,"x",2]})", {1, 2}},
      {"7", R"({"eos_token_id":["x"]})", {7}},
      {"7", R"({"eos_token_id":-3})", {-3}},
      {"7", R"({"eos_token_id":"3"})", {7}},
      {"7", "not json", {7}},
      {"", R"({"other":1})", {}},
      {"7.0", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    JsonValue config = json_object();
    if (!c.config_eos.empty()) config.add("eos_token_id", parse_json(c.config_eos).value);
    std::optional<std::string_view> g;
    // The view points into the case's own string, which outlives the call below.
    if (c.generation) g = *c.generation;
    EXPECT_EQ(read_eos_token_ids(config, g), c.ids) << c.config_eos << " / " << c.generation.value_or("none");
  }
}

TEST(ModelConfig, ReadsADirectory) {
  ScratchDir d;
  // Without config.json the error is the bare system text, with no path before it.
  auto missing = read_config(d.path);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  write_bytes(d.file("config.json"), config_with());
  EXPECT_EQ(read_config(d.path)->eos_token_ids, std::vector<int64_t>{151645});
  write_bytes(d.file("generation_config.json"), R"({"eos_token_id":[151645,151643]})");
  EXPECT_EQ(read_config(d.path)->eos_token_ids, (std::vector<int64_t>{151645, 151643}));
  // An unreadable generation file is no error; the single id of config.json counts again.
  write_bytes(d.file("generation_config.json"), "\xff");
  EXPECT_EQ(read_config(d.path)->eos_token_ids, std::vector<int64_t>{151645});
  write_bytes(d.file("config.json"), config_with("-vocab_size"));
  EXPECT_EQ(read_config(d.path).error(), d.file("config.json") + ": no vocab_size");
}

TEST(Layouts, NamesAndTables) {
  EXPECT_EQ(layout_name(Layout::mma_fp8), "mma");
  EXPECT_EQ(layout_from_name("mma"), Layout::mma);
  EXPECT_EQ(layout_from_name("hb"), Layout::hb);
  EXPECT_EQ(layout_from_name("c2r"), Layout::c2r);
  EXPECT_EQ(layout_from_name("MMA"), std::nullopt);
  for (size_t i = 0; i < kLayoutCount; ++i) {
    const Layout l = static_cast<Layout>(i);
    // mma_fp8 shares the name "mma" with Layout::mma, and that name reads back as mma, so this
    // layout cannot make the round trip.
    if (l != Layout::mma_fp8) {
      EXPECT_EQ(layout_from_name(layout_name(l)), l);
    }
    EXPECT_EQ(layout_level(l).has_value(), l == Layout::i6 || l == Layout::i5 || l == Layout::i4 ||
                                               l == Layout::i4x || l == Layout::hb);
  }
  for (const char* name : {"i6", "i5", "i4", "i4x", "i3"}) EXPECT_EQ(layout_name(*parse_layout(name)), name);
  // parse_layout takes a narrower set than layout_from_name: "mma" and "hb" are names to the
  // latter but are refused here, as are other case and a trailing space.
  for (const char* name : {"I6", "i6 ", "", "mma", "i6r", "hb"}) EXPECT_EQ(parse_layout(name), std::nullopt) << name;
  EXPECT_EQ(layout_word_tag(Layout::i4x), 13);
  EXPECT_EQ(layout_word_tag(Layout::mma12), std::nullopt);
  EXPECT_EQ(layout_format_tag(Layout::mma12), "pelk-v3");
  EXPECT_EQ(layout_format_tag(Layout::mma_fp8), "pelk-v6");
  EXPECT_EQ(layout_level(Layout::hb), "zurezuzizud");
  EXPECT_FALSE(layout_packs_at_load(Layout::c3r));
  EXPECT_TRUE(layout_packs_at_load(Layout::i4r));
}

}  // namespace
}  // namespace pelk
