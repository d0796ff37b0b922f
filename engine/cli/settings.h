// The options of run, serve, prepare and preflight, read once where the command starts into one
// plain record that the loading roads take: a value they cannot take is refused before anything
// is downloaded, packed or written, not minutes later where it would have been used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/result.h"
#include "cli/advice.h"
#include "cli/levels.h"
#include "packer/weights_config.h"
#include "weights/advise.h"

namespace pelk {

struct LoadSettings {
  AdviceOptions advice;               // --context (else --ctx) on both roads; the rest on a level's road
  std::optional<Layout> layout;       // --layout at the default level: mma or mma12; none: the plan's choice
  std::optional<std::string> tables;  // --tables: the KV tables file of a packed save
  std::optional<uint64_t> users;      // --users (1 to 8, 4 by default) where several are served; none: one
  std::optional<float> temperature;   // --temp
  HostPoolSettings host_pool;         // --cpu-threads
  uint64_t draft_tokens = 8;          // --draft-tokens
};

// What the command reads: the options of the road its level takes (none: the default level's),
// those of building an engine (run and serve), and --users where several users are served.
struct LoadScope {
  LevelLayout level;
  bool builds_engine = false;
  bool ask_users = false;
};

Result<LoadSettings, UserError> read_load_settings(const std::vector<Opt>& options, const LoadScope& scope);

// --layout at the default level. A level's layout is refused with that level as the remedy: the
// dense engine loads only its own two.
Result<std::optional<Layout>, UserError> layout_option(const std::vector<Opt>& options);

}  // namespace pelk
