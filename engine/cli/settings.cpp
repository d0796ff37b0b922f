#include "cli/settings.h"

#include <algorithm>

#include "cli/dense.h"
#include "weights/advise.h"

namespace pelk {

Result<std::optional<Layout>, UserError> layout_option(const std::vector<Opt>& options) {
  std::optional<std::string> value = option_value(options, "layout");
  if (!value) return std::optional<Layout>();
  std::optional<Layout> layout = layout_from_name(*value);
  if (!layout) return err(UserError::with_hint("--layout " + *value + ": not a layout (mma or mma12)", "", 1));
  if (*layout == Layout::mma || *layout == Layout::mma12) return layout;
  // i4x carries wren, the level of the quantisation-aware-trained models it is made for.
  const std::string level = level_name(*layout);
  const std::vector<std::string> offered = public_level_names();
  const bool has_level =
      *layout == Layout::i4x || std::find(offered.begin(), offered.end(), level) != offered.end();
  // The levels are not every family's: the remedy says whose they are, since the model is not read yet.
  const std::string whose = " (the levels run " + std::string(kLevelFamilies) + ")";
  const std::string hint = has_level ? "For " + *value + ", ask for its level: pelk run MODEL:" + level + whose
                                     : "Ask for a level instead: pelk run MODEL:kestrel (about 6.5 bits per weight) "
                                       "or MODEL:swift (about 5.5)" + whose;
  return err(UserError::with_hint(
      "--layout " + *value + ": at the lossless default level the engine packs in mma or mma12", hint, 1));
}

Result<LoadSettings, UserError> read_load_settings(const std::vector<Opt>& options, const LoadScope& scope) {
  LoadSettings settings;
  if (scope.level) {
    auto advice = read_advice_options(options);
    if (!advice) return err(advice.error());
    settings.advice = std::move(*advice);
  } else {
    auto context = context_option(options);
    if (!context) return err(context.error());
    settings.advice.context = *context;
    auto layout = layout_option(options);
    if (!layout) return err(layout.error());
    settings.layout = *layout;
    settings.tables = option_value(options, "tables");
    if (scope.ask_users) {
      auto users = users_option(options, true);
      if (!users) return err(users.error());
      settings.users = *users;
    }
  }
  if (!scope.builds_engine) return settings;
  auto temperature = temperature_option(options);
  if (!temperature) return err(temperature.error());
  settings.temperature = *temperature;
  if (scope.level) {
    auto pool = host_pool_settings(options);
    if (!pool) return err(cpu_threads_error(pool.error()));
    settings.host_pool = *pool;
    settings.draft_tokens = draft_tokens_option(options);
  }
  return settings;
}

}  // namespace pelk
