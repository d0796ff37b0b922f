/*
 * Decides from a model reference and the text of its config.json whether the engine runs the
 * model, and words the refusal and its remedy when it does not. check_supported judges the family
 * and its features, read_dense_config adds the parse and the check of the figures, and
 * judge_model_config sends a Gemma 4 configuration to its own reading instead.
 * resolve_model_reference comes earlier in a command: it splits the level off the reference,
 * reconciles it with the packed save found there, and asks names_gemma4 when neither settles a
 * layout. Refusals travel as values, an empty optional meaning acceptance. Nothing is kept between
 * calls, though several of them look at the disk or the Hub.
 */
#include "cli/models.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/machine.h"
#include "hub/store.h"
#include "ui/status_line.h"
#include "weights/advise.h"
#include "weights/gemma4_config.h"
#include "weights/model_figures.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// With with_page the hint speaks of other models in general, for a family outside the engine's
// list; without it the hint is about this one model, whose family is known but which uses a
// feature the engine lacks.
UserError vllm_refusal(std::string message, bool with_page) {
  std::string hint = "Run it with " + std::string(kVllmRoad);
  if (with_page) hint = "Other models run with " + std::string(kVllmRoad) + " (" + std::string(kProductPage) + ")";
  return UserError::with_hint(std::move(message), std::move(hint), 3);
}

// A family the engine runs at lossy levels only: `levels` in words, `run` the remedy's first part.
UserError lossy_only_refusal(const std::string& model, std::string_view family, std::string_view levels,
                             std::string_view run) {
  return UserError::with_hint(model + " is a " + std::string(family) + " model: this engine runs it at the " +
                                  std::string(levels) + " levels, not lossless",
                              "Run it at a level: " + std::string(run) +
                                  "; lossless it runs with " + std::string(kVllmRoad) + " (" +
                                  std::string(kProductPage) + ")",
                              3);
}

// The weights' bytes at a level as the level advisor reckons them from config.json alone, on a GPU
// with room for everything; nothing when it cannot.
std::optional<uint64_t> level_weight_bytes(std::string_view name, std::string_view config_text, Layout layout) {
  auto advice = advise_level(AdviceOptions{}, name, layout, config_text, std::nullopt,
                             std::numeric_limits<uint64_t>::max(), "", std::nullopt, std::nullopt);
  // Without advice the size is left out of the refusal; the refusal itself still stands.
  if (!advice) return std::nullopt;
  return advice->weight_bytes;
}

// Nemotron-H runs at the lossy levels only. The advice gives each level's size, for the user to
// weigh against the GPU, and names the zurezuzizud level only where its pre-packed download
// exists: that level is never packed here.
UserError nemotron_h_refusal(const std::string& model, std::string_view config_text, ModelOrigin origin,
                             const PrepackedLookup& prepacked) {
  // Gives a suffix such as " (about 12.0 GiB of weights)", or an empty string when the size is
  // unknown, so that the command reads well either way.
  auto about = [&](Layout layout, std::string_view what) {
    auto bytes = level_weight_bytes(model, config_text, layout);
    return bytes ? " (about " + gib_text(*bytes) + std::string(what) + ")" : std::string();
  };
  const std::string kestrel = "MODEL:kestrel" + about(Layout::i6, " of weights");
  const std::string swift = "MODEL:swift" + about(Layout::i5, "");
  // The order matters: a local model settles it without a lookup, an empty std::function would
  // throw if called, and the lookup itself may have to ask the Hub, so it comes last.
  if (origin == ModelOrigin::kLocal || !prepacked || !prepacked(model))
    return lossy_only_refusal(model, "Nemotron-H", "kestrel and swift", "pelk run " + kestrel + " or " + swift);
  return lossy_only_refusal(model, "Nemotron-H", "kestrel, swift and zurezuzizud",
                            "pelk run " + kestrel + ", " + swift + " or MODEL:zurezuzizud, a pre-packed download" +
                                about(Layout::hb, ""));
}

}  // namespace

// The advice must name only what exists.
bool zurezuzizud_download_exists(const std::string& model) {
  const std::string word = level_name(Layout::hb);
  const std::string repo = prepacked_repo_name(model, word);
  // The cache is asked first, so a download already on this machine is found without the network.
  if (cached_prepacked_at_level(Layout::hb, repo)) return true;
  StatusLine quiet{false, false, true};
  auto found = find_prepacked(repo, word, quiet);
  // The result holds an optional: both an error and an empty answer give false, and ok() must be
  // tested before the inner value is read.
  return found.ok() && found->has_value();
}

