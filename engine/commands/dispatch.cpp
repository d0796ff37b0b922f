// The whole program: reads the arguments, answers --version and help, and hands the command to
// its file.
#include <cstdio>
#include <exception>

#include "base/utf8.h"
#include "cli/command_options.h"
#include "cli/environment.h"
#include "commands/commands.h"
#include "hub/hub.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// Writes by length, so the view needs no terminating zero.
void write_stdout_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Judges the line, then compares the first positional with each command word in turn. The user
// commands return their own code at once; the developer commands leave their result in dev for the
// shared ending.
uint32_t dispatch(const Args& args) {
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function returns.
  const std::string& command = args.positionals.empty() ? std::string() : args.positionals[0];
  const auto& pos = args.positionals;
  const auto& opts = args.options;
  // Every word of the line judged against the command's declaration, before any work.
  if (std::optional<Command> known = command_named(command)) {
    // Read ahead of the judgement, so the option is known by the time a refusal is reported.
    if (command_takes(*known, "status-file")) read_status_file_option(opts);
    std::optional<UserError> refusal = judge_command_line(*known, args);
    // The environment is judged only when the line itself passed, so one refusal at most is
    // reported.
    if (!refusal) refusal = judge_environment();
    if (refusal) {
      StatusLine status = StatusLine::make();
      return report_failure(status, *refusal);
    }
  }
  if (command == "run") return cmd_run(args);
  if (command == "serve") return cmd_serve(args);
  if (command == "doctor") return cmd_doctor();
  if (command == "login") return cmd_login();
  if (command == "supports") return cmd_supports(args);
  if (command == "preflight") return cmd_preflight(args);
  if (command == "fetch") return cmd_fetch(args);
  if (command == "prepare") return cmd_prepare(args);
  if (command == "verify") return cmd_verify(pos);

  DevResult dev;
  if (command == "qwenmcp") {
    dev = cmd_qwenmcp(opts);
  } else if (command == "qwenbench") {
    dev = cmd_qwenbench(opts);
  } else if (command == "vuzivirir") {
    dev = cmd_vuzivirir(args);
  } else if (command == "qwenget") {
    dev = cmd_qwenget(args);
  } else {
    dev = kUsageText;  // no command, or one not in the table
  }
  if (!dev) return 0;
  write_stderr(false, "pelk-engine: " + *dev + "\n");
  return 1;
}

}  // namespace

// Checks the encoding before parsing, takes the token, answers version and help, and only then
// dispatches.
int run_main(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      // Arguments are counted from 1 here: a fault at index 0 is named as argument 1.
      write_stderr(false, "pelk-engine: argument " + std::to_string(i + 1) + " is not valid UTF-8 text\n");
      return 1;
    }
  }
  Args args = parse_args(argv);

  if (const Opt* token = first_opt(args.options, "hf-token"); token && token->value && !token->value->empty()) {
    std::string_view trimmed = trim_unicode_space(*token->value);
    // A value of blanks alone sets no token, though the notice below is still written.
    if (!trimmed.empty()) set_command_line_hub_token(std::string(trimmed));
    write_stderr(false,
                 "pelk-engine: the Hugging Face token is on this program's command line, which ps shows: next "
                 "time set HF_TOKEN=TOKEN in the environment, or run pelk login.\n");
  }

  const std::string first = args.positionals.empty() ? std::string() : args.positionals[0];
  // Version comes before help, so a line with both prints the version.
  if (has_flag(args.options, "version") || first == "-V" || first == "-v" || first == "version") {
    write_stdout_line(kVersionLine);
    return 0;
  }
  if (has_flag(args.options, "help") || first == "-h" || first == "help") {
    // The --help option asks command_help about the first word, which may be empty; the words help
    // and -h print the general usage.
    write_stdout_line(has_flag(args.options, "help") ? command_help(first) : std::string(kUsageText));
    return 0;
  }

  // Left without a value because both handlers return: past the try block it has been set by
  // dispatch.
  uint32_t code;
  try {
    code = dispatch(args);
  } catch (const std::exception& e) {
    // A fault no command caught: say so in one line rather than abort with a core dump.
    write_stderr(false, std::string("pelk-engine: internal error: ") + e.what() + "\n");
    return 101;
  } catch (...) {
    write_stderr(false, "pelk-engine: internal error\n");
    return 101;
  }
  std::fflush(stdout);
  return exit_status(code);
}

}  // namespace pelk
