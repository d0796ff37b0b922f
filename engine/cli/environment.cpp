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

}  // namespace

std::optional<UserError> judge_environment() {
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
