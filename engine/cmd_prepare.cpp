#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "cli_levels.h"
#include "cli_models.h"
#include "commands.h"
#include "hub.h"
#include "machine.h"
#include "packer/save_old.h"
#include "packer/weights_config.h"
#include "store.h"
#include "ui.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// The repository's config.json and generation_config.json, fetched before any weights so that
// a model the engine does not run is refused first.
std::vector<HubFile> config_files_of(const std::vector<HubFile>& files) {
  std::vector<HubFile> out;
  for (const HubFile& f : files)
    if (f.name == "config.json" || f.name == "generation_config.json") out.push_back(f);
  return out;
}

// The judgement of a model's files on the dense road: the engine runs it and its configuration
// reads.
std::optional<UserError> judge_source(const std::string& base, const fs::path& dir) {
  auto text = read_file((dir / "config.json").string());
  if (!text.ok()) return UserError::make(text.error().text());
  if (auto refusal = check_supported(base, *text)) return refusal;
  auto config = read_config(dir.string());
  if (!config.ok()) return UserError::make(config.error());
  return std::nullopt;
}

// The dense pack of MODEL, as far as this build goes: the model is found (a save, a local or
// cached checkpoint, or the Hub's configuration files) and judged before the memory plan.
std::optional<UserError> prepare_dense_pack(const Args& args, StatusLine& status) {
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg.ok()) return UserError::with_hint(model_arg.error(), "", 1);
  const std::string& model = *model_arg;
  std::string base = base_name(model);
  std::error_code ec;
  if (fs::exists(fs::path(model) / "pelk.json", ec)) {
    if (auto refusal = refuse_old_save(model))
      return UserError::with_hint(model + " is " + *refusal, "Pack the model again: pelk pack MODEL DIR", 3);
    if (auto refusal = judge_source(base, model)) return refusal;
  } else if (auto source = find_cached_snapshot(model); source.ok()) {
    if (auto refusal = judge_source(base, source->dir)) return refusal;
  } else {
    auto resolved = resolve_model(model, status);
    if (!resolved.ok()) return resolved.error();
    auto text = resolved->hub.fetch_text(model, "config.json");
    if (!text.ok()) return text.error().is_status() ? hub_refused_error(model) : hub_unreadable_error(model, text.error());
    if (auto refusal = check_supported(base, *text)) return refusal;
    auto fetched = resolved->hub.download(resolved->repo, config_files_of(resolved->files), [](uint64_t, uint64_t) {});
    if (!fetched.ok()) return user_error_from_hub(fetched.error());
    auto config = read_config(fetched->string());
    if (!config.ok()) return UserError::make(config.error());
  }
  // The memory plan, the disk check and the packing into the engine cache come next.
  return UserError::make("the prepare command is not built into this pelk-engine yet");
}

}  // namespace

uint32_t cmd_prepare(const Args& args) {
  StatusLine status = StatusLine::make();
  auto gpu = find_gpu();
  if (!gpu.ok()) return report_failure(status, gpu.error());
  if (auto failure = prepare_dense_pack(args, status)) return report_failure(status, *failure);
  return 0;
}

}  // namespace pelk
