#include "cli/environment.h"

#include "base/env.h"

namespace pelk {

namespace {

// The variables read as whole numbers, and what the number counts.
struct CountVariable {
  const char* name;
  const char* example;
};

constexpr CountVariable kCountVariables[] = {
    {"PELK_HUB_TIMEOUT_MS", "PELK_HUB_TIMEOUT_MS=30000"},
    {"PELK_HUB_BACKOFF_MS", "PELK_HUB_BACKOFF_MS=1000"},
    {"PELK_REQUEST_TIMEOUT_MS", "PELK_REQUEST_TIMEOUT_MS=30000"},
};

// The switches, read on for 1, yes and true; a word that is neither that nor off (0, no, false,
// or empty) was once read as off in silence.
struct SwitchVariable {
  const char* name;
  const char* on;  // what turning it on does, for the remedy
};

constexpr SwitchVariable kSwitchVariables[] = {
    {"PELK_IPV4", "reaches the Hub over IPv4 alone"},
};

bool is_switch_word(const std::string& value) {
  for (const char* word : {"1", "yes", "true", "TRUE", "True", "0", "no", "false", "FALSE", "False", ""})
    if (value == word) return true;
  return false;
}

}  // namespace

std::optional<UserError> judge_environment() {
  for (const SwitchVariable& v : kSwitchVariables) {
    auto value = env_value(v.name);
    if (value && !is_switch_word(*value))
      return UserError::with_hint(std::string(v.name) + "=" + *value + ": neither on (1) nor off (0)",
                                  std::string(v.name) + "=1 " + v.on + "; unset it for the default", 1);
  }
  for (const CountVariable& v : kCountVariables) {
    auto value = env_count(v.name);
    if (!value.ok())
      return UserError::with_hint(value.error(),
                                  "Give a whole number of milliseconds (" + std::string(v.example) + "), or unset " +
                                      v.name,
                                  1);
  }
  return std::nullopt;
}

}  // namespace pelk
