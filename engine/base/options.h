// A command line's options as the commands and the advisors read them: the record and its
// lookups. Parsing the program's own arguments into it is the command line's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

// One option: its name without the leading "--" and its value, absent for the value-less flags
// and for an option that needed a value but stood last.
struct Opt {
  std::string name;
  std::optional<std::string> value;
};

// The parsed command line: positionals (the command first) and the options, both in
// command-line order, repetitions kept.
struct Args {
  std::vector<std::string> positionals;
  std::vector<Opt> options;
};

// The first option of that name, or null.
const Opt* first_opt(const std::vector<Opt>& options, std::string_view name);
// True when any option has exactly that name.
bool has_flag(const std::vector<Opt>& options, std::string_view name);
// The first option of that name decides: absent; "" when it has no value; else its value.
std::optional<std::string> option_value(const std::vector<Opt>& options, std::string_view name);
// positionals[index], or "missing {NAME} (pelk-engine --help)".
Result<std::string, std::string> positional_arg(const std::vector<std::string>& positionals, size_t index,
                                                std::string_view name);
// The first option of that name read as a decimal number (optional "+", digits, 64 bits), the
// default when there is none; else "--{name} {value}: not a number".
Result<uint64_t, std::string> option_number(const std::vector<Opt>& options, std::string_view name,
                                            uint64_t default_value);
// As option_number for "port", limited to 16 bits.
Result<uint16_t, std::string> port_option(const std::vector<Opt>& options, uint16_t default_value);

// What follows the last "/" once trailing "/" are dropped: "Qwen/Qwen3.5-9B" -> "Qwen3.5-9B".
std::string base_name(std::string_view path);

}  // namespace pelk
