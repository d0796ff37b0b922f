// What a directory's manifest says, whether the dense engine runs a configuration, and the road
// a model reference takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/models.h"
#include "weights/advise.h"
#include "weights/dense.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object. The process id in the path keeps parallel
// test processes apart, and the constructor clears what an earlier run may have left under the
// same name.
struct Dir {
  fs::path path;
  explicit Dir(const std::string& name)
      : path(fs::temp_directory_path() / ("pelk-models-" + std::to_string(::getpid())) / name) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  // Removes the per-process parent, not just this directory, so the end of one Dir also deletes
  // the files of every other one. Tests that need several must keep them all alive until the last
  // read, as ResolveModelReference does by declaring them in one scope.
  ~Dir() { fs::remove_all(path.parent_path()); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // code under test opens the file.
  void write(const char* file, const std::string& text) const { std::ofstream(path / file) << text; }
};

TEST(ReadPackLayout, Table) {
  struct Case {
    const char* manifest;  // null: no pelk.json
    PackLayoutRead::Kind kind;
    // Compared only in rows of kind Save; elsewhere it just fills the column.
    Layout layout;
    // What must follow the directory's path at the start of the error. Only this prefix is
    // compared, which leaves the JSON parser free to word the rest after "JSON: ".
    const char* error_tail;
    // Three answers: true for mma12, false for mma, and nullopt when the manifest settles neither,
    // as with i5, a missing layout or a file that does not parse.
    std::optional<bool> mma12;
  };
  // The two functions judge the same manifest independently. A pelk-v7 directory with mma12 is an
  // error to read_pack_layout, yet pack_is_mma12 still answers true; it also finds mma12 in an
  // entry of "packs" under an unknown format. In the row with "format" twice, the later pelk-v7
  // with i5 would make a Save on its own, but the expected result is NoSave.
  const Case cases[] = {
      {nullptr, PackLayoutRead::Kind::NoSave, Layout::mma, "", std::nullopt},
      {R"({"format": "pelk-v4", "layout": "mma12"})", PackLayoutRead::Kind::NoSave, Layout::mma, "", true},
      {R"({"format": "pelk-v7", "layout": "i4x"})", PackLayoutRead::Kind::Save, Layout::i4x, "", std::nullopt},
      {R"({"format": "pelk-v7", "layout": "hb"})", PackLayoutRead::Kind::Save, Layout::hb, "", std::nullopt},
      {R"({"format": "pelk-v7", "layout": "mma"})", PackLayoutRead::Kind::Save, Layout::mma, "", false},
      {R"({"format": "pelk-v7", "layout": "mma12"})", PackLayoutRead::Kind::Error, Layout::mma,
       ": pelk.json: layout Some(\"mma12\"), where a pelk-v7 directory has `i6`, `i5`, `i4`, `i3`, `hb` or `mma`", true},
      {R"({"format": "pelk-v7"})", PackLayoutRead::Kind::Error, Layout::mma,
       ": pelk.json: layout None, where a pelk-v7 directory has `i6`, `i5`, `i4`, `i3`, `hb` or `mma`", std::nullopt},
      {R"({"format": "pelk-v6", "format": "pelk-v7", "layout": "i5"})", PackLayoutRead::Kind::NoSave, Layout::mma, "",
       std::nullopt},
      {R"({"format": "x", "packs": {"model.layers.0.self_attn.q_proj": {"layout": "mma12"}}})",
       PackLayoutRead::Kind::NoSave, Layout::mma, "", true},
      {"{not json", PackLayoutRead::Kind::Error, Layout::mma, ": pelk.json: JSON: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest ? c.manifest : "(none)");
    // Built anew for each row, so the manifest of the row before cannot leak into the one that has
    // none.
    Dir dir("save");
    if (c.manifest) dir.write("pelk.json", c.manifest);
    PackLayoutRead r = read_pack_layout(dir.path);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == PackLayoutRead::Kind::Save) {
      EXPECT_EQ(r.layout, c.layout);
    }
    if (c.kind == PackLayoutRead::Kind::Error) {
      EXPECT_EQ(r.error.substr(0, dir.path.string().size() + std::strlen(c.error_tail)), dir.path.string() + c.error_tail);
    }
    // Asked for every row, including those where read_pack_layout fails.
    EXPECT_EQ(pack_is_mma12(dir.path.string()), c.mma12);
  }
}

// The Hub as these cases see it: every pre-packed download there.
const PrepackedLookup kFound = [](const std::string&) { return true; };

// The extra text is pasted between the last field and the closing brace, so it must bring its own
// leading comma or the JSON does not parse.
std::string qwen3(const std::string& extra) {
  return R"({"architectures": ["Qwen3ForCausalLM"], "head_dim": 128)" + extra + "}";
}

TEST(CheckSupported, Table) {
  const std::string vllm = "Run it with " + std::string(kVllmRoad);
  struct Case {
    std::string config;
    const char* message;  // null: passes
  };
  // A sliding_window size alone passes; the refusal takes use_sliding_window set to true. Values
  // of an unexpected type, such as the 3 in layer_types or the 5 in hidden_act, are passed over
  // and not refused. The Nemotron-H row also carries rope_scaling but must get the message about
  // its family.
  const Case cases[] = {
      {qwen3(R"(, "rope_scaling": null)"), nullptr},
      {qwen3(R"(, "rope_scaling": {"type": "yarn"})"), "m uses rope scaling, which this engine does not run yet"},
      {qwen3(R"(, "sliding_window": 4096, "use_sliding_window": false)"), nullptr},
      {qwen3(R"(, "sliding_window": 4096, "use_sliding_window": true)"), "m has a sliding window, which this engine does not run yet"},
      {qwen3(R"(, "sliding_window": 4096)"), nullptr},
      {qwen3(R"(, "layer_types": ["full_attention", 3, "full_attention"])"), nullptr},
      {qwen3(R"(, "layer_types": ["sliding_attention"])"), "m has layers that are not full attention, which this engine does not run yet"},
      {qwen3(R"(, "attention_bias": true)"), "m has biases in the attention, which this engine does not run yet"},
      {qwen3(R"(, "hidden_act": "gelu")"), "m has an activation other than silu, which this engine does not run yet"},
      {qwen3(R"(, "hidden_act": 5)"), nullptr},
      {R"({"architectures": []})", "m: its config.json does not say what kind of model it is"},
      {"not json", "m: its config.json does not say what kind of model it is"},
      {R"({"architectures": ["LlamaForCausalLM"]})",
       "m is a LlamaForCausalLM model, and this engine runs Qwen3 and Gemma 4 models, and Qwen 3.5 and Nemotron-H "
       "models at a lossy level so far"},
      {R"({"architectures": ["Qwen3_5ForConditionalGeneration"]})",
       "m is a Qwen 3.5 model: this engine runs it at the kestrel and swift levels, not lossless"},
      {R"({"architectures": ["NemotronHForCausalLM"], "rope_scaling": {}})",
       "m is a Nemotron-H model: this engine runs it at the kestrel, swift and zurezuzizud levels, not lossless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::optional<UserError> e = check_supported("m", c.config, ModelOrigin::kHub, kFound);
    if (c.message == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is, when there is
      // an error to dereference.
      EXPECT_FALSE(e) << e->message;
      continue;
    }
    // An ASSERT leaves the test here, because the lines after it dereference the optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->code, 3u);
    if (std::string_view(c.message).find("rope scaling") != std::string_view::npos) {
      EXPECT_EQ(e->hint, vllm);
    }
  }
}

TEST(CheckSupported, OtherFamiliesAreSentToTheProductPage) {
  const std::string page = " (" + std::string(kProductPage) + ")";
  for (const char* config : {R"({"architectures": ["LlamaForCausalLM"]})", R"({"architectures": ["NemotronHForCausalLM"]})"}) {
    SCOPED_TRACE(config);
    std::optional<UserError> e = check_supported("m", config, ModelOrigin::kHub, kFound);
    ASSERT_TRUE(e);
    // Must hold before the subtraction below: the sizes are unsigned, so a hint shorter than the
    // page would wrap to a huge position and make substr throw.
    ASSERT_GE(e->hint.size(), page.size());
    EXPECT_EQ(e->hint.substr(e->hint.size() - page.size()), page);
  }
}

// Nemotron-H's levels with their sizes, from its config.json; the zurezuzizud level only for a
// model of the Hub whose pre-packed download exists.
TEST(CheckSupported, NemotronHIsAdvisedItsLevelsByItsSize) {
  // The estimate of the weights needs the full set of dimensions, and they must agree with each
  // other: the four characters of hybrid_override_pattern match num_hidden_layers.
  const std::string config = R"({"architectures": ["NemotronHForCausalLM"], "model_type": "nemotron_h",
    "vocab_size": 320, "hidden_size": 256, "hybrid_override_pattern": "M*ME", "num_hidden_layers": 4,
    "mamba_num_heads": 8, "mamba_head_dim": 64, "n_groups": 2, "ssm_state_size": 128, "conv_kernel": 4,
    "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 128, "n_routed_experts": 8,
    "num_experts_per_tok": 2, "moe_intermediate_size": 128, "moe_shared_expert_intermediate_size": 256,
    "moe_latent_size": 128, "routed_scaling_factor": 2.5, "max_position_embeddings": 1024,
    "layer_norm_epsilon": 1e-5, "tie_word_embeddings": false, "eos_token_id": 1})";
  // The sizes are matched as bare digits, which pins the wording and the offered levels but not
  // the estimate itself. regex_match must consume the whole hint, hence the open tail.
  const std::regex local(R"(Run it at a level: pelk run MODEL:kestrel \(about [0-9]+ MiB of weights\) or )"
                         R"(MODEL:swift \(about [0-9]+ MiB\); lossless it runs with the vLLM-based pelk, .*)");
  const std::regex hub(R"(Run it at a level: pelk run MODEL:kestrel \(about [0-9]+ MiB of weights\), )"
                       R"(MODEL:swift \(about [0-9]+ MiB\) or MODEL:zurezuzizud, a pre-packed download )"
                       R"(\(about [0-9]+ MiB\); lossless .*)");
  const PrepackedLookup none = [](const std::string&) { return false; };
  // The third level needs both conditions. The first row has a lookup that says yes but a local
  // origin, the last a Hub origin but a lookup that says no, and both expect the same two-level
  // message and hint.
  struct Case {
    ModelOrigin origin;
    const PrepackedLookup* prepacked;
    const char* message;
    const std::regex* hint;
  } cases[] = {
      {ModelOrigin::kLocal, &kFound,
       "m is a Nemotron-H model: this engine runs it at the kestrel and swift levels, not lossless", &local},
      {ModelOrigin::kHub, &kFound,
       "m is a Nemotron-H model: this engine runs it at the kestrel, swift and zurezuzizud levels, not lossless", &hub},
      // A Hub model without the pre-packed download is not sent to it.
      {ModelOrigin::kHub, &none,
       "m is a Nemotron-H model: this engine runs it at the kestrel and swift levels, not lossless", &local},
  };
  for (const Case& c : cases) {
    std::optional<UserError> e = check_supported("m", config, c.origin, *c.prepacked);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.message);
    EXPECT_TRUE(std::regex_match(e->hint, *c.hint)) << e->hint;
  }
}

