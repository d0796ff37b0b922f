#include <filesystem>
#include <iostream>

#include "base/fs.h"
#include "chat/chat.h"
#include "cli/chat.h"
#include "cli/models.h"
#include "commands/commands.h"
#include "hub/hub.h"
#include "hub/store.h"
#include "packer/save_verify.h"
#include "weights/family_plan.h"
#include "weights/model_figures.h"

namespace pelk {

namespace {

namespace fs = std::filesystem;

// The source a save records, as this machine has it: the Hub cache's snapshot of the revision it
// records, or the folder it names (made absolute), or the Hub cache's snapshot of main. A recorded
// revision is the Hub's: a folder of the same name in the working folder is another model.
SourceFound find_source(const std::string& repo, const std::optional<std::string>& revision) {
  std::error_code ec;
  auto is_commit = [](const std::string& r) {
    return r.size() == 40 && r.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const bool recorded = revision && is_commit(*revision) && is_hub_name(repo);
  if (!recorded && fs::is_directory(fs::path(repo), ec)) {
    std::string folder = fs::absolute(fs::path(repo), ec).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return {ec ? repo : folder, true, ""};
  }
  if (recorded) {
    fs::path snapshot = repo_dir(hub_cache_dir(), repo) / "snapshots" / *revision;
    if (fs::is_directory(snapshot, ec)) return {snapshot.string(), false, ""};
    return {"", false, repo + " at the revision the save records (" + *revision +
                           ") is not in the Hugging Face cache to compare them with"};
  }
  auto found = find_cached_snapshot(repo);
  if (!found) return {"", false, ""};
  return {found->dir.string(), found->local, ""};
}

// A Qwen3 config (by its model_type) that names another architecture: run takes its road by the
// architecture and refuses it, and transformers would build another model from it. Other types
// are saves for other runtimes, which this engine does not judge.
std::optional<UserError> architecture_against_type(const std::string& name, const std::string& text) {
  JsonParse parsed = parse_json(text);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const JsonValue* type = json_get(parsed.value, "model_type");
  const std::string* kind = type ? json_as_str(*type) : nullptr;
  if (!kind || *kind != "qwen3") return std::nullopt;
  const JsonValue* archs = json_get(parsed.value, "architectures");
  const std::string* arch = archs && archs->is_array() && !archs->items.empty() ? json_as_str(archs->items[0]) : nullptr;
  if (!arch || *arch == "Qwen3ForCausalLM") return std::nullopt;
  return check_supported(name, text, ModelOrigin::kLocal, [](const std::string&) { return false; });
}

// What run makes of a save's files before it loads a weight, in run's words: config.json read and
// judged by its family's reader, the tokenizer and the chat template loaded.
std::optional<std::string> run_refusal(const std::string& dir) {
  auto text = read_file((fs::path(dir) / "config.json").string());
  if (!text) return std::nullopt;  // the save's files were checked for it before
  if (auto refusal = architecture_against_type(base_name(dir), *text)) return refusal->message;
  if (auto refusal = judge_config_reading(base_name(dir), *text)) return refusal->message;
  // A save without a tokenizer is one another runtime loads with its own (its companion files
  // were checked for one its tokenizer_config.json needs).
  std::error_code ec;
  if (fs::exists(fs::path(dir) / "tokenizer.json", ec)) {
    auto tokenizer = load_tokenizer(dir);
    if (!tokenizer) return tokenizer.error();
  }
  auto chat = Chat::load(dir);
  if (!chat) return chat.error();
  return std::nullopt;
}

}  // namespace

uint32_t cmd_verify(const std::vector<std::string>& positionals) {
  auto lookup = [](std::string_view model) -> Result<std::string, std::string> {
    auto found = find_cached_snapshot(model);
    if (!found) return err(found.error());
    return found->dir.string();
  };
  // The source is held to the save through the plan prepare packs it by, the family's own.
  auto family_of = [](const std::string& dir, Layout layout) { return family_plan(dir, layout); };
  return verify_save(positionals, lookup, find_source, family_of, run_refusal, std::cout, std::cerr);
}

}  // namespace pelk
