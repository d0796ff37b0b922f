// The environment as the program reads it: one reading of each kind of variable, so that every
// command takes a value alike and names a variable whose value it cannot take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace pelk {

// The variable's value when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> env_value(const char* name);

// The variable's value when it is set, valid UTF-8 and not empty: an empty one counts as unset.
std::optional<std::string> env_nonempty_value(const char* name);

// A switch of the Hugging Face libraries (HF_HUB_OFFLINE), read as they read it: on for 1, ON,
// YES and TRUE in any case, off for anything else and when unset.
bool hf_switch(const char* name);

// A whole number: none when unset or empty; else its decimal digits, or the refusal
// "{NAME}={value}: not a whole number".
Result<std::optional<uint64_t>, std::string> env_count(const char* name);

}  // namespace pelk