ModelOrigin model_origin(std::string_view model) {
  std::error_code ec;
  // A folder wins over a Hub name, so an existing local directory called ORG/NAME counts as local.
  // The error_code form does not throw: a path that cannot be examined goes on to the name test.
  if (std::filesystem::is_directory(std::string(model), ec)) return ModelOrigin::kLocal;
  return is_hub_name(model) ? ModelOrigin::kHub : ModelOrigin::kLocal;
}

// The order of the tests decides which remedy is shown. Nemotron-H and Qwen 3.5 come before the
// general architecture test, which would send them to vLLM without mentioning the lossy levels.
// Any first architecture but Qwen3ForCausalLM ends in a refusal, so Gemma 4 has to be sorted out
// by the caller.
std::optional<UserError> check_supported(std::string_view name, std::string_view config_text, ModelOrigin origin,
                                         const PrepackedLookup& prepacked) {
  const std::string model(name);
  JsonParse parsed = parse_json(config_text);
  const JsonValue& c = parsed.value;
  // Text that does not parse leaves archs null and gets the same refusal as a missing list, so the
  // code after it works on a parsed value. The emptiness test must stay ahead of items[0], the one
  // entry that is read.
  const JsonValue* archs = parsed.ok() ? json_get(c, "architectures") : nullptr;
  if (archs == nullptr || !archs->is_array() || archs->items.empty() || !archs->items[0].is_string())
    return UserError::with_hint(model + ": its config.json does not say what kind of model it is",
                                "The engine runs " + std::string(kFamiliesRun) + " so far", 3);
  const std::string& arch = archs->items[0].text;
  // "rope_scaling": null counts as absent. The answer is used after the family tests, so an
  // unsupported family is named before this feature.
  const JsonValue* rope = json_get(c, "rope_scaling");
  bool rope_scaling = rope != nullptr && !rope->is_null();
  if (is_nemotron_h(config_text)) return nemotron_h_refusal(model, config_text, origin, prepacked);
  if (arch.starts_with("Qwen3_5"))
    return lossy_only_refusal(model, "Qwen 3.5", "kestrel and swift", "pelk run MODEL:kestrel (or :swift)");
  if (arch != "Qwen3ForCausalLM")
    return vllm_refusal(model + " is a " + arch + " model, and this engine runs " + std::string(kFamiliesRun) + " so far",
                        true);
  if (rope_scaling) return vllm_refusal(model + " uses rope scaling, which this engine does not run yet", false);

  // An absent key is neither false nor true: both helpers answer false for a null pointer, so the
  // tests below must check for presence themselves where it matters.
  auto is_false = [](const JsonValue* v) { return v != nullptr && v->is_bool() && !v->boolean; };
  auto is_true = [](const JsonValue* v) { return v != nullptr && v->is_bool() && v->boolean; };
  const JsonValue* window = json_get(c, "sliding_window");
  const JsonValue* use_window = json_get(c, "use_sliding_window");
  const char* feature = nullptr;
  const JsonValue* layer_types = json_get(c, "layer_types");
  const JsonValue* act = json_get(c, "hidden_act");
  // Both keys must be present and neither may be false. With sliding_window 4096,
  // use_sliding_window true is refused, while false or a missing key passes. The chain stops at
  // the first feature found, so a refusal names one even if the model has several.
  if (window != nullptr && !window->is_null() && !is_false(window) && use_window != nullptr && !is_false(use_window))
    feature = "a sliding window";
  else if (layer_types != nullptr && layer_types->is_array() &&
           std::any_of(layer_types->items.begin(), layer_types->items.end(),
                       [](const JsonValue& t) { return t.is_string() && t.text != "full_attention"; }))
    feature = "layers that are not full attention";
  else if (is_true(json_get(c, "attention_bias")))
    feature = "biases in the attention";
  else if (act != nullptr && act->is_string() && act->text != "silu")
    feature = "an activation other than silu";
  if (feature != nullptr)
    return vllm_refusal(model + " has " + feature + ", which this engine does not run yet", false);
  return std::nullopt;
}

