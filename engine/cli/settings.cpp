/*
 * Turns the parsed command line into a LoadSettings, one option reader after another.
 * read_load_settings picks the road and refuses options that road does not read, then checks the
 * values; the first error is returned at once, so a caller gets either a complete record or one
 * refusal. family_option_unread makes the same unread check with the road taken from the model's
 * configuration text.
 */
#include "cli/settings.h"

#include "cli/dense.h"
#include "weights/advise.h"

namespace pelk {

Result<std::optional<Layout>, UserError> layout_option(const std::vector<Opt>& options) {
  return layout_value(options);
}

// With both given, --context decides and the value of --ctx is not read here.
Result<std::optional<uint64_t>, UserError> context_option(const std::vector<Opt>& options) {
  return count_option(options, first_opt(options, "context") ? "context" : "ctx");
}

Result<AdviceOptions, UserError> read_advice_options(const std::vector<Opt>& options) {
  AdviceOptions out;
  auto context = context_option(options);
  if (!context) return err(context.error());
  out.context = *context;
  auto cache = gib_value(options, "expert-cache");
  if (!cache) return err(cache.error());
  out.expert_cache = *cache;
  auto host = gib_value(options, "host-memory");
  if (!host) return err(host.error());
  out.host_memory = *host;
  out.draft.off = has_flag(options, "no-draft");
  if (const Opt* o = first_opt(options, "draft")) out.draft.dir = o->value.value_or("");
  return out;
}

Result<LoadSettings, UserError> read_load_settings(const std::vector<Opt>& options, const LoadScope& scope,
                                                   std::string_view model) {
  // A level in the scope selects the family roads, none the dense road. This check comes before
  // the values, so an option foreign to the road is refused as such even when its value is bad
  // too.
  const uint8_t road = scope.level ? kFamilyRoads : kDenseRoad;
  if (auto refusal = option_unread(scope.command, options, road, model)) return err(std::move(*refusal));
  LoadSettings settings;
  settings.command = scope.command;
  auto advice = read_advice_options(options);
  if (!advice) return err(advice.error());
  settings.advice = std::move(*advice);
  auto layout = layout_option(options);
  if (!layout) return err(layout.error());
  settings.layout = *layout;
  settings.tables = option_value(options, "tables");
  // In the other cases users stays empty, which stands for one user.
  if (!scope.level && scope.ask_users) {
    auto users = users_option(options, true);
    if (!users) return err(users.error());
    settings.users = *users;
  }
  auto temperature = temperature_value(options);
  if (!temperature) return err(temperature.error());
  settings.temperature = *temperature;
  auto pool = host_pool_settings(options);
  if (!pool) return err(pool.error());
  settings.host_pool = *pool;
  auto draft_tokens = draft_tokens_option(options);
  if (!draft_tokens) return err(draft_tokens.error());
  settings.draft_tokens = *draft_tokens;
  return settings;
}

// The command comes from the settings, so the refusal fits the command they were read for.
std::optional<UserError> family_option_unread(const LoadSettings& settings, const std::vector<Opt>& options,
                                              std::string_view config_text, std::string_view model) {
  return option_unread(settings.command, options, family_road(config_text), model);
}

}  // namespace pelk
