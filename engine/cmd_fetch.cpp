/*
 * Fetches a model by handing the positionals, a status line and two callbacks to run_fetch, whose
 * result becomes the exit code. The local split_level turns the layout found by parse_model_level
 * into the level name the callback has to give.
 */
#include "cli_levels.h"
#include "cli_models.h"
#include "commands.h"
#include "store.h"
#include "ui.h"

namespace pelk {

namespace {

// MODEL[:LEVEL] with the level's name; none for the default level.
Result<std::pair<std::string, std::optional<std::string>>, UserError> split_level(std::string_view text) {
  using Split = std::pair<std::string, std::optional<std::string>>;
  auto parsed = parse_model_level(text, false);
  if (!parsed.ok()) return err(parsed.error());
  auto& [model, layout] = *parsed;
  // The name is moved out, since the parse result is dropped here.
  if (!layout) return Split{std::move(model), std::nullopt};
  return Split{std::move(model), level_name(*layout)};
}

}  // namespace

uint32_t cmd_fetch(const std::vector<std::string>& positionals) {
  StatusLine status = StatusLine::make();
  FetchServices services;
  services.split_level = split_level;
  services.prepacked_repo = prepacked_repo_name;
  return run_fetch(positionals, status, services);
}

}  // namespace pelk
