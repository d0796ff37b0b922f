// The options of run, serve, prepare and preflight, read once where the command starts into one
// plain record that the loading roads take: a value they cannot take is refused before anything
// is downloaded, packed or written, not minutes later where it would have been used. The options
// themselves, their values and the roads that read them are declared in cli/command_options.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/result.h"
#include "cli/advice.h"
#include "cli/command_options.h"
#include "cli/levels.h"
#include "packer/weights_config.h"
#include "weights/advise.h"

namespace pelk {

struct LoadSettings {
  Command command = Command::run;     // whose options these are
  AdviceOptions advice;               // --context (else --ctx) on both roads; the rest on a level's road
  std::optional<Layout> layout;       // --layout at the default level: mma or mma12; none: the plan's choice
  std::optional<std::string> tables;  // --tables: the KV tables file of a packed save
  std::optional<uint64_t> users;      // --users (1 to 8, 4 by default) where several are served; none: one
  std::optional<float> temperature;   // --temp
  HostPoolSettings host_pool;         // --cpu-threads
  uint64_t draft_tokens = 8;          // --draft-tokens
};

// What the command reads: the options of the road its level takes (none: the default level's),
// and --users where several users are served.
struct LoadScope {
  Command command = Command::prepare;
  LevelLayout level;
  bool ask_users = false;
};

// The settings of the road, an option the road does not read refused with the models that take
// it; `model` names the model in that refusal. Every Gemma 4 model has the family road's level.
Result<LoadSettings, UserError> read_load_settings(const std::vector<Opt>& options, const LoadScope& scope,
                                                   std::string_view model = "MODEL");

// --context, else --ctx, in tokens; none when neither is given.
Result<std::optional<uint64_t>, UserError> context_option(const std::vector<Opt>& options);
// The advisor's options, a value it cannot take refused with its remedy (exit code 1).
Result<AdviceOptions, UserError> read_advice_options(const std::vector<Opt>& options);
// --layout at the default level: mma or mma12, a level's layout refused with that level as the remedy.
Result<std::optional<Layout>, UserError> layout_option(const std::vector<Opt>& options);

// Where the family's engine is known from the model's configuration: an option it does not read.
std::optional<UserError> family_option_unread(const LoadSettings& settings, const std::vector<Opt>& options,
                                              std::string_view config_text, std::string_view model);

}  // namespace pelk