Result<ModelConfig, UserError> read_dense_config(std::string_view name, std::string_view config_text,
                                                  ModelOrigin origin) {
  // The family is judged before the parse, so a foreign configuration is refused by its family and
  // not by a field it lacks. The default lookup applies here, so a Nemotron-H model of the Hub may
  // cost a question to the Hub.
  if (auto refusal = check_supported(name, config_text, origin)) return err(std::move(*refusal));
  auto config = parse_config(config_text, "config.json", std::nullopt);
  if (!config) return err(UserError::make(config.error()));
  if (auto refusal = judge_dense_figures(*config)) return err(figure_error(name, *refusal));
  return std::move(*config);
}

std::optional<UserError> judge_model_config(std::string_view name, std::string_view config_text, ModelOrigin origin) {
  // Gemma 4 must branch off first, because the dense reading accepts Qwen3 alone. The parsed
  // configuration is dropped on both roads; just the verdict is returned.
  if (is_gemma4(config_text)) {
    auto config = parse_config_gemma4(config_text, std::nullopt, false);
    if (!config) return UserError::make(std::string(name) + ": " + config.error());
    if (auto refusal = judge_gemma4_figures(*config)) return figure_error(name, *refusal);
    return std::nullopt;
  }
  auto config = read_dense_config(name, config_text, origin);
  if (!config) return std::move(config.error());
  return std::nullopt;
}

bool names_gemma4(std::string_view model) {
  if (model.empty()) return false;
  auto config = read_model_config_text(model);
  return config.ok() && is_gemma4(*config);
}

std::optional<UserError> path_reference_error(std::string_view model) {
  std::error_code ec;
  const fs::path where{std::string(model)};
  // A save is judged by its own road first (a save of an old pelk is refused as that).
  if (!model.empty() && fs::is_directory(where, ec) && !fs::exists(where / "config.json", ec) &&
      !fs::exists(where / "pelk.json", ec))
    return missing_config_error(model);
  // Other spellings are left alone: "models/x" may be a Hub name and passes even if no such folder
  // exists. The tilde is compared as plain text and is not expanded, so "~/x" is looked up under a
  // folder literally named "~".
  const bool path = model.starts_with("/") || model.starts_with("./") || model.starts_with("../") ||
                    model.starts_with("~/") || model == "." || model == ".." || model == "~";
  if (!path) return std::nullopt;
  // A folder that gets here holds config.json or pelk.json, since the test above has caught one
  // with neither.
  if (fs::is_directory(where, ec)) return std::nullopt;
  const bool exists = fs::exists(where, ec);
  return UserError::with_hint(std::string(model) + (exists ? ": not a folder" : ": no such folder"),
                              "Give the folder that holds the model's config.json, or its Hub name (ORG/NAME)", 1);
}

std::string model_reference(const Args& args) {
  return args.positionals.size() > 1 ? args.positionals[1] : std::string("MODEL");
}

Result<ResolvedModel, UserError> resolve_model_reference(const Args& args) {
  bool lossy = has_flag(args.options, "lossy");
  std::string reference = args.positionals.size() > 1 ? args.positionals[1] : std::string();
  auto parsed = parse_model_level(reference, lossy);
  if (!parsed.ok()) return err(parsed.error());
  const auto& [model, asked] = *parsed;
  PackLayoutRead save = read_pack_layout(fs::path(model.empty() ? "." : model));
  if (save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(save.error));
  // No layout here means that the folder is no packed save, which leaves the choice to the level
  // asked for.
  LevelLayout save_layout = save.kind == PackLayoutRead::Kind::Save ? LevelLayout(save.layout) : std::nullopt;
  auto level = reconcile_level(model, save_layout, asked);
  if (!level.ok()) return err(level.error());
  LevelLayout layout = *level;
  // Asked last, when neither the save nor the user has given a layout, because it may have to
  // fetch config.json. A Gemma 4 model needs a layout set, as an empty one means the dense road.
  if (!layout && names_gemma4(model)) layout = Layout::mma;
  ResolvedModel out{args, layout};
  // The caller's arguments stay untouched, as this changes a copy. A missing MODEL is not filled
  // in, so a later step can still report it.
  if (out.args.positionals.size() >= 2) out.args.positionals[1] = model;
  return out;
}

}  // namespace pelk