// An existing directory is local even though its path contains slashes. Among names that are no
// directory, the org/name form goes to the Hub and a name without a slash counts as local.
TEST(ModelOrigin, ADirectoryIsLocalAndAnOrgNameTheHubs) {
  Dir here("Org");
  EXPECT_EQ(model_origin(here.path.string()), ModelOrigin::kLocal);
  EXPECT_EQ(model_origin("nvidia/Some-Model"), ModelOrigin::kHub);
  EXPECT_EQ(model_origin("plain-name"), ModelOrigin::kLocal);
}

TEST(ResolveModelReference, Roads) {
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  Dir save("packed");
  save.write("pelk.json", R"({"format": "pelk-v7", "layout": "i5"})");
  Dir wren("wren-save");
  wren.write("pelk.json", R"({"format": "pelk-v7", "layout": "i4x"})");
  Dir old("old");
  old.write("pelk.json", R"({"format": "pelk-v4"})");
  Dir broken("broken");
  broken.write("pelk.json", "{");
  Dir gemma("my-model");
  gemma.write("config.json", R"({"model_type": "gemma4", "architectures": ["Gemma4ForConditionalGeneration"]})");
  struct Case {
    std::string model;
    std::vector<Opt> options;
    // Not compared in refused rows, so the i4x beside ":wren" is never read.
    LevelLayout layout;
    bool refused;
  };
  // A plain path takes its layout from the manifest, here i5. Asking the same save for kestrel is
  // refused, while swift, checked after the loop, is accepted. The pelk-v4 directory is no save,
  // so it resolves without a layout instead of failing, whereas a manifest that does not parse is
  // refused. The last row gets its layout from the lossy option, given without a value.
  const Case cases[] = {
      {save.path.string(), {}, Layout::i5, false},
      {save.path.string() + ":kestrel", {}, std::nullopt, true},
      {wren.path.string() + ":wren", {}, Layout::i4x, true},  // wren is not offered for this name
      {old.path.string(), {}, std::nullopt, false},
      {broken.path.string(), {}, std::nullopt, true},
      // A Hub name is never judged by its spelling: its config.json, out of reach here, tells.
      {"ORG/gemma-4-31b-it", {}, std::nullopt, false},
      {"ORG/GEMMA-4-31B", {}, std::nullopt, false},
      {"ORG/gemma-3-27b", {}, std::nullopt, false},
      {"ORG/gemma4", {}, std::nullopt, false},
      {gemma.path.string(), {}, Layout::mma, false},
      {"Qwen/Qwen3-8B", {{"lossy", std::nullopt}}, Layout::i6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The model is the second positional; "extra" stands behind it to show that resolving leaves
    // the later arguments in place.
    Args args{{"run", c.model, "extra"}, c.options};
    auto r = resolve_model_reference(args);
    if (c.refused) {
      EXPECT_FALSE(r.ok());
      // A refused result holds an error and no value, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->layout, c.layout);
    EXPECT_EQ(r->args.positionals[2], "extra");
  }
  // An accepted level suffix is taken off the model argument, so later steps receive a plain path
  // they can open.
  auto bare = resolve_model_reference(Args{{"run", save.path.string() + ":swift"}, {}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args.positionals[1], save.path.string());
  auto broken_error = resolve_model_reference(Args{{"run", broken.path.string()}, {}});
  ASSERT_FALSE(broken_error.ok());
  EXPECT_EQ(broken_error.error().code, 3u);
  EXPECT_EQ(broken_error.error().hint, "");
}

}  // namespace
}  // namespace pelk
