// The options of each command, declared once: the name, the kind of value, its range, and which
// roads of which commands read it; and the words each command takes. The command judges its whole
// command line against this table where it starts, every reader of an option reads its value
// through it, and each command's help is drawn from it, so that a misspelt name, a stray word, a
// value out of range or an option the model's road would ignore is refused in one line before
// anything is downloaded, packed or written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/result.h"
#include "packer/weights_config.h"

namespace pelk {

// The user's commands, then the developer's (the usage text names none of the last four).
enum class Command : uint8_t {
  run, serve, prepare, preflight, supports, fetch, verify, doctor, login, qwenmcp, vuzivirir, qwenget, qwenbench
};
inline constexpr size_t kCommandCount = 13;

// The roads a model takes: the dense engine at the lossless default level, or a family's engine.
inline constexpr uint8_t kDenseRoad = 1, kQwen35Road = 2, kGemma4Road = 4, kNemotronRoad = 8;
inline constexpr uint8_t kFamilyRoads = kQwen35Road | kGemma4Road | kNemotronRoad;
inline constexpr uint8_t kEveryRoad = kDenseRoad | kFamilyRoads;

enum class ValueKind : uint8_t {
  flag,         // no value
  text,         // any text
  key,          // a text that is not empty
  file,         // an existing file
  folder,       // an existing folder
  count,        // a decimal number within the row's range
  temperature,  // a number from 0 to 2, as the HTTP API takes it
  gib,          // a number of GiB above 0
  gib_or_auto,  // the same, or "auto"
  layout,       // a dense layout: mma or mma12
  choice,       // one of the row's words
  amount,       // a decimal number, 0 or more
  share,        // a decimal number from 0 to 1
};

struct OptionRow {
  std::string_view name = {};
  ValueKind kind = ValueKind::text;
  std::string_view value = {};                    // the value's word in help: "TEXT", "N", "GIB"
  std::string_view about = {};                    // what it does, in help
  std::array<uint8_t, kCommandCount> roads = {};  // by command: the roads that read it; 0: not taken
  uint64_t least = 0, most = UINT64_MAX;          // a count's range
  std::string_view range = {};                    // "--{name} {value}: {range}" for a count outside it
  std::string_view remedy = {};                   // the hint of a value refused
  std::string_view unread = {};                   // "--{name}: {model} {unread}" where the road does not read it
  std::string_view takers = {};                   // the hint then: the models that take it
  std::string_view choices = {};                  // a choice's words, apart by blanks: "on off auto"
  bool repeats = false;                           // given again, the first value counts
};

// The row of an option, or null for a name no command takes. A name whose values differ between
// commands has a row for each; without a command, the row of the user's commands.
const OptionRow* find_option(std::string_view name);
// The row of that name the command takes, or null.
const OptionRow* find_option(Command command, std::string_view name);
// A name that never takes a value: a flag of the table, or one the entry point answers.
bool is_valueless_flag(std::string_view name);
// "run", "serve", ...
std::string_view command_name(Command command);
// The command of that name, or none.
std::optional<Command> command_named(std::string_view name);
// Whether the command takes the option.
bool command_takes(Command command, std::string_view name);
// The options the command takes, in the table's order.
std::vector<std::string_view> options_of(Command command);

// The whole command line against the command's declaration: a word where the command takes no
// more, a one-dash word or one written with a dash look-alike, then the options as judge_options
// judges them.
std::optional<UserError> judge_command_line(Command command, const Args& args);
// The options against the command's table: a name it does not take (with the nearest one it
// does), a flag given a value, a value missing or one its kind or range refuses, or an option
// given twice with two values.
std::optional<UserError> judge_options(Command command, const std::vector<Opt>& options);

// The command's help: its usage line, what it does, and every option of its rows with its value,
// its range and the models that read it where not every model does.
std::string command_help(Command command);

// The first option given that the road does not read, named with the models that take it.
std::optional<UserError> option_unread(Command command, const std::vector<Opt>& options, uint8_t road,
                                       std::string_view model);
// The road of a family's engine that a configuration takes.
uint8_t family_road(std::string_view config_text);

// The value of the first option of that name, read as the user's commands' row says (every reader
// of theirs goes through these; the runner reads its own values, judged by its rows where it starts).
Result<std::optional<uint64_t>, UserError> count_option(const std::vector<Opt>& options, std::string_view name);
Result<std::optional<float>, UserError> temperature_value(const std::vector<Opt>& options);
// GiB in bytes; none when absent or "auto".
Result<std::optional<uint64_t>, UserError> gib_value(const std::vector<Opt>& options, std::string_view name);
Result<std::optional<Layout>, UserError> layout_value(const std::vector<Opt>& options);

}  // namespace pelk
