/*
 * Splits the program's arguments into options and positional words, and holds the usage text and
 * the exit status rule. parse_args refuses nothing: it asks the option table only whether a name
 * is a flag, and leaves unknown names and missing values for judge_command_line to report.
 */
#include "cli/cli.h"

#include "cli/command_options.h"

namespace pelk {

// command_help copies everything from the first line feed on as the LEVEL lines, so that line feed
// has to stay.
const char* const kUsageText =
    "usage: pelk-engine run MODEL[:LEVEL] [--prompt TEXT] [--host-memory GIB] | serve MODEL [--port N] "
    "[--host-memory GIB] | doctor | login | supports MODEL | preflight [MODEL[:LEVEL]] | fetch MODEL | "
    "prepare MODEL | verify MODEL | --version\n"
    "  LEVEL: zuzuviv (lossless, the default), kestrel (about 6.5 bits per weight; --lossy is the same), "
    "swift (about 5.5) or zurezuzizud (Nemotron 3 Super's experts at about 3)";

std::string command_help(std::string_view command) {
  if (std::optional<Command> known = command_named(command)) return command_help(*known);
  return std::string(kUsageText);
}

Args parse_args(const std::vector<std::string>& argv) {
  Args args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Moves i on, so that the value is not read again as a word of its own; at the end of the line
    // the option stays without a value.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 < argv.size()) return argv[++i];
      return std::nullopt;
    };
    if (a == "-p") {
      args.options.push_back({"prompt", next()});
    } else if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      // A word with one dash, such as -port, lands here too, and judge_words refuses it with a
      // hint.
      args.positionals.push_back(a);
    } else if (size_t eq = a.find('=', 2); eq != std::string::npos) {
      args.options.push_back({a.substr(2, eq - 2), a.substr(eq + 1)});
    } else if (std::string name = a.substr(2); is_valueless_flag(name)) {
      args.options.push_back({name, std::nullopt});
    } else {
      args.options.push_back({name, next()});
    }
  }
  return args;
}

void read_status_file_option(const std::vector<Opt>& options, StatusFileCell& cell) {
  const Opt* o = first_opt(options, "status-file");
  if (o && o->value && !o->value->empty()) cell.set_path(*o->value);
}

int exit_status(uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace pelk
