#include "cli/command_options.h"
#include "cli/levels.h"
#include "cli/models.h"
#include "commands/commands.h"
#include "hub/store.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// MODEL[:LEVEL] with the name of the level written after it; none when no level is written
// (a pre-packed repository's own name then stands for itself).
Result<std::pair<std::string, std::optional<std::string>>, UserError> split_level(std::string_view text) {
  using Split = std::pair<std::string, std::optional<std::string>>;
  auto parsed = parse_model_level(text, false);
  if (!parsed.ok()) return err(parsed.error());
  auto& [model, layout] = *parsed;
  if (model == text) return Split{std::move(model), std::nullopt};
  return Split{std::move(model), layout ? level_name(*layout) : std::string("zuzuviv")};
}

}  // namespace

uint32_t cmd_fetch(const Args& args) {
  StatusLine status = StatusLine::make();
  const std::vector<std::string>& positionals = args.positionals;
  FetchServices services;
  services.split_level = split_level;
  services.prepacked_repo = prepacked_repo_name;
  // A model fetched as it is must be one the engine runs; a pre-packed save named as itself
  // (pelk/NAME-LEVEL) is checked no more than one asked for by its level.
  if (positionals.size() < 2 || !level_of_prepacked_name(positionals[1]))
    services.check_supported = [](std::string_view name, std::string_view config) {
      return judge_model_config(name, config, ModelOrigin::kHub);
    };
  return run_fetch(positionals, status, services);
}

}  // namespace pelk
